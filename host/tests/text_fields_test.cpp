// The texts every face of plc-host reads the same way: HOST:PORT (the Modbus
// server's --listen, the web page's --http, an I/O device's URL), NAME=VALUE,
// bounded numbers, and names compared in any case.
#include <gtest/gtest.h>

#include <string>

#include "device.h"
#include "iec_text.h"
#include "serve.h"
#include "text_fields.h"
#include "web/server.h"

namespace {

using plc::text::host_port;
using plc::text::parse_host_port;

TEST(HostPort, ListenersAndClientsShareOneGrammar) {
    const auto client = plc::text::client_with_default(502);
    const struct {
        const char *text;
        bool listener;     // the rule of a listener, else a client's with 502 by default
        const char *host;  // nullptr: refused
        uint16_t port;
        const char *why;   // a part of the refusal
    } cases[] = {
        {"127.0.0.1:1502", true, "127.0.0.1", 1502, ""},
        {"localhost:0", true, "localhost", 0, ""},
        {"[::1]:1502", true, "::1", 1502, ""},
        {"[::ffff:127.0.0.1]:80", true, "::ffff:127.0.0.1", 80, ""},
        {"[fe80::1%eth0]:502", true, "fe80::1%eth0", 502, ""},
        {"plc-1.example_site:65535", true, "plc-1.example_site", 65535, ""},
        {"localhost", true, nullptr, 0, "expected HOST:PORT, got \"localhost\""},
        {"[::1]", true, nullptr, 0, "expected HOST:PORT"},
        {":1502", true, nullptr, 0, "no host before the port"},
        {"::1:1502", true, nullptr, 0, "an IPv6 address goes in brackets"},
        {"[::1:1502", true, nullptr, 0, "an IPv6 address ends with ]"},
        {"[::1]1502", true, nullptr, 0, "expected :PORT after the address"},
        {"[]:1502", true, nullptr, 0, "no address between the brackets"},
        {"[plc]:1502", true, nullptr, 0, "expected an IPv6 address between the brackets"},
        {"[::1%]:1502", true, nullptr, 0, "expected an IPv6 address between the brackets"},
        {"a b:8080", true, nullptr, 0, "expected a host name or an IPv4 address"},
        {"h/../x:80", true, nullptr, 0, "expected a host name or an IPv4 address"},
        {"h:65536", true, nullptr, 0, "the port must be a number from 0 to 65535"},
        {"h:", true, nullptr, 0, "the port must be a number from 0 to 65535"},
        {"h:-1", true, nullptr, 0, "the port must be a number"},
        {"h:+1", true, nullptr, 0, "the port must be a number"},
        {"h: 1", true, nullptr, 0, "the port must be a number"},
        {"h:80,81", true, nullptr, 0, "the port must be a number"},
        {"", true, nullptr, 0, "expected HOST:PORT"},
        // A client connects, so port 0 means nothing to it; its port may be
        // left out.
        {"h", false, "h", 502, ""},
        {"[::1]", false, "::1", 502, ""},
        {"h:1", false, "h", 1, ""},
        {"h:0", false, nullptr, 0, "the port must be a number from 1 to 65535"},
        {":502", false, nullptr, 0, "no host before the port"},
        {"", false, nullptr, 0, "no host before the port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.listener ? " (listener)" : " (client)"));
        host_port at{"unchanged", 7};
        const std::string why = parse_host_port(c.text, c.listener ? plc::text::listener : client, &at);
        if (c.host != nullptr) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(at.host, c.host);
            EXPECT_EQ(at.port, c.port);
            // What a log line prints is read back to the same place.
            host_port again;
            EXPECT_EQ(parse_host_port(plc::text::host_port_text(at.host, at.port), plc::text::listener, &again), "");
            EXPECT_EQ(again.host, at.host);
            EXPECT_EQ(again.port, at.port);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_EQ(at.host, "unchanged");
            EXPECT_EQ(at.port, 7);
        }
    }
}

// The Modbus server, the web page and the I/O master each used to read
// HOST:PORT their own way, so the same text passed one and failed another.
// They now answer alike; the web page alone refuses IPv6, which its server
// does not serve.
TEST(HostPort, TheServerThePageAndTheDevicesAgree) {
    for (const char *text : {"127.0.0.1:1502", "a b:1502", "::1:1502", "[::1]:1502", "[::1", "h:70000", "h_1:5"}) {
        SCOPED_TRACE(text);
        host_port at;
        const std::string expected = parse_host_port(text, plc::text::listener, &at);
        plc::modbus::options m;
        EXPECT_EQ(plc::modbus::parse_listen(text, m), expected);
        plc_host::web::options w;
        const std::string page = plc_host::web::parse_listen(text, w);
        if (expected.empty() && at.host.find(':') != std::string::npos) {
            EXPECT_NE(page.find("IPv6 addresses are not served"), std::string::npos) << page;
        } else {
            EXPECT_EQ(page, expected);
        }
        // A device is a client: the same grammar, its own port rule.
        host_port scratch;
        const std::string as_client = parse_host_port(text, plc::text::client_with_default(502), &scratch);
        std::string device_error;
        const auto device = plc::io::parse_device(std::string("modbus-tcp://") + text + "?hr0=IW0", &device_error);
        EXPECT_EQ(device.has_value(), as_client.empty()) << device_error;
        if (!as_client.empty()) {
            EXPECT_NE(device_error.find(as_client), std::string::npos) << device_error;
        }
    }
}

TEST(NameValue, CutsAtTheFirstEqualsSign) {
    const struct {
        const char *text;
        bool ok;
        const char *name, *value;
    } cases[] = {
        {"speed=5", true, "speed", "5"},
        {"label='a=b'", true, "label", "'a=b'"},
        {"flag==1", true, "flag", "=1"},
        {"empty=", true, "empty", ""},
        {"=5", false, "", ""},
        {"speed", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto kv = plc::text::split_name_value(c.text);
        ASSERT_EQ(kv.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(kv->name, c.name);
        EXPECT_EQ(kv->value, c.value);
    }
}

TEST(Bounded, DigitsWithinTheBoundsOnly) {
    const struct {
        const char *text;
        uint64_t min, max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"1", 1, 1024, true, 1},
        {"1024", 1, 1024, true, 1024},
        {"0", 1, 1024, false, 0},
        {"1025", 1, 1024, false, 0},
        {"007", 0, 10, true, 7},
        {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", 0, UINT64_MAX, false, 0},
        {"-1", 0, 10, false, 0},
        {"+1", 0, 10, false, 0},
        {" 1", 0, 10, false, 0},
        {"1 ", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},
        {"", 0, 10, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 99;
        EXPECT_EQ(plc::text::parse_bounded(c.text, c.min, c.max, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 99u);
    }
    EXPECT_EQ(plc::text::bounds_text(1, 1024), "from 1 to 1024");
}

TEST(Case, FoldsAsciiLettersAndKeepsEveryOtherByte) {
    EXPECT_EQ(iec::fold_case("Main.Motor_Speed %IX0.1"), "main.motor_speed %ix0.1");
    EXPECT_EQ(iec::fold_case("\xC3\x84rger"), "\xC3\x84rger");  // UTF-8 "Ä" stays as it is
    EXPECT_EQ(iec::fold_case(""), "");
    EXPECT_EQ(iec::upper_case("%ix0.1 true \xC3\xA4"), "%IX0.1 TRUE \xC3\xA4");
}

}  // namespace
