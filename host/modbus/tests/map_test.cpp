// The address map: which Modbus address each IEC location gets, what is
// refused when the map is built, and how values travel in registers.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "map.h"

namespace {

using namespace plc::modbus;

// Builds a map that the test expects to be valid. A refusal is recorded with the builder's own
// message through EXPECT, because gtest's ASSERT macros need a function that returns void and this
// one returns the map.
address_map build_ok(const std::vector<location> &locs, map_settings s = {}) {
    std::string error;
    auto m = address_map::build(locs, s, &error);
    EXPECT_TRUE(m.has_value()) << error;
    // After a refusal the test has already failed; the built-in map only gives the caller
    // something to go on with, so later failures in the same test may just follow from the first.
    return m ? *m : address_map::builtin();
}

// The table fixes the grammar: the percent sign may be left out, lower case comes back as upper
// case, and a bit location may omit its X, so %I2.1 equals %IX2.1. A bit number is required for X
// and refused for a word, and a number too big for 32 bits is refused, not truncated.
TEST(IecAddress, ParsesTheFormsOfLocations) {
    const struct {
        const char *text;
        bool ok;
        char area, size;
        uint32_t number, bit;
    } cases[] = {
        {"%IX0.0", true, 'I', 'X', 0, 0},   {"%QX1.7", true, 'Q', 'X', 1, 7},
        {"%MX12.3", true, 'M', 'X', 12, 3}, {"%I2.1", true, 'I', 'X', 2, 1},
        {"QW3", true, 'Q', 'W', 3, 0},      {"%MD10", true, 'M', 'D', 10, 0},
        {"%IL2", true, 'I', 'L', 2, 0},     {"%IB4", true, 'I', 'B', 4, 0},
        {"%iw5", true, 'I', 'W', 5, 0},     {"%XW1", false, 0, 0, 0, 0},
        {"%IW", false, 0, 0, 0, 0},         {"%IX1", false, 0, 0, 0, 0},
        {"%IW1.2", false, 0, 0, 0, 0},      {"%IX1.", false, 0, 0, 0, 0},
        {"%IW-1", false, 0, 0, 0, 0},       {"%IW1x", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},            {"%", false, 0, 0, 0, 0},
        {"%IW9999999999", false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = parse_iec_address(c.text);
        // This must be an ASSERT: with an EXPECT, a row wrongly refused would go on to dereference
        // an empty optional below.
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a->area, c.area);
        EXPECT_EQ(a->size, c.size);
        EXPECT_EQ(a->number, c.number);
        // The bit means something for X locations only, so its value for the other sizes is left
        // open.
        if (c.size == 'X') { EXPECT_EQ(a->bit, c.bit); }
    }
}

// Bits are numbered as byte * 8 + bit, so %IX2.3 is discrete input 19, while a word, double or
// long uses its number as its first register without scaling: %ID6 takes registers 6 and 7. Inputs
// appear a second time in the writable tables, 100 higher by default, hence coil 119 for the same
// cell. A byte fills a whole register.
TEST(AddressMap, EveryAreaAndSizeLandsWhereItsAddressSays) {
    const std::vector<location> locs = {
        {"IN_BIT", "%IX2.3", "BOOL", {}},   {"OUT_BIT", "%QX1.1", "BOOL", {}},
        {"MEM_BIT", "%MX3.0", "BOOL", {}},  {"IN_W", "%IW4", "INT", {}},
        {"IN_D", "%ID6", "DINT", {}},       {"IN_L", "%IL8", "LINT", {}},
        {"OUT_W", "%QW0", "WORD", {}},      {"OUT_D", "%QD2", "REAL", {}},
        {"OUT_L", "%QL4", "LREAL", {}},     {"MEM_W", "%MW20", "UINT", {}},
        {"MEM_D", "%MD22", "UDINT", {}},    {"MEM_L", "%ML30", "ULINT", {}},
        {"IN_B", "%IB40", "SINT", {}},      {"OUT_B", "%QB41", "BYTE", {}},
    };
    const address_map m = build_ok(locs);
    const struct {
        table t;
        uint32_t first, count;
        unsigned cell;
        bool writable, writes_input;
    } expected[] = {
        {table::discrete_inputs, 19, 1, 0, false, false},
        {table::coils, 119, 1, 0, true, true},
        {table::coils, 9, 1, 1, true, false},
        {table::coils, 24, 1, 2, true, false},
        {table::input_registers, 4, 1, 3, false, false},
        {table::holding_registers, 104, 1, 3, true, true},
        {table::input_registers, 6, 2, 4, false, false},
        {table::holding_registers, 106, 2, 4, true, true},
        {table::input_registers, 8, 4, 5, false, false},
        {table::holding_registers, 108, 4, 5, true, true},
        {table::holding_registers, 0, 1, 6, true, false},
        {table::holding_registers, 2, 2, 7, true, false},
        {table::holding_registers, 4, 4, 8, true, false},
        {table::holding_registers, 20, 1, 9, true, false},
        {table::holding_registers, 22, 2, 10, true, false},
        {table::holding_registers, 30, 4, 11, true, false},
        {table::input_registers, 40, 1, 12, false, false},
        {table::holding_registers, 140, 1, 12, true, true},
        {table::holding_registers, 41, 1, 13, true, false},
    };
    // 14 locations, five of them inputs that are bound twice, give 19 bindings. The lookups below
    // only prove that the expected ones exist; this count catches any extra one.
    EXPECT_EQ(m.bindings().size(), std::size(expected));
    for (const auto &e : expected) {
        SCOPED_TRACE(locs[e.cell].address + " in " + table_name(e.t));
        // Every register of a value must find the same binding, whose first stays at the start of
        // the value: registers 108 to 111 all answer first 108 and count 4 for %IL8.
        for (uint32_t k = 0; k < e.count; ++k) {
            const binding *b = m.at(e.t, e.first + k);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->cell, e.cell);
            EXPECT_EQ(b->first, e.first);
            EXPECT_EQ(b->count, e.count);
            EXPECT_EQ(b->writable, e.writable);
            EXPECT_EQ(b->writes_input, e.writes_input);
        }
        // The address after a value must be unmapped or belong to another cell. Both happen here:
        // holding register 1 is a hole after %QW0, and register 4 after %QD2 starts %QL4.
        EXPECT_EQ(m.at(e.t, e.first + e.count) == nullptr ||
                      m.at(e.t, e.first + e.count)->cell != e.cell,
                  true);
    }
    // Whole values only for writes; any covered part for reads.
    EXPECT_TRUE(m.covered(table::holding_registers, 3, 2));
    // Registers 3 and 4 are the low half of %QD2 and the start of %QL4. Both are mapped, so a read
    // may take them, but a write would change only part of each value.
    EXPECT_FALSE(m.whole(table::holding_registers, 3, 2));
    // Registers 2 to 7 hold exactly %QD2 (2-3) and %QL4 (4-7), so a range may span several values
    // as long as it cuts none.
    EXPECT_TRUE(m.whole(table::holding_registers, 2, 6));
    EXPECT_FALSE(m.covered(table::holding_registers, 8, 1));  // a hole
    // The range would end at 65536, one past the last address, and must not wrap round to register
    // 0, which is mapped here.
    EXPECT_FALSE(m.covered(table::holding_registers, 65535, 2));
}

