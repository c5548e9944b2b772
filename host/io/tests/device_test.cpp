// Device settings from --io texts and [[io]] tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "master.h"

namespace {

using namespace plc::io;
using plc::modbus::table;

// One text carries a setting of every sort the test knows, mixed with four map items, so order in
// the query and the split between settings and map items are both exercised. A second, nearly
// empty text then pins what is left when a setting is not given.
TEST(IoDevice, UrlGivesAddressUnitMapAndSettings) {
    std::string error;
    const auto d = parse_device(
        "modbus-tcp://10.0.0.5:1502?unit=7&di0-7=IX0.0&ir2-3=%ID4&co4=QX1.0&hr10-13=QL0&period=50&timeout=30"
        "&stale=400&fault=keep&order=little&safe.IW0=-3",
        &error);
    // An assertion that ends the test, since the lines below dereference d; the parser's own
    // reason is printed with it.
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->host, "10.0.0.5");
    EXPECT_EQ(d->port, 1502);
    EXPECT_EQ(d->unit, 7);
    EXPECT_EQ(d->period_ms, 50u);
    EXPECT_EQ(d->timeout_ms, 30u);
    EXPECT_EQ(d->stale_ms, 400u);
    EXPECT_EQ(d->fault, fault_policy::keep);
    EXPECT_EQ(d->order, plc::modbus::word_order::little);
    // The safe value stays the text that was written, not a number. At this point no variable is
    // known, so there is no type that -3 could be checked against.
    EXPECT_EQ(d->safe.at("IW0").text, "-3");
    EXPECT_EQ(d->safe.at("IW0").where, "") << "from the command line: no file and line";
    // Stops here on a wrong count, because the loop below indexes four entries. Settings such as
    // period or safe.IW0 must not add a range.
    ASSERT_EQ(d->ranges.size(), 4u);
    // The rows stand in the order of the map items in the text. First and last address are both
    // included: ir2-3 gives first 2 and count 3 - 2 + 1 = 2, hr10-13 gives count 4, and co4
    // without a last address gives count 1. The IEC side may be written with or without the
    // percent sign, as %ID4 and IX0.0 show.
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
    // Compares by position, so the parser has to keep the ranges in the order they were written.
    // The trace names the map item that failed.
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
    // The brackets only delimit the address in the text: host holds ::1 without them, and name()
    // puts them back, where they keep the colons of the address apart from the one before the
    // port.
    EXPECT_EQ(e->host, "::1");
    EXPECT_EQ(e->port, 502);
    EXPECT_EQ(e->unit, 1);
    // The parser is not told the length of a tick, so a period that was not given is kept as 0,
    // which stands for one base tick.
    EXPECT_EQ(e->period_ms, 0u);
    EXPECT_EQ(e->timeout_ms, 100u);
    EXPECT_EQ(e->fault, fault_policy::safe);
    EXPECT_EQ(e->name(), "[::1]:502 unit 1");
}

