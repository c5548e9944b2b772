// server_security.h - the security of the OPC UA server, put into an
// open62541 server configuration: the certificate and key, the trusted
// client certificates, the security policies and endpoints, and the access
// control that logs users in and keeps every client that may not write
// from writing or calling methods.
//
// The server's owner calls prepare_security() on the main thread before the
// server starts (it reads and may write files, and may refuse the start),
// then apply_security() on its configuration before the server is made
// from it. The access control's callbacks run on the
// server's thread; they only read what apply_security() gave them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <open62541/server.h>

#include "binding.h"
#include "certificate.h"
#include "users.h"

namespace plc_host::opcua::security {

struct security_material {
    own_certificate certificate;
    std::vector<bytes> trusted;
    std::vector<bytes> issuers;  // CA certificates that complete a trusted chain
    std::vector<bytes> crls;     // their revocation lists
    users_config users;
    std::string application_uri;
    std::vector<std::string> warnings;  // for the start's messages
};

// Judges the binding, loads or makes the certificate in `folder` and
// loads the trusted certificates, the issuers and the revocation lists. `folder` is the state directory's
// opcua/: "opcua" once state::enter() has made the state directory the
// working directory. `listen_host` is the host part of the address
// listened on ("" for every address). nullopt with *error when the server
// must not start (a refused binding makes no file).
std::optional<security_material> prepare_security(const std::string &folder, const std::string &listen_host,
                                                  users_config users, std::string *error);

// Puts the policies None (when asked), Basic256Sha256 and
// Aes128_Sha256_RsaOaep, their endpoints (Sign and SignAndEncrypt), the
// trust list, the application URI and the access control in place of
// whatever policies, endpoints and access control the configuration had.
// Anything but UA_STATUSCODE_GOOD comes with *error.
UA_StatusCode apply_security(UA_ServerConfig *config, const security_material &m, std::string *error);

// True when the session whose context the access control set at its
// activation may write values and call methods: a user with the "write"
// role, or an anonymous session when users.anonymous_write allows it. A
// null context (a monitored item whose session is gone) may not. Any thread.
bool session_may_write(const void *session_context);

// The client certificates the secure channels refused since the start
// (the stack keeps the last hundred), each as DER. The server's thread.
std::vector<bytes> refused_certificates(UA_ServerConfig *config);

}  // namespace plc_host::opcua::security
