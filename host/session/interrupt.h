// interrupt.h - Ctrl-C and termination requests: they only raise a flag,
// which the running command polls, so that the PLC is always stopped and the
// summary printed before plc-host exits.
//
// The two differ in what they mean: Ctrl-C (SIGINT) interrupts a run, which
// ends with status 130; SIGTERM asks for a normal stop (a service manager
// stopping plc-host), which ends as a finished run does.
#pragma once

namespace plc_host {

// Installs the handlers of SIGINT and SIGTERM and ignores SIGPIPE (a closed
// output pipe must not end plc-host with the PLC still running).
void install_interrupt_handlers();
// Either signal came.
bool interrupted();
// SIGTERM came (and no SIGINT after it).
bool terminated();
void clear_interrupt();

}  // namespace plc_host
