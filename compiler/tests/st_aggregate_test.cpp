// Structures and arrays as values: through the parameters and results of
// functions and blocks, arrays of arrays, a structure variable's own initial
// value with array members, generic results that take their place's type,
// and the configuration's variables. Each program
// is built into a module, run for some host-driven cycles and read back
// through the variable map.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

struct Expect {
    const char *name;
    std::string value;  // decimal integer, real, or 'text'
};

struct Case {
    const char *name;
    const char *source;
    int cycles;
    std::vector<Expect> expect;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void check_value(const Module &m, const Expect &e) {
    SCOPED_TRACE(e.name);
    const auto &v = m.variable(e.name);
    std::string type = v["type"];
    if (type == "STRING")
        EXPECT_EQ("'" + m.get_string(e.name) + "'", e.value);
    else if (type == "REAL" || type == "LREAL")
        EXPECT_NEAR(m.get_real(e.name), std::stod(e.value), 1e-6 * std::max(1.0, std::fabs(std::stod(e.value))));
    else
        EXPECT_EQ(m.get_int(e.name), std::stoll(e.value));
}

class Aggregates : public testing::TestWithParam<Case> {};

TEST_P(Aggregates, ValuesAfterCycles) {
    const Case &c = GetParam();
    std::string diagnostics;
    auto m = Module::build(c.source, &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(c.cycles);
    for (const Expect &e : c.expect) check_value(*m, e);
}

const Case cases[] = {
    // An input is the callee's own copy: writing it leaves the caller's
    // variable as it was.
    {"FunctionTakesAndReturnsStructures", R"(
TYPE T_PT : STRUCT x : INT; y : INT := 10; END_STRUCT; END_TYPE
FUNCTION ADDP : T_PT
VAR_INPUT a : T_PT; b : T_PT; END_VAR
a.x := a.x + b.x;
ADDP.x := a.x;
ADDP.y := a.y + b.y;
END_FUNCTION
FUNCTION ORIGIN : T_PT
END_FUNCTION
FUNCTION BUMP : INT
VAR_IN_OUT p : T_PT; END_VAR
p.x := p.x + 100;
BUMP := 1;
END_FUNCTION
FUNCTION GETX : INT
VAR_INPUT a : T_PT; n : INT; END_VAR
GETX := a.x * 10 + n;
END_FUNCTION
PROGRAM P
VAR p1 : T_PT := (x := 1, y := 2); p2 : T_PT; p3 : T_PT; o : T_PT; x : INT; w : T_PT := (x := 1); g : INT; END_VAR
p2 := ADDP(p1, p1);
p3 := ADDP(ADDP(p1, p2), b := p1);
x := ADDP(p1, p2).x;
o := ORIGIN();
(* The input is copied when it is evaluated, before the next argument changes it. *)
g := GETX(w, BUMP(w));
END_PROGRAM)", 1, {{"p1.x", "1"}, {"p1.y", "2"}, {"p2.x", "2"}, {"p2.y", "4"}, {"p3.x", "4"}, {"p3.y", "8"}, {"x", "3"},
                    {"o.x", "0"}, {"o.y", "10"}, {"g", "11"}, {"w.x", "101"}}},

