// default_run.h - what plc-host run does when no scenario is named.
//
// The built-in demo scenario is written for the built-in program: it names
// its variables and expects its behaviour. Any other program is run as it
// is, until it is stopped, rather than failing on names it doesn't have.
//
// Owner's thread, while the command line is turned into a run.
#pragma once

#include <string>

#include "variables.h"

namespace plc_host {

// Whether a run without a scenario plays the built-in demo against `map`:
// the built-in map, or one of the same program (the same identifier).
bool plays_built_in_demo(const variable_map &map);

// What the start line says such a run of another program does.
std::string running_until_stopped_label();

}  // namespace plc_host
