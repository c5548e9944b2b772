// access.h - who may change the PLC through the OPC UA server.
//
// Browsing, reading and subscribing are open to every session. Writing a
// value and calling a method (Force, Release, ReleaseAll, Pause, Step,
// Resume) change the PLC, and are allowed only where may_write says so. Out
// of the box it says no to every anonymous session; a configuration may
// allow anonymous writes (opcua.anonymous_writes, for a closed test bench
// only), and the server's users, once they are configured, are judged here.
//
// Called on the server's thread (plc-opcua) for each write and call.
#pragma once

#include <open62541/types.h>

namespace plc_host::opcua {

struct access_policy {
    // Anonymous sessions may write and call methods too: anyone who reaches
    // the port can then change the PLC.
    bool anonymous_writes = false;
};

// True when the session may write values and call methods. `session_context`
// is what the access control (security/server_security.h) attached to the
// session at activation: it names the user, or the anonymous session with
// `policy.anonymous_writes` already folded in; null for none.
bool may_write(const access_policy &policy, const UA_NodeId *session_id, const void *session_context);

}  // namespace plc_host::opcua
