// commands.cpp - run, serve, console, vars and logs: their options and what they do
// with them before handing over to the runner or the console.
//
// Order of work in every command: everything the user wrote (options, map,
// scenario, names) is checked first and refused with status 2; only then is
// the module loaded (status 1 when it can't be) and the PLC started.
#include "commands.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "console.h"
#include "embedded.h"
#include "interrupt.h"
#include "modbus_server.h"
#include "module.h"
#include "output.h"
#include "runner.h"
#include "scenario.h"
#include "session.h"
#include "variables.h"
#include "web/server.h"

namespace plc_host {

namespace {

void usage(const std::string &message) { std::fprintf(stderr, "plc-host: %s\n", message.c_str()); }

bool read_file(const std::string &path, std::string *text, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    *text = s.str();
    return true;
}

// The map beside a module: OUT.json for OUT.so (plc-build writes it there).
std::string map_beside(const std::string &module_path) {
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
    std::string path = g.map;
    if (path.empty()) {
        const std::string beside = map_beside(g.module.empty() ? default_module_path() : g.module);
        std::error_code ec;
        if (std::filesystem::is_regular_file(beside, ec)) path = beside;
        else g_map_looked_for = beside;
    }
    if (path.empty()) return &variable_map::builtin();
    std::string text, error;
    if (!read_file(path, &text, &error)) {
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

bool check_globals(const global_options &g) {
    if (!g.plc_id.empty()) {
        bool hex = g.plc_id.size() % 2 == 0 &&
                   std::all_of(g.plc_id.begin(), g.plc_id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (!hex) {
            usage("--plc-id: expected pairs of hexadecimal digits, found \"" + g.plc_id + "\"");
            return false;
        }
    }
    return true;
}

session_settings settings_of(const global_options &g) {
    session_settings s;
    s.plc_id = g.plc_id;
    s.ticktime_ns = static_cast<uint64_t>(g.tick_ms) * 1000000u;
    s.rt_priority = g.rt_priority;
    s.lock_memory = g.lock_memory;
    return s;
}

std::unique_ptr<module> open_module(const global_options &g, unsigned what, const variable_map *map) {
    std::string path = g.module.empty() ? default_module_path() : g.module;
    std::string error;
    std::unique_ptr<module> m = module::open(path, what, &error);
    if (m && map != nullptr && !m->bind(*map, &error)) {
        m.reset();
        if (!g_map_looked_for.empty())
            error += " (plc-host used its built-in map: no variable map " + g_map_looked_for +
                     " is beside the module; give one with --map)";
    }
    if (!m) std::fprintf(stderr, "plc-host: %s\n", error.c_str());
    return m;
}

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
            if (open && t[i] == '$') ++i;
            else if (t[i] == '\'') open = !open;
        }
        return open;
    };
    std::vector<std::string> out;
    bool continuing = false;
    for (const std::string &p : pieces) {
        if (continuing) out.back() += "," + p;
        else out.push_back(p);
        continuing = open_quotes(out.back());
    }
    return out;
}

bool resolve_forces(const variable_map &map, const std::vector<std::string> &pieces,
                    std::vector<std::pair<const variable *, raw_value>> *out) {
    for (const std::string &item : rejoin_literals(pieces)) {
        std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            usage("--force: expected NAME=VALUE, found \"" + item + "\"");
            return false;
        }
        std::string name = item.substr(0, eq), text = item.substr(eq + 1);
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
        std::optional<raw_value> value = parse_value(*v, text, &expected);
        if (!value) {
            usage("--force: expected " + expected + " for " + v->label() + ", found \"" + text + "\"");
            return false;
        }
        out->emplace_back(v, value.value_or(0));
    }
    return true;
}

// --trace and --force: repeatable, each taking one value or a comma list.
void add_list_option(CLI::App &sub, const char *name, std::vector<std::string> *into, const char *help) {
    sub.add_option(name, *into, help)
        ->delimiter(',')
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);  // --trace A SCENARIO: SCENARIO stays positional
}

// The options of the runner's timeline, which run and serve share.
class timeline_options {
public:
    void define(CLI::App &sub, const char *duration_help) {
        sub.add_option("--duration", duration_, duration_help);
        add_list_option(sub, "--trace", &trace_, "NAME: show this variable's changes too (repeatable, or A,B)");
        add_list_option(sub, "--force", &force_, "NAME=VALUE: force a variable from the start (repeatable)");
        sub.add_flag("--json", json_, "one JSON object per event on standard output");
        sub.add_option("--vcd", vcd_, "FILE: write every traced variable into FILE as a waveform (VCD), timed by the cycle");
        sub.add_option("--http", http_,
                       "HOST:PORT: serve the web page (variables, trend, statistics, logs) and /metrics there; "
                       "port 0 picks a free one. Writes need the token printed at the start. Any address other "
                       "than loopback is reachable from other machines");
        sub.add_flag("--http-read-only", http_read_only_, "the web page only watches: no set, force, release or reset");
    }

