// server_security.cpp - see server_security.h.
#include "server_security.h"

#include <open62541/plugin/accesscontrol.h>
#include <open62541/plugin/certificategroup_default.h>
#include <open62541/server_config_default.h>

#include <memory>
#include <string_view>

namespace plc_host::opcua::security {

namespace {

// Whom a session acts for. The session's context points at one of these;
// they live as long as the access control and never change, so the
// server's thread reads them without a lock.
struct principal {
    const user *who = nullptr;  // nullptr: anonymous
    bool may_write = false;
};

struct access_context {
    users_config config;
    principal anonymous;
    std::vector<principal> users;  // one per config.users entry, same order
};

access_context *context_of(UA_AccessControl *ac) { return static_cast<access_context *>(ac->context); }

std::string_view view(const UA_String &s) {
    return {reinterpret_cast<const char *>(s.data), s.data == nullptr ? 0 : s.length};
}

// A name as a log line may show it: printable ASCII, at most 64 bytes.
std::string printable(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, 64)) out += c >= ' ' && c < 127 ? c : '?';
    return out;
}

UA_StatusCode activate_session(UA_Server *server, UA_AccessControl *ac, const UA_EndpointDescription *,
                               const UA_ByteString *, const UA_NodeId *, const UA_ExtensionObject *token,
                               void **session_context) {
    access_context *c = context_of(ac);
    const bool anonymous = token->encoding == UA_EXTENSIONOBJECT_ENCODED_NOBODY ||
                           (token->encoding >= UA_EXTENSIONOBJECT_DECODED &&
                            token->content.decoded.type == &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN]);
    if (anonymous) {
        if (!c->config.anonymous) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
        *session_context = &c->anonymous;
        return UA_STATUSCODE_GOOD;
    }
    if (token->encoding < UA_EXTENSIONOBJECT_DECODED ||
        token->content.decoded.type != &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN])
        return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
    // The server has decrypted the password before this call.
    const auto *t = static_cast<const UA_UserNameIdentityToken *>(token->content.decoded.data);
    const std::string_view name = view(t->userName);
    const std::string_view password(reinterpret_cast<const char *>(t->password.data),
                                    t->password.data == nullptr ? 0 : t->password.length);
    const user *u = authenticate(c->config.users, name, password);
    if (u == nullptr) {
        UA_LOG_WARNING(UA_Server_getConfig(server)->logging, UA_LOGCATEGORY_SECURITY,
                       "OPC UA login refused for user \"%s\": unknown user or wrong password",
                       printable(name).c_str());
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    }
    *session_context = &c->users[static_cast<std::size_t>(u - c->config.users.data())];
    return UA_STATUSCODE_GOOD;
}

void close_session(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *) {}

// No context: a monitored item whose session is gone, which writes nothing.
bool may_write(void *session_context) { return session_may_write(session_context); }

// Attributes other than a variable's value are nobody's to change.
UA_UInt32 user_rights_mask(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *, const UA_NodeId *, void *) {
    return 0;
}

UA_Byte user_access_level(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *session_context,
                          const UA_NodeId *, void *) {
    // The server ands this with the node's own access level.
    return may_write(session_context) ? 0xFF : static_cast<UA_Byte>(UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_HISTORYREAD);
}

UA_Boolean user_executable(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *session_context,
                           const UA_NodeId *, void *) {
    return may_write(session_context);
}

UA_Boolean user_executable_on_object(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *session_context,
                                     const UA_NodeId *, void *, const UA_NodeId *, void *) {
    return may_write(session_context);
}

UA_Boolean no_add_node(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *, const UA_AddNodesItem *) {
    return false;
}
UA_Boolean no_add_reference(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *, const UA_AddReferencesItem *) {
    return false;
}
UA_Boolean no_delete_node(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *, const UA_DeleteNodesItem *) {
    return false;
}
UA_Boolean no_delete_reference(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                               const UA_DeleteReferencesItem *) {
    return false;
}
UA_Boolean browse_any(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *, const UA_NodeId *, void *) {
    return true;
}

#ifdef UA_ENABLE_SUBSCRIPTIONS
// Only between two sessions of the same logged-in user: an anonymous
// client proves no identity that would tie the two together.
UA_Boolean transfer_subscription(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *old_context,
                                 const UA_NodeId *, void *new_context) {
    return old_context != nullptr && old_context == new_context &&
           static_cast<const principal *>(old_context)->who != nullptr;
}
#endif

