// PROGRAM0 driven cycle by cycle through __init/__run and the I/O image.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/module_fixture.h"

namespace {

using namespace plc::test;

PROGRAM0 &prog = RES0__INSTANCE0;

// A located cell as the program reads it: its forced value, else its bound
// byte, FALSE when bound to nothing.
IEC_BOOL read_for_test(const pointer_cell_BOOL &c) {
    if (load(c.flags) & FORCE_FLAG) return load(c.forced_value);
    IEC_BOOL *bound = load(c.pointer);
    return bound != nullptr ? load(*bound) : IEC_BOOL{0};
}

// Inputs named by their bit: IX(0,4) is %IX0.4, IX(1,0) is %IX1.0.
constexpr int IX(int byte, int bit) { return byte * 8 + bit; }
// Outputs by I/O byte: %QX0.n is n, %QX1.0 is 8, %QX1.1 is 9.
constexpr int QX(int byte, int bit) { return byte * 8 + bit; }

struct cycle {
    std::vector<std::pair<int, IEC_BOOL>> inputs;   // written before the cycle
    std::vector<std::pair<int, IEC_BOOL>> outputs;  // expected after it
    int enable = -1;                                // ENABLE_LATCH after it, -1 any
};

struct sequence {
    const char *name;
    std::vector<cycle> cycles;
};

void PrintTo(const sequence &s, std::ostream *os) { *os << s.name; }

std::string describe(const sequence &s, std::size_t i) {
    return std::string(s.name) + ", cycle " + std::to_string(i + 1);
}

class Program0Sequence : public testing::TestWithParam<sequence> {
protected:
    void SetUp() override {
        plc::fake::reset();
        __init();
    }
    void TearDown() override { __cleanup(); }
};

TEST_P(Program0Sequence, OutputsFollowTheLatches) {
    const sequence &s = GetParam();
    for (std::size_t i = 0; i < s.cycles.size(); ++i) {
        SCOPED_TRACE(describe(s, i));
        for (auto [in, v] : s.cycles[i].inputs) set_input(in, v);
        __run();
        for (auto [out, v] : s.cycles[i].outputs) EXPECT_EQ(output(out), v) << "output byte " << out;
        if (s.cycles[i].enable >= 0) {
            EXPECT_EQ(prog.ENABLE_LATCH.value, s.cycles[i].enable);
        }
    }
}

// The six outputs the body writes, all FALSE.
const std::vector<std::pair<int, IEC_BOOL>> kAllOff = {
    {QX(0, 1), 0}, {QX(0, 3), 0}, {QX(0, 4), 0}, {QX(0, 5), 0}, {QX(0, 6), 0},
    {QX(0, 7), 0}, {QX(1, 0), 0}, {QX(1, 1), 0}};

// %IX0.0 off and %IX0.1 on, settled: the state from which %QX0.1 can be set.
const cycle kSettle = {{{IX(0, 0), 0}, {IX(0, 1), 1}}, {}, -1};

INSTANTIATE_TEST_SUITE_P(
    Latches, Program0Sequence,
    testing::Values(
        sequence{"all inputs FALSE keep everything off",
                 {{{}, kAllOff, 0}, {{}, kAllOff, 0}, {{}, kAllOff, 0}}},
        sequence{"IX0.4 for one cycle sets the enable latch but not QX0.1",
                 {kSettle,
                  {{{IX(0, 4), 1}}, {{QX(0, 1), 0}, {QX(0, 6), 0}}, 1},
                  {{{IX(0, 4), 0}}, {{QX(0, 1), 0}, {QX(0, 6), 0}}, 1}}},
        sequence{"IX0.4 held two cycles sets QX0.1 and QX0.6 in the second",
                 {kSettle,
                  {{{IX(0, 4), 1}}, {{QX(0, 1), 0}, {QX(0, 6), 0}}, 1},
                  {{}, {{QX(0, 1), 1}, {QX(0, 6), 1}}, 1},
                  {{{IX(0, 4), 0}}, {{QX(0, 1), 1}, {QX(0, 6), 1}}, 1}}},
        sequence{"QX0.1 drops when IX0.1 falls, and the fall sets QX0.5 and QX0.7",
                 {kSettle,
                  {{{IX(0, 4), 1}}, {}, 1},
                  {{}, {{QX(0, 1), 1}}, 1},
                  {{{IX(0, 4), 0}}, {{QX(0, 1), 1}}, 1},
                  {{{IX(0, 1), 0}}, {{QX(0, 1), 0}, {QX(0, 6), 0}, {QX(0, 5), 1}, {QX(0, 7), 1}}, 1},
                  {{}, {{QX(0, 5), 1}, {QX(0, 7), 1}}, 1}}},
        sequence{"a rise of IX0.3 clears QX0.5 at once and sets QX0.4 and QX1.0 a cycle later",
                 {kSettle,
                  {{{IX(0, 4), 1}}, {}, 1},
                  {{{IX(0, 4), 0}, {IX(0, 1), 0}}, {{QX(0, 5), 1}}, 1},
                  {{{IX(0, 3), 1}}, {{QX(0, 5), 0}, {QX(0, 7), 0}, {QX(0, 4), 0}, {QX(1, 0), 0}}, 1},
                  {{}, {{QX(0, 4), 1}, {QX(1, 0), 1}}, 1},
                  {{{IX(0, 3), 0}}, {{QX(0, 4), 1}, {QX(1, 0), 1}}, 1}}},
        sequence{"a rise of IX0.3 while IX0.2 is TRUE does not set QX0.4",
                 {kSettle,
                  {{{IX(0, 4), 1}, {IX(0, 2), 1}}, {}, 1},
                  {{{IX(0, 3), 1}}, {{QX(0, 4), 0}}, 1},
                  {{}, {{QX(0, 4), 0}, {QX(1, 0), 0}}, 1}}},
        sequence{"a rise of IX0.2 sets QX0.3 and QX1.1 a cycle later only while IX0.0 is TRUE",
                 {{{{IX(0, 0), 1}, {IX(0, 4), 1}}, {}, 1},
                  {{{IX(0, 2), 1}}, {{QX(0, 3), 0}}, 1},
                  {{}, {{QX(0, 3), 1}, {QX(1, 1), 1}}, 1},
                  {{{IX(0, 2), 0}, {IX(0, 4), 0}}, {{QX(0, 3), 1}, {QX(1, 1), 1}}, 1}}},
        sequence{"a rise of IX0.2 while IX0.0 is FALSE leaves QX0.3 off",
                 {kSettle,
                  {{{IX(0, 4), 1}}, {}, 1},
                  {{{IX(0, 2), 1}}, {}, 1},
                  {{}, {{QX(0, 3), 0}, {QX(1, 1), 0}}, 1}}},
        sequence{"a fall of IX0.0 clears the enable latch and QX0.3, even with IX0.4 TRUE",
                 {{{{IX(0, 0), 1}, {IX(0, 4), 1}}, {}, 1},
                  {{{IX(0, 2), 1}}, {}, 1},
                  {{}, {{QX(0, 3), 1}}, 1},
                  {{{IX(0, 0), 0}}, {{QX(0, 3), 0}, {QX(1, 1), 0}}, 0},
                  {{}, {}, 1}}},
        sequence{"the enable latch off does not clear an output already set",
                 {kSettle,
                  {{{IX(0, 4), 1}}, {}, 1},
                  {{}, {{QX(0, 1), 1}}, 1},
                  {{{IX(0, 4), 0}}, {{QX(0, 1), 1}}, 1},
                  {{{IX(0, 0), 1}}, {{QX(0, 1), 1}}, 1},
                  {{{IX(0, 0), 0}}, {{QX(0, 1), 1}, {QX(0, 6), 1}}, 0},
                  {{}, {{QX(0, 1), 1}}, 0}}}),
    [](const testing::TestParamInfo<sequence> &p) { return "Sequence" + std::to_string(p.index); });

class Program0Test : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        __init();
    }
};

