// commands.cpp - run, serve, console, vars and logs: their options and what they do
// with them before handing over to the runner or the console.
//
// Order of work in every command: everything the user wrote (options, map,
// scenario, names) is checked first and refused with status 2; only then is
// the module loaded (status 1 when it can't be) and the PLC started.
#include "commands.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <sstream>
#include <thread>

#include "bounded_read.h"
#include "companion.h"
#include "config_file.h"
#include "console.h"
#include "control_socket.h"
#include "cpu_latency.h"
#include "default_run.h"
#include "device.h"
#include "embedded.h"
#include "iec_text.h"
#include "interrupt.h"
#include "modbus_server.h"
#include "watch.h"
#include "module.h"
#include "notify.h"
#include "output.h"
#include "passwd_command.h"
#include "runner.h"
#include "scenario.h"
#include "session.h"
#include "state_dir.h"
#include "tick_change.h"
#include "setting_options.h"
#include "text_fields.h"
#include "variable_list.h"
#include "variables.h"
#include "watchdog.h"
#include "opcua/server.h"
#include "web/server.h"

namespace plc_host {

namespace {

// With --json every failure is an "error" event on standard output too, so
// that a script reading the stream sees why nothing ran.
bool g_json_errors = false;

// Silent until a plc_command turns on g_json_errors from its --json option. The messages quote
// paths and text typed by the user, which may hold bytes that are not UTF-8; the replace handler
// puts a substitute character there, where the default handler would throw out of the error report
// itself.
void json_error(const std::string &message) {
    if (!g_json_errors) return;
    std::printf("%s\n", json_object{{"event", "error"}, {"message", message}}
                             .dump(-1, ' ', false, json_object::error_handler_t::replace)
                             .c_str());
    // Standard output is fully buffered when it goes to a pipe or file, so the event is pushed out
    // at once and does not wait for later output.
    std::fflush(stdout);
}

// Used for every kind of refusal, not only for wrong options. It only reports; the caller picks
// the exit status, so that open_module's failure ends in exit_failed and a bad --force in
// exit_usage through the same function.
void usage(const std::string &message) {
    std::fprintf(stderr, "plc-host: %s\n", message.c_str());
    json_error(message);
}

// On failure *text is left as it was and *error holds a complete sentence for usage(). The result
// is a plain bool, so a caller that must tell an interrupt from an unreadable file asks
// interrupted() afterwards, as load_scenario does.
bool read_file(const std::string &path, std::string *text, std::string *error, const char *what, std::size_t cap,
               std::size_t line_limit) {
    read_result r = read_file_bounded(path, what, cap, line_limit);
    if (r.status == read_status::interrupted) {
        *error = "interrupted while reading " + path + ": nothing was started";
        return false;
    }
    if (r.status != read_status::ok) {
        *error = r.error;
        return false;
    }
    *text = std::move(r.text);
    return true;
}

// The map beside a module: OUT.json for OUT.so (plc-build writes it there).
std::string map_beside(const std::string &module_path) {
    // Only the last extension is exchanged: /x/plant.so gives /x/plant.json, and a module path
    // without an extension simply gains .json.
    std::filesystem::path p(module_path);
    p.replace_extension(".json");
    return p.string();
}

// Set by load_map when the module's map was neither given nor found beside
// it, so that a module whose table the built-in map does not match is told
// where its map was looked for.
std::string g_map_looked_for;

// The map from --map, else OUT.json beside the module, else the built-in
// one; null after a message.
const variable_map *load_map(const global_options &g, std::optional<variable_map> *storage) {
    // The pointer returned leads either into *storage or to the built-in map. The variables that
    // the options resolve to are pointers into that same map, so the caller keeps storage alive
    // until the run is over; each execute() declares it before anything that uses the map.
    std::string path = g.map;
    if (path.empty()) {
        const std::string beside = map_beside(g.module.empty() ? default_module_path() : g.module);
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be searched
        // counts as one without a map. The built-in map is then used and the path is kept for
        // open_module's message.
        if (std::filesystem::is_regular_file(beside, ec)) path = beside;
        else g_map_looked_for = beside;
    }
    if (path.empty()) return &variable_map::builtin();
    std::string text, error;
    if (!read_file(path, &text, &error, "a variable map", max_map_bytes, 0)) {
        usage(error);
        return nullptr;
    }
    *storage = variable_map::parse(text, &error);
    if (!*storage) {
        usage(path + ": " + error);
        return nullptr;
    }
    return &**storage;
}

// The parsed latency is thrown away here: the call is made only so that a bad value is refused
// before a module is loaded. hold_cpu_latency parses the same text again when the value is needed.
bool check_globals(const global_options &g) {
    int32_t latency = 0;
    if (std::string bad = parse_cpu_latency(g.cpu_latency_us, &latency); !bad.empty()) {
        usage("--cpu-latency-us: " + bad);
        return false;
    }
    if (std::string bad = check_plc_id(g.plc_id); !bad.empty()) {
        usage("--plc-id: " + bad);
        return false;
    }
    return true;
}

// PLC_ID: --plc-id (or the configuration file's plc_id), else the identifier
// plc-build gave the module in its map.
session_settings settings_of(const global_options &g, const variable_map *map) {
    session_settings s;
    // An identifier given by the user wins over the map's. With neither a given identifier nor a
    // map the field stays empty, and logs_command then sets no identifier in the module at all.
    s.plc_id = g.plc_id.empty() && map != nullptr ? map->plc_id() : g.plc_id;
    // The cast comes before the multiplication so that the product is made in 64 bits: 5000 ms is
    // 5,000,000,000 ns, more than 32 bits hold. A tick_ms of 0 stays 0 and means that the module
    // keeps its own tick.
    s.ticktime_ns = static_cast<uint64_t>(g.tick_ms) * 1000000u;
    s.rt_priority = g.rt_priority;
    s.lock_memory = g.lock_memory;
    return s;
}

// A watchdog shorter than the base tick would see every wait between two
// cycles as a stall: refused before anything starts.
bool check_watchdog(const global_options &g, const module &m, uint64_t watchdog_ns) {
    // Zero means that no watchdog was asked for. Otherwise the limit must be strictly longer than
    // the tick that will really be used: with a tick_ms of 20 the tick is 20,000,000 ns, so a
    // watchdog of 20 ms is refused and one of 21 ms passes.
    if (watchdog_ns == 0) return true;
    uint64_t tick = g.tick_ms != 0 ? static_cast<uint64_t>(g.tick_ms) * 1000000u : m.ticktime_ns();
    // A module that reports no tick of its own is judged as if it ran at 1 ms, so that the
    // comparison and the message have a real figure.
    if (tick == 0) tick = 1000000;
    if (watchdog_ns > tick) return true;
    usage("--watchdog: " + std::to_string(watchdog_ns / 1000000) + " ms is not longer than the base tick of " +
          std::to_string(tick / 1000000) + " ms: no cycle could finish within it");
    return false;
}

// With --rt-priority the processors are kept out of deep idle states for
// the run; the start banner says whether that could be done.
void hold_cpu_latency(const global_options &g, cpu_latency_hold *hold, run_options *options) {
    if (g.rt_priority == 0) return;
    int32_t us = 0;
    // The text has passed check_globals by now, so in practice this line sorts out a negative
    // result, for which nothing is held and nothing is said in the banner.
    if (!parse_cpu_latency(g.cpu_latency_us, &us).empty() || us < 0) return;
    std::string error;
    // The hold object belongs to the caller, which keeps it until the run has ended. A refusal by
    // the system does not stop the run: it becomes a warning, and the PLC starts with the
    // processors' usual idle behaviour.
    if (hold->hold(us, &error))
        options->banner_notes.push_back("CPU latency held at " + std::to_string(us) + " us (" +
                                        cpu_latency_hold::default_path + ") for the run");
    else
        options->banner_warnings.push_back("CPU latency not held: " + error +
                                           "; wake-ups from deep idle states may come late (--cpu-latency-us off "
                                           "says nothing of it)");
}

std::unique_ptr<module> open_module(const global_options &g, unsigned what, const variable_map *map) {
    std::string path = g.module.empty() ? default_module_path() : g.module;
    std::string error;
    std::unique_ptr<module> m = module::open(path, what, &error);
    // With a null map the binding is skipped, which is how logs_command opens a module whose
    // variables it does not trace. A module that loads but does not match its map is dropped, so
    // that both failures leave through the same message and the same null result.
    if (m && map != nullptr && !m->bind(*map, &error)) {
        m.reset();
        // The hint is added only when load_map fell back to the built-in map. With a map that was
        // given or found beside the module, the bind error speaks for itself.
        if (!g_map_looked_for.empty())
            error += " (plc-host used its built-in map: no variable map " + g_map_looked_for +
                     " is beside the module; give one with --map)";
    }
    if (!m) usage(error);
    return m;
}

// Stops at the first bad name. Entries appended before it stay in *out, so a false result means
// that the whole list is to be abandoned. The order of the user is kept and a name given twice
// appears twice; the pointers belong to the map.
bool resolve_names(const variable_map &map, const std::vector<std::string> &names, const char *option,
                   std::vector<const variable *> *out) {
    for (const std::string &n : names) {
        const variable *v = map.find(n);
        if (v == nullptr) {
            usage(std::string(option) + ": " + map.unknown_message(n));
            return false;
        }
        if (!v->traceable()) {
            usage(std::string(option) + ": " + v->label() + " is of type " + v->type + ", which plc-host cannot trace");
            return false;
        }
        out->push_back(v);
    }
    return true;
}

// The option's parser cuts a list at every comma, also inside a STRING
// literal ('a,b'): the pieces of an open literal are joined again.
std::vector<std::string> rejoin_literals(const std::vector<std::string> &pieces) {
    auto open_quotes = [](const std::string &t) {
        bool open = false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Inside a literal $ escapes the character after it, so $' does not close the literal.
            // For 'it$'s' the scan opens at the first quote, jumps over $' and closes at the last
            // one; counting all three quotes would leave it open. Outside a literal $ has no such
            // effect.
            if (open && t[i] == '$') ++i;
            else if (t[i] == '\'') open = !open;
        }
        return open;
    };
    std::vector<std::string> out;
    bool continuing = false;
    for (const std::string &p : pieces) {
        // S='a,b',N=1 arrives as the pieces S='a and b' and N=1. The first holds one quote and is
        // open, so the second is joined to it with the comma the parser removed, giving S='a,b';
        // that is closed, and N=1 starts an item of its own. The flag is true only after a piece
        // was stored, so out.back() exists here.
        if (continuing) out.back() += "," + p;
        else out.push_back(p);
        // The joined text is scanned again from its start, not just the new piece: whether a quote
        // in the new piece opens or closes depends on those before it. A literal that is never
        // closed takes in all pieces that follow.
        continuing = open_quotes(out.back());
    }
    return out;
}

// Turns each NAME=VALUE into a variable and its raw value, and stops at the first one that fails.
// The list keeps its order, and a variable may stand in it twice, which apply() relies on when it
// puts the command line's forces after those of the configuration file.
bool resolve_forces(const variable_map &map, const std::vector<std::string> &pieces,
                    std::vector<std::pair<const variable *, raw_value>> *out) {
    for (const std::string &item : rejoin_literals(pieces)) {
        const std::optional<plc::text::name_value> kv = plc::text::split_name_value(item);
        if (!kv) {
            usage("--force: expected NAME=VALUE, found \"" + item + "\"");
            return false;
        }
        const std::string name(kv->name), text(kv->value);
        const variable *v = map.find(name);
        if (v == nullptr) {
            usage("--force: " + map.unknown_message(name));
            return false;
        }
        if (!v->traceable()) {
            usage("--force: plc-host cannot force " + v->label() + ", of type " + v->type);
            return false;
        }
        std::string expected;
        // The text is read according to the variable's type, so the name has to be resolved first.
        // On failure the parser fills in what it would have accepted, and the message shows that
        // beside what was found.
        std::optional<raw_value> value = parse_value(*v, text, &expected);
        if (!value) {
            usage("--force: expected " + expected + " for " + v->label() + ", found \"" + text + "\"");
            return false;
        }
        out->emplace_back(v, value.value_or(0));
    }
    return true;
}

// The options that run, console and serve share: what the session does
// (--duration, --trace, --force), how it reports (--json, --junit), whether
// it serves Modbus beside (--listen and its limits) and its control socket.
class session_options {
public:
    // The option parser writes into the members through references, and make_companions later
    // hands out pointers to other members, so the object has to stay in one place from here to the
    // end of the run. The option pointers kept here let apply() see which options the command line
    // really used.
    void define(CLI::App &sub, const char *duration_help, bool listen_by_default) {
        namespace mb = plc::modbus;
        listen_by_default_ = listen_by_default;
        duration_opt_ = sub.add_option("--duration", duration_, duration_help);
        // --trace A,B and --force A=1,B=2 as well as the options repeated.
        trace_opt_ = add_setting(sub, "--trace", trace_)->delimiter(',');
        force_opt_ = add_setting(sub, "--force", force_)->delimiter(',');
        quiet_opt_ = add_setting(sub, "--quiet-changes", quiet_)->delimiter(',');
        deadband_opt_ = add_setting(sub, "--deadband", deadband_)->delimiter(',');
        real_digits_opt_ = add_setting(sub, "--real-digits", real_digits_);
        add_setting(sub, "--json", json_);
        add_setting(sub, "--junit", junit_);
        add_setting(sub, "--allow-empty", allow_empty_);
        listen_opt_ = add_setting(sub, "--listen", listen_);
        if (listen_by_default)
            listen_opt_->description(listen_opt_->get_description() + " (default 127.0.0.1:" +
                                     std::to_string(mb::default_port) + ")");
        // The server's own check refuses a bad limit, in words that say
        // which limit it is.
        max_clients_opt_ = add_setting(sub, "--max-clients", modbus_.max_clients, bounds_check::by_caller);
        idle_opt_ = add_setting(sub, "--idle-timeout", modbus_.idle_timeout_ms, bounds_check::by_caller);
        frame_opt_ = add_setting(sub, "--frame-timeout", modbus_.frame_timeout_ms, bounds_check::by_caller);
        // Only these two words get through, which is why resolve() can compare with "little" and
        // take anything else as big.
        add_setting(sub, "--word-order", word_order_)->check(CLI::IsMember({"big", "little"}));
        add_setting(sub, "--input-offset", map_settings_.input_offset);
        add_setting(sub, "--print-map", print_map_);
        io_opt_ = add_setting(sub, "--io", io_);
        control_opt_ = add_setting(sub, "--control", control_);
        add_setting(sub, "--no-control", no_control_);
        watchdog_opt_ = add_setting(sub, "--watchdog", watchdog_);
        watchdog_recover_opt_ = add_setting(sub, "--watchdog-recover", watchdog_settings_.recover);
        add_setting(sub, "--vcd", vcd_);
        http_opt_ = add_setting(sub, "--http", http_);
        http_ro_opt_ = add_setting(sub, "--http-read-only", http_read_only_);
        http_name_opt_ = add_setting(sub, "--http-name", web_.names);
        opcua_opt_ = add_setting(sub, "--opcua", opcua_);
        opcua_writes_opt_ = add_setting(sub, "--opcua-anonymous-writes", opcua_options_.access.anonymous_writes);
    }

