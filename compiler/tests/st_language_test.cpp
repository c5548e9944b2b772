// Each construct of the language as a small program, built into a module and
// run for a number of host-driven cycles; then the variables are read back
// through the variable map and the debug table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

// One expectation of a case: the path of a variable and what it must hold after the last cycle.
// Both are text, so one table can hold numbers, times and strings alike; check_value decides how
// to parse the value by asking the module for the variable's type. The row itself does not say
// which type it expects, so changing a declaration in a program can change how its expected value
// is read.
struct Expect {
    // Written as the variable map spells it: a plain name for a variable of a lone program, array
    // indices in brackets and members after dots, as in q.pts[1].x or m[2,3]. Where a
    // CONFIGURATION names program instances, the instance comes first, as in second.seen, while a
    // global such as shared stands alone.
    const char *name;
    // BOOL is written 1 or 0 and an enumeration value as its position, so GREEN of (RED, GREEN,
    // AMBER) is 1. A string carries its single quotes inside the text. Integers must be plain
    // decimal: std::stoll throws on TRUE and stops reading at a decimal point or at the # of
    // 16#FF. Bit strings therefore appear as 61440 rather than 16#FF00.
    std::string value;  // decimal integer, real, time in ns, or 'text'
};

// One row of the table: a whole program, how long to run it and what to find afterwards. Values
// are read only after the last cycle, so a program that has to show something about earlier cycles
// must accumulate it in a variable, as order := order * 10 + 1 does to record the sequence in
// which tasks ran.
struct Case {
    // Becomes the last part of the GoogleTest name, so it must be unique within its table, not
    // empty, and made of letters and digits only. GoogleTest rejects spaces, dashes and duplicates
    // when the tests are registered.
    const char *name;
    // The sources are raw string literals, so line breaks, $ escapes and quotes reach the compiler
    // unchanged. The literal ends at the first closing parenthesis followed directly by a double
    // quote, hence that pair cannot occur inside a program.
    const char *source;
    // Cycles are base ticks, counted from 1. With tasks of 5 ms and 20 ms the base is 5 ms, so 8
    // cycles run the fast task 8 times and the slow one twice, at ticks 4 and 8. A program that
    // begins with n := n + 1 sees n = 1 in its first cycle, which is how several cases make a step
    // depend on the cycle number.
    int cycles;
    // Only the variables listed are compared. Where evaluation order matters, the side effect is
    // listed beside the result: with c1 = 1, F(c1, 1) - F(c1, 2) gives 11 - 112 = -101 and leaves
    // c1 at 112. Evaluated right to left it would give 121 - 12 = 109 and leave 121, so the pair
    // of values shows both the order and that each call ran once.
    std::vector<Expect> expect;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Case. Without it a failing test would print the parameter as a dump of the raw
// bytes of the struct instead of the name of the case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Compares one variable with its expected text. The type in the variable map selects both the
// accessor and the parser, because one common numeric type would lose information: a double cannot
// hold every 64-bit integer, and a signed 64-bit integer cannot hold the upper half of ULINT. The
// checks are EXPECTs, so one wrong variable does not hide the others in the same case.
void check_value(const Module &m, const Expect &e) {
    // All cases share the comparisons below, so the line number of a failure does not tell which
    // variable was wrong. The trace adds its name to each failure reported until the function
    // returns.
    SCOPED_TRACE(e.name);
    const auto &v = m.variable(e.name);
    std::string type = v["type"];
    if (type == "STRING") {
        // The quotes are added to the value read, not stripped from the expected one, so an empty
        // string would be written as two single quotes and a failure shows where the text begins
        // and ends. The comparison is exact, which is what makes cuts visible: a STRING[3] given
        // 'abcdef' must read back as 'abc'.
        EXPECT_EQ("'" + m.get_string(e.name) + "'", e.value);
    } else if (type == "REAL" || type == "LREAL") {
        // The tolerance is 1e-4 up to a magnitude of 1 and grows with the expected value above it:
        // 0.0001 for 0.5, 0.00205 for 20.5 and 0.1024 for 1024. This leaves room for the rounding
        // of a 32-bit REAL, whose error is relative to its size, while the lower bound keeps the
        // tolerance from shrinking to nothing for an expected 0.
        EXPECT_NEAR(m.get_real(e.name), std::stod(e.value), 1e-4 * std::max(1.0, std::fabs(std::stod(e.value))));
    } else if (type == "TIME" || type == "DATE" || type == "TOD" || type == "DT") {
        // Times are whole nanoseconds and compared exactly. A TIME may be negative, as -T#1500ms
        // is -1500000000, so the parser is the signed one. DATE and DT count from 1970-01-01:
        // DT#2024-01-01-00:00:00 plus one hour is 1704070800 seconds, written with nine more
        // zeros. A TOD stays within one day, so 23:59:59 plus 2 s is 1000000000.
        EXPECT_EQ(m.get_time_ns(e.name), std::stoll(e.value));
    } else if (type == "ULINT" || type == "LWORD") {
        // The unsigned 64-bit types need their own branch because std::stoll throws
        // std::out_of_range above 9223372036854775807. Setting bit 63 of a zero ULINT gives
        // 9223372036854775808, already one too many, and the ULINT counter case goes up to
        // 18446744073709551615.
        EXPECT_EQ(m.get_uint(e.name), std::stoull(e.value));
    } else {
        // Types not named above end here, among them BOOL, the integers up to LINT and the bit
        // strings up to DWORD, whose values all fit a signed 64-bit integer. Signed types show
        // their sign, bit strings do not: an INT with only bit 15 set reads -32768, while the WORD
        // 16#00F0 with bit 4 cleared and bit 0 set is 16#00E1 and reads 225. A new 64-bit unsigned
        // type would have to join the branch before.
        EXPECT_EQ(m.get_int(e.name), std::stoll(e.value));
    }
}

// The fixture holds nothing but the parameter type; each test builds a module for itself, so no
// case depends on another or on the order of the table. The plain TESTs further down use the same
// suite name without a clash, since the parameterised tests are registered under the prefix
// Programs/Language.
class Language : public testing::TestWithParam<Case> {};

// Runs one row of the table from source text to compared values: build, initialise, run all
// cycles, then read. Nothing is checked between cycles.
TEST_P(Language, ValuesAfterCycles) {
    const Case &c = GetParam();
    std::string diagnostics;
    auto m = Module::build(c.source, &diagnostics);
    // This must be an ASSERT: the lines after it dereference the module, which is null when the
    // build failed. The diagnostics are streamed so that a failure to compile shows its reason in
    // the test log.
    ASSERT_TRUE(m) << diagnostics;
    // Initialisation comes once and before any cycle, because the expected values count from the
    // declared initial values. The overflow case, for instance, needs i to be 32767 when its first
    // and only cycle adds 1 and wraps it to -32768.
    m->init();
    m->cycle(c.cycles);
    for (const Expect &e : c.expect) check_value(*m, e);
}

// Expected values were worked out from the program text, so a change to a program or its cycle
// count means tracing it again. For order = 11211121, the slow task is due at ticks 3 and 6 and,
// with priority 0, goes before the fast one of priority 5. The six cycles append 1, 1, 21, 1, 1
// and 21. Had the lower number meant lower priority, the third cycle would have appended 12.
const Case cases[] = {
    {"IntegerArithmeticAndPrecedence", R"(
PROGRAM P
VAR a : DINT; b : DINT; c : DINT; d : INT; e : DINT; END_VAR
    a := 2 + 3 * 4 - 10 / 2;      (* 9 *)
    b := (2 + 3) * 4 MOD 3;       (* 20 MOD 3 = 2 *)
    c := -7 / 2;                  (* toward zero: -3 *)
    d := -7 MOD 3;                (* sign of the dividend: -1 *)
    e := -2 * -3;
END_PROGRAM)", 1, {{"a", "9"}, {"b", "2"}, {"c", "-3"}, {"d", "-1"}, {"e", "6"}}},

    {"OverflowWrapsModuloTheWidth", R"(
PROGRAM P
VAR i : INT := 32767; s : SINT := -128; u : USINT := 0; d : DINT := 2147483647; w : UINT := 65535; END_VAR
    i := i + 1;
    s := s - 1;
    u := u - 1;
    d := d * 2;
    w := w + 1;
END_PROGRAM)", 1, {{"i", "-32768"}, {"s", "127"}, {"u", "255"}, {"d", "-2"}, {"w", "0"}}},

    {"DivisionByZeroGivesZero", R"(
PROGRAM P
VAR z : INT; a : INT := 7; b : INT; m : DINT; END_VAR
    a := a / z;
    b := 5 MOD z;
    m := DIV(100, z);
END_PROGRAM)", 1, {{"a", "0"}, {"b", "0"}, {"m", "0"}}},

    {"RealArithmeticPowerAndUnaryMinus", R"(
PROGRAM P
VAR x : REAL; y : LREAL; z : REAL; w : LREAL; n : REAL := 3.0; q : REAL; h : REAL; k : REAL; END_VAR
    x := -2.0 ** 2.0;           (* the sign binds tighter than **: (-2.0) ** 2.0 *)
    q := -n ** 2.0;             (* and so does a minus before a variable *)
    h := 2.0 ** -1.0;           (* an operand of ** may carry a sign *)
    k := 2.0 ** 3.0 ** 2.0;     (* left to right: 8 ** 2 *)
    y := 1.5E1 / 4.0;
    z := 3 * 0.5;               (* an integer literal mixes with REAL *)
    w := SQRT(16.0) + ABS(-2.5);
END_PROGRAM)", 1, {{"x", "4"}, {"q", "9"}, {"h", "0.5"}, {"k", "64"}, {"y", "3.75"}, {"z", "1.5"}, {"w", "6.5"}}},

    {"ImplicitWideningAcrossTypes", R"(
PROGRAM P
VAR s : SINT := -5; i : INT; d : DINT; l : LINT; r : REAL; u : USINT := 200; ui : UINT; b : BYTE := 16#0F; w : WORD; lr : LREAL; END_VAR
    i := s;  d := i * 1000;  l := d;
    r := i;  ui := u;  w := b;  lr := r;
    d := d + u;                   (* USINT widens to DINT *)
END_PROGRAM)", 1, {{"i", "-5"}, {"d", "-4800"}, {"l", "-5000"}, {"r", "-5"}, {"ui", "200"}, {"w", "15"}, {"lr", "-5"}}},

    {"BooleanAndBitStringOperators", R"(
PROGRAM P
VAR a : BOOL := TRUE; b : BOOL; c : BOOL; d : BOOL; e : BOOL;
    w : WORD := 16#F0F0; x : WORD; y : WORD; z : WORD; END_VAR
    b := a AND NOT FALSE;
    c := a XOR TRUE;
    d := FALSE OR a & b;
    e := NOT a OR b AND c;        (* (NOT a) OR (b AND c) *)
    x := w AND 16#FF00;
    y := w XOR 16#FFFF;
    z := NOT w;
END_PROGRAM)", 1, {{"b", "1"}, {"c", "0"}, {"d", "1"}, {"e", "0"}, {"x", "61440"}, {"y", "3855"}, {"z", "3855"}}},

    {"ComparisonsGiveBool", R"(
PROGRAM P
VAR a : BOOL; b : BOOL; c : BOOL; d : BOOL; t : BOOL; s : BOOL; i : INT := 3; END_VAR
    a := i < 4;  b := i >= 4;  c := i = 3;  d := i <> 3;
    t := T#1s500ms > T#1s;
    s := 'abc' < 'abd';
END_PROGRAM)", 1, {{"a", "1"}, {"b", "0"}, {"c", "1"}, {"d", "0"}, {"t", "1"}, {"s", "1"}}},

    {"IfElsifElse", R"(
PROGRAM P
VAR n : INT; r : INT; END_VAR
    n := n + 1;
    IF n = 1 THEN r := 10;
    ELSIF n = 2 THEN r := 20;
    ELSIF n = 3 THEN r := 30;
    ELSE r := 99;
    END_IF;
END_PROGRAM)", 3, {{"n", "3"}, {"r", "30"}}},

    {"CaseListsRangesAndElse", R"(
PROGRAM P
VAR n : INT; a : INT; b : INT; c : INT; d : INT; END_VAR
    n := n + 1;
    CASE n OF
        1, 2: a := a + 1;
        3..5: b := b + 1;
        -1: d := 1;
    ELSE
        c := c + 1;
    END_CASE;
END_PROGRAM)", 7, {{"a", "2"}, {"b", "3"}, {"c", "2"}, {"d", "0"}}},

    {"EnumerationStateMachine", R"(
TYPE LIGHT : (RED, GREEN, AMBER) := RED; END_TYPE
PROGRAM P
VAR s : LIGHT; steps : INT; seen_green : BOOL; END_VAR
    CASE s OF
        RED: s := GREEN;
        GREEN: s := AMBER; seen_green := TRUE;
        AMBER: s := LIGHT#RED;
    END_CASE;
    steps := steps + 1;
END_PROGRAM)", 4, {{"s", "1"}, {"steps", "4"}, {"seen_green", "1"}}},

    {"ForLoopsWithStepsExitAndContinue", R"(
PROGRAM P
VAR i : INT; sum : DINT; down : DINT; evens : DINT; stop : INT; k : SINT; n : DINT; END_VAR
    sum := 0; down := 0; evens := 0;
    FOR i := 1 TO 10 DO sum := sum + i; END_FOR;
    FOR i := 10 TO 1 BY -3 DO down := down + i; END_FOR;     (* 10+7+4+1 *)
    FOR i := 0 TO 10 DO
        IF i MOD 2 = 1 THEN CONTINUE; END_IF;
        evens := evens + 1;
        IF i = 6 THEN EXIT; END_IF;
    END_FOR;
    stop := i;
    n := 0;
    FOR k := 120 TO 127 DO n := n + 1; END_FOR;              (* ends although k cannot pass 127 *)
END_PROGRAM)", 1, {{"sum", "55"}, {"down", "22"}, {"evens", "4"}, {"stop", "6"}, {"n", "8"}}},

    {"WhileAndRepeat", R"(
PROGRAM P
VAR i : INT; w : INT; r : INT; END_VAR
    i := 0; w := 0;
    WHILE i < 5 DO i := i + 1; w := w + 2; END_WHILE;
    r := 0;
    REPEAT r := r + 1; UNTIL r >= 3 END_REPEAT;
END_PROGRAM)", 1, {{"i", "5"}, {"w", "10"}, {"r", "3"}}},

    {"ReturnEndsTheBody", R"(
PROGRAM P
VAR a : INT; b : INT; END_VAR
    a := a + 1;
    IF a > 1 THEN RETURN; END_IF;
    b := b + 1;
END_PROGRAM)", 3, {{"a", "3"}, {"b", "1"}}},

    {"ArraysOneAndTwoDimensionsWithInitialValues", R"(
PROGRAM P
VAR a : ARRAY[1..5] OF INT := [10, 20, 30]; m : ARRAY[0..2, 1..3] OF DINT;
    i : INT; j : INT; total : DINT; last : INT; r : ARRAY[-2..2] OF REAL := [5(1.5)]; END_VAR
    FOR i := 0 TO 2 DO FOR j := 1 TO 3 DO m[i, j] := i * 10 + j; END_FOR; END_FOR;
    total := 0;
    FOR i := 1 TO 5 DO total := total + a[i]; END_FOR;
    last := a[5];
END_PROGRAM)", 1, {{"a[2]", "20"}, {"a[4]", "0"}, {"m[2,3]", "23"}, {"m[0,1]", "1"}, {"total", "60"}, {"last", "0"}, {"r[-2]", "1.5"}, {"r[2]", "1.5"}}},

    {"ArrayIndexOutOfRangeIsClamped", R"(
PROGRAM P
VAR a : ARRAY[1..3] OF INT; i : INT := 7; lo : INT; hi : INT; END_VAR
    a[i] := 5;       (* clamped to a[3] *)
    i := -4;
    a[i] := 9;       (* clamped to a[1] *)
    hi := a[100 + i];
    lo := a[i];
END_PROGRAM)", 1, {{"a[3]", "5"}, {"a[1]", "9"}, {"a[2]", "0"}, {"hi", "5"}, {"lo", "9"}}},

    {"StructuresAndArraysOfThem", R"(
TYPE POINT : STRUCT x : INT := 1; y : REAL; END_STRUCT; END_TYPE
TYPE PATH : STRUCT start : POINT; pts : ARRAY[0..2] OF POINT; n : INT; END_STRUCT; END_TYPE
PROGRAM P
VAR p : POINT; q : PATH; copy : POINT; END_VAR
    p.x := p.x + 1;
    p.y := 2.5;
    q.pts[1].x := 7;
    q.n := q.pts[1].x + q.start.x;
    copy := p;
END_PROGRAM)", 2, {{"p.x", "3"}, {"p.y", "2.5"}, {"q.pts[1].x", "7"}, {"q.pts[0].x", "1"}, {"q.n", "8"}, {"copy.x", "3"}, {"copy.y", "2.5"}}},

    {"SubrangeStoresAreClamped", R"(
TYPE PERCENT : INT(0..100); END_TYPE
PROGRAM P
VAR p : PERCENT; q : INT(-5..5) := 2; n : INT; END_VAR
    n := n + 60;
    p := n;
    q := q - 4;
END_PROGRAM)", 2, {{"p", "100"}, {"q", "-5"}, {"n", "120"}}},

    {"BlockCallsFormalInformalAndOutputs", R"(
FUNCTION_BLOCK COUNTER
VAR_INPUT up : BOOL; step : INT := 1; END_VAR
VAR_OUTPUT count : INT; big : BOOL; END_VAR
    IF up THEN count := count + step; END_IF;
    big := count > 5;
END_FUNCTION_BLOCK
PROGRAM P
VAR c1 : COUNTER; c2 : COUNTER; n1 : INT; n2 : INT; b : BOOL; END_VAR
    c1(up := TRUE, step := 2, count => n1, big => b);
    c2(TRUE);
    n2 := c2.count;
END_PROGRAM)", 3, {{"n1", "6"}, {"b", "1"}, {"n2", "3"}, {"c1.count", "6"}, {"c2.step", "1"}}},

    {"BlockEnFalseSkipsTheBodyAndClearsEno", R"(
FUNCTION_BLOCK ADDER
VAR_INPUT x : INT; END_VAR
VAR_OUTPUT total : INT; END_VAR
    total := total + x;
END_FUNCTION_BLOCK
PROGRAM P
VAR a : ADDER; n : INT; ok : BOOL; END_VAR
    n := n + 1;
    a(EN := n < 3, x := 10, ENO => ok);
END_PROGRAM)", 4, {{"a.total", "20"}, {"ok", "0"}, {"a.ENO", "0"}}},

    {"ArraysOfBlockInstances", R"(
FUNCTION_BLOCK ACC
VAR_INPUT x : INT; END_VAR
VAR_OUTPUT sum : INT; END_VAR
    sum := sum + x;
END_FUNCTION_BLOCK
PROGRAM P
VAR a : ARRAY[1..3] OF ACC; i : INT; total : INT; e : ARRAY[0..1] OF R_TRIG; rose : INT; END_VAR
    total := 0;
    FOR i := 1 TO 3 DO
        a[i](x := i * 10);
        total := total + a[i].sum;
    END_FOR;
    e[0](CLK := TRUE);
    IF e[0].Q THEN rose := rose + 1; END_IF;
END_PROGRAM)", 2, {{"a[1].sum", "20"}, {"a[3].sum", "60"}, {"total", "120"}, {"rose", "1"}, {"e[1].EN", "1"}}},

    {"NestedBlocksAndInOut", R"(
FUNCTION_BLOCK INNER
VAR_INPUT x : INT; END_VAR
VAR_OUTPUT y : INT; END_VAR
    y := x * 2;
END_FUNCTION_BLOCK
FUNCTION_BLOCK OUTER
VAR_IN_OUT acc : INT; END_VAR
VAR i : INNER; END_VAR
    i(x := acc);
    acc := i.y + 1;
END_FUNCTION_BLOCK
PROGRAM P
VAR o : OUTER; v : INT := 1; END_VAR
    o(acc := v);
END_PROGRAM)", 3, {{"v", "15"}, {"o.i.y", "14"}}},

    {"UserFunctionsFormalAndInformal", R"(
FUNCTION SCALE : REAL
VAR_INPUT x : INT; gain : REAL := 2.0; END_VAR
VAR t : REAL; END_VAR
    t := INT_TO_REAL(x) * gain;
    SCALE := t + 0.5;
END_FUNCTION
FUNCTION SIGN : INT
VAR_INPUT v : DINT; END_VAR
    IF v < 0 THEN SIGN := -1; RETURN; END_IF;
    SIGN := 1;
END_FUNCTION
PROGRAM P
VAR a : REAL; b : REAL; c : INT; d : INT; END_VAR
    a := SCALE(3, 1.5);
    b := SCALE(gain := 10.0, x := 2);
    c := SIGN(-5);
    d := SIGN(v := 7) + SIGN(0);
END_PROGRAM)", 1, {{"a", "5"}, {"b", "20.5"}, {"c", "-1"}, {"d", "2"}}},

    {"FunctionOutputsAndInOuts", R"(
FUNCTION DIVMOD : BOOL
VAR_INPUT a : DINT; b : DINT; END_VAR
VAR_OUTPUT q : DINT; r : DINT; END_VAR
    IF b = 0 THEN DIVMOD := FALSE; RETURN; END_IF;
    q := a / b;
    r := a MOD b;
    DIVMOD := TRUE;
END_FUNCTION
FUNCTION BUMP : INT
VAR_IN_OUT v : INT; END_VAR
VAR_INPUT inc : INT := 1; END_VAR
    v := v + inc;
    BUMP := v * 2;
END_FUNCTION
PROGRAM P
VAR ok : BOOL; bad : BOOL; q : DINT; r : LINT; n : INT := 5; twice : INT; END_VAR
    ok := DIVMOD(a := 17, b := 5, q => q, r => r);
    bad := DIVMOD(a := 1, b := 0);
    twice := BUMP(n, 10);
    twice := BUMP(v := n) + twice;
END_PROGRAM)", 1, {{"ok", "1"}, {"bad", "0"}, {"q", "3"}, {"r", "2"}, {"n", "16"}, {"twice", "62"}}},

    {"StandardFunctionsGenericAndTyped", R"(
PROGRAM P
VAR l : INT; mx : DINT; mn : REAL; s : INT; mux : INT; sh : BYTE; ro : BYTE; r : INT; t : DINT; ge : BOOL; mv : INT; ex : REAL; END_VAR
    l := LIMIT(0, 150, 100);
    mx := MAX(3, 9, -2, 7);
    mn := MIN(1.5, -0.5);
    s := SEL(TRUE, 1, 2);
    mux := MUX(2, 10, 20, 30);
    sh := SHL(BYTE#16#81, 1);
    ro := ROL(BYTE#16#81, 1);
    r := REAL_TO_INT(2.5) + REAL_TO_INT(-1.6);
    t := TRUNC(-2.7);
    ge := GE(5, 4, 4);
    mv := MOVE(42);
    ex := EXPT(2.0, 10);
END_PROGRAM)", 1, {{"l", "100"}, {"mx", "9"}, {"mn", "-0.5"}, {"s", "2"}, {"mux", "30"}, {"sh", "2"}, {"ro", "3"}, {"t", "-2"}, {"ge", "1"}, {"mv", "42"}, {"ex", "1024"}}},

    {"StringsAssignCompareAndFunctions", R"(
PROGRAM P
VAR a : STRING := 'Hello'; b : STRING; n : INT; f : INT; l : STRING; long : STRING; q : STRING; END_VAR
    b := CONCAT(a, ', ', 'world');
    n := LEN(b);
    f := FIND(b, 'world');
    l := LEFT(b, 4);
    q := 'it$'s $$5';
    long := CONCAT(b, b, b, b, b, b, b, b, b, b, b);    (* 132 characters: cut to 126 *)
    n := n + LEN(long) * 0;
END_PROGRAM)", 1, {{"b", "'Hello, world'"}, {"n", "12"}, {"f", "8"}, {"l", "'Hell'"}, {"q", "'it's $5'"}}},

    {"TimeDateAndTimeOfDay", R"(
PROGRAM P
VAR t : TIME := T#1s500ms; u : TIME; tod1 : TOD := TOD#23:59:59; tod2 : TOD; d1 : DATE := D#2024-03-01; d2 : DATE := D#2024-02-28; dd : TIME;
    half : TIME; dt1 : DT := DT#2024-01-01-00:00:00; dt2 : DT; ms : DINT; END_VAR
    u := t + T#250ms - T#1s;
    tod2 := tod1 + T#2s;                 (* wraps past midnight *)
    dd := d1 - d2;                        (* two days in a leap year *)
    half := t / 2;
    dt2 := dt1 + T#1h;
    ms := TIME_TO_DINT(t);
END_PROGRAM)", 1, {{"u", "750000000"}, {"tod2", "1000000000"}, {"dd", "172800000000000"}, {"half", "750000000"}, {"dt2", "1704070800000000000"}, {"ms", "1500"}}},

    {"BitAccessReadsOneBit", R"(
PROGRAM P
VAR w : WORD := 16#8001; i : SINT := -128; b0 : BOOL; b1 : BOOL; b15 : BOOL; s7 : BOOL; END_VAR
    b0 := w.0;  b1 := w.1;  b15 := w.15;  s7 := i.7;
END_PROGRAM)", 1, {{"b0", "1"}, {"b1", "0"}, {"b15", "1"}, {"s7", "1"}}},

    {"ConstantsAndTypedLiterals", R"(
PROGRAM P
VAR CONSTANT N : INT := 4; K : DINT := N * 3; END_VAR
VAR a : ARRAY[1..N] OF INT; b : DINT; c : INT; h : DWORD; o : USINT; END_VAR
    a[N] := N;
    b := K + INT#-5;
    c := 2#1010 + 8#17;
    h := 16#DEAD_BEEF;
    o := USINT#255;
END_PROGRAM)", 1, {{"a[4]", "4"}, {"b", "7"}, {"c", "25"}, {"h", "3735928559"}, {"o", "255"}}},

    {"GlobalsThroughExternal", R"(
PROGRAM A
VAR_EXTERNAL shared : INT; END_VAR
    shared := shared + 1;
END_PROGRAM
PROGRAM B
VAR_EXTERNAL shared : INT; END_VAR
VAR seen : INT; END_VAR
    seen := shared;
END_PROGRAM
CONFIGURATION C
    VAR_GLOBAL shared : INT := 100; END_VAR
    RESOURCE R ON PLC
        TASK T(INTERVAL := T#10ms, PRIORITY := 1);
        PROGRAM first WITH T : A;
        PROGRAM second WITH T : B;
    END_RESOURCE
END_CONFIGURATION)", 2, {{"shared", "102"}, {"second.seen", "102"}}},

    {"TasksRunOnTheirIntervalInPriorityOrder", R"(
PROGRAM FAST
VAR_EXTERNAL order : DINT; END_VAR
VAR n : INT; END_VAR
    n := n + 1;
    order := order * 10 + 1;
END_PROGRAM
PROGRAM SLOW
VAR_EXTERNAL order : DINT; END_VAR
VAR n : INT; END_VAR
    n := n + 1;
    order := order * 10 + 2;
END_PROGRAM
CONFIGURATION C
    VAR_GLOBAL order : DINT; END_VAR
    RESOURCE R ON PLC
        TASK T_SLOW(INTERVAL := T#30ms, PRIORITY := 0);
        TASK T_FAST(INTERVAL := T#10ms, PRIORITY := 5);
        PROGRAM f WITH T_FAST : FAST;
        PROGRAM s WITH T_SLOW : SLOW;
    END_RESOURCE
END_CONFIGURATION)", 6, {{"f.n", "6"}, {"s.n", "2"}, {"order", "11211121"}}},

    {"SeveralInstancesOfOneProgramKeepTheirOwnState", R"(
PROGRAM COUNT
VAR n : INT; END_VAR
VAR_INPUT step : INT := 1; END_VAR
    n := n + step;
END_PROGRAM
CONFIGURATION C
    RESOURCE R ON PLC
        TASK T1(INTERVAL := T#5ms, PRIORITY := 0);
        TASK T2(INTERVAL := T#20ms, PRIORITY := 0);
        PROGRAM a WITH T1 : COUNT;
        PROGRAM b WITH T2 : COUNT;
        PROGRAM c : COUNT;
    END_RESOURCE
END_CONFIGURATION)", 8, {{"a.n", "8"}, {"b.n", "2"}, {"c.n", "8"}}},

    // A literal beside a variable takes the variable's type, or the
    // narrowest type that one widens to and that holds the literal; operands
    // of literals alone are folded in the type of the context.
    {"LiteralsTakeTheirTypeFromTheContext", R"(
PROGRAM P
VAR i : INT := 1; us : USINT; w : BYTE := 16#F0; d, d2, m, k : DINT; b1, b2, b3, b4 : BOOL; r, r2, r3 : REAL; j : INT := 7;
    x : WORD; u : UDINT := 5; b5 : BOOL; END_VAR
    b1 := i < 40000;
    b2 := i = 65537;
    d := i + 70000;
    d2 := i * 65536;
    m := MAX(i, 70000);
    b3 := us > -1;
    r := i * 2.5;
    b4 := i > 0.5;
    r2 := 7 / 2;
    k := 1 / 2 * 4;
    r3 := j / 2;
    x := w OR 16#100;
    b5 := u > -1;
END_PROGRAM)", 1, {{"b1", "1"}, {"b2", "0"}, {"d", "70001"}, {"d2", "65536"}, {"m", "70000"}, {"b3", "1"}, {"r", "2.5"},
                   {"b4", "1"}, {"r2", "3.5"}, {"k", "0"}, {"r3", "3"}, {"x", "496"}, {"b5", "1"}}},

    {"TimeNegation", R"(
PROGRAM P
VAR t : TIME := T#1500ms; n, z, back : TIME; END_VAR
    n := -t;
    z := -T#0s;
    back := -n + T#1ms;
END_PROGRAM)", 1, {{"n", "-1500000000"}, {"z", "0"}, {"back", "1501000000"}}},

    // A literal with no type of its own around it (a TIME's factor) takes
    // the first of DINT, LINT and ULINT that holds it, below DINT's range
    // too: -3000000000 used to be cut to a DINT.
    {"ALargeFactorOfATimeKeepsItsValue", R"(
PROGRAM P
VAR t : TIME := T#1ns; m, p, q : TIME; END_VAR
    m := t * -3000000000;
    p := t * 3000000000;
    q := T#9s / -3000000000;
END_PROGRAM)", 1, {{"m", "-3000000000"}, {"p", "3000000000"}, {"q", "-3"}}},

    // Aliases name each other in any order; another name of a structure is
    // that structure.
    {"AliasesInAnyOrder", R"(
TYPE A1 : A2; A2 : S; S : STRUCT x : INT; END_STRUCT; V : ARRAY[1..2] OF A1; N1 : N2; N2 : INT; END_TYPE
PROGRAM P
VAR a : A1; v : V; k : INT; n : N1 := 7; END_VAR
    a.x := 5;
    v[2] := a;
    k := v[2].x + n;
END_PROGRAM)", 1, {{"k", "12"}, {"v[2].x", "5"}, {"n", "7"}}},

    // Without an initial value of its own a variable takes its type's: a
    // derived type's declared value, a subrange's lower limit; as a member
    // of a structure or an element of an array too.
    {"DefaultInitialValuesComeFromTheType", R"(
TYPE
    T_SPEED : INT := 250;
    T_PCT : INT(-5..100);
    T_LOW : INT(10..20);
    T_FAST : T_SPEED;
    T_SET : INT(0..400) := 300;
    T_RATIO : REAL := 1.5;
    T_REC : STRUCT s : T_SPEED; p : T_PCT; l : T_LOW; own : T_SPEED := 7; END_STRUCT;
END_TYPE
PROGRAM P
VAR
    speed : T_SPEED; pct : T_PCT; low : T_LOW; fast : T_FAST; set : T_SET; ratio : T_RATIO;
    given : T_SPEED := 5;
    rec : T_REC;
    speeds : ARRAY[1..2] OF T_SPEED;
    lows : ARRAY[1..2] OF T_LOW;
    recs : ARRAY[0..1] OF T_REC;
END_VAR
END_PROGRAM)", 1, {{"speed", "250"}, {"pct", "-5"}, {"low", "10"}, {"fast", "250"}, {"set", "300"}, {"ratio", "1.5"},
                   {"given", "5"}, {"rec.s", "250"}, {"rec.p", "-5"}, {"rec.l", "10"}, {"rec.own", "7"}, {"speeds[2]", "250"},
                   {"lows[1]", "10"}, {"recs[1].s", "250"}, {"recs[0].l", "10"}}},

    // STRING[n] keeps at most n characters, wherever a value is stored.
    {"SizedStringsCutAtTheirLength", R"(
TYPE T_NAME : STRING[5]; T_REC : STRUCT s : STRING[2] := 'xyz'; END_STRUCT; END_TYPE
FUNCTION F4 : STRING[4]
VAR_INPUT a : STRING[3]; END_VAR
    F4 := CONCAT(a, '123456');
END_FUNCTION
FUNCTION_BLOCK B
VAR_INPUT i : STRING[2]; END_VAR
VAR_OUTPUT o : STRING; END_VAR
    o := i;
END_FUNCTION_BLOCK
PROGRAM P
VAR
    s : STRING[3] := 'abcdef';
    t : STRING[3];
    n : T_NAME := 'abcdefgh';
    f : STRING;
    r : T_REC;
    a : ARRAY[1..2] OF STRING[1] := ['pq', 'rs'];
    b : B;
    o, full : STRING;
    len_s : INT;
END_VAR
    t := 'ABCDEF';
    f := F4('wxyz');
    b(i := 'klm', o => o);
    full := CONCAT(s, 'Z');
    len_s := LEN(s);
END_PROGRAM)", 1, {{"s", "'abc'"}, {"t", "'ABC'"}, {"n", "'abcde'"}, {"f", "'wxy1'"}, {"r.s", "'xy'"}, {"a[1]", "'p'"},
                   {"a[2]", "'r'"}, {"o", "'kl'"}, {"full", "'abcZ'"}, {"len_s", "3"}}},

    // A VAR_IN_OUT is the caller's variable itself: two in-outs bound to
    // one variable see each other's writes, in blocks and in functions, for
    // plain and located variables, and when passed on to another call.
    {"InOutsArePassedByReference", R"(
FUNCTION BUMP2 : INT
VAR_IN_OUT a, b : INT; END_VAR
    a := a + 1;
    b := b + 1;
    BUMP2 := a;
END_FUNCTION
FUNCTION_BLOCK TWO
VAR_IN_OUT a, b : INT; END_VAR
VAR_OUTPUT seen : INT; END_VAR
    a := a + 1;
    b := b + 1;
    seen := a;
END_FUNCTION_BLOCK
FUNCTION_BLOCK OUTER
VAR_IN_OUT v : INT; END_VAR
VAR inner : TWO; r : INT; END_VAR
    inner(a := v, b := v);
    r := BUMP2(v, v);
END_FUNCTION_BLOCK
PROGRAM P
VAR x, y, z, fr, w : INT; q AT %QW0 : INT; t : TWO; t2 : TWO; o : OUTER; END_VAR
    t(a := x, b := x);
    y := t.seen;
    fr := BUMP2(z, z);
    t2(a := q, b := q);
    o(v := w);
END_PROGRAM)", 1, {{"x", "2"}, {"y", "2"}, {"z", "2"}, {"fr", "2"}, {"q", "2"}, {"w", "4"}, {"o.r", "4"}}},

    // Inputs, outputs and in-outs of a block may be structures and arrays.
    {"BlockParametersOfStructureAndArrayType", R"(
TYPE PT : STRUCT x : INT; y : INT; END_STRUCT; END_TYPE
FUNCTION_BLOCK GEO
VAR_INPUT p : PT; k : ARRAY[1..3] OF INT; END_VAR
VAR_OUTPUT twice : PT; rev : ARRAY[1..3] OF INT; END_VAR
VAR_IN_OUT acc : PT; hist : ARRAY[0..1] OF INT; END_VAR
VAR i : INT; END_VAR
    twice.x := p.x * 2;
    twice.y := p.y * 2;
    FOR i := 1 TO 3 DO rev[i] := k[4 - i]; END_FOR;
    acc.x := acc.x + p.x;
    hist[1] := hist[0] + 1;
END_FUNCTION_BLOCK
PROGRAM P
VAR g : GEO; a, t, s : PT := (x := 1, y := 2); ks : ARRAY[1..3] OF INT := [10, 20, 30]; rs : ARRAY[1..3] OF INT;
    h : ARRAY[0..1] OF INT := [5, 0]; END_VAR
    g(p := a, k := ks, twice => t, rev => rs, acc := s, hist := h);
END_PROGRAM)", 1, {{"t.x", "2"}, {"t.y", "4"}, {"rs[1]", "30"}, {"rs[3]", "10"}, {"g.twice.y", "4"}, {"g.rev[2]", "20"},
                   {"s.x", "2"}, {"s.y", "2"}, {"h[1]", "6"}}},