TEST_F(Program0Test, InitClearsEveryIoByteIncludingInputsSetBefore) {
    for (int i = 0; i < 19; ++i) store(*io_byte(i), IEC_BOOL{1});
    config_init__();
    for (int i = 0; i < 19; ++i) EXPECT_EQ(load(*io_byte(i)), 0) << "byte " << i;
    EXPECT_EQ(TASK0, 0);
}

TEST_F(Program0Test, FirstCycleWithInputsOffSeesBothFallsOnce) {
    __run();
    EXPECT_EQ(prog.IX0_0_OFF.value, 1);
    EXPECT_EQ(prog.IX0_1_OFF.value, 1);
    EXPECT_EQ(prog.IX0_0_FELL.value, 1);
    EXPECT_EQ(prog.IX0_1_FELL.value, 1);
    EXPECT_EQ(prog.ENABLE_LATCH.value, 0);
    EXPECT_EQ(TASK0, 1);
    __run();
    EXPECT_EQ(prog.IX0_0_FELL.value, 0);
    EXPECT_EQ(prog.IX0_1_FELL.value, 0);
}

TEST_F(Program0Test, OnlyTheFourMembersMCarryRetainFlagAfterInit) {
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(&prog);
    std::vector<const uint8_t *> m_flags = {&prog.IX0_0_OFF_EDGE.M.flags, &prog.IX0_1_OFF_EDGE.M.flags,
                                            &prog.IX0_2_EDGE.M.flags, &prog.IX0_3_EDGE.M.flags};
    for (const uint8_t *f : m_flags) EXPECT_EQ(*f, RETAIN_FLAG);
    // Every other flags byte of the instance is zero.
    auto flags_of = [](const pointer_cell_BOOL &c) { return c.flags; };
    for (const pointer_cell_BOOL *c = &prog.QX0_0; c <= &prog.IX1_0; ++c) EXPECT_EQ(flags_of(*c), 0);
    for (const value_cell_BOOL *c = &prog.IX0_0_OFF; c <= &prog.ENABLE_LATCH; ++c) EXPECT_EQ(c->flags, 0);
    for (const R_TRIG *t : {&prog.IX0_0_OFF_EDGE, &prog.IX0_1_OFF_EDGE, &prog.IX0_2_EDGE, &prog.IX0_3_EDGE}) {
        EXPECT_EQ(t->EN.flags, 0);
        EXPECT_EQ(t->ENO.flags, 0);
        EXPECT_EQ(t->CLK.flags, 0);
        EXPECT_EQ(t->Q.flags, 0);
    }
    (void)begin;
}