    // The configuration file's settings for what the command line left out.
    // The file's listen address is serve's: run and console serve only when
    // their command line says --listen (the limits then come from the file).
    // The console takes no duration.
    void apply(const config_file &c, bool console) {
        // count() tells an option that was left out from one given with its default value, which
        // comparing values could not do. A setting absent from the file leaves the member as it
        // is, so the precedence is command line, then file, then built-in default.
        if (duration_opt_->count() == 0 && c.duration && !console) duration_ = *c.duration;
        // Lists are replaced whole and not merged: one --trace on the command line drops the
        // file's entire trace list. The same holds for the quiet changes, dead bands and [[io]]
        // devices; the forces further down are the exception.
        if (trace_opt_->count() == 0) trace_ = c.trace;
        if (quiet_opt_->count() == 0) quiet_ = c.quiet_changes;
        if (deadband_opt_->count() == 0) deadband_ = c.deadband;
        if (real_digits_opt_->count() == 0 && c.real_digits) real_digits_ = static_cast<int>(*c.real_digits);
        // The file's forces first: a force of the command line for the
        // same variable comes later and wins.
        std::vector<std::string> f = c.force;
        // With A=1 and B=2 in the file and --force A=5, the list becomes A=1, B=2, A=5.
        f.insert(f.end(), force_.begin(), force_.end());
        force_ = f;
        if (listen_opt_->count() == 0 && c.listen && listen_by_default_) listen_ = *c.listen;
        if (max_clients_opt_->count() == 0 && c.max_clients) modbus_.max_clients = *c.max_clients;
        if (idle_opt_->count() == 0 && c.idle_timeout_ms) modbus_.idle_timeout_ms = *c.idle_timeout_ms;
        if (frame_opt_->count() == 0 && c.frame_timeout_ms) modbus_.frame_timeout_ms = *c.frame_timeout_ms;
        if (control_opt_->count() == 0 && c.control_socket) control_ = *c.control_socket;
        // The file's [[io]] devices, unless the command line names its own.
        if (io_opt_->count() == 0) io_config_ = c.io;
        // A file that turns the control socket off is overruled by --control on the command line,
        // but not by a path in the file itself: control_ is then filled, and make_companions still
        // returns before it looks at it.
        if (!no_control_ && c.control_enabled && !*c.control_enabled && control_opt_->count() == 0) no_control_ = true;
        if (http_opt_->count() == 0 && c.web_listen) http_ = *c.web_listen;
        if (http_ro_opt_->count() == 0 && c.web_read_only) http_read_only_ = *c.web_read_only;
        // The web token has no command-line option in define(), and neither have the OPC UA
        // settings copied from opcua_security below, so these come from the file without a count()
        // test.
        if (c.web_token) web_.token = *c.web_token;
        if (http_name_opt_->count() == 0) web_.names = c.web_names;
        if (opcua_opt_->count() == 0 && c.opcua_listen) opcua_ = *c.opcua_listen;
        opcua_options_.users = c.opcua_security;
        if (opcua_writes_opt_->count() == 0 && c.opcua_anonymous_writes)
            opcua_options_.access.anonymous_writes = *c.opcua_anonymous_writes;
        if (watchdog_opt_->count() == 0 && c.watchdog) watchdog_ = *c.watchdog;
        if (watchdog_recover_opt_->count() == 0 && c.watchdog_recover) watchdog_settings_.recover = *c.watchdog_recover;
    }