void clear_access(UA_AccessControl *ac) {
    UA_Array_delete(ac->userTokenPolicies, ac->userTokenPoliciesSize, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
    ac->userTokenPolicies = nullptr;
    ac->userTokenPoliciesSize = 0;
    delete context_of(ac);
    ac->context = nullptr;
}

UA_StatusCode install_access_control(UA_ServerConfig *config, const users_config &users) {
    UA_AccessControl *ac = &config->accessControl;
    if (ac->clear != nullptr) ac->clear(ac);
    *ac = UA_AccessControl{};
    auto c = std::make_unique<access_context>();
    c->config = users;
    c->anonymous = {nullptr, users.anonymous && users.anonymous_write};
    c->users.reserve(c->config.users.size());
    for (const user &u : c->config.users) c->users.push_back({&u, u.may_write});

    // The token policies name no security policy: the server then encrypts
    // a password with the channel's policy, or on a None channel with the
    // best policy it has.
    const std::size_t count = (users.anonymous ? 1 : 0) + (users.users.empty() ? 0 : 1);
    ac->userTokenPolicies =
        static_cast<UA_UserTokenPolicy *>(UA_Array_new(count, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]));
    if (count != 0 && ac->userTokenPolicies == nullptr) return UA_STATUSCODE_BADOUTOFMEMORY;
    ac->userTokenPoliciesSize = count;
    std::size_t i = 0;
    if (users.anonymous) {
        ac->userTokenPolicies[i].tokenType = UA_USERTOKENTYPE_ANONYMOUS;
        ac->userTokenPolicies[i++].policyId = UA_STRING_ALLOC("anonymous");
    }
    if (!users.users.empty()) {
        ac->userTokenPolicies[i].tokenType = UA_USERTOKENTYPE_USERNAME;
        ac->userTokenPolicies[i++].policyId = UA_STRING_ALLOC("username");
    }
    ac->context = c.release();
    ac->clear = clear_access;
    ac->activateSession = activate_session;
    ac->closeSession = close_session;
    ac->getUserRightsMask = user_rights_mask;
    ac->getUserAccessLevel = user_access_level;
    ac->getUserExecutable = user_executable;
    ac->getUserExecutableOnObject = user_executable_on_object;
    ac->allowAddNode = no_add_node;
    ac->allowAddReference = no_add_reference;
    ac->allowDeleteNode = no_delete_node;
    ac->allowDeleteReference = no_delete_reference;
    ac->allowBrowseNode = browse_any;
#ifdef UA_ENABLE_SUBSCRIPTIONS
    ac->allowTransferSubscription = transfer_subscription;
#endif
    return UA_STATUSCODE_GOOD;
}

std::vector<UA_ByteString> views_of(const std::vector<bytes> &list) {
    std::vector<UA_ByteString> views;
    for (const bytes &b : list) {
        UA_ByteString s;
        s.length = b.size();
        s.data = const_cast<UA_Byte *>(b.data());
        views.push_back(s);
    }
    return views;
}

// The trusted certificates, the issuers that complete their chains and the
// revocation lists (the store checks a chain against every list it holds;
// with none at all it checks no revocation).
UA_StatusCode install_trust_list(UA_ServerConfig *config, const security_material &m) {
    UA_TrustListDataType list;
    UA_TrustListDataType_init(&list);
    list.specifiedLists =
        UA_TRUSTLISTMASKS_TRUSTEDCERTIFICATES | UA_TRUSTLISTMASKS_ISSUERCERTIFICATES | UA_TRUSTLISTMASKS_TRUSTEDCRLS;
    std::vector<UA_ByteString> certs = views_of(m.trusted), issuers = views_of(m.issuers), crls = views_of(m.crls);
    // The store copies the lists; these views of ours are not kept.
    list.trustedCertificates = certs.data();
    list.trustedCertificatesSize = certs.size();
    list.issuerCertificates = issuers.data();
    list.issuerCertificatesSize = issuers.size();
    list.trustedCrls = crls.data();
    list.trustedCrlsSize = crls.size();
    UA_UInt32 max_bytes = 0;  // 0: no bound on the trust list's size
    UA_KeyValuePair params[1];
    params[0].key = UA_QUALIFIEDNAME(0, const_cast<char *>("max-trust-listsize"));
    UA_Variant_setScalar(&params[0].value, &max_bytes, &UA_TYPES[UA_TYPES_UINT32]);
    UA_KeyValueMap map{1, params};
    // An empty list trusts nobody: that replaces the accept-all default of
    // a bare configuration, which would let any certificate sign a channel.
    UA_NodeId channels = UA_NS0ID(SERVERCONFIGURATION_CERTIFICATEGROUPS_DEFAULTAPPLICATIONGROUP);
    UA_StatusCode r = UA_CertificateGroup_Memorystore(&config->secureChannelPKI, &channels, &list, config->logging, &map);
    if (r != UA_STATUSCODE_GOOD) return r;
    UA_NodeId tokens = UA_NS0ID(SERVERCONFIGURATION_CERTIFICATEGROUPS_DEFAULTUSERTOKENGROUP);
    return UA_CertificateGroup_Memorystore(&config->sessionPKI, &tokens, &list, config->logging, &map);
}

}  // namespace

bool session_may_write(const void *session_context) {
    return session_context != nullptr && static_cast<const principal *>(session_context)->may_write;
}