TEST_F(Program0Test, HostWriteToAnOutputBecomesTheLatchStateWhileItsResetIsOff) {
    set_input(1, 1);  // %IX0.1 TRUE: QX0.1's reset term is off
    __run();
    store(var1, IEC_BOOL{1});
    __run();
    EXPECT_EQ(output(1), 1);
    EXPECT_EQ(output(6), 1);
    __run();
    EXPECT_EQ(output(1), 1);
    set_input(1, 0);
    __run();
    EXPECT_EQ(output(1), 0);
}

TEST_F(Program0Test, HostWriteToAnOutputIsClearedWhileItsResetIsOn) {
    __run();  // %IX0.1 FALSE: IX0_1_OFF TRUE resets QX0.1
    store(var1, IEC_BOOL{1});
    __run();
    EXPECT_EQ(output(1), 0);
}

TEST_F(Program0Test, UnusedIoBytesAreNeverTouchedByTheBody) {
    const int unused[] = {0, 2, 15, 16, 17, 18};
    for (int b : unused) store(*io_byte(b), IEC_BOOL{7});
    set_input(1, 1);
    set_input(4, 1);
    for (int i = 0; i < 5; ++i) __run();
    for (int b : unused) EXPECT_EQ(load(*io_byte(b)), 7) << "byte " << b;
}

