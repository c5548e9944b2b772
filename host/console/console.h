// console.h - plc-host console: an interactive session over a running PLC.
//
// On a terminal it reads commands with GNU readline (history, completion of
// command and variable names) and prints log messages as they arrive. With
// commands piped on standard input it reads them line by line and prints
// new log messages after each one, so that a script sees a fixed order.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "module.h"
#include "runner.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

struct console_options {
    std::vector<const variable *> trace;
    std::vector<std::pair<const variable *, raw_value>> force;
    // The watch's change filters and REAL digits, as the run's timeline has them.
    std::vector<const variable *> quiet;
    std::vector<std::pair<const variable *, double>> deadband;
    int real_digits = 0;
    run_companion *companion = nullptr;  // the Modbus server (--listen), or none
    run_companion *control = nullptr;    // the control socket, or none
    std::string control_path;            // its path, for the greeting on a terminal
    std::vector<run_companion *> more;   // further companions (the web page), after those above
};

// Exit status: 0; 2 when a piped command was malformed (even when an
// expectation failed as well); 1 when an expectation failed or the PLC
// could not run; 130 interrupted (Ctrl-C). SIGTERM ends it as quit does.
int run_console(const module &mod, const variable_map &map, const session_settings &settings,
                const console_options &options);

// Serves one client of the control socket on the calling thread: reads its
// lines from `fd` and runs each as the console does, against the running
// session `s`, until the client leaves or plc-host stops. The protocol:
// every reply (the greeting first) ends with a line of the byte 0x1e and a
// status digit (0 done, 1 an expectation failed, 2 a mistake); a line that
// begins with the byte 0x15 is a mistake, "LINE: message". A client's line
// that is a JSON object is a command in its JSON form (command.h), answered
// by one line of JSON, mistakes included, before the end of the reply.
// `cancel` becomes true when plc-host stops: a command that waits ends then.
void serve_remote_console(const module &mod, const variable_map &map, session &s, int fd,
                          const std::atomic<bool> &cancel);

}  // namespace plc_host
