// The cell access rules and the R_TRIG block, including under forcing.
#include <gtest/gtest.h>

#include "cells.h"
#include "r_trig.h"

namespace {

using namespace plc::cells;
using plc::application::R_TRIG_body__;
using plc::application::R_TRIG_init__;

TEST(ValueCell, ForcedCellKeepsItsValueAgainstWrites) {
    value_cell_BOOL c{0, 0};
    write(c, 1);
    EXPECT_EQ(c.value, 1);
    // A value cell has no separate forced value: while the flag is set, `value` itself is what the
    // force holds, so the later write of 0 is dropped.
    c.flags |= FORCE_FLAG;
    write(c, 0);
    EXPECT_EQ(c.value, 1);
    EXPECT_EQ(read(c), 1);
}

TEST(ValueCell, InitOrsRetainAndKeepsAnEarlierForce) {
    value_cell_BOOL c{1, FORCE_FLAG};
    // Unlike `write`, `init` stores the initial value even over a force: 1 becomes 0 while the
    // flag stays.
    init(c, 0, 0);
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.flags, FORCE_FLAG);
    init(c, 1, 1);
    EXPECT_EQ(c.flags, FORCE_FLAG | RETAIN_FLAG);
}

TEST(PointerCell, UnforcedReadsAndWritesTheBoundByte) {
    IEC_BOOL byte = 0;
    IEC_BOOL *pointer_variable = &byte;
    pointer_cell_BOOL c{};
    // Starts at 1 so that the 0 seen after `init_located` can only come from its write through the
    // pointer.
    byte = 1;
    init_located(c, pointer_variable, 0, 0);
    EXPECT_EQ(c.pointer, &byte);
    EXPECT_EQ(byte, 0) << "init writes the initial value into the bound byte";
    write(c, 1);
    EXPECT_EQ(byte, 1);
    byte = 3;
    EXPECT_EQ(read(c), 3) << "a plain copy passes any non-zero byte unchanged";
}

TEST(PointerCell, ForcedCellReadsForcedValueAndNeverTouchesTheByte) {
    IEC_BOOL byte = 0;
    IEC_BOOL slot = 0;
    pointer_cell_BOOL c{&byte, 0, 0};
    c.flags |= FORCE_FLAG;
    c.forced_value = 1;
    c.pointer = &slot;  // the debugger may aim the pointer elsewhere
    EXPECT_EQ(read(c), 1);
    write(c, 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(slot, 0);
}

TEST(PointerCell, InitKeepsForceFlagAndForcedValue) {
    IEC_BOOL byte = 1;
    IEC_BOOL *pointer_variable = &byte;
    pointer_cell_BOOL c{nullptr, FORCE_FLAG, 1};
    init_located(c, pointer_variable, 0, 1);
    EXPECT_EQ(c.flags, FORCE_FLAG | RETAIN_FLAG);
    EXPECT_EQ(c.forced_value, 1);
    EXPECT_EQ(byte, 0);
}

TEST(Logic, ResultsAreZeroOrOneForAnyNonZeroInput) {
    EXPECT_EQ(NOT(7), 0);
    EXPECT_EQ(NOT(0), 1);
    // 2 and 9 share no bit, so a bitwise AND would give 0; the inputs must be taken as truth
    // values.
    EXPECT_EQ(AND(2, 9), 1);
    EXPECT_EQ(OR(0, 200), 1);
    EXPECT_EQ(AND(4, 0, 4), 0);
}

class RTrig : public testing::Test {
protected:
    void SetUp() override { R_TRIG_init__(&t, 0); }
    IEC_BOOL step(IEC_BOOL clk) {
        // Goes through the cell's write rule, so a forced CLK keeps its value whatever a test
        // passes here.
        write(t.CLK, clk);
        R_TRIG_body__(&t);
        return t.Q.value;
    }
    R_TRIG t{};
};

TEST_F(RTrig, InitGivesTableValuesAndRetainOnlyOnM) {
    EXPECT_EQ(t.EN.value, 1);
    EXPECT_EQ(t.ENO.value, 1);
    EXPECT_EQ(t.CLK.value, 0);
    EXPECT_EQ(t.Q.value, 0);
    EXPECT_EQ(t.M.value, 0);
    EXPECT_EQ(t.EN.flags | t.ENO.flags | t.CLK.flags | t.Q.flags, 0);
    EXPECT_EQ(t.M.flags, RETAIN_FLAG);
    R_TRIG r{};
    R_TRIG_init__(&r, 1);
    // The AND equals RETAIN_FLAG only if all five cells carry it and share no other flag.
    EXPECT_EQ(r.EN.flags & r.ENO.flags & r.CLK.flags & r.Q.flags & r.M.flags, RETAIN_FLAG);
}

// M starts at 0, so a CLK that is already true looks like a rising edge.
TEST_F(RTrig, ClkTrueAtFirstExecutionGivesQ) { EXPECT_EQ(step(1), 1); }

TEST_F(RTrig, HeldClkGivesQInOneExecutionOnly) {
    const IEC_BOOL clk[] = {0, 1, 1, 1, 0, 1};
    // M holds the CLK of the execution before: execution 1 sees 1 after 0 and gives Q, execution 2
    // sees 1 after 1 and doesn't.
    const IEC_BOOL q[] = {0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(step(clk[i]), q[i]) << "execution " << i;
}

TEST_F(RTrig, ClkOfTwoCountsAsTrueAndIsCopiedToM) {
    EXPECT_EQ(step(2), 1);
    EXPECT_EQ(t.M.value, 2);
}

TEST_F(RTrig, EnForcedFalseFreezesQAndM) {
    step(1);  // Q TRUE
    t.EN.flags |= FORCE_FLAG;
    t.EN.value = 0;
    // With EN true this step would clear both Q and M, so the 1s below show that the body left
    // them alone.
    step(0);
    EXPECT_EQ(t.ENO.value, 0);
    EXPECT_EQ(t.Q.value, 1);
    EXPECT_EQ(t.M.value, 1);
}

TEST_F(RTrig, MForcedTrueSuppressesQ) {
    t.M.flags |= FORCE_FLAG;
    t.M.value = 1;
    // A held M of 1 reads as a CLK that was already true, so no edge is found.
    for (IEC_BOOL clk : {0, 1, 0, 1}) EXPECT_EQ(step(clk), 0);
}

TEST_F(RTrig, MForcedFalseGivesQWheneverClkIsTrue) {
    t.M.flags |= FORCE_FLAG;
    t.M.value = 0;
    const IEC_BOOL clk[] = {1, 1, 0, 1};
    for (IEC_BOOL c : clk) EXPECT_EQ(step(c), c ? 1 : 0);
}

TEST_F(RTrig, QForcedKeepsItsValueWhileMFollowsClk) {
    t.Q.flags |= FORCE_FLAG;
    t.Q.value = 1;
    step(0);
    EXPECT_EQ(t.Q.value, 1);
    step(1);
    EXPECT_EQ(t.M.value, 1);
    step(0);
    EXPECT_EQ(t.M.value, 0);
    EXPECT_EQ(t.Q.value, 1);
}

TEST_F(RTrig, ForcedClkIgnoresTheOwnersWrite) {
    t.CLK.flags |= FORCE_FLAG;
    t.CLK.value = 1;
    // Q drops in the second step because M has copied the forced 1, not because of the 0 passed
    // in.
    EXPECT_EQ(step(0), 1);
    EXPECT_EQ(step(0), 0);
}

}  // namespace