TEST_F(Program0Test, ForcedOutputFeedsItsCopyAndIsNotWrittenByTheProgram) {
    prog.QX0_1.flags |= FORCE_FLAG;
    prog.QX0_1.forced_value = 1;
    for (int i = 0; i < 3; ++i) {
        __run();
        EXPECT_EQ(output(6), 1);
        EXPECT_EQ(output(1), 0) << "the program must not write a forced output's byte";
    }
}

TEST_F(Program0Test, ForcedInputHidesTheIoByte) {
    prog.IX0_0.flags |= FORCE_FLAG;
    prog.IX0_0.forced_value = 1;
    set_input(0, 0);
    __run();
    EXPECT_EQ(prog.IX0_0_OFF.value, 0);
    EXPECT_EQ(input(0), 0) << "the program must not write an input byte";
}

TEST_F(Program0Test, NonCanonicalTrueInputCountsAsTrueAndResultsAreZeroOrOne) {
    set_input(1, 5);
    set_input(4, 9);
    __run();  // the first cycle sees %IX0.0 fall and clears the enable latch
    __run();  // enable latch set
    __run();  // QX0.1 set
    EXPECT_EQ(prog.IX0_1_OFF.value, 0);
    EXPECT_EQ(prog.ENABLE_LATCH.value, 1);
    EXPECT_EQ(output(1), 1);
    EXPECT_EQ(output(6), 1);
}

TEST_F(Program0Test, ConfigRunBehavesTheSameWhateverTheTick) {
    set_input(1, 1);
    set_input(4, 1);
    config_run__(0xFFFFFFFFu);
    config_run__(12345);
    config_run__(0);
    EXPECT_EQ(output(1), 1);
    EXPECT_EQ(TASK0, 1);
}

// ------------------------------------------- each statement reads its operands
//
// While nothing is forced, an operand and an expression equal to it can't be
// told apart (IX0_1_OFF is always NOT IX0_1). Each case below forces every
// variable that one statement reads to a value that contradicts its own
// definition, runs one cycle and checks what the statement wrote: a
// statement that computed an operand afresh, or read another variable that
// normally holds the same value, writes something else.

// A variable of the instance by its name: a located cell (whose value the
// test sees in its I/O byte) or a value cell.
struct named_cell {
    const char *name;
    pointer_cell_BOOL *located;
    value_cell_BOOL *value;
    int io_byte;  // for a located cell
};

std::vector<named_cell> instance_cells() {
    std::vector<named_cell> cells;
    pointer_cell_BOOL *located = &prog.QX0_0;
    const char *located_names[] = {"QX0_0", "QX0_1", "QX0_2", "QX0_3", "QX0_4", "QX0_5", "QX0_6",
                                   "QX0_7", "QX1_0", "QX1_1", "IX0_0", "IX0_1", "IX0_2", "IX0_3",
                                   "IX0_4", "IX0_5", "IX0_6", "IX0_7", "IX1_0"};
    for (int i = 0; i < 19; ++i) cells.push_back({located_names[i], located + i, nullptr, i});
    const std::pair<const char *, value_cell_BOOL *> values[] = {
        {"IX0_0_OFF", &prog.IX0_0_OFF},       {"IX0_0_FELL", &prog.IX0_0_FELL},
        {"IX0_1_OFF", &prog.IX0_1_OFF},       {"IX0_1_FELL", &prog.IX0_1_FELL},
        {"IX0_2_ROSE", &prog.IX0_2_ROSE},     {"IX0_3_ROSE", &prog.IX0_3_ROSE},
        {"ENABLE_LATCH", &prog.ENABLE_LATCH}, {"IX0_0_OFF_EDGE.CLK", &prog.IX0_0_OFF_EDGE.CLK},
        {"IX0_1_OFF_EDGE.CLK", &prog.IX0_1_OFF_EDGE.CLK}, {"IX0_2_EDGE.CLK", &prog.IX0_2_EDGE.CLK},
        {"IX0_3_EDGE.CLK", &prog.IX0_3_EDGE.CLK}};
    for (auto [name, cell] : values) cells.push_back({name, nullptr, cell, -1});
    return cells;
}