// The offset applies to the writable copies of inputs only: with 1000, %IX0.1 becomes coil 1001
// and %IW2 holding register 1002, while their read-only addresses stay 1 and 2.
TEST(AddressMap, InputOffsetMovesTheWritableInputArea) {
    map_settings s;
    s.input_offset = 1000;
    const address_map m = build_ok({{"A", "%IX0.1", "BOOL", {}}, {"B", "%IW2", "INT", {}}}, s);
    ASSERT_NE(m.at(table::coils, 1001), nullptr);
    // Coil 101 is where the default offset of 100 would put this input; a set offset replaces the
    // default and does not add a second copy.
    EXPECT_EQ(m.at(table::coils, 101), nullptr);
    ASSERT_NE(m.at(table::holding_registers, 1002), nullptr);
    EXPECT_EQ(m.at(table::discrete_inputs, 1)->cell, 0u);
    EXPECT_EQ(m.at(table::input_registers, 2)->cell, 1u);
}

// Each row breaks one rule and names part of the message it must produce. The limits apply to the
// resulting Modbus address: %QX8192.0 is bit 8192 * 8 = 65536, %ML65533 needs registers up to
// 65536, and %IW65500 fits as an input register but its writable copy at 65600 does not. Overlaps
// are judged per register, so %MD0, which takes 0 and 1, collides with %MW1.
TEST(AddressMap, UnmappableAndOverlappingLocationsAreRefusedWithTheirNames) {
    const struct {
        const char *what;
        std::vector<location> locs;
        map_settings settings;
        const char *message;
    } cases[] = {
        {"a byte over a word", {{"B", "%IB0", "BYTE", {}}, {"W", "%IW0", "INT", {}}}, {},
         "%IB0 (B) and %IW0 (W) both map to input register 0"},
        {"bit 8", {{"B", "%QX0.8", "BOOL", {}}}, {}, "%QX0.8 (B): a bit number goes from 0 to 7"},
        {"a word in a bit", {{"B", "%QX0.1", "INT", {}}}, {}, "a bit location holds a BOOL, not a INT"},
        {"DINT in a word", {{"W", "%MW0", "DINT", {}}}, {}, "%MW0 (W): a DINT does not fit a W location"},
        {"INT in a byte", {{"W", "%MB0", "INT", {}}}, {}, "%MB0 (W): a INT does not fit a B location"},
        {"REAL in a word", {{"R", "%QW0", "REAL", {}}}, {}, "a REAL travels over two registers"},
        {"REAL in a long", {{"R", "%QL0", "REAL", {}}}, {}, "a REAL travels over two registers"},
        {"LREAL in a double", {{"R", "%QD0", "LREAL", {}}}, {}, "an LREAL travels over four registers"},
        {"a TIME", {{"T", "%MD0", "TIME", {}}}, {}, "%MD0 (T): values of type TIME have no Modbus form"},
        {"not a location", {{"X", "%Q", "BOOL", {}}}, {}, "%Q (X): not an IEC location"},
        {"bit past 65535", {{"X", "%QX8192.0", "BOOL", {}}}, {}, "bit number 65536 lies past 65535"},
        {"long past the end", {{"X", "%ML65533", "LINT", {}}}, {}, "its holding registers 65533-65536 lie past 65535"},
        {"input area past the end", {{"X", "%IW65500", "INT", {}}}, {}, "its holding register 65600 lies past 65535"},
        {"output and memory bit", {{"Q", "%QX0.0", "BOOL", {}}, {"M", "%MX0.0", "BOOL", {}}}, {},
         "%QX0.0 (Q) and %MX0.0 (M) both map to coil 0"},
        {"double over a word", {{"D", "%MD0", "DINT", {}}, {"W", "%MW1", "INT", {}}}, {},
         "%MD0 (D) and %MW1 (W) both map to holding register 1"},
        {"two doubles one apart", {{"A", "%QD0", "DINT", {}}, {"B", "%QD1", "DINT", {}}}, {},
         "both map to holding register 1"},
        {"input area over an output", {{"Q", "%QW100", "INT", {}}, {"I", "%IW0", "INT", {}}}, {},
         "%QW100 (Q) and %IW0 (I) both map to holding register 100 (the writable input area starts at 100"},
        {"the same address twice", {{"A", "%IW0", "INT", {}}, {"B", "%IW0", "INT", {}}}, {},
         "%IW0 (A) and %IW0 (B) both map to input register 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(address_map::build(c.locs, c.settings, &error).has_value());
        // Only a substring is compared, so the message may carry more text, such as the location's
        // name in front or advice at the end.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Every problem is reported, not only the first.
    std::string error;
    // Two unrelated faults, a type without a Modbus form and a bit number above 7, must both
    // appear in the one error string.
    EXPECT_FALSE(address_map::build({{"A", "%IB0", "TIME", {}}, {"B", "%QX0.9", "BOOL", {}}}, {}, &error));
    EXPECT_NE(error.find("%IB0"), std::string::npos);
    EXPECT_NE(error.find("%QX0.9"), std::string::npos);
}

TEST(AddressMap, ThisBuildsMapIsCoils0To9And100To108AndDiscreteInputs0To8) {
    const address_map &m = address_map::builtin();
    // The extent is one past the highest mapped address, not the number of mapped ones: coils 0-9
    // and 100-108 give 109, although 10 to 99 are holes. An empty table has extent 0.
    EXPECT_EQ(m.extent(table::coils), 109u);
    EXPECT_EQ(m.extent(table::discrete_inputs), 9u);
    EXPECT_EQ(m.extent(table::holding_registers), 0u);
    EXPECT_EQ(m.extent(table::input_registers), 0u);
    EXPECT_TRUE(m.covered(table::coils, 0, 10));
    EXPECT_FALSE(m.covered(table::coils, 10, 1));
    EXPECT_FALSE(m.covered(table::coils, 99, 1));
    EXPECT_TRUE(m.covered(table::coils, 100, 9));
    EXPECT_TRUE(m.covered(table::discrete_inputs, 0, 9));
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(m.at(table::coils, i)->cell, i);
    // Coil 100 + i and discrete input i lead to the same cell, so a value written through the coil
    // is what the discrete input then reads.
    for (unsigned i = 0; i < 9; ++i) {
        EXPECT_EQ(m.at(table::coils, 100 + i)->cell, 10 + i);
        EXPECT_EQ(m.at(table::discrete_inputs, i)->cell, 10 + i);
    }
}

// The pattern goes through 32 bits first, so the upper half of the result is zero, as in a raw
// value whose cell has four bytes.
uint64_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
// The literal's type picks the overload: 1.5f gives a REAL's 32 bits, whereas 1.5 would give the
// 64 bits of an LREAL.
uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// Raw values sit in the low bytes at the cell's own width, and the variable's type decides how
// they widen: SINT 0xFB (-5) becomes 0xFFFB, USINT 0xC8 (200) becomes 0x00C8, and an INT of -2 in
// a double fills its high register with 0xFFFF.
TEST(AddressMap, ValuesTravelWidenedWithTheirSignInTheChosenWordOrder) {
    const std::vector<location> locs = {
        {"S8", "%MB0", "SINT", {}},     {"U8", "%MB1", "USINT", {}},  {"I16", "%MW2", "INT", {}},
        {"I16D", "%MD4", "INT", {}},    {"I32", "%MD6", "DINT", {}},  {"U32", "%MD8", "UDINT", {}},
        {"R32", "%MD10", "REAL", {}},   {"R64", "%ML12", "LREAL", {}}, {"I64", "%ML16", "LINT", {}},
        {"B", "%MW20", "BOOL", {}},
    };
    const struct {
        unsigned cell;
        uint64_t raw;
        std::vector<uint16_t> big;  // registers with the big word order
    } cases[] = {
        {0, 0xFB, {0xFFFB}},                       // SINT -5
        {1, 0xC8, {0x00C8}},                       // USINT 200
        {2, 0x8000, {0x8000}},                     // INT -32768
        {3, 0xFFFE, {0xFFFF, 0xFFFE}},             // INT -2 over two registers
        {4, 0x12345678, {0x1234, 0x5678}},
        {5, 0xFFFFFFFF, {0xFFFF, 0xFFFF}},
        {6, bits_of(1.5f), {0x3FC0, 0x0000}},
        {7, bits_of(-2.0), {0xC000, 0x0000, 0x0000, 0x0000}},
        {8, 0x0102030405060708, {0x0102, 0x0304, 0x0506, 0x0708}},
        {9, 1, {1}},
        {9, 0x7F, {1}},  // any non-zero BOOL is TRUE
    };
    for (word_order order : {word_order::big, word_order::little}) {
        map_settings s;
        s.order = order;
        const address_map m = build_ok(locs, s);
        for (const auto &c : cases) {
            SCOPED_TRACE(locs[c.cell].name + (order == word_order::big ? " big" : " little"));
            const binding *b = m.at(table::holding_registers,
                                    static_cast<uint32_t>(parse_iec_address(locs[c.cell].address)->number));
            ASSERT_NE(b, nullptr);
            std::vector<uint16_t> want = c.big;
            // Little order reverses the registers of a value, not the bytes inside them:
            // 0x12345678 travels as 0x5678, 0x1234. Values of one register are the same in both
            // orders.
            if (order == word_order::little) std::reverse(want.begin(), want.end());
            std::vector<uint16_t> got;
            for (unsigned k = 0; k < b->count; ++k) got.push_back(m.register_of(*b, c.raw, k));
            EXPECT_EQ(got, want);
            // And back: what is read can be written as it is.
            const auto back = m.value_of(*b, want);
            ASSERT_TRUE(back.has_value());
            // The way back drops the widening, so 0xFFFB gives the raw byte 0xFB again. A BOOL
            // cell holding 0x7F is the one exception: it reads as 1 and comes back as 1.
            EXPECT_EQ(*back, c.cell == 9 ? 1 : c.raw);
        }
    }
}

// Registers can carry more than the variable holds, and such a value is refused, not cut down. For
// an SINT 0xFF80 is -128 and fits, while 0x0080 (128) and 0xFF7F (-129) do not. An INT over two
// registers refuses 0x0000, 0x8000, which is 32768, although the low register alone would pass as
// -32768. The subrange -10..100 takes 0xFFF6 (-10) but not 0xFFF5 (-11), and a BOOL takes only 0
// or 1.
TEST(AddressMap, WrittenValuesOutsideTheVariablesRangeAreRefused) {
    const std::vector<location> locs = {
        {"S8", "%MB0", "SINT", {}},  {"U8", "%MB1", "USINT", {}}, {"U16", "%MW2", "UINT", {}},
        {"I16D", "%MD4", "INT", {}}, {"B", "%MW6", "BOOL", {}},   {"SUB", "%MW7", "INT", std::pair<int64_t, int64_t>{-10, 100}},
        {"U64", "%ML8", "ULINT", {}},
    };
    // The word order is left at its default, and the rows for the two-register INT rely on that
    // being high register first.
    const address_map m = build_ok(locs);
    const struct {
        unsigned cell;
        std::vector<uint16_t> regs;
        bool accepted;
        uint64_t raw;
    } cases[] = {
        {0, {0x007F}, true, 0x7F},      {0, {0xFF80}, true, 0x80},     {0, {0x0080}, false, 0},
        {0, {0xFF7F}, false, 0},        {1, {0x00FF}, true, 0xFF},     {1, {0x0100}, false, 0},
        {1, {0xFFFF}, false, 0},        {2, {0xFFFF}, true, 0xFFFF},   {3, {0xFFFF, 0x8000}, true, 0x8000},
        {3, {0x0000, 0x8000}, false, 0}, {3, {0xFFFF, 0x7FFF}, false, 0}, {4, {0}, true, 0},
        {4, {1}, true, 1},              {4, {2}, false, 0},            {5, {100}, true, 100},
        {5, {101}, false, 0},           {5, {0xFFF6}, true, 0xFFF6},   {5, {0xFFF5}, false, 0},
        {6, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, true, ~uint64_t{0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(locs[c.cell].name + " " + std::to_string(c.regs.back()));
        const binding *b = m.at(table::holding_registers,
                                static_cast<uint32_t>(parse_iec_address(locs[c.cell].address)->number));
        ASSERT_NE(b, nullptr);
        const auto v = m.value_of(*b, c.regs);
        EXPECT_EQ(v.has_value(), c.accepted);
        // The check above does not stop the test, so v may still be empty here even when a value
        // was expected.
        if (c.accepted && v) { EXPECT_EQ(*v, c.raw); }
    }
}

// The rows are matched with their exact column padding, so changing a column width breaks this
// test. The addresses are the computed ones: %QX0.2 is coil 2, and %IW3 is listed as input
// register 3 and again as holding register 103.
TEST(AddressMap, PrintedTableNamesEveryRow) {
    const address_map m = build_ok({{"SPEED", "%IW3", "INT", {}}, {"LAMP", "%QX0.2", "BOOL", {}}});
    const std::string t = m.text();
    EXPECT_NE(t.find("coil              2            LAMP                  %QX0.2     BOOL    read / write"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("input register    3            SPEED"), std::string::npos) << t;
    EXPECT_NE(t.find("holding register  103          SPEED                 %IW3       INT     read / write (writes the input)"),
              std::string::npos)
        << t;
    // The JSON form marks the writable copy of an input with its own access word, "write input",
    // where the text table adds a remark in brackets.
    const std::string j = m.json();
    EXPECT_NE(j.find("\"table\": \"holding register\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"access\": \"write input\""), std::string::npos) << j;
}

}  // namespace
