// PROGRAM0 driven cycle by cycle through __init/__run and the I/O image.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/module_fixture.h"

namespace {

using namespace plc::test;

PROGRAM0 &prog = RES0__INSTANCE0;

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

}  // namespace
