// Registration of traced and forced variables, its result codes and what a
// reset gives back, on tables of our own and on the module's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cell_access.h"
#include "support/debugger_fixture.h"
#include "type_rules.h"

namespace {

using namespace plc::test;
using plc::debugger::force_buffer_cursor;
using plc::debugger::force_list_addvar_cursor;
using plc::debugger::trace_list_addvar_cursor;
using row = test_application::row;

// Fixture for registration on the test table. Releasing has two sides, the shared cursors and the
// cells themselves, and each helper checks one of them, so a test that forces something needs
// both.
class Registration : public debugger_test {
protected:
    // All three cursors at zero is the state that a reset and a refused registration must both
    // leave. It says nothing about the cells: a forced cell could still carry its flag or point
    // into force_buffer.
    void expect_nothing_registered() {
        EXPECT_EQ(trace_list_addvar_cursor, 0u);
        EXPECT_EQ(force_list_addvar_cursor, 0u);
        EXPECT_EQ(force_buffer_cursor, 0u);
    }
    // For located cells only, because it reads the cell's pointer. A value cell has no binding to
    // give back, so the tests check its flag alone. The target must be the location the cell had
    // before its first force.
    template <class Cell, class Target>
    void expect_released(const Cell &cell, const Target *target, const char *what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(cell.flags & FORCE_FLAG, 0) << "FORCE_FLAG still set";
        EXPECT_EQ(cell.pointer, target) << "not bound to its original location";
    }
};

// Every code 0..60 over raw cells: the force value is read as exactly the
// element size (a heap block of that size, so an over-read is caught by the
// address sanitizer), and installed where the code's kind says.
TEST_F(Registration, ForceOfEveryCodeReadsOneElementAndInstallsItByKind) {
    // Plain storage used as a cell of whatever type a code stands for. The test reaches the fields
    // through flags_offset and forced_value_offset, so one loop can cover every code.
    struct alignas(16) raw {
        uint8_t b[160];
    };
    static raw cells[61];
    static raw targets[61];
    std::vector<dbgvardsc_row> table(61);
    // Bits other than FORCE_FLAG, set before the force. Comparing the whole flags byte later shows
    // that forcing adds one bit and that a reset removes only that one.
    const uint8_t other_bits = RETAIN_FLAG | 0x80;
    for (uint32_t c = 0; c < 61; ++c) {
        // Cells and bound locations get different fill bytes, so a stray write shows. A located
        // cell starts with its pointer, which is why the target's address is copied to offset 0.
        std::memset(cells[c].b, 0x11, sizeof cells[c].b);
        std::memset(targets[c].b, 0xEE, sizeof targets[c].b);
        if (plc::debugger::is_located(c)) {
            void *target = targets[c].b;
            std::memcpy(cells[c].b, &target, sizeof target);
        }
        // Code 60 is the row without a type: its cell is null in the table, so no flags are
        // prepared for it.
        if (c < 60) cells[c].b[plc::debugger::flags_offset(c)] = other_bits;
        table[c] = {c < 60 ? static_cast<void *>(cells[c].b) : nullptr, c};
    }
    // The bytes of one element differ from their neighbours by 7, so a copy that is shifted or cut
    // short does not match. Code 2, byte 1 gives 2 * 3 + 1 * 7 + 1 = 14.
    auto pattern = [](uint32_t c, std::size_t i) { return static_cast<uint8_t>(c * 3 + i * 7 + 1); };

    for (uint32_t c = 0; c < 61; ++c) {
        std::size_t size = plc::debugger::element_size(c);
        // An element of size 0 still gets a one-byte block, so the registration receives a real
        // force value and the missing force entry must come from the row's type.
        auto force = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
        for (std::size_t i = 0; i < size; ++i) force[i] = pattern(c, i);
        // Registering in code order makes the position in trace_list equal to the code. The same
        // holds in force_list, because the one row that takes no force entry comes last.
        ASSERT_EQ(plc::debugger::register_variable(table, c, force.get()), REGISTER_OK) << c;
    }
    ASSERT_EQ(trace_list_addvar_cursor, 61u);
    ASSERT_EQ(force_list_addvar_cursor, 60u) << "the row without a type takes no force entry";

    // Running offset of the slot expected for the next located cell. Slots follow each other
    // without padding, whatever the element's alignment, so the offset grows by exactly the
    // element size.
    std::size_t slot = 0;
    for (uint32_t c = 0; c < 60; ++c) {
        SCOPED_TRACE("code " + std::to_string(c));
        std::size_t size = plc::debugger::element_size(c);
        std::vector<uint8_t> expected(size);
        for (std::size_t i = 0; i < size; ++i) expected[i] = pattern(c, i);
        const uint8_t *cell = cells[c].b;
        EXPECT_EQ(trace_list[c], c);
        EXPECT_EQ(force_list[c].index, c);
        EXPECT_EQ(cell[plc::debugger::flags_offset(c)], other_bits | FORCE_FLAG);
        if (!plc::debugger::is_located(c)) {
            // A value cell takes the forced value in place, at its start. It uses no slot, so the
            // walk goes on without moving the offset.
            EXPECT_EQ(bytes_of(cell, size), expected) << "value holds the forced value";
            continue;
        }
        void *pointer;
        std::memcpy(&pointer, cell, sizeof pointer);
        EXPECT_EQ(pointer, force_buffer + slot) << "aimed at its slot";
        EXPECT_EQ(force_list[c].saved_pointer, targets[c].b);
        EXPECT_EQ(bytes_of(force_buffer + slot, size), expected);
        // A located cell's force is stored twice: in the slot its pointer now leads to, and in the
        // cell's own forced_value.
        EXPECT_EQ(bytes_of(cell + plc::debugger::forced_value_offset(c), size), expected);
        EXPECT_EQ(targets[c].b[0], 0xEE) << "registration leaves the bound location alone";
        slot += size;
    }
    EXPECT_EQ(force_buffer_cursor, slot);
    EXPECT_EQ(slot, 434u) << "two kinds of located cells, 217 bytes each";

    plc::debugger::reset_variables(table);
    expect_nothing_registered();
    // The same walk again after the reset, over the same slot offsets. The reset rewinds the
    // cursors without wiping force_buffer, so the old bytes can still be compared.
    slot = 0;
    for (uint32_t c = 0; c < 60; ++c) {
        SCOPED_TRACE("code " + std::to_string(c));
        std::size_t size = plc::debugger::element_size(c);
        const uint8_t *cell = cells[c].b;
        EXPECT_EQ(cell[plc::debugger::flags_offset(c)], other_bits) << "only FORCE_FLAG cleared";
        if (!plc::debugger::is_located(c)) {
            EXPECT_EQ(cell[0], pattern(c, 0)) << "value keeps the forced value";
        } else {
            EXPECT_EQ(cell[plc::debugger::forced_value_offset(c)], pattern(c, 0))
                << "forced_value is left as it is";
            void *pointer;
            std::memcpy(&pointer, cell, sizeof pointer);
            EXPECT_EQ(pointer, targets[c].b);
            EXPECT_EQ(force_buffer[slot], pattern(c, 0)) << "slot bytes are left as they are";
            slot += size;
        }
    }
}

TEST_F(Registration, TraceOnlyRegistrationLeavesTheCellAlone) {
    // A flag that is already set makes the check below stronger: flags overwritten with zero would
    // show as well as an added FORCE_FLAG.
    app.bool_output.flags = RETAIN_FLAG;
    EXPECT_EQ(reg(row::BOOL_O), REGISTER_OK);
    EXPECT_EQ(reg(row::BOOL_O), REGISTER_OK);
    EXPECT_EQ(trace_list_addvar_cursor, 2u) << "a repeated index takes a second entry";
    EXPECT_EQ(trace_list[0], uint32_t{row::BOOL_O});
    EXPECT_EQ(trace_list[1], uint32_t{row::BOOL_O});
    EXPECT_EQ(force_list_addvar_cursor, 0u);
    EXPECT_EQ(app.bool_output.flags, RETAIN_FLAG);
    EXPECT_EQ(app.bool_output.pointer, &app.bool_output_target);
}

TEST_F(Registration, IndexOutsideTheTableChangesNothing) {
    IEC_BOOL one = 1;
    // The first index past the end, the one after it, and the largest one, for which a check
    // written as index + 1 would wrap to 0. The result is REGISTER_OK even so, so the caller
    // cannot tell from it that the index was ignored.
    for (uint32_t index : {uint32_t{row::ROWS}, uint32_t{row::ROWS + 1}, 0xFFFFFFFFu}) {
        EXPECT_EQ(reg(index, &one), REGISTER_OK) << index;
    }
    expect_nothing_registered();
}

TEST_F(Registration, ModuleTableEndsAtIndex45) {
    IEC_BOOL one = 1;
    EXPECT_EQ(RegisterDebugVariable(46, &one), REGISTER_OK);
    EXPECT_EQ(RegisterDebugVariable(0xFFFFFFFFu, &one), REGISTER_OK);
    expect_nothing_registered();
    // The last valid row. A cursor of 1 afterwards also confirms that the two calls before it took
    // no entry.
    EXPECT_EQ(RegisterDebugVariable(45, &one), REGISTER_OK);
    EXPECT_EQ(trace_list_addvar_cursor, 1u);
    EXPECT_EQ(trace_list[0], 45u);
    EXPECT_NE(RES0__INSTANCE0.IX0_3_EDGE.M.flags & FORCE_FLAG, 0);
    EXPECT_EQ(RES0__INSTANCE0.IX0_3_EDGE.M.value, 1);
    // The cell belongs to the module's global instance and not to this test's table, so the force
    // is taken off again here.
    ResetDebugVariables();
    EXPECT_EQ(RES0__INSTANCE0.IX0_3_EDGE.M.flags & FORCE_FLAG, 0);
}

// Three forced cells, an output, an input and a value cell, take the first three entries and 1021
// traces of one BOOL fill the rest. The next registration is not just refused: it empties both
// lists, so cells forced long before it must be released too.
TEST_F(Registration, The1025thTraceEntryDropsEverythingAndReleasesForcedCells) {
    IEC_BOOL one = 1;
    double lreal = 2.5;
    ASSERT_EQ(reg(row::BOOL_O, &one), REGISTER_OK);
    ASSERT_EQ(reg(row::LREAL_P, &lreal), REGISTER_OK);
    int16_t small = -3;
    ASSERT_EQ(reg(row::INT_V, &small), REGISTER_OK);
    while (trace_list_addvar_cursor < TRACE_LIST_SIZE) ASSERT_EQ(reg(row::BOOL_V), REGISTER_OK);

    EXPECT_EQ(reg(row::STRING_V), TRACE_LIST_FULL);
    expect_nothing_registered();
    expect_released(app.bool_output, &app.bool_output_target, "BOOL output");
    expect_released(app.lreal_input, &app.lreal_input_target, "LREAL input");
    EXPECT_EQ(app.int_value.flags & FORCE_FLAG, 0);

    // A full list refuses a forced registration the same way, without
    // reading the value.
    while (trace_list_addvar_cursor < TRACE_LIST_SIZE) ASSERT_EQ(reg(row::BOOL_V), REGISTER_OK);
    // The refused cell was released by the first overflow and is not in the lists now, so it must
    // come out unforced and still bound to its own location.
    EXPECT_EQ(reg(row::BOOL_O, &one), TRACE_LIST_FULL);
    expect_nothing_registered();
    expect_released(app.bool_output, &app.bool_output_target, "BOOL output, second time");
}

// The trace entry is taken before the force list is found full, so a refusal that only skipped the
// force would leave one trace entry behind. The cursors at zero rule that out.
TEST_F(Registration, The257thForcedEntryDropsEverythingIncludingItsOwnTraceEntry) {
    IEC_BOOL one = 1;
    ASSERT_EQ(reg(row::BOOL_O, &one), REGISTER_OK);
    double lreal = 0.5;
    ASSERT_EQ(reg(row::LREAL_O, &lreal), REGISTER_OK);
    // Two entries are already in, so this adds 254 to reach 256. Value cells take no slot:
    // force_buffer holds only 1 + 8 = 9 bytes, and the list is sure to be the limit that is hit.
    for (int i = 2; i < FORCE_LIST_SIZE; ++i) ASSERT_EQ(reg(row::BOOL_V, &one), REGISTER_OK) << i;
    ASSERT_EQ(force_list_addvar_cursor, uint32_t{FORCE_LIST_SIZE});
    EXPECT_EQ(reg(row::INT_V), REGISTER_OK) << "a full force list still takes trace-only entries";
    ASSERT_EQ(trace_list_addvar_cursor, uint32_t{FORCE_LIST_SIZE} + 1);

    EXPECT_EQ(reg(row::BOOL_P, &one), FORCE_LIST_FULL);
    expect_nothing_registered();
    expect_released(app.bool_output, &app.bool_output_target, "BOOL output");
    expect_released(app.lreal_output, &app.lreal_output_target, "LREAL output");
    expect_released(app.bool_input, &app.bool_input_target, "the refused input, never forced");
    EXPECT_EQ(app.bool_value.flags & FORCE_FLAG, 0);
}

// Slots are 127 bytes for a STRING, 8 for an LREAL, 1 for a BOOL: 8 x 127 +
// 8 is exactly 1024.
TEST_F(Registration, SlotEndingAtTheLastByteFitsOneByteLaterIsRefused) {
    // Both cases start from eight STRING slots, 1016 bytes. In the first, the LREAL ends at 1024
    // and a BOOL would need byte 1025. In the second, the BOOL ends at 1017 and an LREAL would end
    // at 1025, one byte too far although seven are free.
    const struct {
        const char *name;
        uint32_t fits;      // registered after the eight STRINGs, still fits
        uint32_t refused;   // then this one would run past byte 1024
        uint32_t used;      // force_buffer bytes before the refused one
    } cases[] = {
        {"LREAL ends at 1024, then a BOOL", row::LREAL_P, row::BOOL_P, 1024},
        {"BOOL ends at 1017, then an LREAL", row::BOOL_P, row::LREAL_P, 1017},
    };
    IEC_STRING s = make_string("forced");
    double lreal = 1.0;
    IEC_BOOL one = 1;
    auto value_for = [&](uint32_t r) -> const void * {
        return r == row::LREAL_P ? static_cast<const void *>(&lreal) : &one;
    };
    // There is no reset between the cases: the second relies on the refusal in the first having
    // emptied the lists and rewound force_buffer_cursor.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(reg(row::STRING_P, &s), REGISTER_OK);
        ASSERT_EQ(reg(c.fits, value_for(c.fits)), REGISTER_OK);
        EXPECT_EQ(force_buffer_cursor, c.used);
        EXPECT_EQ(reg(c.refused, value_for(c.refused)), FORCE_BUFFER_FULL);
        expect_nothing_registered();
        // Seven of the eight registrations found the cell already aimed at an earlier slot. It
        // must still go back to the location from before the first.
        expect_released(app.string_input, &app.string_input_target,
                        "STRING input forced eight times");
        expect_released(app.lreal_input, &app.lreal_input_target, "LREAL input");
        expect_released(app.bool_input, &app.bool_input_target, "BOOL input");
    }
}

