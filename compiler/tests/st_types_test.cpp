// Data types beyond the elementary ones a program brought from another
// system uses: enumerations with values and a base type, LTIME. Each is built into
// a module and run; the map's rows are read back; misuses are refused with
// one message at their place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/frontend.h"
#include "st_module.h"

namespace {

using plc::sttest::Module;

// One variable to read back after the run. The name is a path the module resolves: a plain
// variable (`c`), a member (`s.lv`), an array element (`a[2]`) or, when the source has a
// CONFIGURATION, a path that starts with the program instance (`I1.t`).
struct Expect {
    const char *name;
    // Everything is compared as a signed 64-bit integer: a BOOL as 0 or 1, an enumeration as its
    // number, an LTIME as nanoseconds. TIME, REAL and STRING variables are not listed in the
    // tables; a string result is checked through a BOOL instead, as in `ok := s = '...'`.
    int64_t value;
};

// One row of a value table. The rows are brace-initialized by position, so the order of these
// fields must match the order in the tables.
struct Case {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char *name;
    const char *source;
    // Counted after initialization, so a row about initial values still runs its program once.
    // Rows use more than one cycle where state has to carry over: with 2 cycles `acc` goes from 0
    // to 4 s to 8 s.
    int cycles;
    std::vector<Expect> expect;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it the
// report of a failing row would show the raw bytes of the struct, mostly pointers.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Has no state of its own; each row builds its own module, so rows do not influence one another
// through variables. The suites made from it carry a prefix (`LongTime/Types`), which keeps them
// apart from the plain `TEST(Types, ...)` tests further down.
class Types : public testing::TestWithParam<Case> {};

// Builds the row's program, initializes it, runs the cycles and compares every listed variable
// once at the end. Values in between are not seen, so a row that depends on a sequence has to
// leave a trace of it in a variable, as `steps` and `cnt` do.
TEST_P(Types, ValuesAfterCycles) {
    const Case &c = GetParam();
    std::string diagnostics;
    auto m = Module::build(c.source, &diagnostics);
    // Checked before the working directory is changed: this assertion returns from the test at
    // once, and here there is nothing to restore yet. A failed build shows the compiler's own
    // messages.
    ASSERT_TRUE(m) << diagnostics;
    // A retained variable's file is written where the module runs: in its
    // own directory, so that no other test's file is read back.
    const std::filesystem::path old_dir = std::filesystem::current_path();
    // The working directory belongs to the whole process. Until it is set back below, use only
    // EXPECT checks: an ASSERT would return early and leave the following tests running in this
    // module's directory.
    std::filesystem::current_path(m->directory());
    // Must come before the first cycle, because it gives the variables their declared initial
    // values, on which the first cycle builds.
    m->init();
    m->cycle(c.cycles);
    for (const Expect &e : c.expect) {
        // The comparison below sits in a loop and shows the same source text for every row entry;
        // the trace adds the variable's name to a failure.
        SCOPED_TRACE(e.name);
        EXPECT_EQ(m->get_int(e.name), e.value);
    }
    // Done while still in the module's directory, so that the whole life of the program, from init
    // to cleanup, happens there.
    m->cleanup();
    std::filesystem::current_path(old_dir);
}

// Used by the map test only, which puts it in front of a PROGRAM. It covers three forms: all
// values written with a default that is not the first, a value left out between written ones, and
// no values at all. The rows below spell out their own types so that each can be read alone.
const char *const colour_types = R"(
TYPE COLOR : DWORD (Red := 16#FF0000, Green := 16#FF00, Blue := 16#FF) := Green; END_TYPE
TYPE LEVEL : (Low := 1, Mid, High := 10); END_TYPE
TYPE SMALL : BYTE (S0, S1, S2); END_TYPE
)";

// Two rows need tracing. In the CASE row `c` starts Red and moves Green, Blue, Red, Green over
// four cycles, so it ends as 16#FF00 and `isgreen`, set after the CASE, is 1. In the two-task row
// `gl` starts as Mid, which is 0 because it follows Low := -1. P's block sets it High in the first
// cycle, so `t` reads 10 in the second, and Q counts High in just one of the two. `r2` starts Red
// but ends Green: a call with EN FALSE yields the type's default.
const Case cases[] = {
    // Values as written, the declared default, a value left out following
    // the one before it, a base type without values counting from 0.
    {"EnumerationsStartWithTheirDefaults", R"(
TYPE COLOR : DWORD (Red := 16#FF0000, Green := 16#FF00, Blue := 16#FF) := Green; END_TYPE
TYPE LEVEL : (Low := 1, Mid, High := 10); END_TYPE
TYPE SMALL : BYTE (S0, S1, S2); END_TYPE
TYPE NEG : SINT (Minus := -3, Zero := 0, Plus := 3) := Plus; END_TYPE
PROGRAM P
VAR c : COLOR; l : LEVEL; s : SMALL; n : NEG; c2 : COLOR := Blue; m : LEVEL := Mid; END_VAR
END_PROGRAM)", 1, {{"c", 0xFF00}, {"l", 1}, {"s", 0}, {"n", 3}, {"c2", 0xFF}, {"m", 2}}},

    {"EnumeratorsBareQualifiedAndInCase", R"(
TYPE COLOR : DWORD (Red := 16#FF0000, Green := 16#FF00, Blue := 16#FF) := Green; END_TYPE
TYPE LEVEL : (Low := 1, Mid, High := 10); END_TYPE
PROGRAM P
VAR c : COLOR := Red; l : LEVEL; k : INT; steps : INT; isgreen : BOOL; notmid : BOOL; END_VAR
    CASE c OF
      Red: c := COLOR#Green;
      COLOR#Green: c := Blue;
      Blue: c := Red;
    END_CASE;
    steps := steps + 1;
    isgreen := c = Green;
    notmid := l <> LEVEL#Mid;
    CASE l OF
      Low, Mid: k := 1;
      High: k := 10;
    END_CASE;
END_PROGRAM)", 4, {{"c", 0xFF00}, {"steps", 4}, {"isgreen", 1}, {"notmid", 1}, {"k", 1}}},

    // To the base type only with a conversion named after it; the value is
    // the enumerator's.
    {"EnumerationsConvertAsTheirBaseType", R"(
TYPE COLOR : DWORD (Red := 16#FF0000, Green := 16#FF00, Blue := 16#FF) := Green; END_TYPE
TYPE LEVEL : (Low := 1, Mid, High := 10); END_TYPE
TYPE PLAIN : (P0, P1, P2) := P2; END_TYPE
PROGRAM P
VAR c : COLOR := Blue; l : LEVEL := High; p : PLAIN; d : DWORD; u : UDINT; i : INT; r : REAL; s : STRING; q : DINT; END_VAR
    d := DWORD_TO_DWORD(c);
    u := DWORD_TO_UDINT(COLOR#Red);
    i := INT_TO_INT(l) + 1;
    r := INT_TO_REAL(l);
    q := DINT_TO_DINT(p);
END_PROGRAM)", 1, {{"d", 0xFF}, {"u", 0xFF0000}, {"i", 11}, {"q", 2}}},

    // In a block, a function's parameter and result, an array, a structure,
    // and retained.
    {"EnumerationsWithValuesEverywhere", R"(
TYPE LEVEL : (Low := 1, Mid, High := 10); END_TYPE
TYPE REC : STRUCT lv : LEVEL := High; n : INT; END_STRUCT; END_TYPE
FUNCTION UP : LEVEL
VAR_INPUT x : LEVEL; END_VAR
    CASE x OF Low: UP := Mid; ELSE UP := High; END_CASE;
END_FUNCTION
FUNCTION_BLOCK FB
VAR_INPUT i : LEVEL; END_VAR
VAR_OUTPUT o : LEVEL; END_VAR
    o := UP(i);
END_FUNCTION_BLOCK
PROGRAM P
VAR b : FB; a : ARRAY[0..2] OF LEVEL := [Low, 2(High)]; s : REC; o : LEVEL; f : LEVEL; END_VAR
VAR RETAIN kept : LEVEL := Mid; END_VAR
    b(i := a[0]);
    o := b.o;
    f := UP(s.lv);
END_PROGRAM)", 1, {{"o", 2}, {"f", 10}, {"a[0]", 1}, {"a[2]", 10}, {"s.lv", 10}, {"kept", 2}}},

    // In-outs of a function and a block, a function's EN, a global in
    // programs of two tasks.
    {"EnumerationsThroughInOutsAndGlobals", R"(
TYPE COLOR : DWORD (Red := 16#FF0000, Green := 16#FF00, Blue := 16#FF) := Green; END_TYPE
TYPE LV : (Low := -1, Mid, High := 10); END_TYPE
FUNCTION PICK : COLOR
VAR_INPUT g : BOOL; END_VAR
VAR_IN_OUT io : COLOR; END_VAR
    PICK := SEL(g, Red, Blue);
    io := Blue;
END_FUNCTION
FUNCTION_BLOCK FB
VAR_IN_OUT x : COLOR; END_VAR
VAR_EXTERNAL gl : LV; END_VAR
    x := Red;
    gl := High;
END_FUNCTION_BLOCK
PROGRAM P
VAR_EXTERNAL gl : LV; END_VAR
VAR c : COLOR; r : COLOR; r2 : COLOR := Red; b : FB; ok : BOOL := TRUE; m : COLOR; t : LV; END_VAR
    t := MOVE(gl);
    r := PICK(g := FALSE, io := c);
    b(x := m);
    r2 := PICK(EN := FALSE, g := TRUE, io := c, ENO => ok);
END_PROGRAM
PROGRAM Q
VAR_EXTERNAL gl : LV; END_VAR
VAR cnt : INT; END_VAR
    IF gl = High THEN cnt := cnt + 1; END_IF;
END_PROGRAM
CONFIGURATION C
  VAR_GLOBAL gl : LV := Mid; END_VAR
  RESOURCE R ON PLC
    TASK F(INTERVAL := T#10ms, PRIORITY := 1);
    TASK S(INTERVAL := T#10ms, PRIORITY := 0);
    PROGRAM I1 WITH F : P;
    PROGRAM I2 WITH S : Q;
  END_RESOURCE
END_CONFIGURATION)", 2, {{"I1.t", 10}, {"I1.r", 0xFF0000}, {"I1.c", 0xFF}, {"I1.m", 0xFF0000}, {"I1.r2", 0xFF00}, {"I1.ok", 0}, {"I2.cnt", 1}}},

    {"AnInlineEnumerationTakesValues", R"(
PROGRAM P
VAR m : (Stop := 5, Go := 7) := Go; was_go : BOOL; END_VAR
    was_go := m = Go;
    m := Stop;
END_PROGRAM)", 1, {{"m", 5}, {"was_go", 1}}},

    // The largest values of a 64-bit base.
    {"AWideBaseTypeHoldsItsWholeRange", R"(
TYPE WIDE : LWORD (Top := 16#FFFFFFFFFFFFFFFF, Bottom := 0) := Top; END_TYPE
TYPE SIGNED : LINT (Least := -9223372036854775808, Most := 9223372036854775807); END_TYPE
PROGRAM P
VAR w : WIDE; s : SIGNED; t : BOOL; m : SIGNED := Most; END_VAR
    t := w = Top AND s = Least;
END_PROGRAM)", 1, {{"t", 1}, {"s", INT64_MIN}, {"m", INT64_MAX}}},
};

// The last argument names each test after its row instead of its index, giving for example
// `Enumerations/Types.ValuesAfterCycles/AnInlineEnumerationTakesValues`, which can be used in a
// test filter.
INSTANTIATE_TEST_SUITE_P(Enumerations, Types, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// LTIME: nanoseconds in 64 bits. Values below are nanoseconds.
const Case long_times[] = {
    {"LiteralsArithmeticAndComparisons", R"(
PROGRAM P
VAR a : LTIME := LTIME#1d2h3m4s5ms6us7ns; b : LTIME; c : LTIME; d : LTIME; e : LTIME; f : LTIME; g : LTIME;
    h : LTIME := LT#-1.5s; z : LTIME; k : LTIME; gt : BOOL; le : BOOL; eq : BOOL; ne : BOOL; n : INT := 3; END_VAR
    b := a + LT#1ns;
    c := a - LTIME#1d;
    d := a * 2;
    e := a / 4;
    f := -a;
    g := LTIME#1s * 2.5;
    k := h * n;
    z := a / (n - 3);
    gt := b > a;
    le := b <= a;
    eq := c = LTIME#2h3m4s5ms6us7ns;
    ne := a <> a;
END_PROGRAM)", 1, {{"a", 93784005006007}, {"b", 93784005006008}, {"c", 7384005006007}, {"d", 187568010012014},
                 {"e", 23446001251501}, {"f", -93784005006007}, {"g", 2500000000}, {"h", -1500000000},
                 {"k", -4500000000}, {"z", 0}, {"gt", 1}, {"le", 0}, {"eq", 1}, {"ne", 0}}},

    // The whole 64 bits, and their wrap.
    {"TheRangeIsSixtyFourBitsOfNanoseconds", R"(
PROGRAM P
VAR top : LTIME := LTIME#106751d23h47m16s854ms775us807ns; low : LTIME := LTIME#-106751d23h47m16s854ms775us808ns;
    over : LTIME; under : LTIME; END_VAR
    over := top + LT#1ns;
    under := low - LT#1ns;
END_PROGRAM)", 1, {{"top", INT64_MAX}, {"low", INT64_MIN}, {"over", INT64_MIN}, {"under", INT64_MAX}}},

    {"ConversionsToAndFromTimeAndText", R"(
PROGRAM P
VAR t : TIME; l : LTIME; far : TIME; back : LTIME; s : STRING; ok : BOOL; r : LTIME; bad : LTIME := LT#1s; END_VAR
    t := LTIME_TO_TIME(LT#1.5s);
    l := TIME_TO_LTIME(T#-2s);
    far := LTIME_TO_TIME(LTIME#30000d);
    s := LTIME_TO_STRING(LTIME#1d2h3m4s5ms6us7ns);
    ok := s = 'LTIME#1d2h3m4s5ms6us7ns';
    back := STRING_TO_LTIME(s);
    r := STRING_TO_LTIME('  lt#-5m  ');
    bad := STRING_TO_LTIME('5s');
END_PROGRAM)", 1, {{"l", -2000000000}, {"ok", 1}, {"back", 93784005006007}, {"r", -300000000000}, {"bad", 0}}},

    {"TheTypedFunctionsAndGenericOnes", R"(
PROGRAM P
VAR a : LTIME := LT#10s; b : LTIME := LT#4s; s : LTIME; d : LTIME; m : LTIME; q : LTIME; x : LTIME; y : LTIME; z : LTIME; END_VAR
    s := ADD_LTIME(a, b);
    d := SUB_LTIME(a, b);
    m := MUL_LTIME(a, 3);
    q := DIV_LTIME(a, 0);
    x := MAX(a, b);
    y := SEL(TRUE, a, b);
    z := LIMIT(LT#5s, b, LT#8s);
END_PROGRAM)", 1, {{"s", 14000000000}, {"d", 6000000000}, {"m", 30000000000}, {"q", 0}, {"x", 10000000000},
                 {"y", 4000000000}, {"z", 5000000000}}},

    // In blocks, functions, arrays, structures and retained.
    {"LongTimesEverywhere", R"(
TYPE REC : STRUCT t : LTIME := LT#7s; END_STRUCT; END_TYPE
FUNCTION TWICE : LTIME
VAR_INPUT x : LTIME; END_VAR
    TWICE := x * 2;
END_FUNCTION
FUNCTION_BLOCK FB
VAR_INPUT i : LTIME; END_VAR
VAR_OUTPUT o : LTIME; END_VAR
VAR_IN_OUT io : LTIME; END_VAR
    o := TWICE(i);
    io := io + o;
END_FUNCTION_BLOCK
PROGRAM P
VAR b : FB; a : ARRAY[0..2] OF LTIME := [LT#1s, 2(LT#2s)]; s : REC; acc : LTIME; r : LTIME := LT#9s; END_VAR
VAR RETAIN kept : LTIME := LT#3ms; END_VAR
    b(i := a[2], io := acc);
    r := TWICE(EN := FALSE, x := s.t);
END_PROGRAM)", 2, {{"b.o", 4000000000}, {"acc", 8000000000}, {"s.t", 7000000000}, {"r", 0}, {"kept", 3000000}}},

    // A global of two tasks' programs bound to a function's in-out, a
    // function's outputs, MUX, an array element, a real divisor.
    {"ThroughInOutsOutputsAndGlobals", R"(
TYPE C : (A := 1, B := 2); END_TYPE
FUNCTION F : BOOL
VAR_IN_OUT io : LTIME; END_VAR
VAR_OUTPUT o : LTIME; oe : C; END_VAR
    io := io + LT#1s; o := io * 2; oe := B; F := TRUE;
END_FUNCTION
PROGRAM P
VAR_EXTERNAL g : LTIME; END_VAR
VAR x : LTIME; y : LTIME; ok : BOOL; e : C; arr : ARRAY[1..2] OF LTIME; i : INT; END_VAR
    ok := F(io := g, o => y, oe => e);
    arr[1] := MUX(1, x, y, g);
    x := arr[i + 1] + g;
    g := g - x / 2.0;
END_PROGRAM
PROGRAM Q
VAR_EXTERNAL g : LTIME; END_VAR
VAR c : INT; END_VAR
    IF g > LT#0s THEN c := c + 1; END_IF;
END_PROGRAM
CONFIGURATION K
  VAR_GLOBAL g : LTIME := LT#1h; END_VAR
  RESOURCE R ON PLC
    TASK F1(INTERVAL := T#10ms, PRIORITY := 1);
    TASK S1(INTERVAL := T#20ms, PRIORITY := 0);
    PROGRAM I1 WITH F1 : P;
    PROGRAM I2 WITH S1 : Q;
  END_RESOURCE
END_CONFIGURATION)", 1, {{"I1.y", 7202000000000}, {"I1.e", 2}, {"I1.arr[1]", 7202000000000}, {"I1.x", 10803000000000}}},
};

// A second prefix on the same test body keeps these names apart from the enumeration rows. For the
// two-task row: `g` starts at 3600 s and F raises it to 3601 s, so `y` is 7202 s. MUX counts its
// inputs from 0, so index 1 picks `y` for `arr[1]`, and `x` becomes 7202 + 3601 = 10803 s. In the
// block row `r` starts at 9 s but ends at 0, the result of a call with EN FALSE.
INSTANTIATE_TEST_SUITE_P(LongTime, Types, testing::ValuesIn(long_times),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Beside the LINT cell of its nanoseconds, the map names the type.
TEST(Types, TheMapShowsAnLTIMEAsTheLINTOfItsNanoseconds) {
    std::string diagnostics;
    // The TIME variable is there for contrast: it shows that the extra key appears for LTIME and
    // not for every duration.
    auto m = Module::build("PROGRAM P VAR l : LTIME := LT#1ms; t : TIME; END_VAR END_PROGRAM", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    EXPECT_EQ(m->variable("l")["type"], "LINT");
    EXPECT_EQ(m->variable("l")["size"], 8);
    // The type alone cannot tell an LTIME from an ordinary LINT, since both are 8-byte integers in
    // the map; a reader that wants to show a duration has to look at this key.
    EXPECT_EQ(m->variable("l")["time_type"], "LTIME");
    EXPECT_FALSE(m->variable("t").contains("time_type"));
    // No cycle is needed, as the value checked is the initial one: 1 ms is 1000000 ns.
    m->init();
    EXPECT_EQ(m->get_int("l"), 1000000);
}

// LTIME_TO_TIME beyond TIME's range clamps to its end.
TEST(Types, AnLTIMEBeyondTIMEClampsWhenConverted) {
    std::string diagnostics;
    // 30000 days are 2592000000 s, more than the 2147483647 s that a signed 32-bit count of
    // seconds can hold, so both conversions leave the range, one at each end.
    auto m = Module::build("PROGRAM P VAR far : TIME; near : TIME; END_VAR far := LTIME_TO_TIME(LTIME#30000d); "
                           "near := LTIME_TO_TIME(LTIME#-30000d); END_PROGRAM", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    // The conversions are statements in the program body, so the variables hold their results only
    // after a cycle has run.
    m->cycle(1);
    // The upper end is the largest second plus 999999999 ns. The widening to int64_t comes before
    // the multiplication, which would overflow in 32 bits.
    EXPECT_EQ(m->get_time_ns("far"), int64_t{INT32_MAX} * 1000000000 + 999999999);
    // The lower end has no nanosecond part: nanoseconds add to the seconds, so the smallest value
    // is the smallest second with zero nanoseconds.
    EXPECT_EQ(m->get_time_ns("near"), int64_t{INT32_MIN} * 1000000000);
}

// The map shows an enumeration as its base type; names of the values 0, 1,
// ... in order under "enum", those of other values under "enum_values".
TEST(Types, TheMapShowsEnumerationsAsTheirBaseTypeWithTheirNames) {
    std::string diagnostics;
    // The conversion to std::string is needed for the `+`, as two C strings cannot be added. The
    // module is neither initialized nor run, because only the map is examined.
    auto m = Module::build(std::string(colour_types) + R"(
PROGRAM P
VAR c : COLOR; l : LEVEL; s : SMALL; END_VAR
END_PROGRAM)", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    EXPECT_EQ(m->variable("c")["type"], "DWORD");
    EXPECT_EQ(m->variable("c")["size"], 4);
    // Red, Green and Blue are not numbered 0, 1, 2, so a plain list of names, where the position
    // is the value, would be wrong for this type.
    EXPECT_FALSE(m->variable("c").contains("enum"));
    const nlohmann::json &values = m->variable("c")["enum_values"];
    // An ASSERT, because the lines below index up to 2, and reading past the end of a constant
    // JSON array is undefined.
    ASSERT_EQ(values.size(), 3u);
    // Entries follow the declaration and are not sorted by value: Red comes first although its
    // number is the largest.
    EXPECT_EQ(values[0]["name"], "Red");
    EXPECT_EQ(values[0]["value"], 0xFF0000);
    EXPECT_EQ(values[2]["name"], "Blue");
    EXPECT_EQ(values[2]["value"], 0xFF);
    // LEVEL names no base type, so it gets INT.
    EXPECT_EQ(m->variable("l")["type"], "INT");
    // Mid has no written value and follows Low := 1, so the map must carry the computed 2.
    EXPECT_EQ(m->variable("l")["enum_values"][1]["value"], 2);
    EXPECT_EQ(m->variable("s")["type"], "BYTE");
    // For SMALL the values are 0, 1, 2 in order, so the names suffice and the index of a name is
    // its value. The two keys exclude each other, as the next check confirms.
    EXPECT_EQ(m->variable("s")["enum"], nlohmann::json::array({"S0", "S1", "S2"}));
    EXPECT_FALSE(m->variable("s").contains("enum_values"));
}

// One row of a refusal table: a complete small program with one mistake in it, and the text that
// must be reported for it.
struct Refused {
    const char *name;
    const char *source;
    const char *message;  // a part of plc-build's diagnostics
};

// The same help for failure reports as for Case: the row's name in place of the struct's bytes.
void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

// Kept apart from Types because these programs are only compiled: no module is built, loaded or
// run, and the parameter is of a different type.
class TypesRefuse : public testing::TestWithParam<Refused> {};

// Refused with one error at its place, never as far as the C++ compiler.
TEST_P(TypesRefuse, WithOneMessage) {
    const Refused &r = GetParam();
    std::vector<plcb::SourceFile> files;
    files.emplace_back("bad.st", r.source);
    // Calls the front end directly on a source held in memory; `bad.st` is just the name given to
    // it. The file list is moved from and must not be used afterwards.
    auto c = plcb::compile(std::move(files), 0);
    std::string diagnostics = c->diags->render();
    // A search for a part of the text, so a row does not have to give the file name and position
    // that may surround the message.
    EXPECT_NE(diagnostics.find(r.message), std::string::npos) << diagnostics;
    size_t errors = 0;
    // Counts the occurrences of `error:` in the rendered text, each search starting one character
    // after the last hit. The expected messages therefore must not contain that word with its
    // colon themselves, or they would be counted twice.
    for (size_t at = diagnostics.find("error:"); at != std::string::npos; at = diagnostics.find("error:", at + 1)) ++errors;
    // Exactly one: a second error would mean that the compiler stumbled on after the first mistake
    // and reported its consequences as well.
    EXPECT_EQ(errors, 1u) << diagnostics;
}

// The ranges are tested just past their ends, as with 256 for BYTE, and also for computed values:
// B after A := 255 becomes 256. Some rows hold a possible follow-up error on purpose. With A :=
// 40000 the next enumerator would be 40001, which does not fit INT either, yet only A may be
// reported. The assignment rows go both ways, from and to the base type, since neither direction
// converts silently.
const Refused refused[] = {
    {"AValueBeyondTheBase", "TYPE E : BYTE (A := 255, B := 256); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "value 256 of enumerator 'B' does not fit BYTE (0..255)"},
    {"AValueBeyondTheDefaultINT", "TYPE E : (A := 40000, B); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "value 40000 of enumerator 'A' does not fit INT (-32768..32767)"},
    {"ALeftOutValueFollowsBeyondTheBase", "TYPE E : USINT (A := 255, B); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "value 256 of enumerator 'B' does not fit USINT (0..255)"},
    {"ARealBase", "TYPE E : REAL (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "the base type of an enumeration is an integer or bit-string type, not REAL"},
    {"AnUnknownBase", "TYPE E : DWROD (A := 1); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "unknown type 'DWROD'; did you mean DWORD?"},
    {"ARealValue", "TYPE E : (A := 1.5, B); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "the value of enumerator 'A' must be a constant integer"},
    {"AMissingValue", "TYPE E : (A :=, B := 2); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "expected the value of enumerator 'A', found ','"},
    {"AValueWithoutItsName", "TYPE E : DWORD (A := 1, := 2); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "expected an enumerator, found ':='"},
    {"AMissingComma", "TYPE E : (A := 1 B := 2); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "expected ',' or ')' in the list of enumerators, found 'B'"},
    {"TwoEnumeratorsOfOneValue", "TYPE E : (A := 1, B := 1); END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "enumerator 'B' has the value 1 of 'A'"},
    {"ADefaultThatIsNoEnumerator", "TYPE E : WORD (A := 1, B := 2) := C; END_TYPE PROGRAM P VAR e : E; END_VAR END_PROGRAM",
     "'C' is not an enumerator of E"},
    {"AssignedFromItsBaseType",
     "TYPE E : DWORD (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; d : DWORD; END_VAR e := d; END_PROGRAM",
     "cannot assign DWORD to E"},
    {"AssignedToItsBaseType",
     "TYPE E : DWORD (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; d : DWORD; END_VAR d := e; END_PROGRAM",
     "cannot assign E to DWORD"},
    {"AssignedANumber", "TYPE E : (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; END_VAR e := 1; END_PROGRAM",
     "cannot assign integer literal to E"},
    {"ConvertedFromAnotherType",
     "TYPE E : DWORD (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; i : INT; END_VAR i := INT_TO_INT(e); END_PROGRAM",
     "INT_TO_INT takes INT, not E"},
    {"Arithmetic", "TYPE E : INT (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; i : INT; END_VAR i := e + 1; END_PROGRAM",
     "operator '+' cannot combine E and integer literal"},
    {"Ordered", "TYPE E : INT (A := 1, B := 2); END_TYPE PROGRAM P VAR e : E; x : BOOL; END_VAR x := e < B; END_PROGRAM",
     "enumerations compare with = and <> only"},
    {"Located", "TYPE E : WORD (A := 1, B := 2); END_TYPE PROGRAM P VAR e AT %QW0 : E; END_VAR END_PROGRAM",
     "an enumeration cannot be located; locate a variable of its base type"},
    {"AQualifiedNameOfAnotherType",
     "TYPE E : INT (A := 1, B := 2); F : (C, D); END_TYPE PROGRAM P VAR e : E; END_VAR e := F#C; END_PROGRAM",
     "cannot assign F to E"},
};

// Row names have to be unique only within one prefix, which is why `Located` can appear both in
// this table and in the LTIME one.
INSTANTIATE_TEST_SUITE_P(Enumerations, TypesRefuse, testing::ValuesIn(refused),
                         [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

// Types this build does not have are one error each, the whole declaration
// read (no cascade from `REF_TO INT` or `WSTRING[10]`).
const Refused not_here[] = {
    {"LongDateAndTime", "PROGRAM P VAR a : LDT; END_VAR END_PROGRAM", "type LDT is not supported by this build"},
    {"LongTimeOfDay", "PROGRAM P VAR a : LTOD; END_VAR END_PROGRAM", "type LTOD is not supported by this build"},
    {"LongDate", "PROGRAM P VAR a : LDATE; END_VAR END_PROGRAM", "type LDATE is not supported by this build"},
    {"WideString", "PROGRAM P VAR a : WSTRING; END_VAR END_PROGRAM", "type WSTRING is not supported by this build"},
    {"SizedWideString", "PROGRAM P VAR a : WSTRING[10]; b : INT; END_VAR b := 1; END_PROGRAM",
     "type WSTRING is not supported by this build"},
    {"Reference", "PROGRAM P VAR a : REF_TO INT; b : INT; END_VAR b := 1; END_PROGRAM",
     "type REF_TO is not supported by this build"},
    {"ReferenceToAReference", "PROGRAM P VAR a : REF_TO REF_TO ARRAY[0..1] OF INT; END_VAR END_PROGRAM",
     "type REF_TO is not supported by this build"},
    {"ALongDateAndTimeLiteral", "PROGRAM P VAR b : BOOL; END_VAR b := LDT#2024-01-01-00:00:00 = DT#2024-01-01-00:00:00; END_PROGRAM",
     "type LDT is not supported by this build"},
};

// The range row uses the first whole day past the limit: the largest LTIME is 106751 days and
// almost 24 hours, so 106752 days no longer fit. The malformed row has 75 minutes after an hour
// part. Multiplying two durations is refused, while an LTIME times a number is accepted in the
// value table above.
const Refused long_time_misuse[] = {
    {"ATimeIntoAnLTIME", "PROGRAM P VAR l : LTIME; END_VAR l := T#1s; END_PROGRAM", "cannot assign TIME to LTIME"},
    {"AnLTIMEIntoATime", "PROGRAM P VAR l : LTIME; t : TIME; END_VAR t := l; END_PROGRAM", "cannot assign LTIME to TIME"},
    {"ANumberIntoAnLTIME", "PROGRAM P VAR l : LTIME; END_VAR l := 5; END_PROGRAM", "cannot assign integer literal to LTIME"},
    {"AnLTIMEIntoALINT", "PROGRAM P VAR l : LTIME; n : LINT; END_VAR n := l; END_PROGRAM", "cannot assign LTIME to LINT"},
    {"AddedToATime", "PROGRAM P VAR l : LTIME; END_VAR l := l + T#1s; END_PROGRAM", "operator '+' cannot combine LTIME and TIME"},
    {"MultipliedByAnLTIME", "PROGRAM P VAR l : LTIME; END_VAR l := l * l; END_PROGRAM", "operator '*' cannot combine LTIME and LTIME"},
    {"ComparedWithATime", "PROGRAM P VAR l : LTIME; b : BOOL; END_VAR b := l < T#1s; END_PROGRAM", "operator '<' cannot combine LTIME and TIME"},
    {"AMalformedLiteral", "PROGRAM P VAR l : LTIME; END_VAR l := LTIME#1h75m; END_PROGRAM", "LTIME literal 'LTIME#1h75m' is malformed or out of range"},
    {"ALiteralBeyondTheRange", "PROGRAM P VAR l : LTIME; END_VAR l := LT#106752d; END_PROGRAM", "LTIME literal 'LT#106752d' is malformed or out of range"},
    {"AConversionOfTheWrongType", "PROGRAM P VAR l : LTIME; END_VAR l := TIME_TO_LTIME(l); END_PROGRAM", "input IN of TIME_TO_LTIME must be TIME, not LTIME"},
    {"Located", "PROGRAM P VAR l AT %ML0 : LTIME; END_VAR END_PROGRAM", "type LTIME does not fit location %ML0"},
    {"ACaseSelector", "PROGRAM P VAR l : LTIME; k : INT; END_VAR CASE l OF 1: k := 1; END_CASE; END_PROGRAM",
     "a CASE selector must be an integer or an enumeration, not LTIME"},
};

INSTANTIATE_TEST_SUITE_P(LongTime, TypesRefuse, testing::ValuesIn(long_time_misuse),
                         [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

// These rows often declare a second variable and use it after the unsupported type. If the parser
// lost its place in the declaration, `b := 1` would bring further errors and the count of one
// would fail.
INSTANTIATE_TEST_SUITE_P(NotInThisBuild, TypesRefuse, testing::ValuesIn(not_here),
                         [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

}  // namespace
