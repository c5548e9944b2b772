// settings.cpp - the table of plc-host's settings (see settings.h).
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "config_file.h"
#include "cpu_latency.h"
#include "map.h"
#include "scenario.h"
#include "serve.h"
#include "text_fields.h"
#include "watchdog.h"
#include "web/server.h"
#include "opcua/server.h"

namespace plc_host {

std::string check_plc_id(const std::string &text) {
    const bool hex = text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c));
                     });
    return hex ? "" : "expected pairs of hexadecimal digits, found \"" + text + "\"";
}

std::string check_deadband(const std::string &text) {
    const std::optional<plc::text::name_value> kv = plc::text::split_name_value(text);
    if (!kv) return "expected NAME=BAND, found \"" + text + "\"";
    double band = 0;
    const std::string value(kv->value);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), band);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !(band >= 0) ||
        !std::isfinite(band))
        return "expected a number 0 or more after " + std::string(kv->name) + "=, found \"" + value + "\"";
    return "";
}

namespace {

using k = setting_kind;
using sc = setting_scope;
using ff = file_form;
using cf = config_file;
namespace mb = plc::modbus;

std::string check_duration(const std::string &text) {
    std::string expected;
    return scenario::parse_amount(text, &expected) ? "" : expected;
}

std::string check_cpu_latency(const std::string &text) {
    int32_t scratch = 0;
    return parse_cpu_latency(text, &scratch);
}

std::string check_watchdog(const std::string &text) {
    uint64_t scratch = 0;
    return parse_watchdog_time(text, &scratch);
}

std::string check_folder(const std::string &text) {
    return text.empty() ? "expected a folder, found \"\"" : "";
}

std::string check_modbus_listen(const std::string &text) {
    mb::options scratch;
    return mb::parse_listen(text, scratch);
}

std::string check_web_listen(const std::string &text) {
    web::options scratch;
    return web::parse_listen(text, scratch);
}

std::string check_opcua_listen(const std::string &text) {
    opcua::options scratch;
    return opcua::parse_listen(text, scratch);
}

std::string check_host_name(const std::string &text) {
    return plc::text::is_host_name(text) ? "" : "expected a host name, found \"" + text + "\"";
}

// A short token is one a script can guess; the message never repeats it.
std::string check_token(const std::string &text) {
    const bool printable = std::all_of(text.begin(), text.end(), [](char ch) { return ch > ' ' && ch < 127; });
    return text.size() >= 16 && text.size() <= 256 && printable
               ? ""
               : "expected 16 to 256 printable characters without blanks";
}

constexpr setting table[] = {
    // Global options.
    {"--module", "module", "PATH", k::text, sc::global, 0, 0, "the one installed or built with plc-host",
     "the module to load", false, &cf::module, ff::path, nullptr},
    {"--map", "map", "PATH", k::text, sc::global, 0, 0, "the application's own", "the variable map, a JSON file",
     false, &cf::map, ff::path, nullptr},
    {"--plc-id", "plc_id", "HEX", k::text, sc::global, 0, 0, "", "written to PLC_ID before the start",
     false, &cf::plc_id, ff::plain, check_plc_id},
    {"--tick-ms", "tick_ms", "N", k::integer, sc::global, 1, 60000, "the module's own",
     "base tick in milliseconds, written to common_ticktime__", false, &cf::tick_ms, ff::plain, nullptr},
    {"--rt-priority", "realtime.priority", "N", k::integer, sc::global, 1, 99, "normal scheduling",
     "run the cycle thread under SCHED_FIFO at priority N; a refusal is reported and the PLC runs with normal "
     "scheduling", true, &cf::rt_priority, ff::plain, nullptr},
    {"--lock-memory", "realtime.lock_memory", "", k::flag, sc::global, 0, 0, "",
     "lock the process's memory (real-time use)", false, &cf::lock_memory, ff::plain, nullptr},
    {"--cpu-latency-us", "realtime.cpu_latency_us", "N", k::text, sc::global, 0, 0, "0",
     "N microseconds or off: with --rt-priority, hold /dev/cpu_dma_latency at N for the run, which keeps the "
     "processors out of deep idle states; off holds nothing",
     false, &cf::cpu_latency_us, ff::text_or_number, check_cpu_latency},
    {"--state-dir", "state.dir", "DIR", k::text, sc::global, 0, 0, "the current directory",
     "keep the retain files and the control socket in DIR (made when missing); relative paths given still count "
     "from the current directory", false, &cf::state_dir, ff::path, check_folder},
    {"--no-retain", "state.no_retain", "", k::flag, sc::global, 0, 0, "",
     "keep no retained values: read no retain file and throw away what the PLC saves (for tests)",
     false, &cf::no_retain, ff::plain, nullptr},
    {"--config", "", "FILE", k::text, sc::global, 0, 0, "",
     "a TOML configuration file; options given on the command line override its settings"},

    // What the session does and how it reports.
    {"--duration", "duration", "AMOUNT", k::text, sc::session, 0, 0, "", "run this long (3s, 500ms, 200 cycles)",
     false, &cf::duration, ff::plain, check_duration},
    {"--trace", "trace", "NAME", k::texts, sc::session, 0, 0, "",
     "show this variable's changes too (repeatable, or A,B)",
     false, &cf::trace, ff::plain, nullptr},
    {"--force", "forces", "NAME=VALUE", k::texts, sc::session, 0, 0, "",
     "force a variable from the start (repeatable)", false, &cf::force, ff::name_values, nullptr},
    {"--quiet-changes", "quiet_changes", "NAME", k::texts, sc::session, 0, 0, "",
     "show no changes of this variable in the timeline (repeatable, or A,B)",
     false, &cf::quiet_changes, ff::plain, nullptr},
    {"--deadband", "deadband", "NAME=BAND", k::texts, sc::session, 0, 0, "",
     "show a change of this number only once it is more than BAND from the value shown last (repeatable)",
     false, &cf::deadband, ff::plain, check_deadband},
    {"--real-digits", "real_digits", "N", k::integer, sc::session, 1, 17, "every digit",
     "show REAL and LREAL values in the text timeline at N significant digits",
     false, &cf::real_digits, ff::plain, nullptr},
    {"--watchdog", "watchdog.time", "TIME", k::text, sc::session, 0, 0, "",
     "a PLC watchdog: when a cycle runs longer than TIME or none finishes for TIME, log at level 0, drive the "
     "I/O master's outputs safe, refuse Modbus writes and end with status 3 (500ms, 2s, T#1s)",
     false, &cf::watchdog, ff::text_or_number, check_watchdog},
    {"--watchdog-recover", "watchdog.recover", "", k::flag, sc::session, 0, 0, "",
     "with --watchdog: a cycle that finishes again clears the fault instead of ending the run",
     false, &cf::watchdog_recover, ff::plain, nullptr},
    {"--json", "", "", k::flag, sc::session, 0, 0, "", "one JSON object per event on standard output"},
    {"--junit", "", "FILE", k::text, sc::session, 0, 0, "", "write a JUnit XML report, one test case per expectation"},
    {"--allow-empty", "", "", k::flag, sc::session, 0, 0, "", "let a scenario without any expectation pass"},
    {"--vcd", "", "FILE", k::text, sc::session, 0, 0, "",
     "write every traced variable into FILE as a waveform (VCD), timed by the cycle"},

    // The Modbus server beside the session.
    {"--listen", "modbus.listen", "HOST:PORT", k::text, sc::session, 0, 0, "",
     "serve the I/O image over Modbus TCP there ([::1]:PORT for IPv6; port 0 picks a free one); any other than "
     "loopback is reachable from other machines, and Modbus has no authentication",
     false, &cf::listen, ff::plain, check_modbus_listen},
    {"--max-clients", "modbus.max_clients", "N", k::integer, sc::session, 1, mb::max_max_clients,
     "64", "Modbus connections served at once", false, &cf::max_clients, ff::plain, nullptr},
    {"--idle-timeout", "modbus.idle_timeout_ms", "MS", k::integer, sc::session, 1, mb::max_timeout_ms,
     "60000", "close a Modbus client that sends no frame for this long",
     false, &cf::idle_timeout_ms, ff::plain, nullptr},
    {"--frame-timeout", "modbus.frame_timeout_ms", "MS", k::integer, sc::session, 1, mb::max_timeout_ms,
     "2000", "close a Modbus client that leaves a frame unfinished for this long",
     false, &cf::frame_timeout_ms, ff::plain, nullptr},
    {"--word-order", "", "ORDER", k::text, sc::session, 0, 0, "big: the most significant",
     "big or little: which register of a value over several comes first on the Modbus server"},
    {"--input-offset", "", "N", k::integer, sc::session, 0, 65535, "100",
     "the server's coils and holding registers from N on write the located inputs"},
    {"--print-map", "", "", k::flag, sc::session, 0, 0, "",
     "print the Modbus address map of the module's located variables (with --json as JSON) and exit"},

    // Remote I/O.
    {"--io", "io", "URL", k::texts, sc::session, 0, 0, "",
     "modbus-tcp://HOST:PORT?unit=N&di0-7=IX0.0&hr0-1=QD0...: poll a remote I/O device and exchange its coils and "
     "registers with the located variables (repeatable; see docs/modbus.md)",
     false, &cf::io, ff::device_tables, nullptr},

    // The control socket.
    {"--control", "control.socket", "PATH", k::text, sc::session, 0, 0, "$XDG_RUNTIME_DIR/plc-host.PID.sock",
     "the control socket for plc-host attach", false, &cf::control_socket, ff::path, nullptr},
    {"--no-control", "control.enabled", "", k::flag, sc::session, 0, 0, "", "open no control socket",
     false, &cf::control_enabled, ff::plain, nullptr},

    // The web page.
    {"--http", "web.listen", "HOST:PORT", k::text, sc::session, 0, 0, "",
     "serve the web page (variables, trend, statistics, logs) and /metrics there; port 0 picks a free one. Writes "
     "need the token printed at the start. Any address other than loopback is reachable from other machines",
     false, &cf::web_listen, ff::plain, check_web_listen},
    {"--http-read-only", "web.read_only", "", k::flag, sc::session, 0, 0, "",
     "the web page only watches: no set, force, release or reset", false, &cf::web_read_only, ff::plain, nullptr},
    {"--http-name", "web.names", "NAME", k::texts, sc::session, 0, 0, "",
     "one more host name the page is opened under (a DNS name of this machine); requests naming any other are "
     "refused (repeatable)", false, &cf::web_names, ff::plain, check_host_name},
    {"", "web.token", "TEXT", k::text, sc::session, 0, 0, "a new one printed at the start",
     "the token that writes from the page need, 16 to 256 printable characters",
     false, &cf::web_token, ff::plain, check_token},

    // The OPC UA server.
    {"--opcua", "opcua.listen", "HOST:PORT", k::text, sc::session, 0, 0, "",
     "serve the PLC over OPC UA there (port 4840 when left out): browse, read and subscribe to every variable; "
     "any address other than loopback is reachable from other machines",
     false, &cf::opcua_listen, ff::plain, check_opcua_listen},
    {"--opcua-anonymous-writes", "opcua.anonymous_writes", "", k::flag, sc::session, 0, 0, "",
     "let anonymous OPC UA sessions write and call methods (force, release, pause, step, resume): anyone who "
     "reaches the port can then change the PLC, so only on a closed test bench",
     false, &cf::opcua_anonymous_writes, ff::plain, nullptr},
};

// The defaults written as texts above are those of the code.
static_assert(mb::default_max_clients == 64 && mb::default_idle_timeout_ms == 60000 &&
              mb::default_frame_timeout_ms == 2000 && mb::default_input_offset == 100);

}  // namespace

