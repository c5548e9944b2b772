// The trace pass follows steps decoded at registration. trace_list is
// exported, so a host may change it behind the registration's back, and a
// pass may run over another table than the one registered over: the sample
// must then hold exactly what the entries name in the pass's table, and no
// access may leave that table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/debugger_fixture.h"

namespace {

using namespace plc::test;
using row = test_application::row;

class TracePlan : public debugger_test {};

TEST_F(TracePlan, EntriesAHostRewroteAreTracedAsTheyNowReadAndOutOfTableOnesAreSkipped) {
    app.bool_value.value = 1;
    app.lreal_value.value = 2.5;
    app.int_value.value = 0x0102;
    app.string_value.value = make_string("abc");
    for (uint32_t r : {row::BOOL_V, row::BOOL_V, row::BOOL_V, row::BOOL_V, row::LREAL_V})
        ASSERT_EQ(reg(r), REGISTER_OK);

    const struct {
        const char *what;
        uint32_t entry1;
        uint32_t entry3;
        std::vector<uint8_t> middle;  // what entries 1..3 contribute
    } cases[] = {
        {"as registered", row::BOOL_V, row::BOOL_V, {1, 1, 1}},
        {"another row of another size", row::INT_V, row::STRING_V, {0x02, 0x01, 1, 3, 'a', 'b', 'c'}},
        {"a row without a type", row::NONE, row::BOOL_V, {1, 1}},
        {"past the table", row::ROWS, 0xFFFFFFFFu, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        trace_list[1] = c.entry1;
        trace_list[3] = c.entry3;
        FreeDebugData();
        publish();
        std::vector<uint8_t> expected{1};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        append(expected, 2.5);
        EXPECT_EQ(sample_bytes(), expected);
    }
}

// A plan made over one table is not followed over another: the entries are
// read through the table the pass is given, as registered indices always
// were.
TEST_F(TracePlan, PassOverAnotherTableReadsThatTablesRows) {
    app.bool_value.value = 1;
    ASSERT_EQ(reg(row::BOOL_V), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_P), REGISTER_OK);

    value_cell_of<int32_t> first{0x0A0B0C0D, 0};
    value_cell_of<IEC_BOOL> second{7, 0};
    const dbgvardsc_row other[] = {{&first, DINT_VALUE}, {&second, BOOL_VALUE}};
    plc::debugger::publish(other);
    std::vector<uint8_t> expected;
    append(expected, int32_t{0x0A0B0C0D});
    expected.push_back(7);
    EXPECT_EQ(sample_bytes(), expected);

    // Registrations over both tables in one list: each pass reads its own.
    ASSERT_EQ(plc::debugger::register_variable(other, 0, nullptr), REGISTER_OK);
    FreeDebugData();
    publish();
    EXPECT_EQ(sample_bytes(), (std::vector<uint8_t>{1, 0, 1})) << "rows 0, 1, 0 of the fixture";
    FreeDebugData();
    plc::debugger::publish(other);
    expected.insert(expected.end(), {0x0D, 0x0C, 0x0B, 0x0A});
    EXPECT_EQ(sample_bytes(), expected);
}

// Located elements of 2, 4 and 8 bytes whose targets are not aligned to
// their size are read byte by byte; aligned ones in one access. Both give
// the value's bytes in order.
TEST_F(TracePlan, LocatedElementsAtEveryAlignmentGiveTheirBytes) {
    alignas(16) uint8_t block[32];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(0x40 + i);
    pointer_cell_of<int16_t> int_cell{nullptr, 0, 0};
    pointer_cell_of<uint32_t> udint_cell{nullptr, 0, 0};
    pointer_cell_of<double> lreal_cell{nullptr, 0, 0.0};
    const dbgvardsc_row table[] = {{&int_cell, INT_POINTER},
                                   {&udint_cell, UDINT_OUTPUT},
                                   {&lreal_cell, LREAL_POINTER}};
    for (uint32_t r = 0; r < 3; ++r)
        ASSERT_EQ(plc::debugger::register_variable(table, r, nullptr), REGISTER_OK);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        // The casts name addresses the cells are bound to; the values are
        // only ever read through the debugger's byte-exact accesses.
        int_cell.pointer = reinterpret_cast<int16_t *>(block + offset);
        udint_cell.pointer = reinterpret_cast<uint32_t *>(block + 8 + offset);
        lreal_cell.pointer = reinterpret_cast<double *>(block + 16 + offset);
        FreeDebugData();
        plc::debugger::publish(table);
        std::vector<uint8_t> expected;
        expected.insert(expected.end(), block + offset, block + offset + 2);
        expected.insert(expected.end(), block + 8 + offset, block + 8 + offset + 4);
        expected.insert(expected.end(), block + 16 + offset, block + 16 + offset + 8);
        EXPECT_EQ(sample_bytes(), expected);
    }
    plc::debugger::reset_variables(table);
}

}  // namespace