TEST_F(Registration, ForcedValueStringReceivesAll127BytesWhateverItsLength) {
    IEC_STRING s = make_string("abc");
    // Bytes beyond the length get a visible fill, because a force copies the whole element, unlike
    // the trace, which takes the length byte and the counted characters only.
    std::memset(s.body + 3, 'Z', sizeof s.body - 3);
    ASSERT_EQ(reg(row::STRING_V, &s), REGISTER_OK);
    EXPECT_EQ(std::memcmp(&app.string_value.value, &s, sizeof s), 0);
    EXPECT_EQ(app.string_value.flags, FORCE_FLAG);
}

TEST_F(Registration, ForceOnARowWithoutATypeIsTraceOnlyAndReadsNothing) {
    // A one-byte block: reading even the 127 bytes of the largest element
    // from it would be caught.
    auto force = std::make_unique<uint8_t[]>(1);
    EXPECT_EQ(reg(row::NONE, force.get()), REGISTER_OK);
    EXPECT_EQ(trace_list_addvar_cursor, 1u);
    EXPECT_EQ(force_list_addvar_cursor, 0u);
    EXPECT_EQ(force_buffer_cursor, 0u);
    plc::debugger::reset_variables(app.table());  // passes over it: its cell is null
    expect_nothing_registered();
}

