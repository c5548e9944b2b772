// Device settings from --io texts and [[io]] tables.
#include <gtest/gtest.h>

#include <string>

#include "device.h"

namespace {

using namespace plc::io;
using plc::modbus::table;

// These tests parse device descriptions and check the resulting settings. A modbus-tcp URL goes
// through parse_device, and a TOML table goes through device_from_toml. Accepted input is compared
// with the expected settings, while refused input must give an empty result and an error holding a
// given piece of text. The cases sit in local tables walked by loops, and SCOPED_TRACE names the
// entry that a failure belongs to.
TEST(IoDevice, UrlGivesAddressUnitMapAndSettings) {
    std::string error;
    const auto d = parse_device(
        "modbus-tcp://10.0.0.5:1502?unit=7&di0-7=IX0.0&ir2-3=%ID4&co4=QX1.0&hr10-13=QL0&period=50&timeout=30"
        "&stale=400&fault=keep&order=little&safe.IW0=-3",
        &error);
    // This is an ASSERT because the lines below dereference d: a failed one leaves the test at
    // once, where an EXPECT would go on into an empty optional.
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->host, "10.0.0.5");
    EXPECT_EQ(d->port, 1502);
    EXPECT_EQ(d->unit, 7);
    EXPECT_EQ(d->period_ms, 50u);
    EXPECT_EQ(d->timeout_ms, 30u);
    EXPECT_EQ(d->stale_ms, 400u);
    EXPECT_EQ(d->fault, fault_policy::keep);
    EXPECT_EQ(d->order, plc::modbus::word_order::little);
    // The key is the location as written after "safe.", without a percent sign. at() throws on a
    // missing key, so a lost safe value also fails the test.
    EXPECT_EQ(d->safe.at("IW0"), -3);
    // The loop below indexes ranges 0 to 3, so another count has to end the test here.
    ASSERT_EQ(d->ranges.size(), 4u);
    const struct {
        table t;
        uint16_t first, count;
        char area, size;
        uint32_t number, bit;
    } expected[] = {
        {table::discrete_inputs, 0, 8, 'I', 'X', 0, 0},
        {table::input_registers, 2, 2, 'I', 'D', 4, 0},
        {table::coils, 4, 1, 'Q', 'X', 1, 0},
        {table::holding_registers, 10, 4, 'Q', 'L', 0, 0},
    };
    // Ranges are expected in the order of the URL. Both ends count: di0-7 gives 8 bits, ir2-3
    // gives 2 registers and hr10-13 gives the 4 registers of one L location, while the single
    // address co4 gives a count of 1.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(d->ranges[i].text);
        EXPECT_EQ(d->ranges[i].space, expected[i].t);
        EXPECT_EQ(d->ranges[i].first, expected[i].first);
        EXPECT_EQ(d->ranges[i].count, expected[i].count);
        EXPECT_EQ(d->ranges[i].start.area, expected[i].area);
        EXPECT_EQ(d->ranges[i].start.size, expected[i].size);
        EXPECT_EQ(d->ranges[i].start.number, expected[i].number);
    }
    // Defaults: port 502, unit 1, one base tick, 100 ms, safe values.
    const auto e = parse_device("modbus-tcp://[::1]?hr0=IW0", &error);
    ASSERT_TRUE(e) << error;
    // The brackets only delimit the IPv6 address in the URL, so host holds it bare; name() puts
    // them back, as the last check shows.
    EXPECT_EQ(e->host, "::1");
    EXPECT_EQ(e->port, 502);
    EXPECT_EQ(e->unit, 1);
    EXPECT_EQ(e->period_ms, 0u);
    EXPECT_EQ(e->timeout_ms, 100u);
    EXPECT_EQ(e->fault, fault_policy::safe);
    EXPECT_EQ(e->name(), "[::1]:502 unit 1");
}