std::vector<bytes> refused_certificates(UA_ServerConfig *config) {
    std::vector<bytes> out;
    UA_CertificateGroup &pki = config->secureChannelPKI;
    UA_ByteString *list = nullptr;
    size_t n = 0;
    if (pki.getRejectedList == nullptr || pki.getRejectedList(&pki, &list, &n) != UA_STATUSCODE_GOOD) return out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(list[i].data, list[i].data + list[i].length);
    UA_Array_delete(list, n, &UA_TYPES[UA_TYPES_BYTESTRING]);
    return out;
}

std::optional<security_material> prepare_security(const std::string &folder, const std::string &listen_host,
                                                  users_config users, std::string *error) {
    const binding_verdict v = judge_binding(
        {listen_host, users.security_none, users.anonymous, users.anonymous_write, users.users.size()});
    if (!v.start) {
        *error = v.refusal;
        return std::nullopt;
    }
    security_material m;
    m.warnings = v.warnings;
    const std::string host = this_host_name();
    m.application_uri = default_application_uri(host);
    std::optional<own_certificate> cert = own_certificate_in(folder, {m.application_uri, host}, error);
    if (!cert) return std::nullopt;
    std::optional<std::vector<bytes>> trusted = load_trusted(folder, error);
    if (!trusted) return std::nullopt;
    std::optional<std::vector<bytes>> issuers = load_issuers(folder, error);
    if (!issuers) return std::nullopt;
    std::optional<std::vector<bytes>> crls = load_crls(folder, error);
    if (!crls) return std::nullopt;
    m.issuers = std::move(*issuers);
    m.crls = std::move(*crls);
    for (std::string &w : cert->warnings) m.warnings.push_back(std::move(w));
    m.certificate = std::move(*cert);
    m.trusted = std::move(*trusted);
    m.users = std::move(users);
    return m;
}

UA_StatusCode apply_security(UA_ServerConfig *config, const security_material &m, std::string *error) {
    // What a minimal configuration brought (None, anonymous, every
    // certificate accepted) goes: these policies and endpoints replace it.
    for (size_t i = 0; i < config->endpointsSize; ++i) UA_EndpointDescription_clear(&config->endpoints[i]);
    UA_free(config->endpoints);
    config->endpoints = nullptr;
    config->endpointsSize = 0;
    for (size_t i = 0; i < config->securityPoliciesSize; ++i)
        config->securityPolicies[i].clear(&config->securityPolicies[i]);
    UA_free(config->securityPolicies);
    config->securityPolicies = nullptr;
    config->securityPoliciesSize = 0;
    UA_ByteString cert{m.certificate.certificate_der.size(), const_cast<UA_Byte *>(m.certificate.certificate_der.data())};
    UA_ByteString key{m.certificate.private_key_der.size(), const_cast<UA_Byte *>(m.certificate.private_key_der.data())};
    auto failed = [&](const char *what, UA_StatusCode r) {
        *error = std::string("OPC UA security: ") + what + ": " + UA_StatusCode_name(r);
        return r;
    };
    UA_StatusCode r = UA_STATUSCODE_GOOD;
    if (m.users.security_none && (r = UA_ServerConfig_addSecurityPolicyNone(config, &cert)) != UA_STATUSCODE_GOOD)
        return failed("the policy None", r);
    if ((r = UA_ServerConfig_addSecurityPolicyBasic256Sha256(config, &cert, &key)) != UA_STATUSCODE_GOOD)
        return failed("the policy Basic256Sha256", r);
    if ((r = UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(config, &cert, &key)) != UA_STATUSCODE_GOOD)
        return failed("the policy Aes128_Sha256_RsaOaep", r);
    if (m.users.security_none &&
        (r = UA_ServerConfig_addEndpoint(config, UA_SECURITY_POLICY_NONE_URI, UA_MESSAGESECURITYMODE_NONE)) !=
            UA_STATUSCODE_GOOD)
        return failed("the endpoint None", r);
    for (const char *uri : {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                            "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"})
        for (UA_MessageSecurityMode mode : {UA_MESSAGESECURITYMODE_SIGN, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT})
            if ((r = UA_ServerConfig_addEndpoint(config, UA_STRING(const_cast<char *>(uri)), mode)) != UA_STATUSCODE_GOOD)
                return failed("an endpoint", r);
    if ((r = install_trust_list(config, m)) != UA_STATUSCODE_GOOD) return failed("the trust list", r);
    // Passwords travel encrypted or not at all.
    config->allowNonePolicyPassword = false;
    UA_String_clear(&config->applicationDescription.applicationUri);
    config->applicationDescription.applicationUri = UA_STRING_ALLOC(m.application_uri.c_str());
    if ((r = install_access_control(config, m.users)) != UA_STATUSCODE_GOOD) return failed("the access control", r);
    return UA_STATUSCODE_GOOD;
}

}  // namespace plc_host::opcua::security