    {"FunctionTakesAndReturnsArrays", R"(
FUNCTION SUMA : INT
VAR_INPUT v : ARRAY[0..3] OF INT; END_VAR
VAR i : INT; END_VAR
FOR i := 0 TO 3 DO SUMA := SUMA + v[i]; v[i] := 0; END_FOR;
END_FUNCTION
FUNCTION MKA : ARRAY[1..4] OF INT
VAR_INPUT k : INT; END_VAR
MKA[1] := k;
MKA[4] := k * 2;
END_FUNCTION
FUNCTION REV : ARRAY[0..3] OF INT
VAR_INPUT v : ARRAY[0..3] OF INT; END_VAR
VAR i : INT; END_VAR
FOR i := 0 TO 3 DO REV[i] := v[3 - i]; END_FOR;
END_FUNCTION
PROGRAM P
VAR arr : ARRAY[0..3] OF INT := [1, 2, 3, 4]; s : INT; b : ARRAY[1..4] OF INT; e : INT; END_VAR
s := SUMA(arr);
b := MKA(5);
e := MKA(7)[4];
arr := REV(arr);
END_PROGRAM)", 1, {{"s", "10"}, {"b[1]", "5"}, {"b[2]", "0"}, {"b[4]", "10"}, {"e", "14"},
                    {"arr[0]", "4"}, {"arr[1]", "3"}, {"arr[3]", "1"}}},

    // Left out, an input takes its declared initial value; outputs and
    // in-outs of the aggregate types; EN FALSE gives the result type's
    // initial value and writes no output.
    {"FunctionAggregateOutputsInOutsAndEnable", R"(
TYPE T_PT : STRUCT x : INT := 3; y : INT; END_STRUCT; END_TYPE
FUNCTION F : T_PT
VAR_INPUT a : ARRAY[0..2] OF INT := [7, 8, 9]; p : T_PT := (y := 4); END_VAR
VAR_OUTPUT o : ARRAY[0..2] OF INT; q : T_PT; END_VAR
VAR_IN_OUT io : ARRAY[0..2] OF INT; END_VAR
o := a;
o[0] := o[0] + 100;
q := p;
io[1] := io[1] + 1;
F.x := a[2];
F.y := p.y;
END_FUNCTION
PROGRAM P
VAR r : T_PT; r2 : T_PT := (x := 50, y := 50); oo : ARRAY[0..2] OF INT; qq : T_PT; io : ARRAY[0..2] OF INT;
    o2 : ARRAY[0..2] OF INT := [5, 5, 5]; ok : BOOL := TRUE; END_VAR
r := F(io := io, o => oo, q => qq);
r2 := F(EN := FALSE, io := io, o => o2, ENO => ok);
END_PROGRAM)", 2, {{"r.x", "9"}, {"r.y", "4"}, {"oo[0]", "107"}, {"oo[2]", "9"}, {"qq.x", "3"}, {"qq.y", "4"},
                    {"io[1]", "2"}, {"r2.x", "3"}, {"r2.y", "0"}, {"o2[0]", "5"}, {"ok", "0"}}},

    // A block's structure and array inputs are copies, its in-out array the
    // caller's own; outputs are read through the instance or bound.
    {"BlockAggregateParameters", R"(
TYPE T_PT : STRUCT x : INT; y : INT; END_STRUCT; END_TYPE
FUNCTION_BLOCK FB1
VAR_INPUT pin : T_PT; ain : ARRAY[0..3] OF INT; END_VAR
VAR_OUTPUT pout : T_PT; aout : ARRAY[0..3] OF INT; END_VAR
VAR_IN_OUT io : ARRAY[0..3] OF INT; END_VAR
pin.x := 0;
ain[0] := 0;
pout := pin;
pout.y := pout.y + 1;
aout := ain;
aout[1] := 99;
io[2] := io[2] + 40;
END_FUNCTION_BLOCK
FUNCTION MKP : T_PT
VAR_INPUT v : INT; END_VAR
MKP.y := v;
END_FUNCTION
PROGRAM P
VAR p1 : T_PT := (x := 1, y := 2); arr : ARRAY[0..3] OF INT := [1, 2, 3, 4]; f : FB1; g : FB1;
    q : T_PT; qa : ARRAY[0..3] OF INT; r : INT; r2 : INT; END_VAR
f(pin := p1, ain := arr, io := arr, pout => q, aout => qa);
r := f.pout.y;
r2 := f.aout[1];
g(pin := MKP(20), io := qa);
END_PROGRAM)", 1, {{"p1.x", "1"}, {"arr[0]", "1"}, {"arr[2]", "43"}, {"q.x", "0"}, {"q.y", "3"}, {"qa[0]", "0"},
                    {"qa[1]", "99"}, {"qa[2]", "43"}, {"r", "3"}, {"r2", "99"}, {"g.pout.y", "21"}}},

    // An array of arrays: its elements are arrays of their own (m[i][j],
    // whole rows assigned and passed), with nested lists as initial values.
    {"ArraysOfArrays", R"(
TYPE T_ROW : ARRAY[0..3] OF INT; END_TYPE
TYPE T_GRID : STRUCT rows : ARRAY[1..2] OF T_ROW := [[1, 1], [4(2)]]; n : INT := 2; END_STRUCT; END_TYPE
FUNCTION ROWSUM : INT
VAR_INPUT r : T_ROW; END_VAR
ROWSUM := r[0] + r[1] + r[2] + r[3];
END_FUNCTION
FUNCTION_BLOCK FILL
VAR_IN_OUT grid : ARRAY[0..1] OF T_ROW; END_VAR
VAR_INPUT v : INT; END_VAR
grid[1][3] := v;
END_FUNCTION_BLOCK
PROGRAM P
VAR m : ARRAY[0..1] OF T_ROW := [[1, 2, 3, 4], [5, 6]]; row : T_ROW := [9, 8, 7, 6]; x : INT; i : INT := 1; j : INT := 2;
    cube : ARRAY[0..1] OF ARRAY[0..1] OF ARRAY[0..1] OF SINT := [[[1, 2], [3, 4]], [2([7, 8])]];
    g : T_GRID; s : INT; f : FILL; c : SINT; before : T_ROW; END_VAR
x := m[i][j - 1];
before := m[0];
m[0] := row;
m[1][3] := m[1][3] + 10;
s := ROWSUM(m[i]);
f(grid := m, v := 77);
c := cube[1][0][1];
END_PROGRAM)", 1, {{"x", "6"}, {"before[3]", "4"}, {"m[0][0]", "9"}, {"m[0][3]", "6"}, {"m[1][0]", "5"}, {"m[1][2]", "0"},
                    {"m[1][3]", "77"}, {"s", "21"}, {"c", "8"}, {"cube[0][1][0]", "3"}, {"g.rows[1][1]", "1"},
                    {"g.rows[1][2]", "0"}, {"g.rows[2][3]", "2"}, {"g.n", "2"}}},

    // A structure variable's own initial value reaches into its array and
    // structure members; what it leaves out keeps the type's own values.
    {"StructureInitialValuesWithArrayAndStructureMembers", R"(
TYPE T_IN : STRUCT a : INT := 5; k : ARRAY[0..2] OF INT := [3(1)]; END_STRUCT; END_TYPE
TYPE T : STRUCT a : INT; arr : ARRAY[0..3] OF INT; inner : T_IN; list : ARRAY[0..1] OF T_IN; END_STRUCT; END_TYPE
FUNCTION_BLOCK HOLD
VAR_OUTPUT o : T; END_VAR
END_FUNCTION_BLOCK
PROGRAM P
VAR v : T := (a := 1, arr := [3(7), 2], inner := (k := [4, 5]), list := [(a := 8), (k := [2(6)])]);
    w : ARRAY[0..1] OF T := [(arr := [1]), (inner := (a := 9))];
    END_VAR
VAR r : T := (inner := (k := [2(3)])); END_VAR
END_PROGRAM)", 1, {{"v.a", "1"}, {"v.arr[0]", "7"}, {"v.arr[2]", "7"}, {"v.arr[3]", "2"}, {"v.inner.a", "5"}, {"v.inner.k[0]", "4"},
                    {"v.inner.k[1]", "5"}, {"v.inner.k[2]", "1"}, {"v.list[0].a", "8"}, {"v.list[0].k[1]", "1"}, {"v.list[1].a", "5"},
                    {"v.list[1].k[1]", "6"}, {"v.list[1].k[2]", "1"}, {"w[0].arr[0]", "1"}, {"w[0].arr[1]", "0"}, {"w[1].inner.a", "9"},
                    {"w[1].inner.k[2]", "1"}, {"r.inner.a", "5"}, {"r.inner.k[1]", "3"}, {"r.inner.k[2]", "1"}}},

    // Structure and array results and parameters wherever a value goes:
    // members and elements of results, bits of them, conditions, CASE
    // selectors, EN, arrays of arrays through functions and blocks, arrays
    // of blocks, enumerations and cut STRING[n] members.
    {"AggregatesInEveryPlace", R"(
TYPE T_ROW : ARRAY[0..3] OF INT; END_TYPE
TYPE COLOR : (RED, GREEN, BLUE); END_TYPE
TYPE T_S : STRUCT name : STRING[5]; c : COLOR; inner : T_IN; grid : ARRAY[0..1] OF T_ROW; END_STRUCT; END_TYPE
TYPE T_IN : STRUCT w : WORD; r : LREAL; END_STRUCT; END_TYPE
FUNCTION MKS : T_S
VAR_INPUT n : STRING; END_VAR
MKS.name := n; MKS.c := BLUE; MKS.inner.w := 16#00F8; MKS.grid[1][2] := 5;
END_FUNCTION
FUNCTION MKL : ARRAY[1..2] OF T_S
MKL[2] := MKS('abcdefgh');
END_FUNCTION
FUNCTION COLS : ARRAY[0..2] OF COLOR
COLS[1] := GREEN;
END_FUNCTION
FUNCTION GRIDSUM : INT
VAR_INPUT g : ARRAY[0..1] OF T_ROW; END_VAR
VAR_IN_OUT h : ARRAY[0..1] OF T_ROW; END_VAR
VAR_OUTPUT o : ARRAY[0..1] OF T_ROW; END_VAR
VAR i : INT; j : INT; END_VAR
FOR i := 0 TO 1 DO FOR j := 0 TO 3 DO GRIDSUM := GRIDSUM + g[i][j]; h[i][j] := h[i][j] + 1; END_FOR; END_FOR;
o := g; o[0] := h[1];
END_FUNCTION
FUNCTION_BLOCK FB
VAR_INPUT s : T_S; END_VAR
VAR_OUTPUT g : ARRAY[0..1] OF T_ROW; END_VAR
VAR_IN_OUT io : T_ROW; END_VAR
g := s.grid; g[0] := io; io[0] := 1;
END_FUNCTION_BLOCK
PROGRAM P
VAR s : T_S; l : ARRAY[1..2] OF T_S; cs : ARRAY[0..2] OF COLOR; b : BOOL; x : INT; e : INT; k : INT := 1;
  m : ARRAY[0..1] OF T_ROW := [[1,2,3,4],[5,6,7,8]]; h : ARRAY[0..1] OF T_ROW; o : ARRAY[0..1] OF T_ROW; f : FB; fs : ARRAY[0..1] OF FB;
  c : COLOR; ok : BOOL; END_VAR
VAR rm : ARRAY[0..1] OF T_ROW := [2([1, 2])]; END_VAR
s := MKS('hello world');
l := MKL();
cs := COLS();
b := MKS('x').inner.w.3;
x := MKL()[2].grid[1][2];
e := GRIDSUM(m, h, o => o);
e := GRIDSUM(g := MKL()[2].grid, h := h, o => o, EN := k > 0, ENO => ok);
IF MKS('q').c = BLUE THEN x := x + 100; END_IF;
CASE MKS('z').grid[1][2] OF 5: x := x + 1000; END_CASE;
f(s := MKS('a'), io := m[1]);
fs[k](s := s, io := h[0]);
m[k] := m[0];
c := COLS()[1];
END_PROGRAM
)", 1, {{"s.name", "'hello'"}, {"s.c", "2"}, {"s.inner.w", "248"}, {"l[2].name", "'abcde'"}, {"l[1].grid[1][2]", "0"},
                    {"cs[1]", "1"}, {"b", "1"}, {"x", "1105"}, {"e", "5"}, {"ok", "1"}, {"o[0][0]", "2"}, {"o[1][2]", "5"},
                    {"h[0][0]", "1"}, {"h[1][3]", "2"}, {"f.g[0][1]", "6"}, {"f.g[1][2]", "5"}, {"m[1][0]", "1"}, {"m[1][3]", "4"},
                    {"fs[1].g[0][3]", "2"}, {"c", "1"}, {"rm[1][1]", "2"}, {"rm[1][2]", "0"}}},

    // A generic result takes the type of its place: TRUNC is truncated to
    // the target's integer type (clamped there, as a conversion is), and
    // TRUNC_<int> and TO_<type> convert from whatever the argument is.
    {"GenericResultsTakeTheirPlacesType", R"(
TYPE T_SUB : INT(0..100); END_TYPE
FUNCTION FI : INT
VAR_INPUT a : SINT; END_VAR
FI := a;
END_FUNCTION
PROGRAM P
VAR l : LREAL := 3.9; r : REAL := -2.7; d : DINT; i : INT := 300; s : SINT; u : UDINT; li : LINT; h : LREAL := 5.0E9;
    sub : T_SUB; big : SINT; x : INT; t1 : DINT; t2 : INT; t3 : INT; t4 : DINT; t5 : REAL; wide : DINT; deflt : LINT;
    m1 : SINT; m2 : USINT; a1 : SINT; w : WORD := 16#FFFF; ti : INT; tw : SINT; lim : USINT; mv : SINT; END_VAR
d := TRUNC(l);
i := TRUNC(r);
s := TRUNC(LREAL#-5.5);
u := TRUNC(l * 2.0);
li := TRUNC(h);
sub := TRUNC(l * 100.0);
big := TRUNC(1000.0);
x := FI(TRUNC(r));
wide := TRUNC(h);
deflt := TRUNC(h) + 1;
t1 := TRUNC_DINT(l);
t2 := TRUNC_INT(r);
t3 := TO_INT(r);
t4 := TO_DINT(i);
t5 := TO_REAL(i);
ti := TO_INT(w);
m1 := MAX(1, -2);
m2 := SEL(TRUE, 3, 250);
a1 := ABS(-5);
tw := MUX(1, 5, -6, 7);
lim := LIMIT(0, 200, 255);
mv := MOVE(-100);
END_PROGRAM)", 1, {{"d", "3"}, {"i", "-2"}, {"s", "-5"}, {"u", "7"}, {"li", "5000000000"}, {"sub", "100"}, {"big", "127"},
                    {"x", "-2"}, {"wide", "2147483647"}, {"deflt", "5000000001"}, {"t1", "3"}, {"t2", "-2"}, {"t3", "-3"},
                    {"t4", "-2"}, {"t5", "-2"}, {"ti", "-1"}, {"m1", "1"}, {"m2", "250"}, {"a1", "5"}, {"tw", "-6"},
                    {"lim", "200"}, {"mv", "-100"}}},
};

