// binding.h - whether the OPC UA server may start on the address asked for
// with the access asked for, and what it must warn of.
//
// On a loopback address only programs of this machine reach the server, so
// anonymous clients may browse, read and subscribe there, and may even be
// let write. Elsewhere the network reaches it: the policy None (no
// signature, no encryption) is warned of, and anonymous writes refuse the
// start, since anyone who can reach the port could then drive the outputs.
// Writes and method calls otherwise need a logged-in user with the "write"
// role (access.h).
//
// A pure function; any thread.
#pragma once

#include <string>
#include <vector>

namespace plc_host::opcua::security {

struct binding_request {
    std::string host;              // as listened on: 127.0.0.1, localhost, ::1, 0.0.0.0, 192.168.1.5
    bool security_none = true;     // the policy None is offered
    bool anonymous = true;         // sessions without a user are accepted
    bool anonymous_write = false;  // ... and may write and call methods
    std::size_t users = 0;         // users of the configuration file
};

struct binding_verdict {
    bool start = false;
    std::string refusal;                // why not, when !start
    std::vector<std::string> warnings;  // for the start's messages
};

binding_verdict judge_binding(const binding_request &r);

// 127.0.0.0/8, ::1 and localhost; a wildcard address is none of them.
bool is_loopback_host(const std::string &host);

}  // namespace plc_host::opcua::security
