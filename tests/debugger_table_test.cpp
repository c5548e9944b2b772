// The debug table of this build, the per-code rules and the walk over a table.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "debug_table.h"
#include "registration.h"
#include "support/debugger_fixture.h"
#include "type_rules.h"

namespace {

using namespace plc::debugger;
using plc::test::pointer_cell_of;
using plc::test::value_cell_of;

// The element types in element-index order, with the size the data model
// gives each (independent of the rules under test).
struct element_case {
    const char *name;
    // Bytes of the bare value without flags or padding, written by hand in the table below, so a
    // wrong size in the rules cannot confirm itself.
    std::size_t size;
    std::size_t value_flags_offset;   // offsetof(value_cell<T>, flags)
    std::size_t forced_value_offset;  // offsetof(pointer_cell<T>, forced_value)
};

// Takes both offsets from the compiler's own layout of the cells for T, so alignment padding, such
// as that in front of an 8-byte forced value, is already counted.
#define PLC_ELEMENT(name, T, size) \
    element_case { name, size, offsetof(value_cell_of<T>, flags), offsetof(pointer_cell_of<T>, forced_value) }

// Position is the key here: the test below looks entries up as code % 20, so the order must match
// the enumeration. Elements that share a C++ type, such as USINT and BYTE, still need an entry
// each.
const element_case kElements[20] = {
    PLC_ELEMENT("REAL", float, 4),     PLC_ELEMENT("LREAL", double, 8),
    PLC_ELEMENT("SINT", int8_t, 1),    PLC_ELEMENT("INT", int16_t, 2),
    PLC_ELEMENT("DINT", int32_t, 4),   PLC_ELEMENT("LINT", int64_t, 8),
    PLC_ELEMENT("USINT", uint8_t, 1),  PLC_ELEMENT("UINT", uint16_t, 2),
    PLC_ELEMENT("UDINT", uint32_t, 4), PLC_ELEMENT("ULINT", uint64_t, 8),
    PLC_ELEMENT("TIME", IEC_TIME, 8),  PLC_ELEMENT("BYTE", uint8_t, 1),
    PLC_ELEMENT("WORD", uint16_t, 2),  PLC_ELEMENT("DWORD", uint32_t, 4),
    PLC_ELEMENT("LWORD", uint64_t, 8), PLC_ELEMENT("BOOL", IEC_BOOL, 1),
    PLC_ELEMENT("STRING", IEC_STRING, 127), PLC_ELEMENT("DATE", IEC_TIME, 8),
    PLC_ELEMENT("TOD", IEC_TIME, 8),   PLC_ELEMENT("DT", IEC_TIME, 8),
};

#undef PLC_ELEMENT

// A code is split into an element, code % 20, and a kind, one block of 20 codes each. Code 36, for
// example, gives element 16, STRING, in the pointer block.
TEST(TypeRules, EveryCodeHasTheKindSizeAndCellLayoutOfItsElement) {
    for (uint32_t code = 0; code < 60; ++code) {
        const element_case &e = kElements[code % 20];
        SCOPED_TRACE(std::string(e.name) + " code " + std::to_string(code));
        cell_kind expected_kind = code < 20 ? cell_kind::value
                                  : code < 40 ? cell_kind::pointer
                                              : cell_kind::output;
        EXPECT_EQ(kind_of(code), expected_kind);
        EXPECT_EQ(element_size(code), e.size);
        if (expected_kind == cell_kind::value) {
            EXPECT_EQ(flags_offset(code), e.value_flags_offset) << "flags right behind the value";
        } else {
            // One cell type serves for all elements here because the flags offset of a pointer
            // cell must not depend on the element; only the forced value behind it moves with the
            // alignment.
            EXPECT_EQ(flags_offset(code), offsetof(pointer_cell_of<uint8_t>, flags));
            EXPECT_EQ(forced_value_offset(code), e.forced_value_offset);
        }
        // Element 16 is STRING, whose traced size does depend on the length byte; it has a test of
        // its own below.
        if (code % 20 != 16) {
            EXPECT_EQ(traced_size(code, 0), e.size);
            EXPECT_EQ(traced_size(code, 200), e.size) << "only STRING looks at a length byte";
        }
    }
}

// The numbers are spelled out so that an enumerator inserted or moved fails here. BOOL is element
// 15, hence 20 + 15 = 35 as a pointer and 40 + 15 = 55 as an output.
TEST(TypeRules, NamedCodesSitWhereTheEnumerationPutsThem) {
    EXPECT_EQ(REAL_VALUE, 0);
    EXPECT_EQ(DT_VALUE, 19);
    EXPECT_EQ(REAL_POINTER, 20);
    EXPECT_EQ(BOOL_POINTER, 35);
    EXPECT_EQ(STRING_POINTER, 36);
    EXPECT_EQ(REAL_OUTPUT, 40);
    EXPECT_EQ(BOOL_OUTPUT, 55);
    EXPECT_EQ(DT_OUTPUT, 59);
    EXPECT_EQ(NO_TYPE, 60);
}

TEST(TypeRules, FlagsOfBoolValueIsSecondByteAndOfStringValueThe128th) {
    EXPECT_EQ(flags_offset(BOOL_VALUE), 1u);
    EXPECT_EQ(flags_offset(STRING_VALUE), 127u);
    EXPECT_EQ(flags_offset(BOOL_OUTPUT), offsetof(pointer_cell_BOOL, flags));
    EXPECT_EQ(forced_value_offset(BOOL_OUTPUT), offsetof(pointer_cell_BOOL, forced_value));
    EXPECT_EQ(flags_offset(STRING_VALUE), offsetof(value_cell_STRING, flags));
}

TEST(TypeRules, StringTracesItsLengthPlusOneNeverMoreThanTheValue) {
    const struct {
        uint8_t length_byte;
        // Length 5 traces 1 + 5 = 6 bytes and 126 just fills the 127. From 127 on the cap holds;
        // at 255 a sum kept in eight bits would wrap to 0.
        std::size_t traced;
    } cases[] = {{0, 1}, {5, 6}, {126, 127}, {127, 127}, {128, 127}, {255, 127}};
    for (uint32_t code : {uint32_t{STRING_VALUE}, uint32_t{STRING_POINTER}, uint32_t{STRING_OUTPUT}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE("code " + std::to_string(code) + " length " + std::to_string(c.length_byte));
            EXPECT_EQ(traced_size(code, c.length_byte), c.traced);
        }
    }
}

TEST(TypeRules, NoTypeAndCodesBeyondItHaveNoSizeAndNoKind) {
    // The remainder alone would make 80 a REAL and 0xFFFFFFFF a BOOL, so the range has to be
    // checked before the element is looked up.
    for (uint32_t code : {60u, 61u, 80u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(kind_of(code), cell_kind::none);
        EXPECT_EQ(element_size(code), 0u);
        EXPECT_EQ(traced_size(code, 10), 0u);
        EXPECT_FALSE(is_string(code));
        EXPECT_FALSE(is_located(code));
    }
}

TEST(ModuleTable, RowsFollowTheInstanceOrderWithTheirCodes) {
    auto table = module_table();
    // Stops the test on a wrong count, since the loops below index up to row 45: 10 outputs, 9
    // inputs and 27 value cells.
    ASSERT_EQ(table.size(), 46u);
    const pointer_cell_BOOL *outputs = &RES0__INSTANCE0.QX0_0;
    const pointer_cell_BOOL *inputs = &RES0__INSTANCE0.IX0_0;
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(table[i].cell, &outputs[i]) << i;
        EXPECT_EQ(table[i].type_code, uint32_t{BOOL_OUTPUT}) << i;
    }
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(table[10 + i].cell, &inputs[i]) << 10 + i;
        EXPECT_EQ(table[10 + i].type_code, uint32_t{BOOL_POINTER}) << 10 + i;
    }
    // The value cells lie back to back from IX0_0_OFF to the last block's M.
    const auto *first_value = reinterpret_cast<const value_cell_BOOL *>(&RES0__INSTANCE0.IX0_0_OFF);
    for (uint32_t i = 19; i < 46; ++i) {
        EXPECT_EQ(table[i].cell, first_value + (i - 19)) << i;
        EXPECT_EQ(table[i].type_code, uint32_t{BOOL_VALUE}) << i;
    }
    // Named members pin down the pointer arithmetic above: row 25 is the seventh value cell, row
    // 45 the last.
    EXPECT_EQ(table[25].cell, &RES0__INSTANCE0.ENABLE_LATCH);
    EXPECT_EQ(table[26].cell, &RES0__INSTANCE0.IX0_0_OFF_EDGE.EN);
    EXPECT_EQ(table[45].cell, &RES0__INSTANCE0.IX0_3_EDGE.M);
}