TEST(IoDevice, BadTextsAreRefusedWithTheReason) {
    const struct {
        const char *url;
        const char *message;
    } cases[] = {
        {"modbus-rtu://dev?ir0=IW0", "an I/O device is modbus-tcp://HOST:PORT"},
        {"modbus-tcp://:502?ir0=IW0", "no host"},
        {"modbus-tcp://h:0?ir0=IW0", "the port is a number from 1 to 65535"},
        {"modbus-tcp://h:70000?ir0=IW0", "the port is a number from 1 to 65535"},
        {"modbus-tcp://[::1?ir0=IW0", "an IPv6 address ends with ]"},
        {"modbus-tcp://h", "maps nothing"},
        {"modbus-tcp://h?unit=256&ir0=IW0", "unit is a number from 0 to 255"},
        {"modbus-tcp://h?ir0", "expected KEY=VALUE"},
        {"modbus-tcp://h?xx0=IW0", "unknown setting \"xx0\""},
        {"modbus-tcp://h?ir5-2=IW0", "the last address comes before the first"},
        {"modbus-tcp://h?ir0-65536=IW0", "numbers from 0 to 65535"},
        {"modbus-tcp://h?di0-1968=IX0.0", "at most 1968 bits"},
        {"modbus-tcp://h?di0=IX0.8", "an IEC bit or word location"},
        {"modbus-tcp://h?di0=IW0", "coils and discrete inputs map onto bit locations"},
        {"modbus-tcp://h?hr0=QX0.0", "registers map onto byte and word locations"},
        {"modbus-tcp://h?di0=QX0.0", "can only be read"},
        {"modbus-tcp://h?hr0=MW0", "not memory"},
        {"modbus-tcp://h?hr0=IW0&period=700000", "period is a number of milliseconds from 0 to 600000"},
        {"modbus-tcp://h?hr0=IW0&order=middle", "order is big or little"},
        {"modbus-tcp://h?hr0=IW0&safe.QW0=1", "a safe value is for an input location"},
        {"modbus-tcp://h?hr0=IW0&safe.IW0=lots", "the safe value of IW0 is a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh string for each case keeps the message of an earlier refusal from satisfying
        // this one.
        std::string error;
        EXPECT_FALSE(parse_device(c.url, &error));
        // Only a part of the message is matched, so the parser may put the setting's name or other
        // context around it.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The TOML form has to reach the same device_config as the URL form, and its own mistakes have to
// be reported under the key that caused them.
TEST(IoDevice, TomlTableTakesTheSameSettings) {
    const toml::table t = toml::parse(R"(
url = "modbus-tcp://127.0.0.1:5020?unit=3&co0-3=QX0.0"
map = ["di0-7=IX0.0", "ir0-1=ID0"]
period_ms = 40
timeout_ms = 25
fault = "keep"
order = "little"
safe = { "IX0.1" = 1, ID0 = 2.5 }
)");
    std::string error;
    const auto d = device_from_toml(t, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->port, 5020);
    EXPECT_EQ(d->unit, 3);
    // Ranges from both places add up: one from the query of url and two from map.
    EXPECT_EQ(d->ranges.size(), 3u);
    EXPECT_EQ(d->period_ms, 40u);
    EXPECT_EQ(d->timeout_ms, 25u);
    EXPECT_EQ(d->fault, fault_policy::keep);
    EXPECT_EQ(d->order, plc::modbus::word_order::little);
    // The key is quoted in the TOML text because a bare IX0.1 is a dotted key, which means a table
    // IX0 with a member 1. The last refused case below covers that mistake.
    EXPECT_EQ(d->safe.at("IX0.1"), 1);
    // 2.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(d->safe.at("ID0"), 2.5);

    const struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"map = [\"di0=IX0.0\"]", "needs url"},
        {"url = \"modbus-tcp://h\"\nmap = \"di0=IX0.0\"", "io map: a list of map items"},
        {"url = \"modbus-tcp://h\"\nmap = [1]", "io map: every map item is a text"},
        {"url = \"modbus-tcp://h\"\nmap = [\"di0=IW0\"]", "coils and discrete inputs map onto bit"},
        {"url = \"modbus-tcp://h\"\nmap = [\"di0=IX0.0\"]\nperiod_ms = -1", "io period_ms: must not be negative"},
        {"url = \"modbus-tcp://h\"\nmap = [\"di0=IX0.0\"]\nfault = 3", "io fault: fault is keep"},
        {"url = \"modbus-tcp://h\"\nmap = [\"di0=IX0.0\"]\ncolour = \"red\"", "io colour: unknown setting"},
        {"url = \"modbus-tcp://h\"\nmap = [\"di0=IX0.0\"]\nsafe = 1", "io safe: a table"},
        {"url = \"modbus-tcp://h\"", "maps nothing"},
        {"url = \"modbus-tcp://h\"\nmap = [\"di0=IX0.0\"]\nsafe = { IX0.0 = 1 }", "quote a bit location"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.text);
        std::string why;
        // The texts are well-formed TOML, so what is tested is the refusal by device_from_toml and
        // not one by the TOML parser.
        EXPECT_FALSE(device_from_toml(toml::parse(b.text), &why));
        EXPECT_NE(why.find(b.message), std::string::npos) << why;
    }
}

}  // namespace
