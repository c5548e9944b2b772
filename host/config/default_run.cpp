// default_run.cpp - see default_run.h.
#include "default_run.h"

namespace plc_host {

// Decides whether a run without a scenario plays the demo: the built-in map object itself
// qualifies at once, another map only by an equal identifier, and an empty built-in identifier
// matches nothing.
bool plays_built_in_demo(const variable_map &map) {
    const variable_map &builtin = variable_map::builtin();
    if (&map == &builtin) return true;
    return !builtin.plc_id().empty() && map.plc_id() == builtin.plc_id();
}

std::string running_until_stopped_label() {
    return "running until stopped (Ctrl-C, SIGTERM or --duration): no scenario given, and the built-in demo is "
           "for the built-in program only";
}

}  // namespace plc_host
