// Which addresses the OPC UA server may listen on with which access.
#include <gtest/gtest.h>

#include "binding.h"

namespace {

using namespace plc_host::opcua::security;

TEST(Binding, LoopbackAddresses) {
    for (const char *h : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1", "[::1]", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char *h : {"", "0.0.0.0", "::", "[::]", "192.168.1.5", "10.0.0.1", "128.0.0.1", "127.example.net",
                          "localhost.example.net", "::2", "[::1"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(Binding, RulesOfAddressPolicyAndAnonymousAccess) {
    enum outcome { starts, warns, refused };
    struct row {
        const char *host;
        bool none, anonymous, anonymous_write;
        std::size_t users;
        outcome expected;
        const char *text;  // in the refusal or in the one warning
    } rows[] = {
        // The default: loopback, None offered, anonymous reads.
        {"127.0.0.1", true, true, false, 0, starts, ""},
        {"localhost", false, true, false, 2, starts, ""},
        {"::1", true, false, false, 1, starts, ""},
        // Anonymous writes: a warning on loopback, a refusal elsewhere.
        {"127.0.0.1", true, true, true, 0, warns, "anonymous clients write"},
        {"0.0.0.0", false, true, true, 1, refused, "with anonymous writes"},
        {"192.168.1.5", false, true, true, 0, refused, "with anonymous writes"},
        {"", false, true, true, 0, refused, "every address"},
        // ... unless anonymous sessions are off, which makes the flag moot.
        {"0.0.0.0", false, false, true, 1, starts, ""},
        // None on the network warns.
        {"0.0.0.0", true, true, false, 0, warns, "security policy None"},
        {"192.168.1.5", true, false, false, 1, warns, "security policy None"},
        {"192.168.1.5", false, true, false, 0, starts, ""},
        // Nobody could log in.
        {"127.0.0.1", true, false, false, 0, refused, "no client could log in"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.host) + " none=" + std::to_string(r.none) + " anon=" + std::to_string(r.anonymous) +
                     " anon_write=" + std::to_string(r.anonymous_write) + " users=" + std::to_string(r.users));
        const binding_verdict v = judge_binding({r.host, r.none, r.anonymous, r.anonymous_write, r.users});
        EXPECT_EQ(v.start, r.expected != refused) << v.refusal;
        if (r.expected == refused) {
            EXPECT_NE(v.refusal.find(r.text), std::string::npos) << v.refusal;
        } else {
            EXPECT_TRUE(v.refusal.empty());
            ASSERT_EQ(v.warnings.size(), r.expected == warns ? 1u : 0u);
            if (r.expected == warns) {
                EXPECT_NE(v.warnings[0].find(r.text), std::string::npos) << v.warnings[0];
            }
        }
    }
}

}  // namespace