    bool json() const { return json_; }
    bool allow_empty() const { return allow_empty_; }
    bool serving() const { return listen_by_default_ || !listen_.empty(); }

    // Checks what was given; false after a usage message. `map` names the
    // variables.
    bool resolve(const char *command, const variable_map &map, run_options *options) {
        // Has to run after apply() and before make_companions(). It opens no module and starts no
        // server, but it fills what the later step relies on: the listen addresses, the watchdog
        // limit, the device list, the located variables and the address map.
        options->json = json_;
        // Written once the run's working directory may be the state directory.
        options->junit = state::user_path(junit_);
        options->vcd = state::user_path(vcd_);
        // By now http_ may also have come from the configuration file, so --http-read-only is
        // accepted when only the file names the address. The OPC UA and watchdog checks below work
        // on merged values in the same way.
        if (http_.empty() && http_read_only_) {
            usage("--http-read-only needs --http HOST:PORT");
            return false;
        }
        if (!http_.empty()) {
            // The parser stores the address in web_ and returns an empty string when all is well,
            // otherwise the complaint. The other parse_listen calls and parse_watchdog_time are
            // used by the same convention.
            if (std::string bad = web::parse_listen(http_, web_); !bad.empty()) {
                usage("--http: " + bad);
                return false;
            }
            web_.read_only = http_read_only_;
        }
        if (opcua_.empty() && opcua_options_.access.anonymous_writes) {
            usage("--opcua-anonymous-writes needs --opcua HOST:PORT");
            return false;
        }
        if (!opcua_.empty()) {
            if (std::string bad = opcua::parse_listen(opcua_, opcua_options_); !bad.empty()) {
                usage("--opcua: " + bad);
                return false;
            }
            // The server's identity and the clients it trusts are kept state
            // as the retain files are, but --no-retain must not throw them
            // away with its fresh folder: a new certificate at every such run
            // would break every client that trusts the old one, and a trust
            // folder nobody can fill in advance would refuse every client.
            opcua_options_.security_folder =
                state::dir().empty() ? state::user_path("opcua") : state::dir() + "/opcua";
        }
        if (!duration_.empty()) {
            std::string expected;
            options->duration = scenario::parse_amount(duration_, &expected);
            if (!options->duration) {
                usage("--duration: " + expected);
                return false;
            }
        }
        if (!resolve_names(map, trace_, "--trace", &options->trace) || !resolve_forces(map, force_, &options->force))
            return false;
        // A limit of 0 stands for no watchdog everywhere else in this class, so limit_ns is only
        // written when a time was given. Recovery without a time is refused, since there would be
        // no fault to recover from.
        if (!watchdog_.empty()) {
            if (std::string bad = parse_watchdog_time(watchdog_, &watchdog_settings_.limit_ns); !bad.empty()) {
                usage("--watchdog: " + bad);
                return false;
            }
        } else if (watchdog_settings_.recover) {
            usage("--watchdog-recover needs --watchdog TIME");
            return false;
        }
        if (!resolve_names(map, quiet_, "--quiet-changes", &options->quiet)) return false;
        for (const std::string &item : deadband_) {
            const std::optional<plc::text::name_value> kv = plc::text::split_name_value(item);
            if (!kv) {
                usage("--deadband: expected NAME=BAND, found \"" + item + "\"");
                return false;
            }
            std::vector<const variable *> one;
            // A list of one name goes through the same lookup as the other options, with the same
            // messages for unknown and untraceable variables. Once it succeeds, one[0] is there.
            if (!resolve_names(map, {std::string(kv->name)}, "--deadband", &one)) return false;
            const value_type &t = one[0]->vtype;
            // A dead band needs a type whose values can be subtracted sensibly. No value of the
            // variable is at hand yet, so raw zero serves as a probe: a type without a numeric
            // reading yields NaN. Enumerations and BOOL do have numbers behind them and are
            // therefore excluded by name.
            if (!t.enumerators.empty() || std::isnan(numeric_value(t, raw_value(0))) || t.element == elem_bool) {
                usage("--deadband: " + one[0]->label() + " is of type " + one[0]->type + ", which has no dead band");
                return false;
            }
            double band = 0;
            const std::string text(kv->value);
            // from_chars does not depend on the locale and stops at the first character it cannot
            // use, so the end must be checked: 0.5 passes, 0.5x leaves the x over. It also reads
            // inf and nan; isfinite refuses the first, and !(band >= 0) refuses nan as well as -1,
            // because every comparison with NaN is false. 1e999 is reported through ec.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), band);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(band >= 0) ||
                !std::isfinite(band)) {
                usage("--deadband: expected a number 0 or more after " + std::string(kv->name) + "=, found \"" + text +
                      "\"");
                return false;
            }
            options->deadband.emplace_back(one[0], band);
        }
        options->real_digits = real_digits_;
        if (serving()) {
            // Without an address the server listens on the loopback interface only; other machines
            // reach it only when the user names an address.
            std::string where = listen_.empty() ? "127.0.0.1:" + std::to_string(plc::modbus::default_port) : listen_;
            if (std::string bad = plc::modbus::parse_listen(where, modbus_); !bad.empty()) {
                usage("--listen: " + bad);
                return false;
            }
            // This is the check that define() left to the caller with bounds_check::by_caller.
            // Placed here it covers limits from the configuration file as well as those of the
            // command line.
            if (std::string bad = plc::modbus::check_options(modbus_); !bad.empty()) {
                usage(std::string(command) + ": " + bad);
                return false;
            }
        }
        // --print-map needs the address map even when nothing is served, so it is built for
        // either. Later code may dereference address_map_ whenever serving() is true, because a
        // failure here ends the command.
        if (serving() || print_map_) {
            map_settings_.order = word_order_ == "little" ? plc::modbus::word_order::little : plc::modbus::word_order::big;
            vars_ = located_variables(map);
            std::string error;
            address_map_ = build_modbus_map(vars_, map_settings_, &error);
            if (!address_map_) {
                usage(std::string(command) + ": the located variables cannot be served over Modbus:\n" + error);
                return false;
            }
        }
        // apply() leaves io_config_ empty when --io was used, so the list holds either the file's
        // devices or those of the command line.
        devices_ = io_config_;
        for (const std::string &text : io_) {
            std::string error;
            std::optional<plc::io::device_config> d = plc::io::parse_device(text, &error);
            if (!d) {
                usage("--io: " + error);
                return false;
            }
            devices_.push_back(std::move(*d));
        }
        if (!devices_.empty()) {
            // Bound once against the map alone, so that a device that cannot
            // be mapped is a usage error before anything is loaded.
            std::string error;
            // The master made here is a temporary and is gone at the end of the condition; only
            // its error matters. The module's tick is not known yet, so a nominal 1,000,000 ns
            // stands in, and make_companions builds the lasting master with the real tick and the
            // module's own cells.
            if (!plc::io::master::create(devices_, io_cells(map), 1000000, &error)) {
                // A device of the configuration file names its own file
                // and line; those of --io follow the option's name.
                usage(std::string(io_.empty() ? "io" : "--io") +
                      ": the devices cannot be mapped onto the located variables:\n" + error);
                return false;
            }
        }
        return true;
    }