    // Operands and arguments are evaluated left to right, also where a
    // later one calls a function that changes what an earlier one reads.
    {"EvaluationIsLeftToRight", R"(
FUNCTION F : DINT
VAR_IN_OUT c : DINT; END_VAR
VAR_INPUT k : DINT; END_VAR
    c := c * 10 + k;
    F := c;
END_FUNCTION
FUNCTION DOUBLE : DINT
VAR_IN_OUT c : DINT; END_VAR
    c := c * 2;
    DOUBLE := 0;
END_FUNCTION
FUNCTION PAIR : DINT
VAR_INPUT a, b : DINT; END_VAR
    PAIR := a * 1000 + b;
END_FUNCTION
PROGRAM P
VAR c1 : DINT := 1; c2 : DINT; c3 : DINT; c4 : DINT := 1; c5 : DINT; c6 : DINT := 1;
    r1, r2, r3, r4, r5 : DINT; b6 : BOOL; c7, i, n7 : DINT; END_VAR
    r1 := F(c1, 1) - F(c1, 2);
    r2 := ADD(F(c2, 1), F(c2, 2), F(c2, 3));
    r3 := PAIR(F(c3, 1), F(c3, 2));
    r4 := c4 + DOUBLE(c4);
    r5 := PAIR(b := F(c5, 1), a := F(c5, 2));
    b6 := c6 < DOUBLE(c6) + 2;
    FOR i := F(c7, 1) TO F(c7, 2) BY F(c7, 3) - 120 DO
        n7 := n7 + 1;
    END_FOR;
END_PROGRAM)", 1, {{"r1", "-101"}, {"c1", "112"}, {"r2", "136"}, {"c2", "123"}, {"r3", "1012"}, {"r4", "1"}, {"c4", "2"},
                   {"r5", "12001"}, {"b6", "1"}, {"c7", "123"}, {"n7", "4"}}},

    // A constant expression of literals has the value the checker folds,
    // whatever its intermediate results would wrap to in the target type.
    {"LiteralExpressionsHaveTheirFoldedValue", R"(
PROGRAM P
VAR s : SINT; b : BOOL; w : WORD; k : DINT; r : REAL; END_VAR
    s := (100 + 100) / 2;
    b := 1000000 * 1000000 > 0;
    w := (16#FFFF + 1) / 2;
    k := -(2147483647 + 1) / 2;
    r := 7 / 2 + 1;
END_PROGRAM)", 1, {{"s", "100"}, {"b", "1"}, {"w", "32768"}, {"k", "-1073741824"}, {"r", "4.5"}}},

    // A constant expression with a typed operand folds as run time
    // computes it: in that type, wrapping as it wraps.
    {"ConstantExpressionsFoldAsRunTimeComputes", R"(
PROGRAM P
VAR CONSTANT c : SINT := 100; big : INT := 32767; END_VAR
VAR x : SINT; hit : INT; k : DINT := c * 2; n : INT; w : DINT := big + 1; v : DINT := big + 70000; END_VAR
    x := c * 2;
    CASE x OF
        c * 2: hit := 1;
    ELSE
        hit := 2;
    END_CASE;
    n := big + 1;
END_PROGRAM)", 1, {{"x", "-56"}, {"hit", "1"}, {"k", "-56"}, {"n", "-32768"}, {"w", "-32768"}, {"v", "102767"}}},

    {"LocatedVariablesOfEverySize", R"(
PROGRAM P
VAR
    inb AT %IX0.3 : BOOL;
    inw AT %IW3 : WORD;
    ind AT %ID4 : DINT;
    outb AT %QB1 : BYTE;
    outl AT %QL2 : LREAL;
    mem AT %MD10 : REAL;
    outx AT %QX0.7 : BOOL;
END_VAR
    outb := 16#5A;
    outl := DINT_TO_LREAL(ind) * 0.5;
    mem := mem + 1.0;
    outx := NOT inb;
END_PROGRAM)", 2, {{"outb", "90"}, {"outl", "0"}, {"mem", "2"}, {"outx", "1"}, {"inw", "0"}}},

    // The typed counters count in their own type: PV is not cut to INT, and
    // the count stops at the ends of that type's range instead of wrapping.
    // pulse rises in cycles 1, 3, 5 and 7.
    {"TypedCountersCountInTheirTypeAndStopAtItsEnds", R"(
PROGRAM P
VAR n : INT; pulse : BOOL;
    up : CTU_DINT; reset : CTU_UDINT; down : CTD_UDINT; fall : CTD_LINT;
    top : CTUD_ULINT; bottom : CTUD_LINT; mid : CTUD_DINT; END_VAR
    n := n + 1;
    pulse := NOT pulse;
    up(CU := pulse, PV := 65540);
    reset(CU := pulse, R := n = 5, PV := 1);
    down(CD := pulse, LD := n = 1, PV := 2);
    fall(CD := pulse, LD := n = 1, PV := -9223372036854775806);
    top(CU := pulse, LD := n = 1, PV := 18446744073709551614);
    bottom(CD := pulse, LD := n = 1, PV := -9223372036854775807);
    mid(CU := pulse, CD := pulse AND n = 7, PV := 100000);
END_PROGRAM)", 7, {{"up.CV", "4"}, {"up.Q", "0"}, {"reset.CV", "1"}, {"reset.Q", "1"},
                   {"down.CV", "0"}, {"down.Q", "1"}, {"fall.CV", "-9223372036854775808"}, {"fall.Q", "1"},
                   {"top.CV", "18446744073709551615"}, {"top.QU", "1"}, {"top.QD", "0"},
                   {"bottom.CV", "-9223372036854775808"}, {"bottom.QD", "1"}, {"bottom.QU", "0"},
                   {"mid.CV", "3"}, {"mid.QU", "0"}, {"mid.QD", "0"}}},

    // A bit is written through its variable: the other bits stay, a signed
    // integer's sign bit is a bit like the others, a subrange clamps what
    // the bit makes of it, an element's index is evaluated once, and the
    // variable is read after the value, which may change it.
    {"WritingASingleBit", R"(
TYPE S : STRUCT w : WORD; k : ARRAY[0..2] OF BYTE; END_STRUCT; END_TYPE
FUNCTION NEXT : INT
VAR_IN_OUT n : INT; END_VAR
    n := n + 1;
    NEXT := n;
END_FUNCTION
FUNCTION CLOBBER : BOOL
VAR_IN_OUT v : WORD; END_VAR
    v := 16#FF00;
    CLOBBER := TRUE;
END_FUNCTION
FUNCTION PASS : BOOL
VAR_INPUT a : BOOL; END_VAR
VAR_OUTPUT o : BOOL; END_VAR
    o := a;
    PASS := a;
END_FUNCTION
FUNCTION HIGH : WORD
    HIGH.15 := TRUE;
END_FUNCTION
PROGRAM P
VAR w : WORD := 16#00F0; i : INT; u : ULINT; d : DINT := -1; s : S; arr : ARRAY[1..3] OF DWORD; n : INT;
    q AT %QW0 : WORD; sr : INT(0..100); w2 : WORD; t : BYTE; r : R_TRIG; ob : BYTE; ok : BOOL; g : WORD; END_VAR
    IF n = 0 THEN
        w.4 := FALSE;
        w.0 := TRUE;
        i.15 := TRUE;
        u.63 := TRUE;
        d.31 := FALSE;
        s.w.1 := TRUE;
        s.k[2].7 := TRUE;
        arr[NEXT(n)].31 := TRUE;
        q.3 := TRUE;
        sr.7 := TRUE;
        w2.0 := CLOBBER(w2);
        r(CLK := TRUE, Q => ob.2);
        ok := PASS(TRUE, o => ob.5);
        g := HIGH();
    END_IF;
    t.1 := NOT t.1;
END_PROGRAM)", 3, {{"w", "225"}, {"i", "-32768"}, {"u", "9223372036854775808"}, {"d", "2147483647"}, {"s.w", "2"},
                   {"s.k[2]", "128"}, {"s.k[1]", "0"}, {"arr[1]", "2147483648"}, {"arr[2]", "0"}, {"n", "1"}, {"q", "8"},
                   {"sr", "100"}, {"w2", "65281"}, {"ob", "36"}, {"g", "32768"}, {"t", "2"}}},

    // NOT before an output binding stores the output negated, for blocks
    // and functions, into any BOOL target; the instance keeps the output
    // as it is.
    {"NegatedOutputBindings", R"(
FUNCTION F : INT
VAR_INPUT a : BOOL; END_VAR
VAR_OUTPUT o : BOOL; n : INT; END_VAR
    o := a;
    n := 5;
    F := 1;
END_FUNCTION
PROGRAM P
VAR t : TON; x : BOOL; y : BOOL := TRUE; z, q : BOOL; w : WORD; k, m : INT; arr : ARRAY[0..1] OF BOOL := [TRUE, TRUE];
    c : CTU; r : R_TRIG; END_VAR
    t(IN := TRUE, PT := T#1h, NOT Q => x);
    k := F(TRUE, NOT o => y);
    m := F(a := FALSE, NOT o => w.3, n => k) + F(TRUE);
    c(CU := TRUE, PV := 0, NOT Q => arr[1]);
    r(CLK := TRUE, NOT Q => z);
    q := r.Q;
END_PROGRAM)", 2, {{"x", "1"}, {"y", "0"}, {"w", "8"}, {"k", "5"}, {"m", "2"}, {"arr[0]", "1"}, {"arr[1]", "0"},
                   {"z", "1"}, {"q", "0"}}},

    // n(v1, v2, ...) repeats a whole list; the elements after the last value
    // keep their type's default (the derived type's own); an array member
    // of a structure takes its list in every variable and element of it.
    {"ArrayInitialValuesWithRepetition", R"(
TYPE T_SEVEN : INT := 7; END_TYPE
TYPE S : STRUCT
    k : ARRAY[0..3] OF INT := [3(5)];
    m : ARRAY[1..2, 1..2] OF REAL := [1.5, 2(2.5)];
    n : INT := 4;
END_STRUCT; END_TYPE
PROGRAM P
VAR a : ARRAY[0..3] OF INT := [4(9)];
    b : ARRAY[0..6] OF INT := [2(1, 2), 3(0)];
    c : ARRAY[0..4] OF DINT := [3(5), 2];
    d : ARRAY[1..5] OF T_SEVEN := [2(1)];
    e : ARRAY[0..1, 0..2] OF BYTE := [2(16#0F, 16#F0)];
    f : ARRAY[0..2] OF BOOL := [TRUE];
    s : S; t : ARRAY[0..1] OF S; END_VAR
END_PROGRAM)", 1, {{"a[0]", "9"}, {"a[3]", "9"}, {"b[0]", "1"}, {"b[1]", "2"}, {"b[2]", "1"}, {"b[3]", "2"}, {"b[4]", "0"},
                   {"b[6]", "0"}, {"c[2]", "5"}, {"c[3]", "2"}, {"c[4]", "0"}, {"d[2]", "1"}, {"d[3]", "7"}, {"d[5]", "7"},
                   {"e[0,0]", "15"}, {"e[0,1]", "240"}, {"e[1,0]", "240"}, {"e[1,2]", "0"}, {"f[0]", "1"}, {"f[2]", "0"},
                   {"s.k[0]", "5"}, {"s.k[2]", "5"}, {"s.k[3]", "0"}, {"s.m[1,1]", "1.5"}, {"s.m[2,1]", "2.5"}, {"s.m[2,2]", "0"},
                   {"s.n", "4"}, {"t[1].k[1]", "5"}, {"t[1].m[1,2]", "2.5"}}},

    // An array of structures takes one (member := ..) list per element, in
    // row-major order, repeated like any value; the members and elements it
    // leaves out keep the structure's own initial values.
    {"ArrayOfStructuresInitialValues", R"(
TYPE S : STRUCT a : INT; b : BOOL := TRUE; k : ARRAY[0..1] OF INT := [2(6)]; END_STRUCT; END_TYPE
PROGRAM P
VAR s : ARRAY[0..2] OF S := [(a := 1), (a := 2, b := FALSE)];
    g : ARRAY[1..2, 1..3] OF S := [2((a := 3), (a := 4, b := FALSE)), (a := 5)];
    x : INT; END_VAR
    x := s[1].a + g[2, 3].a;
END_PROGRAM)", 1, {{"s[0].a", "1"}, {"s[0].b", "1"}, {"s[1].a", "2"}, {"s[1].b", "0"}, {"s[2].a", "0"}, {"s[2].b", "1"},
                   {"s[1].k[1]", "6"}, {"g[1,1].a", "3"}, {"g[1,2].a", "4"}, {"g[1,2].b", "0"}, {"g[1,3].a", "3"}, {"g[2,1].a", "4"},
                   {"g[2,2].a", "5"}, {"g[2,3].a", "0"}, {"g[2,3].b", "1"}, {"x", "2"}}},
};