named_cell find_cell(const std::string &name) {
    for (const named_cell &c : instance_cells())
        if (name == c.name) return c;
    ADD_FAILURE() << "no variable " << name;
    return {"", nullptr, nullptr, -1};
}

// The program sees `v` whatever its definition or its I/O byte say.
void force_cell(const std::string &name, IEC_BOOL v) {
    named_cell c = find_cell(name);
    if (c.located != nullptr) {
        store(c.located->forced_value, v);
        store(c.located->flags, static_cast<uint8_t>(c.located->flags | FORCE_FLAG));
    } else if (c.value != nullptr) {
        store(c.value->value, v);
        store(c.value->flags, static_cast<uint8_t>(c.value->flags | FORCE_FLAG));
    }
}

// What the program stored: an output's I/O byte, a value cell's value.
IEC_BOOL stored(const std::string &name) {
    named_cell c = find_cell(name);
    if (c.located != nullptr) return load(*io_byte(c.io_byte));
    return c.value != nullptr ? load(c.value->value) : IEC_BOOL{0xFF};
}

void preset(const std::string &name, IEC_BOOL v) {
    named_cell c = find_cell(name);
    if (c.located != nullptr) store(*io_byte(c.io_byte), v);
    else if (c.value != nullptr) store(c.value->value, v);
}

struct operand_case {
    const char *name;
    std::vector<std::pair<const char *, IEC_BOOL>> forced;  // what the statement reads
    std::vector<std::pair<const char *, IEC_BOOL>> presets; // I/O bytes and unforced cells
    const char *written;
    IEC_BOOL expected;
};

void PrintTo(const operand_case &c, std::ostream *os) { *os << c.name; }

class Program0Operands : public Program0Test, public testing::WithParamInterface<operand_case> {};

TEST_P(Program0Operands, StatementWritesWhatItsForcedOperandsGive) {
    const operand_case &c = GetParam();
    for (auto [name, v] : c.presets) preset(name, v);
    for (auto [name, v] : c.forced) force_cell(name, v);
    __run();
    EXPECT_EQ(stored(c.written), c.expected) << c.written;
}

