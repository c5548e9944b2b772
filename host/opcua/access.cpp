// access.cpp - the default rule of who may change the PLC (see access.h).
#include "access.h"

#include "server_security.h"

namespace plc_host::opcua {

bool may_write(const access_policy &policy, const UA_NodeId *session_id, const void *session_context) {
    (void)session_id;
    (void)policy;  // anonymous_writes is in the session's context already (prepare_security)
    // The access control of security/server_security.h gave every session
    // its context: a user with or without the write role, or anonymous.
    return security::session_may_write(session_context);
}

}  // namespace plc_host::opcua