    // The web page of --http (after check_web), or none.
    bool web(const module &m, const variable_map &map, std::unique_ptr<web::server> *out,
             web::status_sources sources = {}) const {
        if (http_.empty()) return true;
        web::options o;
        if (!web::parse_listen(http_, o).empty()) return false;
        o.read_only = http_read_only_;
        *out = std::make_unique<web::server>(o, m, map, std::move(sources));
        return true;
    }
    // Checks --http and --http-read-only; false after a usage message.
    bool check_web() const {
        web::options o;
        if (http_.empty()) {
            if (http_read_only_) usage("--http-read-only needs --http HOST:PORT");
            return !http_read_only_;
        }
        if (std::string bad = web::parse_listen(http_, o); !bad.empty()) {
            usage("--http: " + bad);
            return false;
        }
        return true;
    }

    // Fills `options` from them; false after a usage message.
    bool resolve(const variable_map &map, run_options *options) const {
        options->json = json_;
        options->vcd = vcd_;
        if (!duration_.empty()) {
            std::string expected;
            options->duration = scenario::parse_amount(duration_, &expected);
            if (!options->duration) {
                usage("--duration: " + expected);
                return false;
            }
        }
        return resolve_names(map, trace_, "--trace", &options->trace) &&
               resolve_forces(map, force_, &options->force);
    }

private:
    std::string duration_;
    std::vector<std::string> trace_, force_;
    std::string vcd_, http_;
    bool json_ = false;
    bool http_read_only_ = false;
};

class run_command : public command {
public:
    void define(CLI::App &sub) override {
        sub.add_option("SCENARIO", scenario_, "scenario file to play, - for standard input (default: the built-in demo)");
        timeline_.define(sub,
                         "run this long (3s, 500ms, 200 cycles): the scenario is cut there, or the PLC runs on after it");
        sub.add_flag("--idle", idle_, "play no scenario: run with the forces until --duration or Ctrl-C");
    }

    int execute(const global_options &g) override {
        if (!check_globals(g)) return exit_usage;
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        run_options options;
        if (idle_ && !scenario_.empty()) {
            usage("run: --idle plays no scenario, but " + scenario_ + " was given");
            return exit_usage;
        }
        if (!scenario_.empty() || !idle_) {
            std::string text, error, name;
            if (scenario_ == "-") {
                std::ostringstream in;
                in << std::cin.rdbuf();
                text = in.str();
                name = "(standard input)";
                options.label = "playing a scenario from standard input";
            } else if (!scenario_.empty()) {
                if (!read_file(scenario_, &text, &error)) {
                    usage(error);
                    return exit_usage;
                }
                name = scenario_;
                options.label = "playing " + scenario_;
            } else {
                text = embedded::demo_scenario;
                name = "demo";
                options.label = "playing the built-in demo";
            }
            scenario::parse_result parsed = scenario::parse(text, name, *map);
            if (!parsed.ok) {
                for (const scenario::error &e : parsed.errors) std::fprintf(stderr, "%s\n", e.text().c_str());
                usage(name + ": " + std::to_string(parsed.errors.size()) +
                      " malformed line(s): nothing was started");
                return exit_usage;
            }
            options.script = std::move(parsed.ok);
        } else {
            options.label = "running idle";
        }
        if (!timeline_.resolve(*map, &options) || !timeline_.check_web()) return exit_usage;
        std::unique_ptr<module> m = open_module(g, need_lifecycle | need_debugger | need_logs, map);
        if (!m) return exit_failed;
        std::unique_ptr<web::server> page;
        if (!timeline_.web(*m, *map, &page)) return exit_usage;
        if (page) options.companions.push_back(page.get());
        return run_scenario(*m, *map, settings_of(g), options);
    }

private:
    std::string scenario_;
    timeline_options timeline_;
    bool idle_ = false;
};

