// The standard function blocks as plc-build compiles them from the prelude,
// against the behaviour the standard defines: tables of cycles, each setting
// a block's inputs, advancing the program clock and checking its outputs.
// blocks.st holds one instance of every block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "st_program.h"

namespace {

using plc::test::st_program;
using plc::test::step;

// One row of a table-driven test. The texts are plain pointers to string literals, so the constant
// tables below can hold them without owning anything. Block state carries over from one step to
// the next, which means a step lists only the inputs that change.
struct block_case {
    const char *name;
    const char *instance;
    // Played in order by play(): the `set` list is written first, then one cycle runs, then the
    // `expect` list is compared. An empty `set` still runs a cycle with the inputs as they were.
    std::vector<step> steps;
};

// Lets GoogleTest print a failing parameter by its name; without it the struct would be shown as
// raw bytes. It has to stay in the same namespace as block_case so that argument-dependent lookup
// finds it.
std::ostream &operator<<(std::ostream &os, const block_case &c) { return os << c.name; }

// Runs one block_case per test. The fake platform is reached through free functions and shared by
// the whole executable, so it is reset on both sides of a test to keep clocks and log entries from
// passing between cases.
class StdBlocks : public testing::TestWithParam<block_case> {
protected:
    void SetUp() override { plc::fake::reset(); }
    void TearDown() override { plc::fake::reset(); }
};

TEST_P(StdBlocks, BehaveAsTheStandardDefines) {
    // Constructing the program reads the variable map and collects the debug rows, so names
    // resolve from here on. It does not start anything.
    st_program program(PLC_BLOCKS_MAP);
    program.start();
    // The dot completes the prefix: with instance "RT", the item "CLK=1" writes the row "RT.CLK".
    plc::test::play(program, std::string(GetParam().instance) + ".", GetParam().steps);
    program.stop();
}

// Edge detectors and bistables: no time involved, cycles 10 ms apart.
const block_case edge_and_latch_cases[] = {
    {"RTrigRisesOnceAlsoAtTheFirstExecution", "RT",
     {{10, "CLK=1", "Q=1"}, {10, "", "Q=0 M=1"}, {10, "CLK=0", "Q=0 M=0"}, {10, "CLK=1", "Q=1"}}},
    {"FTrigSeesNoEdgeInAFalseStart", "FT",
     {{10, "CLK=0", "Q=0"}, {10, "CLK=1", "Q=0"}, {10, "CLK=0", "Q=1"}, {10, "", "Q=0"}}},
    {"FTrigAfterATrueStart", "FT", {{10, "CLK=1", "Q=0"}, {10, "CLK=0", "Q=1"}, {10, "", "Q=0"}}},
    {"SrSetWinsOverReset", "SR1",
     {{10, "S1=1", "Q1=1"},
      {10, "S1=0", "Q1=1"},
      {10, "R=1", "Q1=0"},
      {10, "S1=1", "Q1=1"},
      {10, "S1=0", "Q1=0"}}},
    {"RsResetWinsOverSet", "RS1",
     {{10, "S=1", "Q1=1"},
      {10, "S=0", "Q1=1"},
      {10, "S=1 R1=1", "Q1=0"},
      {10, "R1=0", "Q1=1"},
      {10, "S=0 R1=1", "Q1=0"}}},
    {"EnFalseFreezesTheBlockAndClearsEno", "RT",
     {{10, "CLK=1", "Q=1 ENO=1"},
      {10, "EN=0 CLK=0", "Q=1 M=1 ENO=0"},
      {10, "CLK=1", "Q=1 M=1 ENO=0"},
      {10, "EN=1", "Q=0 M=1 ENO=1"}}},
};
// The lambda makes the case name the last part of the test's name, so names must be unique within
// a table and hold only characters GoogleTest accepts there. The latch pairs differ where both
// inputs are on: SR1 ends with Q1=1, RS1 with Q1=0.
INSTANTIATE_TEST_SUITE_P(EdgesAndLatches, StdBlocks, testing::ValuesIn(edge_and_latch_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Timers: steps give the time since the previous cycle.
const block_case timer_cases[] = {
    {"TonDelaysQByPtAndCapsEt", "TON1",
     {{10, "IN=1 PT=T#100ms", "Q=0 ET=T#0s"},
      {50, "", "Q=0 ET=T#50ms"},
      {49, "", "Q=0 ET=T#99ms"},
      {1, "", "Q=1 ET=T#100ms"},
      {500, "", "Q=1 ET=T#100ms"},
      {10, "IN=0", "Q=0 ET=T#0s"}}},
    {"TonRestartsFromZeroAfterAnInterruption", "TON1",
     {{10, "IN=1 PT=T#100ms", "ET=T#0s"},
      {60, "", "Q=0 ET=T#60ms"},
      {10, "IN=0", "Q=0 ET=T#0s"},
      {10, "IN=1", "Q=0 ET=T#0s"},
      {60, "", "Q=0 ET=T#60ms"},
      {40, "", "Q=1 ET=T#100ms"}}},
    {"TonTakesAChangedPtAtOnce", "TON1",
     {{10, "IN=1 PT=T#1s", "Q=0"},
      {300, "", "Q=0 ET=T#300ms"},
      {10, "PT=T#200ms", "Q=1 ET=T#200ms"},
      {10, "PT=T#2s", "Q=0 ET=T#320ms"}}},
    {"TonWithZeroPtFollowsIn", "TON1",
     {{10, "IN=1 PT=T#0s", "Q=1 ET=T#0s"}, {10, "IN=0", "Q=0"}, {10, "IN=1", "Q=1"}}},
    {"TofHoldsQForPtAfterTheFall", "TOF1",
     {{10, "IN=0 PT=T#100ms", "Q=0 ET=T#0s"},
      {10, "IN=1", "Q=1 ET=T#0s"},
      {10, "IN=0", "Q=1 ET=T#0s"},
      {50, "", "Q=1 ET=T#50ms"},
      {50, "", "Q=0 ET=T#100ms"},
      {500, "", "Q=0 ET=T#100ms"},
      {10, "IN=1", "Q=1 ET=T#0s"}}},
    {"TofIsCancelledByInDuringTheDelay", "TOF1",
     {{10, "IN=1 PT=T#100ms", "Q=1"},
      {10, "IN=0", "Q=1 ET=T#0s"},
      {60, "", "Q=1 ET=T#60ms"},
      {10, "IN=1", "Q=1 ET=T#0s"},
      {10, "IN=0", "Q=1 ET=T#0s"},
      {90, "", "Q=1 ET=T#90ms"},
      {10, "", "Q=0 ET=T#100ms"}}},
    {"TpPulseLastsPtWhateverInDoes", "TP1",
     {{10, "IN=1 PT=T#100ms", "Q=1 ET=T#0s"},
      {50, "", "Q=1 ET=T#50ms"},
      {20, "IN=0", "Q=1 ET=T#70ms"},
      {10, "IN=1", "Q=1 ET=T#80ms"},
      {20, "", "Q=0 ET=T#100ms"},
      {50, "", "Q=0 ET=T#100ms"},
      {10, "IN=0", "Q=0 ET=T#0s"},
      {10, "IN=1", "Q=1 ET=T#0s"}}},
    {"TpEndingWithInFalseReturnsEtToZero", "TP1",
     {{10, "IN=1 PT=T#100ms", "Q=1"},
      {10, "IN=0", "Q=1 ET=T#10ms"},
      {90, "", "Q=0 ET=T#0s"},
      {10, "", "Q=0 ET=T#0s"}}},
    // A START ahead of the clock can only come from before the clock began
    // anew (a retained timer after a reboot): timing starts over from now
    // instead of waiting until the clock catches up with it.
    {"TonWithAStartAheadOfTheClockTimesFromNow", "TON1",
     {{10, "IN=1 PT=T#100ms RUNNING=1 START=T#2000s", "Q=0 ET=T#0s"},
      {60, "", "Q=0 ET=T#60ms"},
      {40, "", "Q=1 ET=T#100ms"}}},
    {"TofWithAStartAheadOfTheClockTimesFromNow", "TOF1",
     {{10, "IN=0 PT=T#100ms Q=1 RUNNING=1 START=T#2000s", "Q=1 ET=T#0s"},
      {60, "", "Q=1 ET=T#60ms"},
      {40, "", "Q=0 ET=T#100ms"}}},
    {"TpWithAStartAheadOfTheClockTimesFromNow", "TP1",
     {{10, "IN=0 PT=T#100ms RUNNING=1 START=T#2000s", "Q=1 ET=T#0s"},
      {60, "", "Q=1 ET=T#60ms"},
      {40, "", "Q=0 ET=T#0s"}}},
};
// ET is the time since the start, capped at PT, not a running sum. In TonTakesAChangedPtAtOnce,
// 310 ms have passed when PT drops to 200 ms, so ET reads 200 ms; 10 ms later PT is 2 s and ET
// reads 320 ms. The START cases rely on start()'s default clock of 1000000 ms: the first cycle
// runs at 1000.01 s, so T#2000s lies ahead of it.
INSTANTIATE_TEST_SUITE_P(Timers, StdBlocks, testing::ValuesIn(timer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Counters: one step per cycle; inputs persist between steps.
const block_case counter_cases[] = {
    {"CtuCountsRisingEdgesUpToPvAndBeyond", "CTU1",
     {{10, "PV=3 CU=1", "CV=1 Q=0"},
      {10, "", "CV=1"},
      {10, "CU=0", "CV=1"},
      {10, "CU=1", "CV=2 Q=0"},
      {10, "CU=0", "CV=2"},
      {10, "CU=1", "CV=3 Q=1"},
      {10, "CU=0", "CV=3"},
      {10, "CU=1", "CV=4 Q=1"}}},
    {"CtuResetWinsAndAHeldCuIsNoNewEdge", "CTU1",
     {{10, "PV=2 CU=1", "CV=1"},
      {10, "CU=0 R=1", "CV=0 Q=0"},
      {10, "CU=1", "CV=0"},
      {10, "R=0", "CV=0"},
      {10, "CU=0", "CV=0"},
      {10, "CU=1", "CV=1"}}},
    {"CtuStopsAtTheLargestInt", "CTU1",
     {{10, "PV=1 CV=32766 CU=1", "CV=32767 Q=1"}, {10, "CU=0", "CV=32767"}, {10, "CU=1", "CV=32767"}}},
    {"CtdLoadsPvAndCountsDown", "CTD1",
     {{10, "PV=2 LD=1", "CV=2 Q=0"},
      {10, "LD=0 CD=1", "CV=1 Q=0"},
      {10, "CD=0", "CV=1"},
      {10, "CD=1", "CV=0 Q=1"},
      {10, "CD=0", "CV=0"},
      {10, "CD=1", "CV=-1 Q=1"},
      {10, "CD=0 LD=1", "CV=2 Q=0"},
      {10, "CD=1", "CV=2"}}},
    {"CtdStopsAtTheSmallestInt", "CTD1",
     {{10, "CV=-32767 CD=1", "CV=-32768 Q=1"}, {10, "CD=0", ""}, {10, "CD=1", "CV=-32768"}}},
    {"CtudCountsBothWaysAndBothEdgesCancel", "CTUD1",
     {{10, "PV=2 CU=1", "CV=1 QU=0 QD=0"},
      {10, "CU=0", "CV=1"},
      {10, "CU=1", "CV=2 QU=1"},
      {10, "CU=0 CD=1", "CV=1 QU=0"},
      {10, "CD=0", "CV=1"},
      {10, "CU=1 CD=1", "CV=1"},
      {10, "CU=0 CD=0", "CV=1"},
      {10, "CD=1", "CV=0 QD=1"}}},
    {"CtudResetComesBeforeLoad", "CTUD1",
     {{10, "PV=5 LD=1", "CV=5 QU=1 QD=0"},
      {10, "R=1", "CV=0 QU=0 QD=1"},
      {10, "R=0", "CV=5"},
      {10, "LD=0 CU=1", "CV=6"}}},
};
// The limit cases write CV directly instead of counting there: from 32766 one edge gives 32767,
// and the next edge leaves it. Inputs left on matter too: in CtdLoadsPvAndCountsDown the last CD
// edge arrives while LD is still 1, so CV stays at 2.
INSTANTIATE_TEST_SUITE_P(Counters, StdBlocks, testing::ValuesIn(counter_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what a table can't say ----

class StdBlock : public testing::Test {
protected:
    void SetUp() override { plc::fake::reset(); }
    void TearDown() override { plc::fake::reset(); }
};

// Needs the name map only, so the program is never started. has() just looks a name up, where
// get() would add a failure of its own for an unknown one.
TEST_F(StdBlock, RowsComeInTheStandardOrderBehindEnAndEno) {
    st_program program(PLC_BLOCKS_MAP);
    const char *rows[] = {"RT.EN",   "RT.ENO",     "RT.CLK",    "RT.Q",     "RT.M",
                          "TON1.IN", "TON1.PT",    "TON1.Q",    "TON1.ET",  "CTUD1.CU",
                          "CTUD1.PV", "CTUD1.QU",  "CTUD1.CV",  "LOG1.TRIG", "LOG1.MSG",
                          "LOG1.LEVEL", "LOG1.TRIG0"};
    for (const char *name : rows) EXPECT_TRUE(program.has(name)) << name;
}

TEST_F(StdBlock, InitialValuesAndTheRetainMarkOfTheEdgeMemory) {
    st_program program(PLC_BLOCKS_MAP);
    program.start();
    // Read after start() and before the first cycle, so these are initial values and not results
    // of the block's code. No normalised() is applied here: the expected text must be exactly what
    // the conversions print, "TRUE" and not "1".
    EXPECT_EQ(program.get("RT.EN"), "TRUE");
    EXPECT_EQ(program.get("RT.ENO"), "TRUE");
    EXPECT_EQ(program.get("FT.M"), "TRUE");
    EXPECT_EQ(program.get("TON1.ET"), "T#0s");
    EXPECT_EQ(program.get("LOG1.LEVEL"), "2");
    EXPECT_EQ(program.get("LOG1.MSG"), "");
    program.stop();
}

// Moves the wall clock both ways while TON1 is timing; only the program clock, advanced by
// cycle(), may show in ET.
TEST_F(StdBlock, TimersMeasureTheCycleClockNotTheWallClock) {
    st_program program(PLC_BLOCKS_MAP);
    plc::fake::set_wall_clock(1700000000, 0);
    program.start();
    ASSERT_TRUE(program.set("TON1.PT", "T#100ms"));
    ASSERT_TRUE(program.set("TON1.IN", "TRUE"));
    // The cycle that first sees IN on starts the timing at 0, so its own 10 ms do not count. The
    // later cycles add 50 and 10 ms, giving 50 and then 60.
    program.cycle(10);
    plc::fake::set_wall_clock(1600000000, 0);  // years back
    program.cycle(50);
    EXPECT_EQ(program.get("TON1.ET"), "T#50ms");
    plc::fake::set_wall_clock(1800000000, 0);  // years ahead
    program.cycle(10);
    EXPECT_EQ(program.get("TON1.ET"), "T#60ms");
    // A jump of years would exceed the 100 ms PT at once if the wall clock counted, so Q must
    // still be off.
    EXPECT_EQ(program.get("TON1.Q"), "FALSE");
    program.stop();
}

// Returns the text of one log entry at `level`. The time outputs are required by the call but
// dropped.
std::string message(uint8_t level, uint32_t index) {
    char buf[160];
    uint32_t tick, sec, nsec;
    uint32_t n = GetLogMessage(level, index, buf, sizeof buf, &tick, &sec, &nsec);
    // The returned length, not a terminator, bounds the text, so NUL bytes inside it are kept. The
    // clamp stops the string from reading past the buffer.
    return std::string(buf, std::min<uint32_t>(n, sizeof buf));
}

TEST_F(StdBlock, LoggerLogsOncePerRisingEdgeAtItsLevel) {
    st_program program(PLC_BLOCKS_MAP);
    program.start();
    ASSERT_TRUE(program.set("LOG1.MSG", "tank full"));
    ASSERT_TRUE(program.set("LOG1.TRIG", "TRUE"));
    program.cycle(10);
    // TRIG is still on in this second cycle, so it is no new edge and the count must stay at 1.
    program.cycle(10);
    EXPECT_EQ(GetLogCount(2), 1u);
    EXPECT_EQ(message(2, 0), "tank full");
    // TRIG has to be seen off for a cycle before it can rise again. LEVEL is then changed before
    // the new edge, so the second entry goes to level 3 and the count at level 2 stays put.
    ASSERT_TRUE(program.set("LOG1.TRIG", "FALSE"));
    program.cycle(10);
    ASSERT_TRUE(program.set("LOG1.LEVEL", "3"));
    ASSERT_TRUE(program.set("LOG1.TRIG", "TRUE"));
    program.cycle(10);
    EXPECT_EQ(GetLogCount(2), 1u);
    EXPECT_EQ(GetLogCount(3), 1u);
    EXPECT_EQ(message(3, 0), "tank full");
    program.stop();
}

// While EN is off the block's edge memory does not move on either. The rise of TRIG is therefore
// still pending when EN returns, and is logged then, without TRIG having to fall first.
TEST_F(StdBlock, LoggerWithEnFalseLogsWhenEnReturnsWithTrigStillTrue) {
    st_program program(PLC_BLOCKS_MAP);
    program.start();
    ASSERT_TRUE(program.set("LOG1.MSG", "x"));
    ASSERT_TRUE(program.set("LOG1.EN", "FALSE"));
    ASSERT_TRUE(program.set("LOG1.TRIG", "TRUE"));
    program.cycle(10);
    EXPECT_EQ(GetLogCount(2), 0u);
    EXPECT_EQ(program.get("LOG1.ENO"), "FALSE");
    ASSERT_TRUE(program.set("LOG1.EN", "TRUE"));
    program.cycle(10);
    EXPECT_EQ(GetLogCount(2), 1u);
    program.stop();
}

// Pins the byte distances from the EN cell, so a changed member type, order or padding shows up
// here. The addresses come from the debug rows, which exist without starting the program.
TEST_F(StdBlock, LoggerHasTodaysLayoutAndTypeCodes) {
    st_program program(PLC_BLOCKS_MAP);
    auto offset = [&](const char *member) {
        return static_cast<const char *>(program.cell(std::string("LOG1.") + member)) -
               static_cast<const char *>(program.cell("LOG1.EN"));
    };
    EXPECT_EQ(offset("ENO"), 2);
    EXPECT_EQ(offset("TRIG"), 4);
    EXPECT_EQ(offset("MSG"), 6);
    EXPECT_EQ(offset("LEVEL"), 136);
    EXPECT_EQ(offset("TRIG0"), 144);
    // Compares the whole type code, whereas get() and set() reduce it modulo 20 to the element
    // type.
    EXPECT_EQ(program.type_code("LOG1.MSG"), STRING_VALUE);
    EXPECT_EQ(program.type_code("LOG1.LEVEL"), DINT_VALUE);
    EXPECT_EQ(program.type_code("LOG1.TRIG0"), BOOL_VALUE);
}

TEST_F(StdBlock, LoggerLengthByteAbove127IsRefusedAsTooBig) {
    st_program program(PLC_BLOCKS_MAP);
    program.start();
    // The text must be written before the length byte is forced, because set() stores a complete
    // string and would overwrite that byte.
    ASSERT_TRUE(program.set("LOG1.MSG", "abc"));
    *static_cast<uint8_t *>(program.value("LOG1.MSG")) = 200;  // reads as -56
    ASSERT_TRUE(program.set("LOG1.TRIG", "TRUE"));
    program.cycle(10);
    // The refusal is reported at level 0 and nothing appears at the block's own level 2.
    EXPECT_EQ(GetLogCount(2), 0u);
    ASSERT_EQ(GetLogCount(0), 1u);
    // The text has 31 characters; the count of 32 takes in the literal's terminating NUL, which
    // the logged entry also contains. A plain literal would compare as 31 characters and fail.
    EXPECT_EQ(message(0, 0), std::string("Logging error : message too big", 32));
    program.stop();
}

TEST_F(StdBlock, LoggerLengthByte127IsCutToTheText) {
    st_program program(PLC_BLOCKS_MAP);
    program.start();
    // A text of 126 characters with its length byte forced to 127 claims one more than it has. 127
    // is still positive as a signed byte, so the message is logged, cut to 126, and not refused as
    // 200 is.
    ASSERT_TRUE(program.set("LOG1.MSG", std::string(126, 'x')));
    *static_cast<uint8_t *>(program.value("LOG1.MSG")) = 127;
    ASSERT_TRUE(program.set("LOG1.TRIG", "TRUE"));
    program.cycle(10);
    ASSERT_EQ(GetLogCount(2), 1u);
    char buf[200];
    uint32_t tick, sec, nsec;
    // Calls GetLogMessage directly because the returned length is what is checked; the 200-byte
    // buffer is larger than the text, so it cannot be what limits it to 126.
    EXPECT_EQ(GetLogMessage(2, 0, buf, sizeof buf, &tick, &sec, &nsec), 126u);
    program.stop();
}

}  // namespace
