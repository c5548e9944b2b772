// load_program.h - what the load command swaps in: a module that plc-build
// made (FILE.so with FILE.json beside it), or ST sources that plc-build
// compiles first. The module is opened as a private copy and bound to its
// map, ready for session::change_program.
//
// plc-build is the PLC_BUILD environment variable when set, else the one
// beside plc-host (the same bin folder when installed; compiler/ next to
// host/ in the build tree), else plc-build on the PATH. It runs as a child
// process with its arguments passed as they are (no shell), building into a
// private folder that is removed afterwards.
//
// Threads: any thread; nothing shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace plc_host {

// Paths as the user gave them (relative to where plc-host was started).
// Nothing, with *error (plc-build's diagnostics for a failed build), when
// the program could not be had; nothing of the running PLC is touched.
std::optional<session::program_change> load_program(const std::vector<std::string> &files, std::string *error);

// The plc-build that load runs.
std::string plc_build_path();

}  // namespace plc_host