    // --print-map: the address map, as text or JSON (after resolve).
    bool print_map() const { return print_map_; }
    // Prints nothing when resolve() has not built a map. JSON gets its closing newline here, while
    // the text form is written as it comes.
    void print_address_map() const {
        if (address_map_)
            std::fputs(json_ ? (address_map_->json() + "\n").c_str() : address_map_->text().c_str(), stdout);
    }

    // The companions of the run, once the module is open: the Modbus server
    // and the control socket. False (after a message) when the control
    // socket asked for cannot be had.
    bool make_companions(const module &m, const variable_map &map, run_options *options) {
        // The sources are gathered step by step and moved into the web page further down, so every
        // one of them must be set before that point. The companions are members and point at each
        // other through this object; the module and the map must outlive them.
        web::status_sources sources;  // what the web page shows beside the PLC
        if (!devices_.empty()) {
            std::string error;
            const uint64_t tick = m.ticktime_ns();
            std::unique_ptr<plc::io::master> master = plc::io::master::create(devices_, io_cells(m, map), tick, &error);
            if (!master) {
                usage("--io: " + error);
                return false;
            }
            io_companion_.emplace(std::move(master), m);
        }
        if (io_companion_) {
            // Called whenever the page wants the state, so it copies the figures afresh each time.
            // It reaches the devices through this, which is why io_companion_ has to be in place
            // first.
            sources.io_devices = [this] {
                std::vector<web::io_device_status> out;
                const auto now = steady::now();
                for (const plc::io::device_status &d : io_companion_->devices()) {
                    web::io_device_status w;
                    w.name = d.name;
                    // Staleness is mentioned only for a connected device; without a connection,
                    // old inputs go without saying.
                    w.state = d.connected ? (d.stale ? "connected, inputs stale" : "connected") : "not connected";
                    w.exchanges = d.exchanges;
                    // One figure for the page: 2 timeouts, 1 exception, no bad reply and 1
                    // connection error show as 4.
                    w.errors = d.timeouts + d.exceptions + d.bad_replies + d.connection_errors;
                    // A device that has never answered gets neither an age nor a round trip time,
                    // so that the page does not show a zero that looks like a measurement.
                    if (d.last_good) w.last_good_seconds = std::chrono::duration<double>(now - *d.last_good).count();
                    if (d.last_good) w.round_trip_ms = d.rtt_ms;
                    out.push_back(std::move(w));
                }
                return out;
            };
        }
        if (serving()) {
            // The server's figures, for the web page and /metrics.
            modbus_.figures = &figures_;
            server_.emplace(modbus_, m, vars_, *address_map_);
            companions_.add(&*server_);
            sources.modbus = [this] {
                web::modbus_status st;
                st.listening = modbus_.host + ":" + std::to_string(modbus_.port);
                st.max_clients = modbus_.max_clients;
                // Relaxed reads are enough: each counter stands for itself and guards no other
                // data. The price is that figures on one page may come from slightly different
                // moments.
                st.clients = figures_.clients.load(std::memory_order_relaxed);
                st.connections = figures_.connections.load(std::memory_order_relaxed);
                // There is one slot for each value of the function code byte, and only codes that
                // were requested are listed. Ten requests with code 3, one of them refused, become
                // functions[3] = {10, 1}.
                for (unsigned fc = 0; fc < 256; ++fc) {
                    unsigned long long n = figures_.requests[fc].load(std::memory_order_relaxed);
                    if (n != 0) st.functions[fc] = {n, figures_.exceptions[fc].load(std::memory_order_relaxed)};
                }
                return std::optional<web::modbus_status>(st);
            };
            // The start banner warns when the descriptor limit is below what
            // the server may need.
            rlimit lim{};
            // The server's clients are not the only descriptors of the process, hence the margin.
            // With a limit of 256 and 250 clients, 256 is less than 282 and the warning is set;
            // with 200 clients it is not. The text is only stored here, because the console and
            // the runner show it in different ways.
            if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
                lim.rlim_cur < modbus_.max_clients + 32)
                fd_warning_ = "the descriptor limit (" + std::to_string(lim.rlim_cur) +
                              ", ulimit -n) is lower than --max-clients " + std::to_string(modbus_.max_clients) +
                              " needs: clients beyond it wait until others leave";
        }
        if (io_companion_) companions_.add(&*io_companion_);
        // The run takes one companion, so the Modbus server and the I/O master are handed over as
        // a group behind a single pointer. With neither of them the option is left alone.
        if (!companions_.empty()) options->companion = companions_.single();
        if (watchdog_settings_.limit_ns != 0) {
            // Called with true when the outputs must be held safe and with false when that ends.
            // It looks at the members when it fires and not now: the OPC UA server is made further
            // down, and any of the three may be absent.
            watchdog_companion_.emplace(watchdog_settings_, m, [this](bool safe) {
                if (server_) server_->refuse_writes(safe);
                if (opcua_server_) opcua_server_->refuse_writes(safe);
                if (io_companion_) io_companion_->hold_outputs_safe(safe);
            });
            sources.watchdog = [this] {
                const task_watchdog::status st = watchdog_companion_->current();
                return web::watchdog_status{watchdog_settings_.limit_ns, watchdog_settings_.recover, st.active,
                                            st.faults, st.reason};
            };
        }
        if (!http_.empty()) {
            // From here on the sources belong to the page; a source added to the local variable
            // after this line would never be shown.
            page_.emplace(web_, m, map, std::move(sources));
            options->more.push_back(&*page_);
        }
        if (!opcua_.empty()) {
            opcua_options_.tick_ns = m.ticktime_ns();
            std::function<std::string()> fault;
            // The function stays empty without a watchdog. With one it returns the reason only
            // while the fault is active, so after a recovery the OPC UA server gets an empty
            // string again.
            if (watchdog_companion_)
                fault = [this] {
                    const task_watchdog::status st = watchdog_companion_->current();
                    return st.active ? st.reason : std::string();
                };
            opcua_server_.emplace(opcua_options_, m, map, std::move(fault));
            options->more.push_back(&*opcua_server_);
        }
        if (watchdog_companion_) options->more.push_back(&*watchdog_companion_);
        // Under a service manager: READY=1 once everything above listens and
        // the cycles run, WATCHDOG=1 while they finish on time.
        {
            std::string error;
            // Three outcomes: a socket, and the notifier is made; no socket and no error, which is
            // the ordinary start from a shell and passes in silence; no socket but an error, which
            // is reported while the run goes on without notification.
            if (std::optional<notify_socket> sock = notify_socket::from_environment(&error)) {
                // With a task watchdog the notifier can also ask whether the cycles are on time,
                // so that a fault seen there reaches the service manager. Without one the function
                // stays empty.
                std::function<bool()> no_fault;
                if (watchdog_companion_) no_fault = [this] { return watchdog_companion_->on_time(); };
                notifier_.emplace(std::move(*sock), watchdog_interval_from_environment(), m, std::move(no_fault));
                options->more.push_back(&*notifier_);
            } else if (!error.empty()) {
                std::fprintf(stderr, "plc-host: %s: no service notification\n", error.c_str());
            }
        }
        if (no_control_) return true;
        // The path is chosen in this order: the one asked for, then the default name inside the
        // state directory, then the default name in the user's control directory.
        std::string path = state::user_path(control_), error;
        if (path.empty() && !state::dir().empty()) path = default_control_path(state::dir());
        if (path.empty()) {
            std::string dir = control_directory(&error);
            if (dir.empty()) {
                // The default socket is a convenience: run without it.
                std::fprintf(stderr, "plc-host: no control socket: %s\n", error.c_str());
                return true;
            }
            path = default_control_path(dir);
        }
        // apply() stores the configuration file's path in control_ too, so a socket named in the
        // file counts as asked for and its failure ends the command.
        const bool asked_for = !control_.empty();
        // The handler runs later, once for a console that attaches, so it captures plain pointers
        // by value. Both objects live in plc_command::execute and outlast the server.
        const module *mod = &m;
        const variable_map *vars = &map;
        control_server_.emplace(path, [mod, vars](session &s, int fd, const std::atomic<bool> &stopping) {
            serve_remote_console(*mod, *vars, s, fd, stopping);
        });
        if (!control_server_->open(&error)) {
            control_server_.reset();
            // A socket asked for by --control must be there; the default
            // one is a convenience.
            if (!asked_for) {
                std::fprintf(stderr, "plc-host: no control socket: %s\n", error.c_str());
                return true;
            }
            usage(error);
            return false;
        }
        // Handed over only once the socket is open, so a run without a control socket never sees a
        // server that failed to open.
        options->control = &*control_server_;
        options->control_path = path;
        return true;
    }

    const std::string &fd_warning() const { return fd_warning_; }
    // The watchdog, once make_companions made one.
    const task_watchdog *watchdog() const { return watchdog_companion_ ? &*watchdog_companion_ : nullptr; }
    // Known as soon as resolve() has succeeded, before any watchdog exists; execute() compares it
    // with the module's tick in between. Zero when no watchdog was asked for.
    uint64_t watchdog_ns() const { return watchdog_settings_.limit_ns; }