// Each text has one fault and is otherwise usable, so the refusal can only come from that fault.
// Several sit just past a limit: unit=256 after 255, address 65536 after 65535, bit 8 after 7, and
// di0-1968, which is 1969 bits because both ends count.
TEST(IoDevice, BadTextsAreRefusedWithTheReason) {
    const struct {
        const char *url;
        const char *message;
    } cases[] = {
        {"modbus-rtu://dev?ir0=IW0", "an I/O device is modbus-tcp://HOST:PORT"},
        {"modbus-tcp://:502?ir0=IW0", "no host"},
        {"modbus-tcp://h:0?ir0=IW0", "the port must be a number from 1 to 65535"},
        {"modbus-tcp://h:70000?ir0=IW0", "the port must be a number from 1 to 65535"},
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
        // A fresh string for each case, so a message left by the case before cannot satisfy the
        // search. The expected text is looked for as a part of the message, which leaves the
        // wording around it free to change.
        std::string error;
        EXPECT_FALSE(parse_device(c.url, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(IoDevice, TomlTableTakesTheSameSettings) {
    // The second argument is the source name given to the TOML parser; it comes back in the where
    // text of a safe value.
    const toml::table t = toml::parse(R"(
url = "modbus-tcp://127.0.0.1:5020?unit=3&co0-3=QX0.0"
map = ["di0-7=IX0.0", "ir0-1=ID0"]
period_ms = 40
timeout_ms = 25
fault = "keep"
order = "little"
safe = { "IX0.1" = 1, ID0 = 2.5 }
)", std::string("line1.toml"));
    std::string error;
    const auto d = device_from_toml(t, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->port, 5020);
    EXPECT_EQ(d->unit, 3);
    // One range comes from the query of the url and two from the map list: the list adds to the
    // url's ranges and does not replace them.
    EXPECT_EQ(d->ranges.size(), 3u);
    EXPECT_EQ(d->period_ms, 40u);
    EXPECT_EQ(d->timeout_ms, 25u);
    EXPECT_EQ(d->fault, fault_policy::keep);
    EXPECT_EQ(d->order, plc::modbus::word_order::little);
    // As written, with where: a safe value is checked against the map later.
    EXPECT_EQ(d->safe.at("IX0.1").text, "1");
    // TOML numbers are turned back into text here, the integer 1 as well as the float 2.5, so both
    // sources hand the same form on to the later check.
    EXPECT_EQ(d->safe.at("ID0").text, "2.5");
    EXPECT_EQ(d->safe.at("ID0").where, "line1.toml:8");

    // In the rows about a later key, the url maps nothing itself and the map list supplies the
    // item; without that list the row would be refused as mapping nothing. The last row uses a
    // bare IX0.0, which TOML reads as a dotted key, a table IX0 holding a key 0, and so not as a
    // location with a value.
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
        EXPECT_FALSE(device_from_toml(toml::parse(b.text), &why));
        EXPECT_NE(why.find(b.message), std::string::npos) << why;
    }
}

}  // namespace

// A safe value must fit the variable at its location, as written: nothing is
// wrapped, cut or rounded into range, and each refusal says what fits.
TEST(IoMaster, SafeValuesAreCheckedAgainstTheTypeOfTheirVariable) {
    // The offsets used below are multiples of each cell's size (2 bytes at 0, 4 at 4 and 12, 8 at
    // 16), which together with the 8-byte alignment of the array keeps every cell aligned for its
    // type.
    alignas(8) static uint8_t image[32];
    const std::vector<cell_ref> cells = {
        {"LEVEL", "%IW0", "INT", image + 0, 2},   {"COUNT", "%ID2", "DINT", image + 4, 4},
        {"START", "%IX0.0", "BOOL", image + 8, 1}, {"RATIO", "%ID4", "REAL", image + 12, 4},
        {"TOTAL", "%IL8", "LREAL", image + 16, 8}, {"SMALL", "%IB40", "USINT", image + 24, 1},
    };
    // The cases sit on and just beyond the limits. 100.0 is accepted for an INT because it is
    // whole, 12.7 is not. 1e39 is finite as a double but larger than the greatest REAL, while an
    // LREAL takes 1e300.
    const struct {
        const char *safe;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {"safe.IW0=-32768", nullptr},
        {"safe.IW0=32767", nullptr},
        {"safe.IW0=100.0", nullptr},
        {"safe.IW0=70000", "safe.IW0: expected a whole INT from -32768 to 32767 for %IW0 (LEVEL), found \"70000\""},
        {"safe.IW0=-40000", "expected a whole INT from -32768 to 32767"},
        {"safe.IW0=1e300", "expected a whole INT from -32768 to 32767"},
        {"safe.IW0=12.7", "found \"12.7\""},
        {"safe.IW0=TRUE", "expected a whole INT"},
        {"safe.ID2=2147483647", nullptr},
        {"safe.ID2=3e9", "expected a whole DINT from -2147483648 to 2147483647 for %ID2 (COUNT), found \"3e9\""},
        {"safe.ID2=99999999999999999999999", "expected a whole DINT"},
        {"safe.IB40=255", nullptr},
        {"safe.IB40=-1", "expected a whole USINT from 0 to 255"},
        {"safe.IX0.0=1", nullptr},
        {"safe.IX0.0=false", nullptr},
        {"safe.IX0.0=0.5", "expected a BOOL: 0, 1, TRUE or FALSE for %IX0.0 (START), found \"0.5\""},
        {"safe.IX0.0=2", "expected a BOOL"},
        {"safe.ID4=-1.5e38", nullptr},
        {"safe.ID4=1e39", "expected a REAL: a finite number of at most 3.4028235E+38 in size"},
        {"safe.ID4=inf", "expected a REAL: a finite number"},
        {"safe.ID4=nan", "expected a REAL: a finite number"},
        {"safe.IL8=1e300", nullptr},
        {"safe.IL8=-inf", "expected a LREAL: a finite number for %IL8 (TOTAL)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.safe);
        std::string error;
        auto d = parse_device(std::string("modbus-tcp://127.0.0.1:1?ir0-1=IW0&ir2-3=ID2&ir4-5=ID4&ir8-11=IL8"
                                          "&ir40=IB40&di0=IX0.0&") + c.safe, &error);
        // Parsing has to succeed even for 70000, TRUE, inf and nan: the refusal belongs to
        // master::create, which is the first to see the cells and their types. The url maps the
        // locations of all six cells, so the location named by a case is always a mapped one.
        ASSERT_TRUE(d) << error;
        std::unique_ptr<master> m = master::create({*d}, cells, 20000000, &error);
        if (c.refusal == nullptr) {
            EXPECT_NE(m, nullptr) << error;
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            // Position 0 means the message begins with the device's name, followed directly by the
            // setting.
            EXPECT_EQ(error.find("127.0.0.1:1 unit 1: safe."), 0u) << "the device is named first: " << error;
        }
    }
}

TEST(IoMaster, ASafeValueOfTheConfigurationFileIsRefusedWithItsFileAndLine) {
    alignas(8) static uint8_t image[8];
    const std::vector<cell_ref> cells = {{"LEVEL", "%IW0", "INT", image, 2}};
    const toml::table t = toml::parse("url = \"modbus-tcp://127.0.0.1:1\"\nmap = [\"ir0=IW0\"]\n\nsafe = { IW0 = 70000 }\n",
                                      std::string("line1.toml"));
    std::string error;
    const auto d = device_from_toml(t, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(master::create({*d}, cells, 20000000, &error), nullptr);
    // The whole message is compared here. With a file and line known, that place opens the message
    // where the device's name stood for a command line value.
    EXPECT_EQ(error, "line1.toml:4: io safe.IW0: expected a whole INT from -32768 to 32767 for %IW0 (LEVEL), "
                     "found \"70000\"");
}
