// access.cpp - the default rule of who may change the PLC (see access.h).
#include "access.h"

namespace plc_host::opcua {

bool may_write(const access_policy &policy, const UA_NodeId *session_id, const void *session_context) {
    (void)session_id;
    // Only anonymous sessions exist until users are configured: they write
    // only when the configuration says so.
    (void)session_context;
    return policy.anonymous_writes;
}

}  // namespace plc_host::opcua
