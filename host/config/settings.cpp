// settings.cpp - the table of plc-host's settings (see settings.h).
#include "settings.h"

#include <algorithm>
#include <vector>

#include "map.h"
#include "serve.h"

namespace plc_host {

namespace {

using k = setting_kind;
using sc = setting_scope;
namespace mb = plc::modbus;

// Holds plc-host's settings as one constant array and answers questions about it. The two lookups
// find a row by option or by key and return a pointer into the array, which stays valid for the
// whole run. check_bounds judges a number against a row, option_help turns a row into help text,
// and known_keys gathers key names over the rows. Nothing is modified at run time, so the calls
// need no order and no lock. Row order matters only to known_keys, which lists names as they come
// in the table.
constexpr setting table[] = {
    // Global options.
    {"--module", "module", "PATH", k::text, sc::global, 0, 0, "the one installed or built with plc-host",
     "the module to load"},
    {"--map", "map", "PATH", k::text, sc::global, 0, 0, "the application's own", "the variable map, a JSON file"},
    {"--plc-id", "plc_id", "HEX", k::text, sc::global, 0, 0, "", "written to PLC_ID before the start"},
    {"--tick-ms", "tick_ms", "N", k::integer, sc::global, 1, 60000, "the module's own",
     "base tick in milliseconds, written to common_ticktime__"},
    {"--rt-priority", "realtime.priority", "N", k::integer, sc::global, 1, 99, "normal scheduling",
     "run the cycle thread under SCHED_FIFO at priority N; a refusal is reported and the PLC runs with normal "
     "scheduling", true},
    {"--lock-memory", "realtime.lock_memory", "", k::flag, sc::global, 0, 0, "",
     "lock the process's memory (real-time use)"},
    {"--cpu-latency-us", "realtime.cpu_latency_us", "N", k::text, sc::global, 0, 0, "0",
     "N microseconds or off: with --rt-priority, hold /dev/cpu_dma_latency at N for the run, which keeps the "
     "processors out of deep idle states; off holds nothing"},
    {"--state-dir", "state.dir", "DIR", k::text, sc::global, 0, 0, "the current directory",
     "keep the retain files and the control socket in DIR (made when missing); relative paths given still count "
     "from the current directory"},
    {"--no-retain", "state.no_retain", "", k::flag, sc::global, 0, 0, "",
     "keep no retained values: read no retain file and throw away what the PLC saves (for tests)"},
    {"--config", "", "FILE", k::text, sc::global, 0, 0, "",
     "a TOML configuration file; options given on the command line override its settings"},

    // What the session does and how it reports.
    {"--duration", "duration", "AMOUNT", k::text, sc::session, 0, 0, "", "run this long (3s, 500ms, 200 cycles)"},
    {"--trace", "trace", "NAME", k::texts, sc::session, 0, 0, "", "show this variable's changes too (repeatable, or A,B)"},
    {"--force", "forces", "NAME=VALUE", k::texts, sc::session, 0, 0, "",
     "force a variable from the start (repeatable)"},
    {"--quiet-changes", "", "NAME", k::texts, sc::session, 0, 0, "",
     "show no changes of this variable in the timeline (repeatable, or A,B)"},
    {"--deadband", "", "NAME=BAND", k::texts, sc::session, 0, 0, "",
     "show a change of this number only once it is more than BAND from the value shown last (repeatable)"},
    {"--real-digits", "", "N", k::integer, sc::session, 1, 17, "every digit",
     "show REAL and LREAL values in the text timeline at N significant digits"},
    {"--watchdog", "watchdog.time", "TIME", k::text, sc::session, 0, 0, "",
     "a PLC watchdog: when a cycle runs longer than TIME or none finishes for TIME, log at level 0, drive the "
     "I/O master's outputs safe, refuse Modbus writes and end with status 3 (500ms, 2s, T#1s)"},
    {"--watchdog-recover", "watchdog.recover", "", k::flag, sc::session, 0, 0, "",
     "with --watchdog: a cycle that finishes again clears the fault instead of ending the run"},
    {"--json", "", "", k::flag, sc::session, 0, 0, "", "one JSON object per event on standard output"},
    {"--junit", "", "FILE", k::text, sc::session, 0, 0, "", "write a JUnit XML report, one test case per expectation"},
    {"--allow-empty", "", "", k::flag, sc::session, 0, 0, "", "let a scenario without any expectation pass"},
    {"--vcd", "", "FILE", k::text, sc::session, 0, 0, "",
     "write every traced variable into FILE as a waveform (VCD), timed by the cycle"},

    // The Modbus server beside the session.
    {"--listen", "modbus.listen", "HOST:PORT", k::text, sc::session, 0, 0, "",
     "serve the I/O image over Modbus TCP there ([::1]:PORT for IPv6; port 0 picks a free one); any other than "
     "loopback is reachable from other machines, and Modbus has no authentication"},
    {"--max-clients", "modbus.max_clients", "N", k::integer, sc::session, 1, mb::max_max_clients,
     "64", "Modbus connections served at once"},
    {"--idle-timeout", "modbus.idle_timeout_ms", "MS", k::integer, sc::session, 1, mb::max_timeout_ms,
     "60000", "close a Modbus client that sends no frame for this long"},
    {"--frame-timeout", "modbus.frame_timeout_ms", "MS", k::integer, sc::session, 1, mb::max_timeout_ms,
     "2000", "close a Modbus client that leaves a frame unfinished for this long"},
    {"--word-order", "", "ORDER", k::text, sc::session, 0, 0, "big: the most significant",
     "big or little: which register of a value over several comes first on the Modbus server"},
    {"--input-offset", "", "N", k::integer, sc::session, 0, 65535, "100",
     "the server's coils and holding registers from N on write the located inputs"},
    {"--print-map", "", "", k::flag, sc::session, 0, 0, "",
     "print the Modbus address map of the module's located variables (with --json as JSON) and exit"},

    // Remote I/O.
    {"--io", "io", "URL", k::texts, sc::session, 0, 0, "",
     "modbus-tcp://HOST:PORT?unit=N&di0-7=IX0.0&hr0-1=QD0...: poll a remote I/O device and exchange its coils and "
     "registers with the located variables (repeatable; see docs/modbus.md)"},

    // The control socket.
    {"--control", "control.socket", "PATH", k::text, sc::session, 0, 0, "$XDG_RUNTIME_DIR/plc-host.PID.sock",
     "the control socket for plc-host attach"},
    {"--no-control", "control.enabled", "", k::flag, sc::session, 0, 0, "", "open no control socket"},

    // The web page.
    {"--http", "web.listen", "HOST:PORT", k::text, sc::session, 0, 0, "",
     "serve the web page (variables, trend, statistics, logs) and /metrics there; port 0 picks a free one. Writes "
     "need the token printed at the start. Any address other than loopback is reachable from other machines"},
    {"--http-read-only", "web.read_only", "", k::flag, sc::session, 0, 0, "",
     "the web page only watches: no set, force, release or reset"},
    {"--http-name", "web.names", "NAME", k::texts, sc::session, 0, 0, "",
     "one more host name the page is opened under (a DNS name of this machine); requests naming any other are "
     "refused (repeatable)"},
    {"", "web.token", "TEXT", k::text, sc::session, 0, 0, "a new one printed at the start",
     "the token that writes from the page need, 16 to 256 printable characters"},

    // The OPC UA server.
    {"--opcua", "opcua.listen", "HOST:PORT", k::text, sc::session, 0, 0, "",
     "serve the PLC over OPC UA there (port 4840 when left out): browse, read and subscribe to every variable; "
     "any address other than loopback is reachable from other machines"},
    {"--opcua-anonymous-writes", "opcua.anonymous_writes", "", k::flag, sc::session, 0, 0, "",
     "let anonymous OPC UA sessions write and call methods (force, release, pause, step, resume): anyone who "
     "reaches the port can then change the PLC, so only on a closed test bench"},
};

// The defaults written as texts above are those of the code.
static_assert(mb::default_max_clients == 64 && mb::default_idle_timeout_ms == 60000 &&
              mb::default_frame_timeout_ms == 2000 && mb::default_input_offset == 100);

}  // namespace

// The span is a view of the static array, not a copy, so pointers and string views taken from it
// stay good until the program ends.
std::span<const setting> settings() { return table; }

// A linear search that returns the first row with exactly this flag, dashes included: "--tick-ms"
// is found, "tick-ms" is not. Rows without an option are passed over, so an empty argument gives
// nullptr and not the row of web.token.
const setting *setting_of_flag(std::string_view flag) {
    for (const setting &s : table)
        if (!s.flag.empty() && s.flag == flag) return &s;
    // add_setting turns this nullptr into a logic_error, so an option defined without a row shows
    // up as soon as the command line is set up.
    return nullptr;
}

// The same search by the full dotted key, such as "modbus.listen". Several options have an empty
// key (--config, --json), and the test for it keeps an empty argument from matching the first of
// them.
const setting *setting_of_key(std::string_view key) {
    for (const setting &s : table)
        if (!s.key.empty() && s.key == key) return &s;
    // No row means the key is unknown; known_keys supplies the names for that message.
    return nullptr;
}

// Both bounds are inclusive. The returned text is a fragment without the setting's name, so the
// caller has to say which option or key it is about.
std::string check_bounds(const setting &s, int64_t value, setting_source from) {
    if (value >= s.min && value <= s.max) return "";
    // Zero counts as off only for a row that allows it and only from the file. With
    // realtime.priority (1 to 99), a 0 in the file passes, while --rt-priority 0 gives "expected 1
    // to 99, found 0".
    const bool off = s.file_zero_is_off && from == setting_source::file;
    // The range was tested first, so this line matters only when min is above 0. The flag also
    // changes the message: 100 from the file gives "expected 0 (off) or 1 to 99, found 100".
    if (off && value == 0) return "";
    return "expected " + std::string(off ? "0 (off) or " : "") + std::to_string(s.min) + " to " +
           std::to_string(s.max) + ", found " + std::to_string(value);
}

// The bounds and the default are collected in one pair of brackets after the help text. A row with
// neither, such as --watchdog-recover, gets its help text unchanged and no empty brackets.
std::string option_help(const setting &s) {
    std::string out(s.help);
    std::string extra;
    // Bounds are shown for integers only; the other kinds carry 0 and 0 there, which would read as
    // a range.
    if (s.kind == setting_kind::integer) extra = std::to_string(s.min) + " to " + std::to_string(s.max);
    // The separator depends on whether bounds came before: --max-clients ends in "; default 64"
    // after its range, --state-dir in "(default the current directory)".
    if (!s.default_text.empty()) extra += (extra.empty() ? "default " : "; default ") + std::string(s.default_text);
    if (!extra.empty()) out += " (" + extra + ")";
    return out;
}

// Builds the list in two groups, plain keys and tables, each in table order and without
// duplicates. A name that no key starts with gives an empty string.
std::string known_keys(std::string_view table_name) {
    std::vector<std::string> keys, tables;
    for (const setting &s : table) {
        if (s.key.empty()) continue;
        // The key is split at its first dot: "modbus.listen" has the outer part "modbus", and
        // "tick_ms" has an empty one, which is what makes it match the top level.
        const std::size_t dot = s.key.find('.');
        const std::string_view outer = dot == std::string_view::npos ? std::string_view() : s.key.substr(0, dot);
        // At the top level a dotted key stands for its table, so the rows under "modbus." add one
        // "[modbus]" between them.
        if (table_name.empty() && dot != std::string_view::npos) {
            const std::string t = outer == "io" ? "[[io]]" : "[" + std::string(outer) + "]";
            if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
        } else if (outer == table_name) {
            // Inside a table only the part after the dot is listed, as that is what one writes
            // below the table's heading.
            const std::string_view inner = dot == std::string_view::npos ? s.key : s.key.substr(dot + 1);
            std::string name(inner);
            // These two keys have no dot but are written as tables in the file, so they are shown
            // with the brackets they need there.
            if (name == "forces") name = "[forces]";
            else if (name == "io") name = "[[io]]";
            // Two rows may share a key, and the message should still name it once.
            if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
        }
    }
    // Tables follow the plain keys whatever the row order: the top level reads "module, map,
    // plc_id, tick_ms, duration, trace, [forces], [[io]], [realtime], [state]" and so on.
    keys.insert(keys.end(), tables.begin(), tables.end());
    std::string out;
    for (const std::string &key : keys) out += (out.empty() ? "" : ", ") + key;
    return out;
}

}  // namespace plc_host
