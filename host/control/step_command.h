// step_command.h - a scenario's line carried out through the command set
// (command.h), for the scenario runner, which plays the lines as their
// samples come and keeps their timing itself.
#pragma once

#include <string>
#include <vector>

#include "module.h"
#include "output.h"
#include "scenario.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

// Carries out `step` (set, force, release, trace, log) now, its timing left
// out, as execute() does for the command it is; `traced` collects the
// variables of trace lines. Fills `fields` (for JSON) and `detail` (for
// people) with what was done; on a refusal returns false with the reason in
// *error. On the runner's thread: it never waits for a sample.
bool execute_due_step(const module &mod, const variable_map &map, session &s, const scenario::step &step,
                      std::vector<const variable *> *traced, json_object *fields, std::string *detail,
                      std::string *error);

}  // namespace plc_host
