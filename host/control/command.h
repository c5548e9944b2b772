// command.h - plc-host's typed command set: every command a person or a
// program gives a running plc-host (the console, attach over the control
// socket, the web page's writes, JSON clients), read from a console line or
// from a JSON object into one `host_command`, carried out by one execute(), and
// answered by one `reply` that renders to the console's text or to JSON.
//
// Threads. execute() may be called from any thread but the cycle thread and
// the session's collector (it waits for the samples the collector hands
// over), by several threads at once, each with a command_context of its own:
// the context (its watch list, its waveform) belongs to its caller alone.
// What it shares goes through the session, whose control operations take the
// session's control lock for a copy or a registration, and whose waits for
// samples wait on the session's sample lock; a force or a release also holds
// the module's debug section while it registers, which the cycle thread only
// ever tries without waiting (it skips that cycle's sample instead). The cycle
// thread thus never waits on execute(). execute() waits itself where the
// command does: get, step, wait, watch and expect for samples (ended early by
// the context's `cancel`), pause/step/resume for the cycle timer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module.h"
#include "output.h"
#include "scenario.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

struct run_options;

class run_companion;
class vcd_recorder;

// One struct per verb. Names that are resolved only when the command runs
// (get, untrace) are kept as given, so that their refusals come in the order
// of the words; the scenario's verbs hold the variables they were checked
// against.
namespace cmd {
struct none {  // a blank line or a comment
    bool operator==(const none &) const = default;
};
struct get {
    std::vector<std::string> names;
    bool operator==(const get &) const = default;
};
struct set {
    const variable *var = nullptr;
    raw_value value;
    bool operator==(const set &) const = default;
};
struct force {
    const variable *var = nullptr;
    raw_value value;
    bool operator==(const force &) const = default;
};
struct release {
    std::vector<const variable *> vars;  // none: every force
    bool operator==(const release &) const = default;
};
struct trace {
    std::vector<const variable *> vars;  // none: show the watch list and the forces
    bool operator==(const trace &) const = default;
};
struct untrace {
    std::vector<std::string> names;  // none: all of them
    bool operator==(const untrace &) const = default;
};
struct watch {
    std::optional<scenario::amount> span;  // none: one line (piped), until a key (terminal)
    bool operator==(const watch &) const = default;
};
struct wait {
    std::optional<scenario::amount> amount;  // none: only the line's timing
    bool operator==(const wait &) const = default;
};
struct expect {
    const variable *var = nullptr;
    raw_value value;
    scenario::window span = scenario::window::moment;
    uint64_t span_cycles = 0;
    bool operator==(const expect &) const = default;
};
struct log {
    uint8_t level = 0;
    std::string text;
    bool operator==(const log &) const = default;
};
struct forces {
    bool operator==(const forces &) const = default;
};
struct io {
    bool operator==(const io &) const = default;
};
struct pause {
    bool operator==(const pause &) const = default;
};
struct step {
    uint64_t cycles = 1;
    bool operator==(const step &) const = default;
};
struct resume {
    bool operator==(const resume &) const = default;
};
struct stats {
    bool reset = false;
    bool operator==(const stats &) const = default;
};
struct vcd {
    std::string file;  // empty: stop
    bool operator==(const vcd &) const = default;
};
struct vars {
    std::string filter;
    bool operator==(const vars &) const = default;
};
struct load {
    bool dry_run = false;
    std::vector<std::string> files;  // one FILE.so, or FILE.st...
    bool operator==(const load &) const = default;
};
struct help {
    bool operator==(const help &) const = default;
};
struct quit {
    bool operator==(const quit &) const = default;
};
}  // namespace cmd

using command_body = std::variant<cmd::none, cmd::get, cmd::set, cmd::force, cmd::release, cmd::trace, cmd::untrace,
                                  cmd::watch, cmd::wait, cmd::expect, cmd::log, cmd::forces, cmd::io, cmd::pause,
                                  cmd::step, cmd::resume, cmd::stats, cmd::vcd, cmd::vars, cmd::help, cmd::quit, cmd::load>;

struct host_command {
    command_body what;
    // A scenario line's timing (at/after): carried out when it is due.
    scenario::timing time;
    // The command as written, for the messages of an expectation.
    std::string text;
    bool operator==(const host_command &o) const {
        return what == o.what && time.kind == o.time.kind &&
               (time.kind == scenario::timing_kind::same || time.when == o.time.when);
    }
};

// The verb's name as both forms spell it ("force", "step", ...).
const char *verb_of(const command_body &what);

// Why a command was refused or did not hold, for callers that map it onto
// status codes of their own (the page's HTTP status, a protocol's codes).
enum class reply_status {
    ok,
    expectation_failed,  // expect ran and saw another value
    malformed,           // the text or the JSON is not a command
    unknown_name,        // a name that is no variable of the map
    wrong_type,          // a value that is no literal of the variable's type (or a type plc-host cannot write)
    out_of_range,        // a literal of the right kind beyond the type's range
    forced,              // set of a forced variable, where the caller asked for that refusal
    not_forced,          // release of a variable that is not forced
    not_located,         // set of a variable without an I/O image cell
    not_traced,          // the variable is not in the trace samples
    not_offered,         // the command is not offered by this face or this module
    unavailable,         // the PLC stopped, handed over no sample, or the module refused
};
const char *status_name(reply_status s);