private:
    bool listen_by_default_ = false;
    std::string duration_, junit_, listen_, control_, fd_warning_;
    std::vector<std::string> trace_, force_, quiet_, deadband_;
    int real_digits_ = 0;
    bool json_ = false, allow_empty_ = false, no_control_ = false;
    plc::modbus::options modbus_;
    modbus_variables vars_{};
    plc::modbus::map_settings map_settings_;
    std::string word_order_ = "big";
    bool print_map_ = false;
    std::optional<plc::modbus::address_map> address_map_;
    std::vector<std::string> io_;
    // io_config_ is what the configuration file gave, devices_ the list resolve() put together and
    // make_companions works with.
    std::vector<plc::io::device_config> io_config_, devices_;
    std::optional<modbus_server> server_;
    std::optional<io_companion> io_companion_;
    companion_group companions_;
    std::optional<control_server> control_server_;
    std::string vcd_, http_;
    bool http_read_only_ = false;
    web::options web_;
    // Shared between two companions: the Modbus server counts in it through modbus_.figures, and
    // the page's source reads it.
    plc::modbus::counters figures_;
    std::optional<web::server> page_;
    std::string opcua_;
    opcua::options opcua_options_;
    std::optional<opcua::server> opcua_server_;
    CLI::Option *opcua_opt_ = nullptr, *opcua_writes_opt_ = nullptr;
    std::string watchdog_;
    watchdog_settings watchdog_settings_;
    std::optional<task_watchdog> watchdog_companion_;
    std::optional<service_notifier> notifier_;
    CLI::Option *watchdog_opt_ = nullptr, *watchdog_recover_opt_ = nullptr;
    CLI::Option *http_opt_ = nullptr, *http_ro_opt_ = nullptr, *http_name_opt_ = nullptr;
    CLI::Option *quiet_opt_ = nullptr, *deadband_opt_ = nullptr, *real_digits_opt_ = nullptr;
    // The options belong to the command-line parser. These pointers are null until define() has
    // run, and apply() dereferences them without a test, so define() has to come first.
    CLI::Option *duration_opt_ = nullptr, *trace_opt_ = nullptr, *force_opt_ = nullptr, *listen_opt_ = nullptr,
                *max_clients_opt_ = nullptr, *idle_opt_ = nullptr, *frame_opt_ = nullptr, *control_opt_ = nullptr,
                *io_opt_ = nullptr;
};