INSTANTIATE_TEST_SUITE_P(Programs, Aggregates, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &param_info) { return std::string(param_info.param.name); });

// The configuration reaches into its program instances: VAR_CONFIG gives
// variables of one instance their initial values (the other instance of the
// same program keeps its own), connections copy globals into inputs before
// each execution and outputs into globals after it, and VAR_ACCESS paths
// are listed in the map with their access.
TEST(Configuration, VarConfigConnectionsAndAccessPaths) {
    std::string diagnostics;
    auto m = Module::build(R"(
TYPE T_PT : STRUCT x : INT; y : INT; END_STRUCT; END_TYPE
PROGRAM MAIN
VAR_INPUT in1 : INT; pin : T_PT; END_VAR
VAR_OUTPUT out1 : DINT; pout : T_PT; END_VAR
VAR x : BOOL; k : INT := 3; p : T_PT; t : TON; q AT %QX0.1 : BOOL; count : INT; arr : ARRAY[0..2] OF INT; END_VAR
out1 := in1 * 2 + k;
pout := pin;
pout.y := pout.y + 1;
count := count + 1;
END_PROGRAM
CONFIGURATION C
VAR_GLOBAL G_IN : INT := 21; G_OUT : DINT; GP : T_PT := (x := 4, y := 5); GQ : T_PT; END_VAR
VAR_CONFIG
    RES0.I1.k : INT := 10;
    RES0.I1.x : BOOL := TRUE;
    RES0.I2.p.y : INT := 7;
    RES0.I2.t.PT : TIME := T#2s;
    RES0.I1.q AT %QX0.1 : BOOL := TRUE;
    RES0.I2.arr : ARRAY[0..2] OF INT := [2(9)];
END_VAR
VAR_ACCESS
    A_G : G_IN : INT READ_ONLY;
    A_OUT : RES0.I1.out1 : DINT READ_WRITE;
END_VAR
RESOURCE RES0 ON PLC
    VAR_ACCESS A_P : RES0.I2.p : T_PT READ_ONLY; END_VAR
    TASK FAST(INTERVAL := T#10ms, PRIORITY := 1);
    TASK SLOW(INTERVAL := T#20ms, PRIORITY := 0);
    PROGRAM I1 WITH FAST : MAIN (in1 := G_IN, out1 => G_OUT, pin := GP, pout => GQ);
    PROGRAM I2 WITH SLOW : MAIN;
END_RESOURCE
END_CONFIGURATION
)", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    EXPECT_EQ(m->get_int("I1.k"), 10);
    EXPECT_EQ(m->get_int("I2.k"), 3);
    EXPECT_EQ(m->get_int("I1.x"), 1);
    EXPECT_EQ(m->get_int("I2.x"), 0);
    EXPECT_EQ(m->get_int("I2.p.y"), 7);
    EXPECT_EQ(m->get_int("I1.p.y"), 0);
    EXPECT_EQ(m->get_time_ns("I2.t.PT"), 2000000000);
    EXPECT_EQ(m->get_int("I2.arr[1]"), 9);
    EXPECT_EQ(m->get_int("I2.arr[2]"), 0);
    m->cycle(2);
    EXPECT_EQ(m->get_int("I1.in1"), 21);
    EXPECT_EQ(m->get_int("G_OUT"), 52);
    EXPECT_EQ(m->get_int("GQ.x"), 4);
    EXPECT_EQ(m->get_int("GQ.y"), 6);
    EXPECT_EQ(m->get_int("I1.count"), 2);
    EXPECT_EQ(m->get_int("I2.in1"), 0);  // not connected
    // A global changed by the host reaches the input at the next execution.
    m->set_int("G_IN", 1);
    m->cycle(1);
    EXPECT_EQ(m->get_int("G_OUT"), 12);

    const auto &paths = m->map()["access_paths"];
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0]["name"], "A_G");
    EXPECT_TRUE(paths[0]["instance"].is_null());
    EXPECT_EQ(paths[0]["variable"], "G_IN");
    EXPECT_EQ(paths[0]["read_only"], true);
    EXPECT_EQ(paths[1]["name"], "A_OUT");
    EXPECT_EQ(paths[1]["instance"], "I1");
    EXPECT_EQ(paths[1]["variable"], "out1");
    EXPECT_EQ(paths[1]["read_only"], false);
    EXPECT_EQ(paths[2]["variable"], "p");
    EXPECT_EQ(paths[2]["type"], "T_PT");
    EXPECT_EQ(paths[2]["read_only"], true);
}

}  // namespace
