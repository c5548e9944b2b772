// runner.h - plc-host run: plays a scenario over a running PLC, prints the
// timeline, the log messages and a summary, and checks the expectations.
//
// Moments. The runner acts on trace samples: a line is due at the first
// sample that reaches its moment, and it is carried out as that sample is
// handled, that is right after the end of that cycle. An expectation looks
// at that sample, the state at the end of the cycle; an action (set, force,
// release) takes effect from the next cycle on. Lines at the start (moment
// 0) run before the first cycle; an expectation there is checked on the
// first cycle.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module.h"
#include "output.h"
#include "scenario.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

// Work that runs beside the PLC for the whole of a run, such as the Modbus
// server of plc-host serve. run_scenario calls it from its own thread only,
// in this order: start, poll on every round of the loop, stop, one last poll.
class run_companion {
public:
    virtual ~run_companion() = default;
    // Called once the PLC runs, before its first cycle (what it does to the
    // I/O image is in place for that cycle). False: the run is abandoned, the
    // PLC stopped and run_scenario returns 1 with *error printed.
    virtual bool start(std::string *error) = 0;
    // Prints what happened since the last call. False when the companion has
    // failed on its own: the run ends with status 1 and *error printed.
    virtual bool poll(reporter &out, const session &s, std::string *error) = 0;
    // Ends its work; called before the PLC is stopped.
    virtual void stop() = 0;
    // Called before start() with the session the run controls, for a
    // companion that acts on it from its own threads (the control socket).
    virtual void attach(session &) {}
    // The lines a console command of the companion's prints (the I/O
    // master's "io"); false when `command` is none of its.
    virtual bool console_lines(const std::string &command, std::vector<std::string> *lines) {
        (void)command;
        (void)lines;
        return false;
    }
    // Called before the PLC starts, to add what the companion needs to the
    // session (a sample listener, for the web page).
    virtual void prepare(session &) {}
};

struct run_options {
    std::optional<scenario::script> script;   // none: run idle (no scenario)
    std::string label;                        // what is played, for the first line
    std::optional<scenario::amount> duration; // none: until the scenario is done (idle: until Ctrl-C)
    std::vector<const variable *> trace;
    std::vector<std::pair<const variable *, raw_value>> force;
    bool json = false;
    std::string junit;                        // a JUnit XML report goes here; empty: none
    run_companion *companion = nullptr;       // none: the PLC runs alone
    run_companion *control = nullptr;         // the control socket, when one is open
    std::string control_path;                 // its path, for the start banner
    std::string banner_warning;               // said right after the start banner
    std::vector<std::string> banner_notes;    // said after it too (the CPU latency hold)
    std::vector<std::string> banner_warnings; // warned after it (a hold that could not be had)
    std::vector<run_companion *> more;        // further companions (the web page), after those above
    std::string vcd;                          // a waveform file of every traced variable; empty: none
    // What the timeline leaves out of the changes (the waveform, the page
    // and the expectations still see every sample).
    std::vector<const variable *> quiet;      // no changes shown at all
    std::vector<std::pair<const variable *, double>> deadband;  // shown once they move past the band
    int real_digits = 0;                      // REAL and LREAL in the text: significant digits; 0: all
};

// Whether the timeline shows a change of `v` from the value shown last
// (`shown`) to `now`, under the quiet list and the dead bands: a value within
// its band of the one shown last is left out, so that a slow drift still
// shows once it adds up.
bool change_shown(const run_options &o, const variable &v, const raw_value &shown, const raw_value &now);

// Explains a line the module printed while it started (a refused real-time
// request names an errno): what the number means and what to do about it.
// The line as it is when there is nothing to add.
std::string explain_start_message(const std::string &line);

// Carries out an action line (set, force, release, trace, log) on a running
// session. `traced` collects the variables of trace lines. Fills `fields`
// (for JSON) and `detail` (for people) with what was done; on failure
// returns false with the reason in *error.
bool carry_out(session &s, const scenario::step &step, std::vector<const variable *> *traced,
               json_object *fields, std::string *detail, std::string *error);

// Exit status: 0 every expectation held, 1 one failed or was not reached (or
// the PLC could not be run), 130 interrupted (Ctrl-C). SIGTERM is a normal
// stop: 0 unless an expectation failed or was not reached.
int run_scenario(const module &mod, const variable_map &map, const session_settings &settings,
                 const run_options &options);

}  // namespace plc_host
