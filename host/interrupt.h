// interrupt.h - Ctrl-C and termination requests: they only raise a flag,
// which the running command polls, so that the PLC is always stopped and the
// summary printed before plc-host exits.
#pragma once

namespace plc_host {

// Installs the handlers of SIGINT and SIGTERM and ignores SIGPIPE (a closed
// output pipe must not end plc-host with the PLC still running).
void install_interrupt_handlers();
bool interrupted();
void clear_interrupt();

}  // namespace plc_host