// Forcing one located cell twice: both entries remember the binding from
// before the first force, and both slots hold the newest value, so the force
// pass writes only that and a reset binds the cell back where it was.
TEST_F(Registration, LocatedCellForcedTwiceIsBoundBackToItsOriginalLocation) {
    double first = 1.5, second = -2.25;
    ASSERT_EQ(reg(row::LREAL_O, &first), REGISTER_OK);
    ASSERT_EQ(reg(row::LREAL_O, &second), REGISTER_OK);
    // By the second force the cell points at the first slot, byte 0 of force_buffer. Saving that
    // pointer as found would make a reset bind the cell into the buffer, so the second entry has
    // to carry the first one's saved location.
    EXPECT_EQ(force_list[0].saved_pointer, &app.lreal_output_target);
    EXPECT_EQ(force_list[1].saved_pointer, &app.lreal_output_target);
    EXPECT_EQ(static_cast<void *>(app.lreal_output.pointer), force_buffer + 8);
    EXPECT_EQ(app.lreal_output.forced_value, second);
    double slot0, slot1;
    std::memcpy(&slot0, force_buffer, 8);
    std::memcpy(&slot1, force_buffer + 8, 8);
    EXPECT_EQ(slot0, second);
    EXPECT_EQ(slot1, second);

    publish();
    EXPECT_EQ(app.lreal_output_target, second);
    // Each of the two trace entries adds 8 bytes, so the sample equals both slots in a row.
    EXPECT_EQ(sample_bytes(), bytes_of(force_buffer, 16)) << "traced twice, newest value twice";

    plc::debugger::reset_variables(app.table());
    expect_released(app.lreal_output, &app.lreal_output_target, "LREAL output");

    // The same for an input and for a value cell.
    IEC_BOOL one = 1, zero = 0;
    ASSERT_EQ(reg(row::BOOL_P, &one), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_P, &zero), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_V, &one), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_V, &zero), REGISTER_OK);
    EXPECT_EQ(app.bool_input.forced_value, 0);
    EXPECT_EQ(app.bool_value.value, 0);
    plc::debugger::reset_variables(app.table());
    expect_released(app.bool_input, &app.bool_input_target, "BOOL input");
}