INSTANTIATE_TEST_SUITE_P(
    EachStatement, Program0Operands,
    testing::Values(
        // 1: NOT of the input as the access rule reads it (its forced value),
        //    not of its I/O byte.
        operand_case{"S1_ReadsTheForcedInput", {{"IX0_0", 1}}, {{"IX0_0", 0}}, "IX0_0_OFF", 0},
        operand_case{"S1_ReadsTheForcedInputFalse", {{"IX0_0", 0}}, {{"IX0_0", 1}}, "IX0_0_OFF", 1},
        // 2: the edge watches IX0_0_OFF, not NOT IX0_0.
        operand_case{"S2_EdgeWatchesIX0_0_OFF", {{"IX0_0_OFF", 1}}, {{"IX0_0", 1}}, "IX0_0_FELL", 1},
        operand_case{"S2_ClockIsIX0_0_OFF", {{"IX0_0_OFF", 1}}, {{"IX0_0", 1}}, "IX0_0_OFF_EDGE.CLK", 1},
        // 2 again: FELL is the block's Q, so it is FALSE when IX0_0_OFF is held
        //    FALSE although the input fell.
        operand_case{"S2_NoEdgeWhileIX0_0_OFFHeldFalse", {{"IX0_0_OFF", 0}}, {{"IX0_0", 0}}, "IX0_0_FELL", 0},
        // 3, 4: the same for %IX0.1.
        operand_case{"S3_ReadsTheForcedInput", {{"IX0_1", 1}}, {{"IX0_1", 0}}, "IX0_1_OFF", 0},
        operand_case{"S4_EdgeWatchesIX0_1_OFF", {{"IX0_1_OFF", 1}}, {{"IX0_1", 1}}, "IX0_1_FELL", 1},
        operand_case{"S4_NoEdgeWhileIX0_1_OFFHeldFalse", {{"IX0_1_OFF", 0}}, {{"IX0_1", 0}}, "IX0_1_FELL", 0},
        // 5: reset by IX0_1_OFF (not by %IX0.1 itself), set by IX0_0_OFF AND
        //    IX0_4 AND ENABLE_LATCH, each as forced.
        operand_case{"S5_SetFromForcedOperands",
                     {{"IX0_1_OFF", 0}, {"IX0_0_OFF", 1}, {"IX0_4", 1}, {"ENABLE_LATCH", 1}},
                     {{"IX0_1", 0}, {"IX0_0", 1}, {"IX0_4", 0}},
                     "QX0_1", 1},
        operand_case{"S5_ResetByIX0_1_OFF",
                     {{"IX0_1_OFF", 1}, {"IX0_0_OFF", 0}, {"IX0_4", 0}, {"ENABLE_LATCH", 0}},
                     {{"IX0_1", 1}, {"QX0_1", 1}},
                     "QX0_1", 0},
        operand_case{"S5_SetNeedsIX0_0_OFF",
                     {{"IX0_1_OFF", 0}, {"IX0_0_OFF", 0}, {"IX0_4", 1}, {"ENABLE_LATCH", 1}},
                     {{"IX0_1", 1}, {"IX0_0", 0}},
                     "QX0_1", 0},
        // 6: reset by the forced %IX0.3, set by IX0_1_FELL AND ENABLE_LATCH.
        operand_case{"S6_SetFromForcedOperands",
                     {{"IX0_3", 0}, {"IX0_1_FELL", 1}, {"ENABLE_LATCH", 1}},
                     {{"IX0_3", 1}, {"IX0_1", 1}},
                     "QX0_5", 1},
        operand_case{"S6_ResetByTheForcedInput",
                     {{"IX0_3", 1}, {"IX0_1_FELL", 0}, {"ENABLE_LATCH", 0}},
                     {{"IX0_3", 0}, {"QX0_5", 1}},
                     "QX0_5", 0},
        // 7: reset by the forced %IX0.2, set by IX0_3_ROSE AND ENABLE_LATCH.
        operand_case{"S7_SetFromForcedOperands",
                     {{"IX0_2", 0}, {"IX0_3_ROSE", 1}, {"ENABLE_LATCH", 1}},
                     {{"IX0_2", 1}},
                     "QX0_4", 1},
        operand_case{"S7_ResetByTheForcedInput",
                     {{"IX0_2", 1}, {"IX0_3_ROSE", 0}, {"ENABLE_LATCH", 0}},
                     {{"IX0_2", 0}, {"QX0_4", 1}},
                     "QX0_4", 0},
        // 8: reset by IX0_0_OFF (not by %IX0.0 itself), set by IX0_2_ROSE AND
        //    ENABLE_LATCH.
        operand_case{"S8_SetFromForcedOperands",
                     {{"IX0_0_OFF", 0}, {"IX0_2_ROSE", 1}, {"ENABLE_LATCH", 1}},
                     {{"IX0_0", 0}},
                     "QX0_3", 1},
        operand_case{"S8_ResetByIX0_0_OFF",
                     {{"IX0_0_OFF", 1}, {"IX0_2_ROSE", 0}, {"ENABLE_LATCH", 0}},
                     {{"IX0_0", 1}, {"QX0_3", 1}},
                     "QX0_3", 0},
        // 9, 10: the edges watch the inputs as the access rule reads them.
        operand_case{"S9_EdgeWatchesTheForcedInput", {{"IX0_2", 1}}, {{"IX0_2", 0}}, "IX0_2_ROSE", 1},
        operand_case{"S10_EdgeWatchesTheForcedInput", {{"IX0_3", 1}}, {{"IX0_3", 0}}, "IX0_3_ROSE", 1},
        // 11: reset by IX0_0_FELL (not by the block's Q or NOT %IX0.0), set by
        //     the forced %IX0.4.
        operand_case{"S11_SetFromForcedOperands",
                     {{"IX0_0_FELL", 0}, {"IX0_4", 1}},
                     {{"IX0_0", 0}, {"IX0_4", 0}, {"ENABLE_LATCH", 0}},
                     "ENABLE_LATCH", 1},
        operand_case{"S11_ResetByIX0_0_FELL",
                     {{"IX0_0_FELL", 1}, {"IX0_4", 1}},
                     {{"IX0_0", 1}, {"IX0_4", 1}, {"ENABLE_LATCH", 1}},
                     "ENABLE_LATCH", 0},
        // 12-15: each copy takes its source as the access rule reads it.
        operand_case{"S12_CopiesForcedQX0_1", {{"QX0_1", 1}}, {{"QX0_1", 0}}, "QX0_6", 1},
        operand_case{"S13_CopiesForcedQX0_5", {{"QX0_5", 1}}, {{"QX0_5", 0}}, "QX0_7", 1},
        operand_case{"S14_CopiesForcedQX0_4", {{"QX0_4", 1}}, {{"QX0_4", 0}}, "QX1_0", 1},
        operand_case{"S15_CopiesForcedQX0_3", {{"QX0_3", 1}}, {{"QX0_3", 0}}, "QX1_1", 1},
        operand_case{"S15_CopiesForcedQX0_3False",
                     {{"QX0_3", 0}},
                     {{"QX0_3", 1}, {"IX0_0", 1}},
                     "QX1_1", 0}),
    [](const testing::TestParamInfo<operand_case> &p) { return std::string(p.param.name); });