// run --idle with the I/O image served over Modbus TCP beside it.
class serve_command : public command {
public:
    void define(CLI::App &sub) override {
        namespace mb = plc::modbus;
        sub.add_option("--listen", listen_,
                       "HOST:PORT to listen on ([::1]:PORT for IPv6; port 0 picks a free one). Default 127.0.0.1:" +
                           std::to_string(mb::default_port) +
                           "; any other than loopback is reachable from other machines, and Modbus has no "
                           "authentication");
        sub.add_option("--max-clients", modbus_.max_clients,
                       "N: connections served at once, 1 to " + std::to_string(mb::max_max_clients) +
                           " (default " + std::to_string(mb::default_max_clients) + ")");
        sub.add_option("--idle-timeout", modbus_.idle_timeout_ms,
                       "MS: close a client that sends no frame for this long (default " +
                           std::to_string(mb::default_idle_timeout_ms) + ")");
        sub.add_option("--frame-timeout", modbus_.frame_timeout_ms,
                       "MS: close a client that leaves a frame unfinished for this long (default " +
                           std::to_string(mb::default_frame_timeout_ms) + ")");
        timeline_.define(sub, "serve this long (3s, 500ms, 200 cycles), then stop and exit 0 (default: until Ctrl-C)");
    }

    int execute(const global_options &g) override {
        if (!check_globals(g)) return exit_usage;
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        if (std::string bad = plc::modbus::parse_listen(listen_, modbus_); !bad.empty()) {
            usage("--listen: " + bad);
            return exit_usage;
        }
        if (std::string bad = plc::modbus::check_options(modbus_); !bad.empty()) {
            usage("serve: " + bad);
            return exit_usage;
        }
        modbus_variables vars{};
        std::string error;
        if (!find_modbus_variables(*map, &vars, &error)) {
            usage("serve: " + error);
            return exit_usage;
        }
        run_options options;
        options.label = "serving the I/O image over Modbus TCP";
        if (!timeline_.resolve(*map, &options) || !timeline_.check_web()) return exit_usage;
        std::unique_ptr<module> m = open_module(g, need_lifecycle | need_debugger | need_logs, map);
        if (!m) return exit_failed;
        // The server's figures, for the web page and /metrics.
        plc::modbus::counters figures;
        modbus_.figures = &figures;
        modbus_server server(modbus_, *m, vars);
        options.companions.push_back(&server);
        web::status_sources sources;
        sources.modbus = [&figures, where = listen_, max = modbus_.max_clients] {
            web::modbus_status s;
            s.listening = where;
            s.max_clients = max;
            s.clients = figures.clients.load(std::memory_order_relaxed);
            s.connections = figures.connections.load(std::memory_order_relaxed);
            for (unsigned fc = 0; fc < 256; ++fc) {
                unsigned long long n = figures.requests[fc].load(std::memory_order_relaxed);
                if (n != 0) s.functions[fc] = {n, figures.exceptions[fc].load(std::memory_order_relaxed)};
            }
            return std::optional<web::modbus_status>(s);
        };
        std::unique_ptr<web::server> page;
        if (!timeline_.web(*m, *map, &page, std::move(sources))) return exit_usage;
        if (page) options.companions.push_back(page.get());
        return run_scenario(*m, *map, settings_of(g), options);
    }

private:
    std::string listen_ = "127.0.0.1:" + std::to_string(plc::modbus::default_port);
    plc::modbus::options modbus_;
    timeline_options timeline_;
};

class console_command : public command {
public:
    void define(CLI::App &sub) override {
        add_list_option(sub, "--trace", &trace_, "NAME: watch this variable (repeatable, or A,B)");
        add_list_option(sub, "--force", &force_, "NAME=VALUE: force a variable from the start (repeatable)");
    }

    int execute(const global_options &g) override {
        if (!check_globals(g)) return exit_usage;
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        console_options options;
        if (!resolve_names(*map, trace_, "--trace", &options.trace) ||
            !resolve_forces(*map, force_, &options.force))
            return exit_usage;
        std::unique_ptr<module> m = open_module(g, need_lifecycle | need_debugger | need_logs, map);
        if (!m) return exit_failed;
        return run_console(*m, *map, settings_of(g), options);
    }

private:
    std::vector<std::string> trace_, force_;
};

class vars_command : public command {
public:
    void define(CLI::App &sub) override {
        sub.add_option("TEXT", filter_, "list only the variables whose name or address holds TEXT");
        sub.add_flag("--json", json_, "print the map as JSON");
    }