// A reset gives back bindings and flags, not values. The BOOL starts at 0 so that the 1 seen after
// the reset can only be the forced value.
TEST_F(Registration, ResetKeepsForcedValuesBufferBytesAndOutputsAsTheyAre) {
    IEC_BOOL one = 1;
    double lreal = 7.0;
    app.bool_value.value = 0;
    ASSERT_EQ(reg(row::BOOL_V, &one), REGISTER_OK);
    ASSERT_EQ(reg(row::LREAL_O, &lreal), REGISTER_OK);
    publish();  // writes the output's bound location, fills the sample
    ASSERT_EQ(app.lreal_output_target, 7.0);
    // Sample and buffer state are noted before the reset, while the buffer is full. A collector
    // may still be reading, so a reset must neither change the bytes nor free the buffer.
    std::vector<uint8_t> sample = sample_bytes();
    int32_t state = plc::debugger::buffer_state();

    plc::debugger::reset_variables(app.table());
    EXPECT_EQ(app.bool_value.value, 1) << "keeps the forced value until the program writes it";
    EXPECT_EQ(app.lreal_output.forced_value, 7.0);
    EXPECT_EQ(app.lreal_output_target, 7.0) << "the output keeps the last forced value";
    double slot;
    // The LREAL's slot is at byte 0 although it was registered second, because the BOOL value cell
    // before it took none.
    std::memcpy(&slot, force_buffer, 8);
    EXPECT_EQ(slot, 7.0);
    EXPECT_EQ(sample_bytes(), sample) << "the sample is not touched";
    EXPECT_EQ(plc::debugger::buffer_state(), state);
    EXPECT_EQ(load(__DEBUG), 1);
}