// Reads and parses a scenario (a file, - for standard input, or the
// built-in demo); the exit status to return when it can't be played.
std::optional<int> load_scenario(const std::string &path, const variable_map &map, bool allow_empty,
                                 run_options *options) {
    // An empty result means success, with options->script filled. In every other case the message
    // has been printed and the value is the status to return.
    std::string text, error, name;
    if (path == "-") {
        name = "(standard input)";
        read_result r = read_bounded(STDIN_FILENO, name, "a scenario", max_scenario_bytes, max_line_chars);
        if (r.status == read_status::interrupted) {
            usage("interrupted while reading the scenario: nothing was started");
            // Both ways of being stopped while reading end the command before anything ran: a
            // termination gives exit_failed, any other interrupt exit_interrupted.
            return terminated() ? exit_failed : exit_interrupted;
        }
        if (r.status != read_status::ok) {
            usage(r.error);
            return exit_usage;
        }
        text = std::move(r.text);
        options->label = "playing a scenario from standard input";
    } else if (!path.empty()) {
        if (!read_file(path, &text, &error, "a scenario", max_scenario_bytes, max_line_chars)) {
            usage(error);
            // read_file has put its message together already but returns only false, so the
            // interrupt flag is asked here to choose between the same statuses as for standard
            // input.
            if (interrupted()) return terminated() ? exit_failed : exit_interrupted;
            return exit_usage;
        }
        name = path;
        options->label = "playing " + path;
    } else {
        text = embedded::demo_scenario;
        name = "demo";
        options->label = "playing the built-in demo";
    }
    scenario::parse_result parsed = scenario::parse(text, name, map);
    if (!parsed.ok) {
        // Every malformed line is reported, not just the first, and the total follows through
        // usage(). With --json a scenario with 3 bad lines therefore gives 4 error events.
        for (const scenario::error &e : parsed.errors) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
            json_error(e.text());
        }
        usage(name + ": " + std::to_string(parsed.errors.size()) + " malformed line(s): nothing was started");
        return exit_usage;
    }
    // Stands before the expectation check on purpose: an empty scenario has no expectations
    // either, and --allow-empty, which waives only the next check, must not let it through.
    if (parsed.ok->steps.empty()) {
        usage(name + ": the scenario holds no command (only blank lines and comments): nothing was started");
        return exit_usage;
    }
    if (parsed.ok->expectations() == 0 && !allow_empty) {
        usage(name + ": the scenario holds no expectation, so it could never fail; --allow-empty plays it "
                     "anyway: nothing was started");
        return exit_usage;
    }
    options->script = std::move(parsed.ok);
    return std::nullopt;
}

// What sets run, serve and console apart; everything else of their bring-up
// is the same code (plc_command::execute).
struct command_profile {
    const char *name;
    bool scenario;        // plays a scenario (or --idle)
    bool serves;          // serves Modbus without --listen
    bool console;         // reads commands; the run's own options (--json, --junit, --duration, --vcd) are refused
    const char *duration_help;
};

// The values follow the order of the struct: scenario, serves, console. The profiles are objects
// with static storage, which make_plc_command needs to take them as template arguments and
// plc_command needs because it keeps only a reference.
const command_profile kRun{"run", true, false, false,
                           "run this long (3s, 500ms, 200 cycles): the scenario is cut there, or the PLC runs on "
                           "after it"};
const command_profile kServe{"serve", false, true, false,
                             "serve this long (3s, 500ms, 200 cycles), then stop and exit 0 (default: until Ctrl-C "
                             "or SIGTERM)"};
const command_profile kConsole{"console", false, false, true, "(not for the console)"};

// run, serve and console: the options are checked, then the module loaded,
// the state directory entered, the watchdog checked against the tick, the
// companions made (Modbus, I/O master, web page, watchdog, service
// notifier, control socket) and the CPU latency held; the runner or the
// console then brings the PLC up through bring_up and tears it down in the
// reverse order. Everything made here lives until execute() returns.
class plc_command : public command {
public:
    explicit plc_command(const command_profile &profile) : p_(profile) {}

    void define(CLI::App &sub) override {
        if (p_.scenario) {
            sub.add_option("SCENARIO", scenario_,
                           "scenario file to play, - for standard input (default: the built-in demo for the built-in "
                           "program; another program runs until stopped)");
            sub.add_flag("--idle", idle_, "play no scenario: run with the forces until --duration or Ctrl-C");
            if (!p_.serves)
                sub.add_option("--watch", watch_,
                               "build these ST files with plc-build, run the result idle, and rebuild and swap it "
                               "in at every save (a failed build leaves the program running)")
                    ->expected(1, -1);
        }
        options_.define(sub, p_.duration_help, p_.serves);
    }

    void configure(const config_file &c) override { options_.apply(c, p_.console); }