    int execute(const global_options &g) override {
        std::optional<variable_map> storage;
        const variable_map *map = load_map(g, &storage);
        if (map == nullptr) return exit_usage;
        auto lower = [](std::string s) {
            for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        const std::string f = lower(filter_);
        json_object rows = json_object::array();
        if (!json_) std::printf("%5s  %-18s %-8s %-15s %-6s %s\n", "index", "name", "address", "kind", "type", "code");
        for (const variable &v : map->all()) {
            if (!f.empty() && lower(v.name).find(f) == std::string::npos && lower(v.address).find(f) == std::string::npos)
                continue;
            if (json_) {
                json_object row = {{"index", v.index}, {"name", v.name},
                                   {"address", v.located() ? json_object(v.address) : json_object(nullptr)},
                                   {"kind", v.kind}, {"type", v.type}, {"type_code", v.type_code}};
                if (map->qualified() || !v.instance.empty())
                    row["instance"] = v.instance.empty() ? json_object(nullptr) : json_object(v.instance);
                if (!v.vtype.enumerators.empty()) row["enum"] = v.vtype.enumerators;
                if (v.vtype.range) {
                    auto bound = [](const whole &w) {
                        return w.negative ? json_object(-static_cast<int64_t>(w.magnitude - 1) - 1)
                                          : json_object(w.magnitude);
                    };
                    row["range"] = json_object::array({bound(v.vtype.range->first), bound(v.vtype.range->second)});
                }
                if (v.retain) row["retain"] = true;
                rows.push_back(std::move(row));
            } else {
                // What the type takes beyond its elementary type, when the map says.
                std::string more;
                if (!v.vtype.enumerators.empty()) {
                    more += "  one of";
                    for (std::size_t i = 0; i < v.vtype.enumerators.size(); ++i)
                        more += (i ? ", " : " ") + v.vtype.enumerators[i];
                }
                if (v.vtype.range)
                    more += "  " + v.vtype.range->first.text() + " to " + v.vtype.range->second.text();
                if (v.retain) more += "  retained";
                std::printf("%5u  %-18s %-8s %-15s %-6s %u%s\n", v.index, v.name.c_str(), v.address.c_str(),
                            v.kind.c_str(), v.type.c_str(), v.type_code, more.c_str());
            }
        }
        if (json_) std::printf("%s\n", json_object{{"program", map->program()}, {"variables", rows}}.dump(2).c_str());
        return exit_ok;
    }

private:
    std::string filter_;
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
        std::optional<scenario::amount> duration;
        if (!duration_.empty()) {
            std::string expected;
            duration = scenario::parse_amount(duration_, &expected);
            if (!duration) {
                usage("--duration: " + expected);
                return exit_usage;
            }
        }
        std::unique_ptr<module> m = open_module(g, need_lifecycle | need_logs, nullptr);
        if (!m) return exit_failed;
        const module_api &api = m->api();
        session_settings st = settings_of(g);
        std::string id = st.plc_id;
        if (!id.empty()) m->set_plc_id(id.data());
        if (st.ticktime_ns != 0) m->set_ticktime_ns(st.ticktime_ns);
        if (api.startPLC() != 0) {
            usage("the PLC did not start (startPLC returned 1; its reason is printed above)");
            return exit_failed;
        }
        const uint32_t first = m->tick();
        const auto t0 = steady::now();
        while (duration && !interrupted()) {
            if (duration->in == scenario::unit::cycles ? m->tick() - first >= duration->value
                                                       : steady::now() - t0 >= std::chrono::nanoseconds(duration->value))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        api.stopPLC();
        if (!id.empty()) m->set_plc_id(nullptr);
        // A session that is never started reads the logs and nothing else.
        session reader(*m, variable_map::builtin());
        reporter out(json_);
        std::vector<log_entry> entries;
        reader.poll_logs([&](const log_entry &e) { entries.push_back(e); });
        if (json_) {
            for (const log_entry &e : entries) out.log(0, e);
            std::vector<uint32_t> counts;
            for (uint8_t level = 0; level < LOG_LEVELS; ++level) counts.push_back(api.GetLogCount(level));
            std::printf("%s\n", json_object{{"event", "summary"}, {"logs", counts}}.dump().c_str());
        } else {
            for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
                std::printf("level %u: %u message(s)\n", level, api.GetLogCount(level));
                for (const log_entry &e : entries)
                    if (e.level == level)
                        std::printf("  #%u  tick %u  %s\n", e.index, e.tick, reporter::printable(e.text).c_str());
            }
        }
        return interrupted() ? exit_interrupted : exit_ok;
    }

private:
    std::string duration_;
    bool json_ = false;
};

template <class T>
std::unique_ptr<command> make() {
    return std::make_unique<T>();
}

const command_entry kCommands[] = {
    {"run", "start the PLC, play a scenario (default: the built-in demo) and check its expectations",
     make<run_command>},
    {"console", "an interactive session over the running PLC (commands may be piped in)", make<console_command>},
    {"serve", "run the PLC and serve its I/O image over Modbus TCP, until --duration or Ctrl-C",
     make<serve_command>},
    {"vars", "list the variable map: index, name, address, kind, type", make<vars_command>},
    {"logs", "start and stop the PLC, then print the messages of the four log levels", make<logs_command>},
};

}  // namespace

std::span<const command_entry> commands() { return kCommands; }
const char *default_command() { return "run"; }

}  // namespace plc_host
