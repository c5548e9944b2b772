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

struct run_options {
    std::optional<scenario::script> script;   // none: run idle (no scenario)
    std::string label;                        // what is played, for the first line
    std::optional<scenario::amount> duration; // none: until the scenario is done (idle: until Ctrl-C)
    std::vector<const variable *> trace;
    std::vector<std::pair<const variable *, raw_value>> force;
    bool json = false;
};

// Carries out an action line (set, force, release, trace, log) on a running
// session. `traced` collects the variables of trace lines. Fills `fields`
// (for JSON) and `detail` (for people) with what was done; on failure
// returns false with the reason in *error.
bool carry_out(session &s, const scenario::step &step, std::vector<const variable *> *traced,
               json_object *fields, std::string *detail, std::string *error);

// Exit status: 0 every expectation held, 1 one failed (or the PLC could not
// be run), 130 interrupted.
int run_scenario(const module &mod, const variable_map &map, const session_settings &settings,
                 const run_options &options);

}  // namespace plc_host