// ------------------------------------------------- calls a host may get wrong

TEST_F(Program0Test, NullInstanceIsLeftAlone) {
    __run();
    const PROGRAM0 before = prog;
    IEC_BOOL io_before[19];
    for (int i = 0; i < 19; ++i) io_before[i] = load(*io_byte(i));
    PROGRAM0_body__(nullptr);
    PROGRAM0_init__(nullptr, 0);
    PROGRAM0_init__(nullptr, 1);
    EXPECT_EQ(std::memcmp(&before, &prog, sizeof prog), 0);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(load(*io_byte(i)), io_before[i]) << "byte " << i;
}

// A host set a pointer variable to null before the start: its cell is bound
// to nothing, reads FALSE and writes nowhere; the rest of the program runs.
struct unbound_pointer_case {
    const char *name;
    IEC_BOOL **pointer_variable;
    pointer_cell_BOOL PROGRAM0::*cell;
    // After four cycles with %IX0.1 and %IX0.4 on (-1: the unbound byte).
    int qx0_1_byte, qx0_6_byte, enable;
};

void PrintTo(const unbound_pointer_case &c, std::ostream *os) { *os << c.name; }

class Program0NullPointerVariable : public module_test,
                                    public testing::WithParamInterface<unbound_pointer_case> {
protected:
    void TearDown() override {
        *GetParam().pointer_variable = saved_;
        module_test::TearDown();
    }
    IEC_BOOL *saved_ = nullptr;
};