// A variable's value in a reply.
struct value_row {
    const variable *var = nullptr;
    raw_value value;
    bool forced = false;
};

// The watched values of one sample: "tick 12  A=1 B=0".
struct values_line {
    uint32_t tick = 0;
    uint64_t cycle = 0;
    std::vector<value_row> values;
    int real_digits = 0;  // REAL values shown with this many digits; 0: as their literals
};

struct reply {
    std::string verb;
    reply_status status = reply_status::ok;
    std::vector<std::string> errors;  // the refusals, in order (the first is the reason)
    bool ok() const { return status == reply_status::ok; }
    bool quit = false;

    // What was done, in one line for people (set, force, release, trace,
    // log, stats reset, vcd), and the same for JSON.
    std::string detail;
    json_object fields = json_object::object();

    std::vector<value_row> values;                    // get
    int real_digits = 0;                              // get: REAL values' digits, 0: as literals
    std::optional<std::vector<value_row>> forces;     // forces, trace alone: every force in place
    std::vector<const variable *> watched;            // trace alone
    bool watching_outputs = false;                    // trace alone: nothing traced, the outputs shown
    std::optional<uint64_t> cycle;                    // pause, step, resume: the last cycle run
    bool running_already = false;                     // resume
    std::optional<values_line> line;                  // step
    std::vector<values_line> rows;                    // watch (those not handed to the context's sink)
    std::optional<bool> held;                         // expect
    std::string expectation;                          // expect: "held: ..." or the failure
    std::optional<session::counters> counters;        // stats
    uint32_t tick = 0;                                // stats
    double seconds = 0;                               // stats
    std::optional<plc_cycle_statistics> statistics;   // stats, when the module keeps them
    bool statistics_offered = true;                   // stats
    std::vector<const variable *> variables;          // vars
    bool devices = false;                             // io: there are I/O devices
    std::vector<std::string> lines;                   // io: one per device
    bool help = false;                                // help
    std::optional<change_report> report;              // load: what the change carries (dry run: would carry)
    bool swapped = false;                             // load: the program was replaced
};

// Reads one console line (the console's grammar; a scenario line's timing
// allowed before set, force, release, trace, log and expect). A blank line
// or a comment gives cmd::none. Nothing, with *refusal, when it is malformed.
std::optional<host_command> parse_command(std::string_view line, const variable_map &map, reply *refusal);

// A scenario's line as the command it is (its timing kept).
host_command command_of(const scenario::step &s);

// Reads a JSON object: {"command": VERB, ...} with the verb's fields (see
// docs/plc-host.md, "Commands as JSON"). Nothing, with *refusal, when the text
// is no JSON object or the fields are not the verb's.
std::optional<host_command> parse_command_json(std::string_view text, const variable_map &map, reply *refusal);
std::optional<host_command> parse_command_object(const json_object &j, const variable_map &map, reply *refusal);

// What execute() needs besides the command: the run it acts on and the
// caller's own state.
struct command_context {
    command_context(const module &m, const variable_map &vm, session &ss) : mod(m), map(vm), s(ss) {}
    const module &mod;
    const variable_map &map;
    session &s;
    // The caller's watch list: trace and untrace change it, step and watch
    // show it (the traced outputs while it is empty). Null: an empty one.
    std::vector<const variable *> *traced = nullptr;
    vcd_recorder *waveform = nullptr;   // null: vcd is not offered
    run_companion *companion = nullptr; // for io
    std::function<bool()> cancel;       // true ends a wait early (plc-host stops)
    // watch: each line as it comes, instead of into the reply; false ends
    // the watch. `live`: every sample goes to it (a terminal), and a watch
    // without an amount lasts until the sink ends it; else only lines whose
    // values changed, and without an amount just one.
    std::function<bool(const std::string &line)> watch_sink;
    bool live = false;
    // set of a forced variable is refused (reply_status::forced) instead of
    // writing a cell the force hides: for a caller whose writes must take
    // effect or fail. The console, the page and scenarios write anyway.
    bool refuse_writes_under_force = false;
    // load runs plc-build and loads a library into plc-host: offered only to
    // a face whose caller may run code as this user (the console, attach over
    // the control socket, which serves this user only). Off by default.
    bool offer_load = false;
    // The watch's change filters and the digits of REAL values (--quiet-changes,
    // --deadband, --real-digits), as the run's timeline has them. Null: none.
    const run_options *filters = nullptr;
};

reply execute(const host_command &c, command_context &ctx);

// What the console prints for the reply on its standard output (or a
// control socket client gets), byte for byte; the refusals are not in it.
std::string render_text(const reply &r);
// The reply as one JSON object: {"ok", "command", "status", "error" (the
// refusals joined), "detail", and the command's data}.
json_object render_json(const reply &r);

// The help table, for the console's completion.
struct command_help {
    const char *name;
    const char *usage;
    const char *what;
};
const std::vector<command_help> &command_table();

}  // namespace plc_host