// The program in this build, host-driven: a forced input, output and value
// cell hold against the program across cycles, and a reset gives them back.
class ModuleForces : public host_driven_protocol {};

// Registration happens between suspendDebug and resumeDebug, while the host holds the section and
// no cycle publishes. The order 14, 1, 19 is also the order of the sample, hence {1, 1, 0} in each
// cycle.
TEST_F(ModuleForces, ForcedInputOutputAndValueHoldAcrossCyclesAndReleaseOnReset) {
    IEC_BOOL one = 1, zero = 0;
    ASSERT_EQ(suspendDebug(0), 0);
    register_ok(14, &one);   // %IX0.4 forced TRUE
    register_ok(1, &one);    // %QX0.1 forced TRUE
    register_ok(19, &zero);  // IX0_0_OFF forced FALSE although %IX0.0 is FALSE
    resumeDebug();

    for (int cycle = 1; cycle <= 5; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        __run();
        ASSERT_TRUE(take_sample());
        EXPECT_EQ(sample_bytes(), (std::vector<uint8_t>{1, 1, 0}));
        // The two outputs get their 1 in different ways: the force pass writes the first, while
        // the program computes the second from the forced value it reads.
        EXPECT_EQ(output(1), 1) << "the force pass writes %QX0.1's byte";
        EXPECT_EQ(output(6), 1) << "QX0_6 copies the forced QX0_1";
        EXPECT_EQ(input(4), 0) << "the input byte is neither read nor written";
        EXPECT_EQ(RES0__INSTANCE0.ENABLE_LATCH.value, 1) << "the program read %IX0.4 TRUE";
        EXPECT_EQ(RES0__INSTANCE0.IX0_0_OFF.value, 0) << "the program's writes are skipped";
        // Without this the buffer would stay full, the next cycle would skip both passes and its
        // take_sample would fail.
        FreeDebugData();
    }

    ASSERT_EQ(suspendDebug(0), 0);
    ResetDebugVariables();
    // Registered again without a value, so they are traced but no longer forced. %QX0.1 is left
    // out, which is why the next sample has two bytes.
    register_ok(14);
    register_ok(19);
    resumeDebug();
    // The reset restores bindings at once, but values change only when the program runs: until the
    // next cycle the cell and the output byte still show what was forced.
    EXPECT_EQ(RES0__INSTANCE0.IX0_4.pointer, &var14) << "bound again at once";
    EXPECT_EQ(RES0__INSTANCE0.QX0_1.pointer, &var1);
    EXPECT_EQ(RES0__INSTANCE0.IX0_0_OFF.value, 0) << "until the program writes it";
    EXPECT_EQ(output(1), 1);

    __run();
    ASSERT_TRUE(take_sample());
    EXPECT_EQ(sample_bytes(), (std::vector<uint8_t>{0, 1})) << "%IX0.4 shows its byte again";
    // With %IX0.0 FALSE the program computes TRUE here. The forced FALSE above therefore went
    // against the program's own result and did not merely agree with it.
    EXPECT_EQ(RES0__INSTANCE0.IX0_0_OFF.value, 1);
    EXPECT_EQ(output(1), 0) << "the latch drops: %IX0.1 is FALSE";
    EXPECT_EQ(output(6), 0);
}

}  // namespace