std::span<const setting> settings() { return table; }

const setting *setting_of_flag(std::string_view flag) {
    for (const setting &s : table)
        if (!s.flag.empty() && s.flag == flag) return &s;
    return nullptr;
}

const setting *setting_of_key(std::string_view key) {
    for (const setting &s : table)
        if (!s.key.empty() && s.key == key) return &s;
    return nullptr;
}

std::string check_bounds(const setting &s, int64_t value, setting_source from) {
    if (value >= s.min && value <= s.max) return "";
    const bool off = s.file_zero_is_off && from == setting_source::file;
    if (off && value == 0) return "";
    return "expected " + std::string(off ? "0 (off) or " : "") + std::to_string(s.min) + " to " +
           std::to_string(s.max) + ", found " + std::to_string(value);
}

std::string option_help(const setting &s) {
    std::string out(s.help);
    std::string extra;
    if (s.kind == setting_kind::integer) extra = std::to_string(s.min) + " to " + std::to_string(s.max);
    if (!s.default_text.empty()) extra += (extra.empty() ? "default " : "; default ") + std::string(s.default_text);
    if (!extra.empty()) out += " (" + extra + ")";
    return out;
}

std::string known_keys(std::string_view table_name) {
    std::vector<std::string> keys, tables;
    for (const setting &s : table) {
        if (s.key.empty()) continue;
        const std::size_t dot = s.key.find('.');
        const std::string_view outer = dot == std::string_view::npos ? std::string_view() : s.key.substr(0, dot);
        if (table_name.empty() && dot != std::string_view::npos) {
            const std::string t = "[" + std::string(outer) + "]";
            if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
        } else if (outer == table_name) {
            const std::string_view inner = dot == std::string_view::npos ? s.key : s.key.substr(dot + 1);
            std::string name(inner);
            if (s.form == file_form::name_values) name = "[" + name + "]";
            else if (s.form == file_form::device_tables) name = "[[" + name + "]]";
            if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
        }
    }
    keys.insert(keys.end(), tables.begin(), tables.end());
    std::string out;
    for (const std::string &key : keys) out += (out.empty() ? "" : ", ") + key;
    return out;
}

}  // namespace plc_host