// The visitor receives nothing but the row, so its results go to this shared list, which each test
// clears before its walk.
std::vector<const dbgvardsc_row *> visited;
void record_row(dbgvardsc_row *row) { visited.push_back(row); }

TEST(ForEachVariable, VisitsAllFortySixRowsInIndexOrder) {
    visited.clear();
    __for_each_variable_do(nullptr);  // a null visitor is ignored
    __for_each_variable_do(record_row);
    auto table = module_table();
    ASSERT_EQ(visited.size(), 46u);
    // Comparing addresses shows that the walk hands out the table's own rows, not copies.
    for (std::size_t i = 0; i < visited.size(); ++i) EXPECT_EQ(visited[i], &table[i]) << i;
}

TEST(ForEachVariable, PassesOverNoTypeRowsAndKeepsTheirNeighbours) {
    // Two bytes per cell are enough even for the LREAL and STRING rows, because the visitor only
    // stores the row's address and never opens the cell.
    uint8_t cells[5][2] = {};
    const dbgvardsc_row table[] = {
        {cells[0], BOOL_VALUE}, {cells[1], NO_TYPE}, {cells[2], LREAL_OUTPUT},
        {cells[3], NO_TYPE},    {cells[4], STRING_POINTER},
    };
    visited.clear();
    for_each_variable(table, record_row);
    ASSERT_EQ(visited.size(), 3u);
    EXPECT_EQ(visited[0], &table[0]);
    EXPECT_EQ(visited[1], &table[2]);
    EXPECT_EQ(visited[2], &table[4]);
}

}  // namespace
