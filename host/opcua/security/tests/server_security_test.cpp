// prepare_security() and apply_security() where they refuse. What a
// configured server lets clients do is tested through node-opcua
// (secured_server_test.js).
#include <gtest/gtest.h>

#include <unistd.h>

#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <cstring>
#include <filesystem>

#include "server_security.h"

namespace {

namespace fs = std::filesystem;
using namespace plc_host::opcua::security;

// Checks prepare_security() and apply_security() on real folders and real stack configurations,
// without ever starting a server. In each test prepare_security() fills a folder and returns the
// material, which apply_security() then writes into a UA_ServerConfig whose policies, endpoints
// and logins are counted. The folder carries the process id and the name of the running test, so
// tests running side by side do not meet each other's keys. It is not created here, which lets a
// test see whether prepare_security() made anything in it.
fs::path scratch() {
    return fs::path(testing::TempDir()) /
           ("plc_opcua_server_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(PrepareSecurity, ABindingTheRulesRefuseMakesNothing) {
    const fs::path dir = scratch();
    users_config u;
    u.anonymous_write = true;
    std::string error;
    EXPECT_FALSE(prepare_security(dir.string(), "0.0.0.0", u, &error));
    EXPECT_NE(error.find("anonymous writes"), std::string::npos) << error;
    // The refusal has to come before any key is made: own/ is where the private key goes.
    EXPECT_FALSE(fs::exists(dir / "own"));
    fs::remove_all(dir);
}

TEST(PrepareSecurity, GivesTheWarningsOfTheBindingAndTheCertificate) {
    const fs::path dir = scratch();
    std::string error;
    ASSERT_TRUE(prepare_security(dir.string(), "127.0.0.1", {}, &error)) << error;
    // The first call made the key. It is now opened to group and others (0644), so the second
    // call, on the same folder, finds a key that is too widely readable.
    fs::permissions(dir / "own" / "private_key.pem", fs::perms::owner_read | fs::perms::owner_write |
                                                         fs::perms::group_read | fs::perms::others_read);
    std::optional<security_material> m = prepare_security(dir.string(), "192.168.1.5", {}, &error);
    ASSERT_TRUE(m) << error;
    // Stops here unless there are exactly two, as both are indexed below. The order counts: the
    // binding's warning comes first, then the key file's.
    ASSERT_EQ(m->warnings.size(), 2u);
    EXPECT_NE(m->warnings[0].find("security policy None"), std::string::npos) << m->warnings[0];
    EXPECT_NE(m->warnings[1].find("chmod 600"), std::string::npos) << m->warnings[1];
    fs::remove_all(dir);
}

TEST(ApplySecurity, ReplacesWhatAMinimalConfigurationBrought) {
    const fs::path dir = scratch();
    std::string error;
    std::optional<security_material> m = prepare_security(dir.string(), "127.0.0.1", {}, &error);
    ASSERT_TRUE(m) << error;
    UA_ServerConfig config;
    // The stack takes whatever is already in the structure for settings, so it must start as
    // zeros.
    std::memset(&config, 0, sizeof config);
    // None only, the stack's own anonymous and password logins, and every
    // client certificate accepted.
    ASSERT_EQ(UA_ServerConfig_setMinimal(&config, 4840, nullptr), UA_STATUSCODE_GOOD);
    ASSERT_EQ(apply_security(&config, *m, &error), UA_STATUSCODE_GOOD) << error;
    EXPECT_EQ(config.securityPoliciesSize, 3u);
    // One endpoint for None, and two (sign, sign and encrypt) for each of the two secure policies:
    // 1 + 2 * 2 = 5.
    EXPECT_EQ(config.endpointsSize, 5u);
    ASSERT_EQ(config.accessControl.userTokenPoliciesSize, 1u) << "anonymous only: no users";
    const UA_String &id = config.accessControl.userTokenPolicies[0].policyId;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(id.data), id.length), "anonymous");
    UA_ServerConfig_clear(&config);
    fs::remove_all(dir);
}

TEST(ApplySecurity, OffersNoneOnlyWhenAskedAndBothSecurePoliciesInBothModes) {
    const fs::path dir = scratch();
    // Both rounds use one folder, so the second works with the key and certificate of the first.
    for (bool with_none : {true, false}) {
        SCOPED_TRACE(with_none);
        users_config u;
        u.security_none = with_none;
        std::string error;
        std::optional<security_material> m = prepare_security(dir.string(), "127.0.0.1", u, &error);
        ASSERT_TRUE(m) << error;
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        ASSERT_EQ(UA_ServerConfig_setBasics_withPort(&config, 4840), UA_STATUSCODE_GOOD);
        ASSERT_EQ(apply_security(&config, *m, &error), UA_STATUSCODE_GOOD) << error;
        std::vector<std::string> endpoints;
        for (size_t i = 0; i < config.endpointsSize; ++i) {
            const UA_String &uri = config.endpoints[i].securityPolicyUri;
            // A policy URI has 43 characters up to and including its '#', so the rest is the bare
            // name. With the mode's number (1 none, 2 sign, 3 sign and encrypt) an entry reads
            // "Basic256Sha256/2".
            endpoints.push_back(std::string(reinterpret_cast<const char *>(uri.data), uri.length).substr(43) + "/" +
                                std::to_string(config.endpoints[i].securityMode));
        }
        std::vector<std::string> expected = {"Basic256Sha256/2", "Basic256Sha256/3", "Aes128_Sha256_RsaOaep/2",
                                             "Aes128_Sha256_RsaOaep/3"};
        // The comparison is of whole vectors, so None must also be the first endpoint.
        if (with_none) expected.insert(expected.begin(), "None/1");
        EXPECT_EQ(endpoints, expected);
        EXPECT_FALSE(config.allowNonePolicyPassword);
        // Clients compare the announced application URI with the one in the certificate, so it
        // must be the URI of the prepared material.
        const UA_String &app = config.applicationDescription.applicationUri;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(app.data), app.length), m->application_uri);
        UA_ServerConfig_clear(&config);
    }
    fs::remove_all(dir);
}

}  // namespace