    int execute(const global_options &given) override {
        // Done before the first check, so that even a bad --plc-id shows up as an event. The
        // console is left out because it refuses --json further down.
        if (!p_.console) g_json_errors = options_.json();
        if (!check_globals(given)) return exit_usage;
        // --watch: the module is the first build of the sources.
        global_options g = given;
        std::optional<watch::watcher> watching;
        if (!watch_.empty()) {
            // The contradictions are looked for before the first build, the slow step. --watch
            // produces the module and its map itself, so a given one would have no use.
            if (!given.module.empty() || !given.map.empty()) {
                usage(std::string(p_.name) + ": --watch builds the module from its sources: --module and --map are not for it");
                return exit_usage;
            }
            if (!scenario_.empty()) {
                usage(std::string(p_.name) + ": --watch runs idle, but the scenario " + scenario_ + " was given");
                return exit_usage;
            }
            watching.emplace(watch_, watch::plc_build_path());
            std::string error;
            std::optional<std::string> built = watching->first_build(&error);
            if (!built) {
                usage(error);
                return exit_failed;
            }
            // Putting the built file into the copied options is all it takes: load_map then looks
            // for the map beside this module, and open_module loads it. The copy exists because
            // the options passed in are const.
            g.module = *built;
            idle_ = true;
        }
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        run_options options;
        if (!p_.console) {
            if (idle_ && !scenario_.empty()) {
                usage("run: --idle plays no scenario, but " + scenario_ + " was given");
                return exit_usage;
            }
            // Without a scenario the built-in demo plays only for the built-in
            // program: another program runs until it is stopped.
            const bool idle = !p_.scenario || idle_ || (scenario_.empty() && !plays_built_in_demo(*map));
            // serve is always idle. run is idle with --idle or --watch, or when no scenario was
            // named and the map is not that of the built-in demo program. So a bare run plays the
            // demo, run with another module goes on until stopped, and run FILE plays the file for
            // either.
            if (!idle) {
                if (std::optional<int> status = load_scenario(scenario_, *map, options_.allow_empty(), &options))
                    return *status;
            } else {
                options.label = options_.serving() ? "serving the I/O image over Modbus TCP"
                                : idle_            ? "running idle"
                                                   : running_until_stopped_label();
            }
        }
        if (!options_.resolve(p_.name, *map, &options)) return exit_usage;
        if (p_.console) {
            if (!options.vcd.empty()) {
                usage("console: --vcd is for run and serve; in the console, vcd FILE starts a recording");
                return exit_usage;
            }
            // The resolved values are tested, which works for the duration because apply() does
            // not take the configuration file's duration for the console: a file shared with run
            // does not make the console refuse to start.
            if (options.json || options.duration || !options.junit.empty()) {
                usage("console: --json, --junit and --duration are for run and serve; the console prints text and "
                      "runs until quit");
                return exit_usage;
            }
        } else if (options_.print_map()) {
            // Printed before a module is opened, so the map can be looked at without starting a
            // PLC or entering the state directory.
            options_.print_address_map();
            return exit_ok;
        }
        std::unique_ptr<module> m = open_module(g, need_lifecycle | need_debugger | need_logs, map);
        if (!m) return exit_failed;
        std::string error;
        // The scope is kept in a local so that it lasts until execute() returns. It comes after
        // the module was opened and after resolve() turned the user's file names into paths, since
        // the working directory may change here.
        std::optional<state::scope> place = state::enter(&error);
        if (!place) {
            usage(error);
            return exit_failed;
        }
        // Cannot be checked earlier: without a tick_ms the tick comes from the loaded module. It
        // still ends in exit_usage, because it is the option that is wrong.
        if (!check_watchdog(g, *m, options_.watchdog_ns())) return exit_usage;
        // Needs the module, the entered state directory and everything resolve() filled, so it
        // cannot move further up. A companion that was asked for and cannot be had ends the
        // command before the PLC starts.
        if (!options_.make_companions(*m, *map, &options)) return exit_failed;
        if (watching) {
            // The watcher gets the opened module so that later builds can replace the running
            // program, and it joins the list behind the companions made above.
            watching->running(*m, *map);
            options.more.push_back(&*watching);
            options.label = "watching " + std::to_string(watch_.size()) + " source file(s)";
        }
        // Declared outside the branches so that the hold covers the whole console session or run
        // and is released only after it.
        cpu_latency_hold latency;
        int status = 0;
        if (p_.console) {
            // The console has no start banner: what it would say goes to
            // standard error at once.
            if (!options_.fd_warning().empty()) std::fprintf(stderr, "plc-host: %s\n", options_.fd_warning().c_str());
            hold_cpu_latency(g, &latency, &options);
            for (const std::string &line : options.banner_notes) std::fprintf(stderr, "plc-host: %s\n", line.c_str());
            for (const std::string &line : options.banner_warnings)
                std::fprintf(stderr, "plc-host: %s\n", line.c_str());
            // Only what the console has a use for is copied. The scenario, the label and the run's
            // report files stay behind.
            console_options co;
            co.trace = options.trace;
            co.force = options.force;
            co.quiet = options.quiet;
            co.deadband = options.deadband;
            co.real_digits = options.real_digits;
            co.companion = options.companion;
            co.control = options.control;
            co.control_path = options.control_path;
            co.more = options.more;
            status = run_console(*m, *map, settings_of(g, map), co);
        } else {
            options.banner_warning = options_.fd_warning();
            hold_cpu_latency(g, &latency, &options);
            status = run_scenario(*m, *map, settings_of(g, map), options);
        }
        // A tripped watchdog outranks the result of the run: even a scenario whose expectations
        // were all met ends with the fault status. The pointer is null when no watchdog was made.
        if (options_.watchdog() != nullptr && options_.watchdog()->tripped()) return exit_watchdog_fault;
        return status;
    }

private:
    const command_profile &p_;
    std::string scenario_;
    session_options options_;
    bool idle_ = false;
    std::vector<std::string> watch_;  // run --watch: the ST sources
};

// plc-host attach: the console of a plc-host that runs already, through its
// control socket.
class attach_command : public command {
public:
    void define(CLI::App &sub) override {
        sub.add_option("SOCKET", socket_, "the control socket (default: the one plc-host of this user that runs)");
        sub.add_option("--pid", pid_, "N: the plc-host of this process id, when several run");
    }

    // Works entirely through the socket: neither a map nor a module is loaded here, because the
    // process that runs already has both. A SOCKET argument skips the search.
    int execute(const global_options &) override {
        std::string path = socket_, error;
        if (path.empty()) {
            // A plc-host given --state-dir DIR has its socket there.
            std::string dir = state::dir().empty() ? control_directory(&error) : state::dir();
            if (dir.empty()) {
                usage(error);
                return exit_failed;
            }
            std::vector<running_host> hosts = find_running_hosts(dir);
            // Zero means that no --pid was given. An explicit pid is looked up even when only one
            // host runs, so that asking for a process that has gone does not attach to another
            // one.
            if (pid_ != 0) {
                auto h = std::find_if(hosts.begin(), hosts.end(), [&](const running_host &r) { return r.pid == pid_; });
                if (h == hosts.end()) {
                    usage("attach: no plc-host with pid " + std::to_string(pid_) + " runs for this user (looked in " +
                          dir + ")");
                    return exit_failed;
                }
                path = h->path;
            } else if (hosts.empty()) {
                usage("attach: no plc-host of this user runs (looked in " + dir + ")");
                return exit_failed;
            } else if (hosts.size() > 1) {
                // Choosing one of several hosts is left to the user. The list takes several lines,
                // so it is written directly and not through usage(), which makes one message of
                // its text.
                std::fprintf(stderr, "plc-host: attach: %zu plc-host processes run; choose one with --pid N or its "
                             "socket:\n", hosts.size());
                for (const running_host &h : hosts) std::fprintf(stderr, "  pid %d  %s\n", static_cast<int>(h.pid), h.path.c_str());
                return exit_usage;
            } else {
                path = hosts[0].path;
            }
        }
        int fd = connect_control(path, &error);
        if (fd < 0) {
            usage("attach: " + error);
            return exit_failed;
        }
        return run_attached(fd);
    }

private:
    std::string socket_;
    int pid_ = 0;
};

class vars_command : public command {
public:
    void define(CLI::App &sub) override {
        sub.add_option("TEXT", filters_, "list only the variables whose name or address holds one of these texts");
        sub.add_flag("--json", json_, "print the map as JSON");
    }