TEST_P(Program0NullPointerVariable, InitAndCyclesRunAndTheCellReadsFalse) {
    const unbound_pointer_case &c = GetParam();
    saved_ = *c.pointer_variable;
    *c.pointer_variable = nullptr;
    for (int i = 0; i < 19; ++i) store(*io_byte(i), IEC_BOOL{1});
    config_init__();
    EXPECT_EQ((prog.*c.cell).pointer, nullptr);
    // Every other byte was initialised; the unbound cell's byte was not
    // reached through it.
    int own = 0;
    while (own < 18 && io_byte(own) != saved_) ++own;
    ASSERT_EQ(io_byte(own), saved_);
    for (int i = 0; i < 19; ++i) {
        if (i != own) {
            EXPECT_EQ(load(*io_byte(i)), 0) << "byte " << i;
        }
    }
    EXPECT_EQ(load(*io_byte(own)), 1) << "the unbound cell's byte";

    // %IX0.1 on, %IX0.4 on: QX0_1 gets set unless one of them is unbound.
    set_input(1, 1);
    set_input(4, 1);
    for (int i = 0; i < 4; ++i) config_run__(static_cast<uint32_t>(i));
    EXPECT_EQ(read_for_test(prog.*c.cell), 0);
    EXPECT_EQ(load(*io_byte(own)), 1) << "nothing wrote the unbound cell's byte";
    if (c.qx0_1_byte >= 0) {
        EXPECT_EQ(output(1), c.qx0_1_byte);
    }
    if (c.qx0_6_byte >= 0) {
        EXPECT_EQ(output(6), c.qx0_6_byte);
    }
    EXPECT_EQ(prog.ENABLE_LATCH.value, c.enable);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, Program0NullPointerVariable,
    testing::Values(
        // The latch reads FALSE, so its copy stays off.
        unbound_pointer_case{"OutputLatch", &__QX0_1, &PROGRAM0::QX0_1, -1, 0, 1},
        unbound_pointer_case{"OutputCopy", &__QX0_6, &PROGRAM0::QX0_6, 1, -1, 1},
        // %IX0.1 reads FALSE: the latch's reset holds it off.
        unbound_pointer_case{"InputReset", &__IX0_1, &PROGRAM0::IX0_1, 0, 0, 1},
        // %IX0.4 reads FALSE: nothing enables.
        unbound_pointer_case{"InputSet", &__IX0_4, &PROGRAM0::IX0_4, 0, 0, 0}),
    [](const testing::TestParamInfo<unbound_pointer_case> &p) { return std::string(p.param.name); });

// Cycles before any initialisation: every located cell is bound to nothing
// (the instance is all zero, as at load). The program reads them as FALSE
// and writes no I/O byte.
struct uninitialised_run_case {
    const char *name;
    void (*run)();
};

void PrintTo(const uninitialised_run_case &c, std::ostream *os) { *os << c.name; }

class Program0BeforeInit : public module_test,
                           public testing::WithParamInterface<uninitialised_run_case> {
protected:
    void SetUp() override {
        module_test::SetUp();
        std::memset(static_cast<void *>(&prog), 0, sizeof prog);
    }
};

TEST_P(Program0BeforeInit, UnboundCellsReadFalseAndNothingIsWritten) {
    for (int i = 0; i < 10; ++i) store(*io_byte(i), IEC_BOOL{7});
    for (int i = 10; i < 19; ++i) store(*io_byte(i), IEC_BOOL{1});
    for (int i = 0; i < 3; ++i) GetParam().run();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(load(*io_byte(i)), 7) << "output byte " << i;
    for (int i = 10; i < 19; ++i) EXPECT_EQ(load(*io_byte(i)), 1) << "input byte " << i;
    // The inputs read FALSE although their bytes hold TRUE.
    EXPECT_EQ(prog.IX0_0_OFF.value, 1);
    EXPECT_EQ(prog.IX0_1_OFF.value, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Program0BeforeInit,
    testing::Values(uninitialised_run_case{"Run", [] { __run(); }},
                    uninitialised_run_case{"ConfigRun", [] { config_run__(1); }},
                    uninitialised_run_case{"ResourceRun", [] { RES0_run__(1); }}),
    [](const testing::TestParamInfo<uninitialised_run_case> &p) { return std::string(p.param.name); });

}  // namespace
