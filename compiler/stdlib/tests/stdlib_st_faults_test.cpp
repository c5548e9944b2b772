// Run-time faults written in ST, compiled by plc-build into a real module:
// each gets its defined result, and its kind is logged once at level 0 even
// when it happens in every cycle. The operators reach the same functions as
// the calls, so `a / 0` and `DIV(a, 0)` end alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

// One row of the fault table. The declarations and body are ST text pasted into a generated
// program, and after the cycles the named variable must hold the wanted result. A result that is
// neither an integer nor a STRING is compared inside the ST body, leaving a BOOL that reads as 1.
struct fault_case {
    const char *name;
    const char *declarations;
    const char *body;
    const char *variable;
    int64_t want;               // integer result (or LEN for a STRING)
    const char *logged_prefix;  // the level-0 text, up to its parenthesis
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of fault_case. Without it the struct would be dumped as raw bytes, mostly
// pointer values.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class StFaults : public testing::TestWithParam<fault_case> {};

// Fetches one level-0 log text through the module's exported GetLogMessage. The function type
// given here must match that export, since the arguments go through a plain function pointer.
std::string level0(const Module &m, uint32_t index) {
    auto get = m.function<uint32_t(uint8_t, uint32_t, char *, uint32_t, uint32_t *, uint32_t *,
                                   uint32_t *)>("GetLogMessage");
    char buf[128];
    uint32_t tick, sec, nsec;
    uint32_t n = get(0, index, buf, sizeof buf, &tick, &sec, &nsec);
    // Builds the string from the returned length, not from a terminator, and caps it so a length
    // above 128 can't read past buf.
    return std::string(buf, std::min<uint32_t>(n, sizeof buf));
}

TEST_P(StFaults, GivesItsResultAndIsLoggedOnce) {
    const fault_case &c = GetParam();
    std::string source = std::string("PROGRAM P\n  VAR\n") + c.declarations + "\n  END_VAR\n" +
                         c.body + "\nEND_PROGRAM\n";
    std::string diagnostics;
    auto m = Module::build(source, &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(3);
    // The type comes from the module's variable map. A STRING is judged by its length alone, so
    // its row doesn't check the characters.
    if (m->variable(c.variable)["type"] == "STRING") {
        EXPECT_EQ(static_cast<int64_t>(m->get_string(c.variable).size()), c.want);
    } else {
        EXPECT_EQ(m->get_int(c.variable), c.want);
    }
    auto count = m->function<uint32_t(uint8_t)>("GetLogCount");
    // Stops here on a wrong count, because the next check reads entry 0.
    ASSERT_EQ(count(0), 1u) << "three cycles with the fault, one report";
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the prefix is free to vary.
    EXPECT_EQ(level0(*m, 0).rfind(c.logged_prefix, 0), 0u) << level0(*m, 0);
}

// B starts at 7 in the division rows, so a 0 must come from the assignment. The CONCAT row joins
// 78 + 78 = 156 characters and keeps 126. Index 7 is clamped to 3, so the write lands in A[3]. The
// DT limits are the ends of a signed 32-bit count of seconds: 03:00:00 plus 1h passes 03:14:07,
// and 21:00:00 minus 1h falls before 20:45:52.
const fault_case fault_cases[] = {
    {"AdditionWraps", "A : INT := 32767; B : INT;", "B := A + 1;", "B", -32768,
     "Run-time fault : integer overflow"},
    {"MultiplicationWraps", "A : SINT := 64; B : SINT;", "B := A * 2;", "B", -128,
     "Run-time fault : integer overflow"},
    {"UnaryMinusOfTheMostNegativeWraps", "A : DINT := -2147483648; B : DINT;", "B := -A;", "B",
     -2147483648LL, "Run-time fault : integer overflow"},
    {"DivisionByZeroIsZero", "Z : DINT := 0; B : DINT := 7;", "B := 10 / Z;", "B", 0,
     "Run-time fault : division by zero"},
    {"ModByZeroIsZero", "Z : INT := 0; B : INT := 7;", "B := 10 MOD Z;", "B", 0,
     "Run-time fault : division by zero"},
    {"DivAsAFunctionToo", "Z : UINT := 0; B : UINT := 7;", "B := DIV(UINT#9, Z);", "B", 0,
     "Run-time fault : division by zero"},
    {"DateAndTimePast2038IsClamped", "D : DT := DT#2038-01-19-03:00:00; E : DT; B : BOOL;",
     "E := D + T#1h; B := E = DT#2038-01-19-03:14:07.999999999;", "B", 1,
     "Run-time fault : date and time out of range"},
    {"DateAndTimeBefore1901IsClamped", "D : DT := DT#1901-12-13-21:00:00; E : DT; B : BOOL;",
     "E := SUB_DT_TIME(D, T#1h); B := E = DT#1901-12-13-20:45:52;", "B", 1,
     "Run-time fault : date and time out of range"},
    {"NarrowingConversionClamps", "A : DINT := 40000; B : INT;", "B := DINT_TO_INT(A);", "B", 32767,
     "Run-time fault : conversion out of range"},
    {"RealToIntegerClamps", "R : REAL := -1.0E10; B : INT;", "B := REAL_TO_INT(R);", "B", -32768,
     "Run-time fault : conversion out of range"},
    {"ArrayIndexIsClamped", "A : ARRAY[1..3] OF INT; I : INT := 7; B : INT;",
     "A[I] := 5; B := A[3];", "B", 5, "Run-time fault : array index out of range"},
    {"ConcatIsCutAt126",
     "S : STRING := 'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz';"
     " T : STRING;",
     "T := CONCAT(S, S);", "T", 126, "Run-time fault : string too long"},
    {"MidOutsideTheStringIsClamped", "S : STRING := 'ABC'; T : STRING;", "T := MID(S, 2, 9);", "T", 0,
     "Run-time fault : string position out of range"},
    {"MuxSelectorIsClamped", "K : INT := 5; B : INT;", "B := MUX(K, 10, 11, 12);", "B", 12,
     "Run-time fault : MUX selector out of range"},
};
// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, StFaults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart to the table: values that reach a limit without crossing it must leave the log
// empty. 32766 + 1 is exactly the INT maximum, and -7 / 2 truncates toward zero to -3, leaving the
// remainder -1, as -3 * 2 - 1 = -7.
TEST(StFaultsNone, InRangeArithmeticLogsNothing) {
    std::string diagnostics;
    auto m = Module::build(R"(PROGRAM P
  VAR
    A : INT := 32766; B : INT; D : DINT := -7; Q : DINT; R : DINT; S : STRING; W : WORD;
  END_VAR
  B := A + 1;
  Q := D / 2;
  R := D MOD 2;
  S := CONCAT('ab', 'cd');
  W := SHL(WORD#16#00FF, 4);
END_PROGRAM
)",
                           &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(2);
    EXPECT_EQ(m->get_int("B"), 32767);
    EXPECT_EQ(m->get_int("Q"), -3);
    EXPECT_EQ(m->get_int("R"), -1);
    EXPECT_EQ(m->get_string("S"), "abcd");
    EXPECT_EQ(m->get_int("W"), 0x0FF0);
    EXPECT_EQ(m->function<uint32_t(uint8_t)>("GetLogCount")(0), 0u);
}

}  // namespace
