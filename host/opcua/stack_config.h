// stack_config.h - the OPC UA stack's configuration as plc-host's server
// runs it: one address, anonymous sessions through the stack's access
// control, sampling and publishing no faster than the PLC's base tick.
//
// Apart from the server so that the fuzz target (fuzz/opcua_message_fuzz.cpp)
// decodes messages under the very same configuration. Any thread, on a
// configuration no server uses yet.
#pragma once

#include <cstdint>
#include <string>

#include <open62541/server.h>

namespace plc_host::opcua {

// The server's URL for HOST and PORT (opc.tcp://[::1]:4840 for IPv6).
std::string server_url(const std::string &host, uint16_t port);

// Fills a zeroed configuration whose `logging` is already set: listens on
// `host`:`port` only, anonymous sessions, security policy None (the
// security setup adds its own), intervals from one base tick. "" on
// success, else what failed (the configuration must then be cleared).
std::string configure_stack(UA_ServerConfig *config, const std::string &host, uint16_t port, uint64_t tick_ns);

}  // namespace plc_host::opcua
