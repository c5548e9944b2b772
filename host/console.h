// console.h - plc-host console: an interactive session over a running PLC.
//
// On a terminal it reads commands with GNU readline (history, completion of
// command and variable names) and prints log messages as they arrive. With
// commands piped on standard input it reads them line by line and prints
// new log messages after each one, so that a script sees a fixed order.
#pragma once

#include <utility>
#include <vector>

#include "module.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

struct console_options {
    std::vector<const variable *> trace;
    std::vector<std::pair<const variable *, raw_value>> force;
};

// Exit status: 0; 1 when an expectation failed or the PLC could not run; 2
// when a piped command was malformed; 130 interrupted.
int run_console(const module &mod, const variable_map &map, const session_settings &settings,
                const console_options &options);

}  // namespace plc_host
