// The pieces of the web page that decide: the token comparison, the origin
// check, the listen address, and the metrics text.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "metrics.h"
#include "security.h"
#include "server.h"

namespace plc_host::web {
namespace {

// regex_match has to cover the whole string, so one capital or other character fails. The set
// keeps the earlier tokens, and insert reports false in second when one comes again.
TEST(Token, NewTokensAreLongRandomAndHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = new_token();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
        EXPECT_TRUE(seen.insert(t).second) << "a token came twice";
    }
}

TEST(Token, MatchesOnlyTheWholeToken) {
    const std::string t = "3f9a0c";
    // Each wrong text fails a different shortcut: 3f9a0 and 3f9a0c0 one that compares only the
    // shorter length, 4f9a0c and 3f9a0d one that skips an end, and the doubled text one that
    // starts the expected token over when it runs out.
    const struct {
        const char *given;
        bool match;
    } cases[] = {
        {"3f9a0c", true}, {"3f9a0d", false}, {"3f9a0", false}, {"3f9a0c0", false}, {"", false},
        {"4f9a0c", false}, {"3F9A0C", false} /* case matters: the bytes are compared */,
        {"3f9a0c3f9a0c", false} /* the expected text repeated */,
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(token_matches(t, c.given), c.match);
    }
    // Two equal strings that must still not match: otherwise a server with no token set would
    // accept a request that gives none.
    EXPECT_FALSE(token_matches("", "")) << "no token configured matches nothing";
    EXPECT_FALSE(token_matches("", "x"));
}

TEST(Origin, OnlyThePagesOwn) {
    // The third member holds additional host names and is empty throughout this test; HostHeader
    // below fills it.
    const listen_address loop{"127.0.0.1", 8080, {}}, named{"plc.local", 8080, {}}, any{"0.0.0.0", 8080, {}},
        eighty{"127.0.0.1", 80, {}};
    const struct {
        const char *what;
        listen_address at;
        const char *origin;
        const char *host;
        bool same;
    } cases[] = {
        {"the address listened on", loop, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"localhost for loopback", loop, "http://localhost:8080", "localhost:8080", true},
        {"case of the scheme and name", loop, "HTTP://LocalHost:8080", "", true},
        {"another port", loop, "http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"another site", loop, "http://attacker.example", "127.0.0.1:8080", false},
        {"another site on our port", loop, "http://attacker.example:8080", "attacker.example:8080", false},
        {"https of the same name", loop, "https://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"no origin", loop, "", "127.0.0.1:8080", false},
        {"an opaque origin", loop, "null", "127.0.0.1:8080", false},
        {"a suffix attack", loop, "http://127.0.0.1:8080.attacker.example", "", false},
        {"a named address", named, "http://plc.local:8080", "plc.local:8080", true},
        {"localhost is not a named address", named, "http://localhost:8080", "localhost:8080", false},
        {"a wildcard: the Host the request went to", any, "http://192.168.1.5:8080", "192.168.1.5:8080", true},
        {"a wildcard: another host than the Host", any, "http://attacker.example:8080", "192.168.1.5:8080", false},
        {"a wildcard: no Host", any, "http://192.168.1.5:8080", "", false},
        {"a wildcard: a Host without its port", any, "http://192.168.1.5:8080", "192.168.1.5", true},
        {"port 80 is left out of an origin", eighty, "http://127.0.0.1", "127.0.0.1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(same_origin(c.origin, c.host, c.at), c.same);
    }
}

// A page elsewhere can have its own DNS name resolve to this machine; the browser then treats the
// requests as same-origin, but still sends that name as Host. Checking the name is what tells them
// apart.
TEST(HostHeader, OnlyNamesOfThisServer) {
    // Only the wildcard address is given additional names, plc1 and plc1.example.net.
    const listen_address loop{"127.0.0.1", 8080, {}}, any{"0.0.0.0", 8080, {"plc1", "plc1.example.net"}},
        named{"plc.local", 8080, {}}, eighty{"127.0.0.1", 80, {}}, lan{"192.168.1.5", 8080, {}};
    // A wildcard takes any well-formed IP literal, since a literal is not looked up in DNS, but a
    // name only if it is configured, compared whole and in any case. A fixed address takes itself,
    // and loopback also its other usual forms. The port must match, and may be missing only when
    // it is 80.
    const struct {
        const char *what;
        listen_address at;
        const char *host;
        bool allowed;
    } cases[] = {
        {"the loopback address", loop, "127.0.0.1:8080", true},
        {"localhost on loopback", loop, "LocalHost:8080", true},
        {"IPv6 loopback on loopback", loop, "[::1]:8080", true},
        {"a rebound name on loopback", loop, "evil.example:8080", false},
        {"a name ending in localhost", loop, "localhost.evil.example:8080", false},
        {"another port", loop, "127.0.0.1:8081", false},
        {"no port off 80", loop, "127.0.0.1", false},
        {"no Host", loop, "", false},
        {"an empty name", loop, ":8080", false},
        {"port 80 may be left out", eighty, "127.0.0.1", true},
        {"a wildcard: a rebound name", any, "evil.example:8080", false},
        {"a wildcard: an IPv4 literal", any, "192.168.1.5:8080", true},
        {"a wildcard: an IPv6 literal", any, "[fe80::1]:8080", true},
        {"a wildcard: a malformed literal", any, "[fe80::1:8080", false},
        {"a wildcard: a configured name", any, "PLC1.example.net:8080", true},
        {"a wildcard: a short name", any, "plc1:8080", true},
        {"a wildcard: a name almost configured", any, "plc1.example.net.evil.example:8080", false},
        {"a wildcard: a number that is no address", any, "1234:8080", false},
        {"a named address", named, "plc.local:8080", true},
        {"a named address: localhost", named, "localhost:8080", false},
        {"a LAN address: itself", lan, "192.168.1.5:8080", true},
        {"a LAN address: another literal", lan, "10.0.0.1:8080", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host_allowed(c.host, c.at), c.allowed);
    }
}

// parse_listen returns the reason for a refusal, and an empty string when it accepted the text.
// Port 0 is valid, and 65535 is the largest: 65536 must be refused and not wrap round to 0 in the
// 16-bit port.
TEST(Listen, ParsesHostAndPort) {
    const struct {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"localhost:0", true, "localhost", 0},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},   {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1", false, "", 0},                 {":8080", false, "", 0},
        {"127.0.0.1:", false, "", 0},                {"127.0.0.1:80a", false, "", 0},
        {"[::1]:8080", false, "", 0} /* civetweb here serves IPv4 only */,
        {"a b:8080", false, "", 0},                  {"127.0.0.1:8080,9090", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        options o;
        // A marker no case contains: it shows that a refused text leaves the host as it was, so
        // options are not half overwritten.
        o.host = "unchanged";
        std::string bad = parse_listen(c.text, o);
        EXPECT_EQ(bad.empty(), c.ok) << bad;
        if (c.ok) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
        } else {
            EXPECT_EQ(o.host, "unchanged");
        }
    }
}

TEST(Loopback, Names) {
    EXPECT_TRUE(is_loopback("127.0.0.1"));
    EXPECT_TRUE(is_loopback("127.1.2.3"));
    EXPECT_TRUE(is_loopback("localhost"));
    EXPECT_FALSE(is_loopback("0.0.0.0"));
    EXPECT_FALSE(is_loopback("192.168.1.5"));
    EXPECT_FALSE(is_loopback("localhost.attacker.example"));
}

// Fills the histogram from the front and leaves the remaining bins zero; bins must not be longer
// than the histogram, as nothing checks it. The count is the sum of the bins, so the two always
// agree: {1, 2, 3, 4, ..., 5} gives 15. Minimum and maximum are the same for every call.
plc_duration_statistics duration(std::initializer_list<uint64_t> bins, int64_t mean_ns) {
    plc_duration_statistics d{};
    std::size_t i = 0;
    for (uint64_t b : bins) d.histogram[i++] = b;
    for (uint64_t b : d.histogram) d.count += b;
    d.mean_ns = mean_ns;
    d.min_ns = 1000;
    d.max_ns = 30000000;
    return d;
}

TEST(Metrics, HistogramsAreCumulativeOverTheModulesBounds) {
    metrics_input in;
    plc_cycle_statistics s{};
    s.cycles = 100;
    s.overruns = 2;
    s.missed_expiries = 3;
    // Eleven bins have an upper bound and the twelfth takes everything above 20 ms. Prometheus
    // buckets include the smaller ones, so 1, 2, 3, 4 become 1, 3, 6, 10; the count stays at 10
    // over the empty bins, and the last 5 appear only in +Inf, as 15.
    s.wakeup_latency = duration({1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 5}, 2000);
    s.execution = duration({10}, 1000);
    s.period = duration({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 20000000);
    in.statistics = s;
    in.samples = 99;
    in.dropped = 1;
    // The index is the level: this gives level="1" the value 4, and level="0" must still be
    // written, with 0.
    in.logs[1] = 4;
    const std::string text = render_metrics(in);
    // The sum is rebuilt from mean and count: 2000 ns * 15 = 30000 ns, or 3e-05 s. Its long form
    // is the same number written with 17 significant digits.
    const char *expected =
        "# TYPE plc_cycle_wakeup_latency_seconds histogram\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"1e-05\"} 1\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"2e-05\"} 3\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"5e-05\"} 6\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.0001\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.0002\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.0005\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.001\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.002\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.005\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.01\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"0.02\"} 10\n"
        "plc_cycle_wakeup_latency_seconds_bucket{le=\"+Inf\"} 15\n"
        "plc_cycle_wakeup_latency_seconds_sum 3.0000000000000001e-05\n"
        "plc_cycle_wakeup_latency_seconds_count 15\n";
    // Searched as one block, so the order of the buckets and the absence of other lines between
    // them are checked too.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // These may stand anywhere in the text. The newline at the end pins the whole value: 100 would
    // not pass as the start of 1000. The longest period is the helper's 30000000 ns, in seconds.
    for (const char *line : {"plc_cycles_total 100\n", "plc_cycle_overruns_total 2\n",
                             "plc_cycle_lost_expiries_total 3\n", "plc_trace_samples_received_total 99\n",
                             "plc_trace_samples_dropped_total 1\n", "plc_log_messages_total{level=\"1\"} 4\n",
                             "plc_log_messages_total{level=\"0\"} 0\n", "plc_cycle_period_seconds_count 7\n",
                             "plc_cycle_period_max_seconds 0.029999999999999999\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("plc_modbus"), std::string::npos) << "no Modbus server: no Modbus series";
}

TEST(Metrics, ModbusAndDevicesWhenTheyRun) {
    metrics_input in;
    modbus_status m;
    m.clients = 2;
    // Function code 1 with 10 requests, 1 of them answered by an exception; the code becomes the
    // function label.
    m.functions[1] = {10, 1};
    m.functions[15] = {4, 0};
    in.modbus = m;
    io_device_status d;
    // The quotes in the name would end the label value early, so the expected lines below have
    // each one escaped with a backslash.
    d.name = "modbus-tcp://10.0.0.2:502?unit=\"1\"";
    // The state text becomes a number: connected is expected as plc_io_device_up 1.
    d.state = "connected";
    d.errors = 6;
    in.io_devices.push_back(d);
    const std::string text = render_metrics(in);
    // in.statistics was not set, so the cycle series must be left out and not shown as zeros,
    // which would read as measurements.
    EXPECT_EQ(text.find("plc_cycle_wakeup"), std::string::npos) << "no statistics: no cycle series";
    for (const char *line : {"plc_modbus_clients 2\n", "plc_modbus_requests_total{function=\"1\"} 10\n",
                             "plc_modbus_exceptions_total{function=\"1\"} 1\n",
                             "plc_modbus_requests_total{function=\"15\"} 4\n",
                             "plc_io_device_errors_total{device=\"modbus-tcp://10.0.0.2:502?unit=\\\"1\\\"\"} 6\n",
                             "plc_io_device_up{device=\"modbus-tcp://10.0.0.2:502?unit=\\\"1\\\"\"} 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(Metrics, TheWatchdogsFaultWhenOneWatches) {
    metrics_input in;
    EXPECT_EQ(render_metrics(in).find("plc_watchdog"), std::string::npos) << "no watchdog: no watchdog series";
    watchdog_status w;
    // Nanoseconds inside, seconds in the metrics: 250000000 becomes 0.25.
    w.limit_ns = 250000000;
    w.fault = true;
    w.faults = 2;
    in.watchdog = w;
    const std::string text = render_metrics(in);
    for (const char *line : {"# TYPE plc_watchdog_fault gauge\n", "plc_watchdog_fault 1\n",
                             "# TYPE plc_watchdog_faults_total counter\n", "plc_watchdog_faults_total 2\n",
                             "plc_watchdog_limit_seconds 0.25\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Only the flag changes: the gauge must return to 0 when the fault is gone, even though the
    // watchdog has counted 2 faults since the start.
    in.watchdog->fault = false;
    EXPECT_NE(render_metrics(in).find("plc_watchdog_fault 0\n"), std::string::npos);
}

}  // namespace
}  // namespace plc_host::web