    // Needs only the map, so it lists variables without loading the module or touching the state
    // directory.
    int execute(const global_options &g) override {
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        std::vector<bool> matched;
        const std::vector<const variable *> rows = variables_holding(*map, filters_, &matched);
        int status = exit_ok;
        // matched runs parallel to filters_. All texts without a hit are reported before the
        // command gives up, each with up to 5 similar names, and then nothing is listed: a partial
        // table could be taken for the full answer. Without filters the loop does nothing.
        for (std::size_t i = 0; i < filters_.size(); ++i) {
            if (matched[i]) continue;
            std::string near;
            for (const std::string &n : map->near_names(filters_[i], 5)) near += (near.empty() ? "" : ", ") + n;
            usage("vars: no variable holds \"" + filters_[i] + "\"" + (near.empty() ? "" : "; near names: " + near));
            status = exit_usage;
        }
        if (status != exit_ok) return status;
        if (json_) std::printf("%s\n", variable_list_json(*map, rows).dump(2).c_str());
        else std::fputs(variable_table(rows).c_str(), stdout);
        return exit_ok;
    }

private:
    std::vector<std::string> filters_;
    bool json_ = false;
};

class logs_command : public command {
public:
    void define(CLI::App &sub) override {
        sub.add_option("--duration", duration_, "let the PLC run this long first (default: start and stop)");
        sub.add_flag("--json", json_, "one JSON object per message");
    }

    int execute(const global_options &g) override {
        if (!check_globals(g)) return exit_usage;
        // Stays empty without --duration; the waiting loop below is then skipped and the PLC is
        // stopped right after its start.
        std::optional<scenario::amount> duration;
        if (!duration_.empty()) {
            std::string expected;
            duration = scenario::parse_amount(duration_, &expected);
            if (!duration) {
                usage("--duration: " + expected);
                return exit_usage;
            }
        }
        // The map gives the module's identifier and retained layout: a start
        // under another identifier would have its first save overwrite the
        // retain file.
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        // Asks for less than run does: no variable is traced, so the debugger functions are not
        // required and no map is bound. The map loaded above still serves for the identifier and
        // the retained data.
        std::unique_ptr<module> m = open_module(g, need_lifecycle | need_logs, nullptr);
        if (!m) return exit_failed;
        const module_api &api = m->api();
        session_settings st = settings_of(g, map);
        std::string error;
        std::optional<state::scope> place = state::enter(&error);
        if (!place) {
            usage(error);
            return exit_failed;
        }
        if (std::string note = tick_change_note(*map, st.ticktime_ns); !note.empty())
            std::fprintf(stderr, "plc-host: %s\n", note.c_str());
        std::string id = st.plc_id;
        // The module is handed a pointer into id, so id has to stay unchanged while the PLC runs.
        // The pointer is taken back with nullptr after the stop, before the string goes away.
        if (!id.empty()) m->set_plc_id(id.data());
        {
            retained::start_report retain;
            // Has to happen before startPLC, after the identifier is set. If the retained data
            // cannot be prepared, the PLC is not started at all.
            if (!retained::prepare_module(*m, *map, id, &retain, &error)) {
                usage(error);
                if (!id.empty()) m->set_plc_id(nullptr);
                return exit_failed;
            }
            reporter(json_).retained(retain);
        }
        // Must come before the start; with 0 the module keeps its own tick.
        if (st.ticktime_ns != 0) m->set_ticktime_ns(st.ticktime_ns);
        if (api.startPLC() != 0) {
            usage("the PLC did not start (startPLC returned 1; its reason is printed above)");
            return exit_failed;
        }
        const uint32_t first = m->tick();
        const auto t0 = steady::now();
        while (duration && !interrupted()) {
            // An amount is either cycles or nanoseconds. Cycles are counted from the tick seen
            // after the start: from tick 100, a duration of 200 cycles ends once the tick reaches
            // 300. Times are measured on the steady clock, which setting the system clock does not
            // disturb.
            if (duration->in == scenario::unit::cycles ? m->tick() - first >= duration->value
                                                       : steady::now() - t0 >= std::chrono::nanoseconds(duration->value))
                break;
            // The PLC runs by itself meanwhile; this loop only looks every 2 ms, so the run may
            // last a little longer than asked, and an interrupt is noticed just as soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The logs are read only after the stop, so that messages written while stopping are
        // included and nothing is added during the reading.
        api.stopPLC();
        if (!id.empty()) m->set_plc_id(nullptr);
        // A session that is never started reads the logs and nothing else.
        session reader(*m, variable_map::builtin());
        reporter out(json_);
        std::vector<log_entry> entries;
        {
            // The subscription must exist before poll_logs() publishes the messages. The block
            // ends it right afterwards, so the callback, which refers to entries, is gone before
            // the list is printed.
            events::subscription taking = reader.events().subscribe(
                events::k_log, [&](const events::body &b) { entries.push_back(std::get<events::log>(b).e); });
            reader.poll_logs();
        }
        if (json_) {
            for (const log_entry &e : entries) out.log({0, e.tick, e.tick}, e);
            std::vector<uint32_t> counts;
            // The counts are asked from the module and not derived from the entries collected
            // above.
            for (uint8_t level = 0; level < LOG_LEVELS; ++level) counts.push_back(api.GetLogCount(level));
            std::printf("%s\n", json_object{{"event", "summary"}, {"logs", counts}}.dump().c_str());
        } else {
            for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
                std::printf("level %u: %u message(s)\n", level, api.GetLogCount(level));
                // The entries are gone through once for each level, which groups the output by
                // level and keeps the order of arrival within it.
                for (const log_entry &e : entries)
                    if (e.level == level)
                        std::printf("  #%u  tick %u  %s\n", e.index, e.tick, reporter::printable(e.text).c_str());
            }
        }
        // Unlike an interrupt while a scenario is read, the PLC has run and its messages are out.
        // A termination therefore counts as a normal end, and only Ctrl-C gets the interrupted
        // status.
        return interrupted() && !terminated() ? exit_interrupted : exit_ok;
    }

private:
    std::string duration_;
    bool json_ = false;
};

template <class T>
std::unique_ptr<command> make() {
    return std::make_unique<T>();
}

// The profile is a template argument so that each instance is a plain function without parameters,
// as the command table needs, while run, serve and console share one class.
template <const command_profile &P>
std::unique_ptr<command> make_plc_command() {
    return std::make_unique<plc_command>(P);
}

// Each entry holds a function and not an object, so a command comes into being only when its
// function is called. A new command needs an entry here to be known outside.
const command_entry kCommands[] = {
    {"run", "start the PLC, play a scenario (default: the built-in demo) and check its expectations",
     make_plc_command<kRun>},
    {"console", "an interactive session over the running PLC (commands may be piped in)", make_plc_command<kConsole>},
    {"serve", "run --idle --listen: serve the I/O image over Modbus TCP, until --duration, Ctrl-C or SIGTERM",
     make_plc_command<kServe>},
    {"attach", "the console of a plc-host that runs already, through its control socket", make<attach_command>},
    {"vars", "list the variable map: index, name, address, kind, type", make<vars_command>},
    {"logs", "start and stop the PLC, then print the messages of the four log levels", make<logs_command>},
    {"passwd", "make the stored form of an OPC UA user's password: prints the lines for the configuration file",
     make_passwd_command},
};

}  // namespace

// The span refers to a static array and stays valid for the whole life of the program.
std::span<const command_entry> commands() { return kCommands; }
// Has to be spelled like one of the names in kCommands.
const char *default_command() { return "run"; }

}  // namespace plc_host