// The lambda replaces GoogleTest's running index by the name of the case, giving names such as
// Programs/Language.ValuesAfterCycles/TimeNegation. Test filters then keep working when rows are
// inserted or moved.
INSTANTIATE_TEST_SUITE_P(Programs, Language, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Tasks of 10 ms and 30 ms share a period of 3 base ticks. The tick counter
// wraps at a multiple of that period, so every task keeps its phase across
// the wrap, but only near 2^32: a host counts cycles by tick differences, and
// a counter wrapping every 3 cycles would make one dropped sample hide cycles.
TEST(Language, TheTickWrapsNearTwoToThe32AtAMultipleOfTheCommonPeriod) {
    std::string diagnostics;
    // Both instances run the same program but keep separate counters, so f.n and s.n tell how
    // often each task ran. The base tick is 10 ms, the greatest common divisor of the intervals,
    // and both tasks fall together again every 30 ms, which makes the 3 ticks the checks below
    // rely on.
    auto m = Module::build(R"(
PROGRAM P
VAR n : INT; END_VAR
    n := n + 1;
END_PROGRAM
CONFIGURATION C
    RESOURCE R ON PLC
        TASK FAST(INTERVAL := T#10ms, PRIORITY := 0);
        TASK SLOW(INTERVAL := T#30ms, PRIORITY := 0);
        PROGRAM f WITH FAST : P;
        PROGRAM s WITH SLOW : P;
    END_RESOURCE
END_CONFIGURATION)", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    // The address is that of the variable inside the built module, so reading and writing through
    // it acts on the running program. The symbol carries no type; the cast alone states that the
    // counter has 32 bits and has to agree with the generated code.
    auto *greatest = static_cast<uint32_t *>(m->symbol("greatest_tick_count__"));
    ASSERT_NE(greatest, nullptr);
    // Together these two checks allow exactly one value. Only 4294967293, 4294967294 and
    // 4294967295 are greater than 0xFFFFFFFF - 3, and of these only 4294967295, which is 3 *
    // 1431655765, is divisible by 3.
    EXPECT_EQ(*greatest % 3u, 0u);
    EXPECT_GT(*greatest, 0xFFFFFFFFu - 3u);

    // Just before the wrap, the slow task still runs on every third cycle.
    auto *tick = static_cast<uint32_t *>(m->symbol("__tick"));
    // Fatal, as the pointer is written through below; an EXPECT would report the missing symbol
    // and then crash the whole test program.
    ASSERT_NE(tick, nullptr);
    // The module is initialised before the tick is moved, so that nothing set up here can replace
    // the value written next.
    m->init();
    *tick = *greatest - 4;
    // A cycle advances the tick before it runs the tasks, which is why the start value is greatest
    // - 4 for a first tick of greatest - 3. With greatest at 4294967295 the ticks are 4294967292,
    // 4294967293, 4294967294, 0, 1 and 2; the value greatest itself never occurs, because the
    // counter returns to 0 there.
    m->cycle(6);  // ticks greatest-3, -2, -1, 0, 1, 2
    // The fast task is due on every tick, so its count shows that the wrap neither drops nor
    // repeats a cycle.
    EXPECT_EQ(m->get_int("f.n"), 6);
    // The two runs are three cycles apart, the same distance as anywhere else. A counter left to
    // wrap at 2^32 would also pass through 4294967295, a multiple of 3, directly before 0; the
    // slow task would then run in two successive cycles and the count would be 3.
    EXPECT_EQ(m->get_int("s.n"), 2);  // at greatest-3 and at 0
}

}  // namespace

namespace {

// The map gives a STRING[n] its length; the cell is the same for every n.
TEST(Language, TheMapGivesTheLengthOfASizedString) {
    std::string diagnostics;
    // The module is built but neither initialised nor run: length and size are properties of the
    // declarations, available from the map as soon as the build has succeeded. The two variables
    // differ only in whether a length is declared.
    auto m = Module::build(R"(
PROGRAM P
VAR s : STRING[3]; t : STRING; END_VAR
END_PROGRAM)", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    // The declared length in characters, which is the limit for a value stored in this variable.
    // Someone writing to it from outside has to go by this entry, since the size below does not
    // reveal the limit.
    EXPECT_EQ(m->variable("s")["length"], 3);
    // A STRING without a length gets 126, so the entry is present for it as well and a reader of
    // the map needs no special case.
    EXPECT_EQ(m->variable("t")["length"], 126);
    // Checked on the short string on purpose: although it holds 3 characters at most, its cell is
    // still 127 bytes, one more than the default length of 126. Strings of different declared
    // lengths therefore have the same layout in memory.
    EXPECT_EQ(m->variable("s")["size"], 127);
}

}  // namespace

namespace {

// A program that must not build, with the message it has to be refused with. There are no cycles
// or values, since no module comes out of it. Each source should contain a single mistake, so that
// the message can only come from the rule the row is named after.
struct Refused {
    const char *name;
    // Mostly a single line; where a function is needed too, two adjacent literals are joined by
    // the compiler into one source, with \n between the two units.
    const char *source;
    // Matched as a substring, so position and severity around it are free, but the wording, the
    // names and the numbers are fixed. Rewording a message in the checker means changing it here
    // as well.
    const char *message;  // a part of plc-build's diagnostics
};

// A second overload, needed because the one for Case does not apply to this type; it too has to
// stay in the namespace of its parameter.
void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

// A fixture has one parameter type, so the refused programs need a class of their own beside
// Language.
class LanguageRefuses : public testing::TestWithParam<Refused> {};

// The checker refuses these with a message of its own; none of them may get
// as far as the C++ compiler.
TEST_P(LanguageRefuses, WithItsMessage) {
    const Refused &r = GetParam();
    std::string diagnostics;
    // The diagnostics are the real result here; the returned module is only tested for being null.
    auto m = Module::build(r.source, &diagnostics);
    // Not fatal, unlike in the tests that run a module: nothing below dereferences it, and if a
    // program is accepted by mistake the remaining checks still show what was or was not reported.
    EXPECT_FALSE(m);
    // The full diagnostics are streamed on failure, so a refusal for another reason, such as a
    // syntax error in the row itself, can be told apart from a changed wording.
    EXPECT_NE(diagnostics.find(r.message), std::string::npos) << diagnostics;
    // Takes the text C++ anywhere in the diagnostics as the sign that a program got past the
    // checker. A checker message must therefore not contain that text itself, or its row would
    // fail here although the program was refused at the right place.
    EXPECT_EQ(diagnostics.find("C++"), std::string::npos) << diagnostics;
}

// Counts and ranges in the messages follow from the sources. In [2(1, 2)] the list of two values
// is repeated twice, which makes 4 values for the 3 elements of ARRAY[0..2]; [1, 2(3)] is one
// value plus two copies, 3 for 2 elements. Bit 16 is the first one outside a WORD, whose bits run
// from 0 to 15, so these rows test the boundary itself.
const Refused refused[] = {
    {"BitBeyondTheWidth", "PROGRAM P VAR w : WORD; END_VAR w.16 := TRUE; END_PROGRAM", "bit 16 is outside WORD (0..15)"},
    {"BitBeyondALocatedWord", "PROGRAM P VAR q AT %QW0 : WORD; END_VAR q.16 := TRUE; END_PROGRAM", "bit 16 is outside WORD (0..15)"},
    {"BitOfABool", "PROGRAM P VAR b : BOOL; END_VAR b.0 := TRUE; END_PROGRAM", "bit access needs a bit string or an integer, not BOOL"},
    {"BitOfAReal", "PROGRAM P VAR r : REAL; END_VAR r.0 := TRUE; END_PROGRAM", "bit access needs a bit string or an integer, not REAL"},
    {"BitGetsANumber", "PROGRAM P VAR w : WORD; END_VAR w.1 := 1; END_PROGRAM", "cannot assign integer literal to BOOL"},
    {"BitOfAConstant", "PROGRAM P VAR CONSTANT c : WORD := 0; END_VAR c.1 := TRUE; END_PROGRAM", "cannot assign to constant 'c'"},
    {"BitOfTheForControlVariable", "PROGRAM P VAR i : INT; END_VAR FOR i := 0 TO 3 DO i.1 := TRUE; END_FOR; END_PROGRAM",
     "the control variable 'i' cannot be changed inside its FOR loop"},
    {"BitOfABlockOutput", "PROGRAM P VAR c : CTU; END_VAR c.CV.1 := TRUE; END_PROGRAM", "cannot assign to output 'CV' of a block instance"},
    {"BitAsAnInOut",
     "FUNCTION F : BOOL VAR_IN_OUT x : BOOL; END_VAR F := x; END_FUNCTION\n"
     "PROGRAM P VAR w : WORD; b : BOOL; END_VAR b := F(w.3); END_PROGRAM",
     "cannot pass as VAR_IN_OUT a single bit"},
    {"NegatedOutputNotBool", "PROGRAM P VAR c : CTU; k : INT; END_VAR c(CU := TRUE, NOT CV => k); END_PROGRAM",
     "only a BOOL output can be negated; 'CV' is INT"},
    {"NegatedFunctionOutputNotBool",
     "FUNCTION F : BOOL VAR_OUTPUT n : INT; END_VAR F := TRUE; END_FUNCTION\n"
     "PROGRAM P VAR k : INT; b : BOOL; END_VAR b := F(NOT n => k); END_PROGRAM",
     "only a BOOL output can be negated; 'n' is INT"},
    {"NegatedOutputIntoANumber", "PROGRAM P VAR c : CTU; k : INT; END_VAR c(CU := TRUE, NOT Q => k); END_PROGRAM",
     "cannot bind output BOOL to INT"},
    {"NegatedInput", "PROGRAM P VAR c : CTU; x : BOOL; END_VAR c(NOT CU => x); END_PROGRAM", "'CU' is not an output of CTU"},
    {"NegatedOutputIntoAnExpression", "PROGRAM P VAR c : CTU; x : BOOL; END_VAR c(NOT Q => NOT x); END_PROGRAM",
     "cannot bind an output to this expression"},
    {"MoreRepeatedValuesThanElements", "PROGRAM P VAR a : ARRAY[0..2] OF INT := [2(1, 2)]; END_VAR END_PROGRAM",
     "more initial values (4) than elements (3)"},
    {"MoreValuesThanElementsOfAMember",
     "TYPE S : STRUCT k : ARRAY[0..1] OF INT := [1, 2(3)]; END_STRUCT; END_TYPE PROGRAM P VAR s : S; END_VAR END_PROGRAM",
     "more initial values (3) than elements (2)"},
    {"AListForAScalarMember", "TYPE S : STRUCT k : INT := [1]; END_STRUCT; END_TYPE PROGRAM P VAR s : S; END_VAR END_PROGRAM",
     "[..] initialises arrays only"},
    {"AMemberValueOutOfItsElementsRange",
     "TYPE S : STRUCT k : ARRAY[0..1] OF SINT := [2(300)]; END_STRUCT; END_TYPE PROGRAM P VAR s : S; END_VAR END_PROGRAM",
     "value 300 does not fit SINT (-128..127)"},
    {"ARepeatedValueOfTheWrongType", "PROGRAM P VAR a : ARRAY[0..3] OF BOOL := [2(TRUE, 5)]; END_VAR END_PROGRAM",
     "cannot initialise with integer literal to BOOL"},
    {"MoreStructuresThanElements",
     "TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR s : ARRAY[0..0] OF S := [(a := 1), (a := 2)]; END_VAR END_PROGRAM",
     "more initial values (2) than elements (1)"},
    {"AnElementsUnknownMember",
     "TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR s : ARRAY[0..1] OF S := [(c := 1)]; END_VAR END_PROGRAM",
     "S has no member 'c'"},
    {"StructureValuesForAnArrayOfNumbers", "PROGRAM P VAR s : ARRAY[0..1] OF INT := [(a := 1)]; END_VAR END_PROGRAM",
     "[(member := ..), ..] initialises arrays of structures only"},
    {"StructuresMixedWithValues",
     "TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR s : ARRAY[0..1] OF S := [(a := 1), 5]; END_VAR END_PROGRAM",
     "a list of initial values is of structures or of values, not both"},
    {"AnElementsMemberOutOfRange",
     "TYPE S : STRUCT a : SINT; END_STRUCT; END_TYPE PROGRAM P VAR s : ARRAY[0..1] OF S := [(a := 300)]; END_VAR END_PROGRAM",
     "value 300 does not fit SINT (-128..127)"},
};

// The prefix Programs can be used again because the fixture differs; the tests appear as
// Programs/LanguageRefuses.WithItsMessage followed by the name of the row.
INSTANTIATE_TEST_SUITE_P(Programs, LanguageRefuses, testing::ValuesIn(refused),
                         [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A repetition is written out as copies of its values; a refused value is
// reported once at its place, not once per copy.
TEST(LanguageRefuses, ARepeatedValueIsReportedOnce) {
    std::string diagnostics;
    // The list 5(TRUE, 5) is written out to 10 values, exactly as many as the array has elements,
    // so the only thing to refuse is the integer among the BOOLs. With a shorter array the message
    // about too many values would join in and upset the count checked next.
    EXPECT_FALSE(Module::build("PROGRAM P VAR a : ARRAY[0..9] OF BOOL := [5(TRUE, 5)]; END_VAR END_PROGRAM", &diagnostics));
    // The wrong value occurs in five copies, so reporting each of them would give a count of 5.
    // The singular matters for the match: a total such as 11 errors generated does not contain
    // this text, because an s follows the word error.
    EXPECT_NE(diagnostics.find("1 error generated"), std::string::npos) << diagnostics;
}

}  // namespace
