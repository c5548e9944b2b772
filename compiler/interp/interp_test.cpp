// interp_test.cpp - the reference interpreter on its own: small programs
// whose results the language fixes, run without any C++ compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "interp.h"
#include "../lexer/lexer.h"
#include "../parser/parser.h"

namespace {

constexpr int64_t kTick = 20000000;  // a 20 ms task

struct Program {
    plcb::Unit unit;
    plci::Interpreter in;
    std::string why;
    bool loaded = false;

    explicit Program(const std::string &source) {
        std::vector<plcb::SourceFile> files{plcb::SourceFile("t.st", source)};
        plcb::Diagnostics diags(files);
        auto tokens = plcb::lex(0, source, diags);
        plcb::parse(tokens, 0, false, unit, diags);
        if (diags.has_errors()) {
            why = diags.render();
            return;
        }
        loaded = in.load(unit, &why);
        if (loaded) in.init();
    }
    void cycles(int n, int first = 0) {
        for (int k = first; k < first + n; ++k) in.cycle(k * kTick);
    }
    std::optional<plci::Shown> get(const std::string &path) const {
        for (auto &s : in.snapshot())
            if (s.path == path) return s;
        return std::nullopt;
    }
    int64_t i(const std::string &path) const { return get(path).value().i; }
    double r(const std::string &path) const { return get(path).value().r; }
    std::string s(const std::string &path) const { return get(path).value().s; }
};

struct IntCase {
    const char *what;
    const char *decls;
    const char *body;
    const char *var;
    int64_t expected;
};

// Integer and BOOL results of one cycle, each against the language's rule.
const IntCase kIntCases[] = {
    // A literal takes the type of its context, widened until it fits.
    {"INT below a DINT literal", "i : INT := 1; b : BOOL;", "b := i < 40000;", "B", 1},
    {"INT equal to a wide literal", "i : INT := 1; b : BOOL := TRUE;", "b := i = 65537;", "B", 0},
    {"INT plus a DINT literal", "i : INT := 1; d : DINT;", "d := i + 70000;", "D", 70001},
    {"INT times a DINT literal", "i : INT := 1; d : DINT;", "d := i * 65536;", "D", 65536},
    {"MAX of INT and a DINT literal", "i : INT := 1; d : DINT;", "d := MAX(i, 70000);", "D", 70000},
    {"USINT above -1", "us : USINT; b : BOOL;", "b := us > -1;", "B", 1},
    // Arithmetic stays in its operands' type and wraps there.
    {"INT overflow wraps before widening", "a : INT := 32767; d : DINT;", "d := a + INT#1;", "D", -32768},
    {"literals alone take the DINT context", "k : DINT;", "k := 1 / 2 * 4;", "K", 0},
    {"integer division by zero is 0", "a : DINT := 7; z : DINT; d : DINT := 5;", "d := a / z;", "D", 0},
    {"MOD by zero is 0", "a : DINT := 7; z : DINT; d : DINT := 5;", "d := a MOD z;", "D", 0},
    {"most negative / -1 wraps", "a : DINT := -2147483648; m : DINT := -1; d : DINT;", "d := a / m;", "D", -2147483648LL},
    // Bit strings and integers convert as binary transfers.
    {"WORD_TO_INT transfers the bits", "i : INT;", "i := WORD_TO_INT(16#FFFF);", "I", -1},
    {"BYTE_TO_SINT transfers the bits", "s : SINT;", "s := BYTE_TO_SINT(16#80);", "S", -128},
    {"INT_TO_WORD transfers the bits", "w : WORD;", "w := INT_TO_WORD(-1);", "W", 0xFFFF},
    {"DWORD_TO_USINT keeps the low byte", "u : USINT;", "u := DWORD_TO_USINT(16#12345);", "U", 0x45},
    // Between integers a conversion clamps; from a real it rounds halves away.
    {"DINT_TO_INT clamps", "i : INT;", "i := DINT_TO_INT(40000);", "I", 32767},
    {"REAL_TO_INT rounds half away", "i : INT;", "i := REAL_TO_INT(-2.5);", "I", -3},
    {"TIME_TO_DINT in milliseconds", "d : DINT;", "d := TIME_TO_DINT(T#1.5s);", "D", 1500},
    {"SHL past the width is 0", "w : WORD;", "w := SHL(WORD#16#FFFF, 16);", "W", 0},
    {"ROL wraps the count", "b : BYTE;", "b := ROL(BYTE#16#81, 9);", "B", 0x03},
    {"MUX clamps its selector", "d : DINT;", "d := MUX(7, 10, 20, 30);", "D", 30},
    {"CASE ranges and lists", "s : INT := 7; d : DINT;",
     "CASE s OF 1, 2: d := 1; 5..8: d := 2; ELSE d := 3; END_CASE;", "D", 2},
    {"FOR counts in a wide counter", "k : SINT; n : DINT;", "FOR k := 120 TO 127 DO n := n + 1; END_FOR;", "N", 8},
    {"FOR BY a negative step", "k : INT; n : DINT;", "FOR k := 10 TO 1 BY -3 DO n := n * 10 + k; END_FOR;", "N", 10741},
    {"EXIT and CONTINUE", "k : INT; n : DINT;",
     "FOR k := 1 TO 10 DO IF k = 2 THEN CONTINUE; END_IF; IF k = 5 THEN EXIT; END_IF; n := n * 10 + k; END_FOR;",
     "N", 134},
    {"REPEAT runs once", "n : DINT;", "REPEAT n := n + 1; UNTIL TRUE END_REPEAT;", "N", 1},
    {"LEN of a cut string", "s : STRING[3] := 'abcdef'; n : INT;", "n := LEN(s);", "N", 3},
    {"FIND counts from 1", "n : INT;", "n := FIND('hello', 'll');", "N", 3},
    // A subrange starts at its lower limit and clamps what is stored.
    {"subrange default", "s : INT(5..9); n : INT;", "n := s;", "N", 5},
    {"subrange clamps", "s : INT(-3..9); n : INT := 100;", "s := n;", "S", 9},
    {"subrange clamps below", "s : DINT(-3..9); n : DINT := -40000;", "s := n;", "S", -3},
};

TEST(InterpSemantics, IntegerResults) {
    for (const auto &c : kIntCases) {
        Program r(std::string("PROGRAM P VAR ") + c.decls + " END_VAR " + c.body + " END_PROGRAM");
        ASSERT_TRUE(r.loaded) << c.what << ": " << r.why;
        r.cycles(1);
        EXPECT_EQ(r.i(c.var), c.expected) << c.what;
    }
}

// Derived types: each variable's starting value, then what a cycle stores.
const IntCase kDerivedCases[] = {
    {"a derived type's initial value", "s : T_SPEED;", "", "S", 250},
    {"a variable's own value wins over its type's", "s : T_SPEED := 7;", "", "S", 7},
    {"an alias of a derived type keeps its value", "s : T_ALIAS;", "", "S", 250},
    {"an alias's own value wins over the one it derives from", "s : T_FAST;", "", "S", 900},
    {"a subrange type starts at its lower limit", "s : T_RANGE;", "", "S", -4},
    {"a subrange type with a value of its own", "s : T_DOOR;", "", "S", 3},
    {"a derived subrange clamps what is stored", "s : T_RANGE; n : INT := 100;", "s := n;", "S", 6},
    {"declared after its use", "s : T_LATE;", "", "S", 127},
    {"a derived type is its base type", "s : T_SPEED; d : DINT;", "d := s + 70000;", "D", 70250},
    {"a derived STRING's length", "s : T_NAME; n : INT;", "n := LEN(s);", "N", 3},
};

TEST(InterpTypes, DerivedTypesGiveTheirInitialValues) {
    const std::string types =
        "TYPE T_ALIAS : T_SPEED; T_SPEED : INT := 250; T_FAST : T_SPEED := 900; T_RANGE : INT(-4..6);"
        " T_DOOR : USINT(1..5) := 3; T_NAME : STRING[3] := 'abcdef'; END_TYPE ";
    for (const auto &c : kDerivedCases) {
        Program r(types + "PROGRAM P VAR " + c.decls + " END_VAR " + c.body +
                  " END_PROGRAM TYPE T_LATE : BYTE := 16#7F; END_TYPE");
        ASSERT_TRUE(r.loaded) << c.what << ": " << r.why;
        r.cycles(1);
        EXPECT_EQ(r.i(c.var), c.expected) << c.what;
    }
}

TEST(InterpTypes, FunctionResultAndBlockMembersTakeTheirTypesValue) {
    Program r("TYPE T_SPEED : INT := 250; T_R : DINT(10..20); END_TYPE "
              "FUNCTION F : T_SPEED VAR_INPUT skip : BOOL; END_VAR IF NOT skip THEN F := 1; END_IF; END_FUNCTION "
              "FUNCTION_BLOCK B VAR_OUTPUT o : T_R; END_VAR END_FUNCTION_BLOCK "
              "PROGRAM P VAR a : INT; b : B; c : DINT; END_VAR a := F(TRUE); b(); c := b.o; END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("A"), 250);
    EXPECT_EQ(r.i("C"), 10);
    EXPECT_EQ(r.get("A")->type, "INT");
}

// Enumerations hold their enumerators' ordinals, as a module stores them.
const IntCase kEnumCases[] = {
    {"the declared initial enumerator", "l : LIGHT;", "", "L", 1},
    {"the first enumerator without one", "s : SW;", "", "S", 0},
    {"a variable's own initial enumerator", "l : LIGHT := GREEN;", "", "L", 2},
    {"an alias keeps the enumeration's default", "l : L2;", "", "L", 1},
    {"a qualified enumerator", "l : LIGHT;", "l := LIGHT#GREEN;", "L", 2},
    {"a bare enumerator", "l : LIGHT;", "l := RED;", "L", 0},
    {"one variable to another", "l : LIGHT := GREEN; m : L2;", "m := l;", "M", 2},
    {"= of equal values", "l : LIGHT; b : BOOL;", "b := l = AMBER;", "B", 1},
    {"<> of equal values", "l : LIGHT; b : BOOL := TRUE;", "b := l <> LIGHT#AMBER;", "B", 0},
    {"CASE picks the arm of the value", "l : LIGHT := GREEN; n : INT;",
     "CASE l OF RED: n := 1; AMBER, LIGHT#GREEN: n := 2; END_CASE;", "N", 2},
    {"CASE falls to ELSE", "l : LIGHT; n : INT;", "CASE l OF RED: n := 1; ELSE n := 3; END_CASE;", "N", 3},
};

TEST(InterpTypes, Enumerations) {
    const std::string types = "TYPE LIGHT : (RED, AMBER, GREEN) := AMBER; SW : (OPEN, SHUT); L2 : LIGHT; END_TYPE ";
    for (const auto &c : kEnumCases) {
        Program r(types + "PROGRAM P VAR " + c.decls + " END_VAR " + c.body + " END_PROGRAM");
        ASSERT_TRUE(r.loaded) << c.what << ": " << r.why;
        r.cycles(1);
        EXPECT_EQ(r.i(c.var), c.expected) << c.what;
    }
    // The map shows an enumeration as a DINT.
    Program r(types + "PROGRAM P VAR l : LIGHT; END_VAR END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_EQ(r.get("L")->type, "DINT");
}

// An enumeration declared with its variable: a type of its own whose
// enumerators are written bare, starting at the declared or first one.
TEST(InterpTypes, InlineEnumerations) {
    Program r("PROGRAM P VAR s : (IDLE, RUNNING, STOPPED) := RUNNING; t : (LOW, HIGH); n : INT; u : BOOL; END_VAR "
              "CASE s OF IDLE: n := 1; RUNNING: n := 2; s := STOPPED; STOPPED: n := 3; END_CASE; "
              "u := t = LOW; END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_EQ(r.i("S"), 1);
    EXPECT_EQ(r.i("T"), 0);
    r.cycles(1);
    EXPECT_EQ(r.i("N"), 2);
    EXPECT_EQ(r.i("S"), 2);
    EXPECT_EQ(r.i("U"), 1);
    EXPECT_EQ(r.get("S")->type, "DINT");
    // Two inline enumerations are two types, even with the same shape.
    Program two("PROGRAM P VAR a : (A1, A2); b : (B1, B2); END_VAR a := b; END_PROGRAM");
    EXPECT_FALSE(two.loaded);
}

TEST(InterpRefusals, IllTypedEnumerations) {
    const struct {
        const char *what;
        const char *decls;
        const char *body;
        const char *reason;
    } cases[] = {
        {"an integer to an enumeration", "l : LIGHT;", "l := 1;", "cannot assign"},
        {"an enumeration to an integer", "l : LIGHT; n : DINT;", "n := l;", "cannot assign"},
        {"arithmetic", "l : LIGHT; n : DINT;", "n := l + 1;", "enumeration"},
        {"ordering", "l : LIGHT; b : BOOL;", "b := l < GREEN;", "= and <>"},
        {"two enumerations compared", "l : LIGHT; b : BOOL;", "b := l = SHUT;", "enumeration"},
        {"an enumerator of two types, bare", "l : LIGHT;", "l := TWICE;", "needs its type"},
        {"a qualified enumerator of another type", "l : LIGHT;", "l := LIGHT#SHUT;", "not an enumerator"},
        {"an integer CASE label", "l : LIGHT; n : INT;", "CASE l OF 0: n := 1; END_CASE;", "CASE label"},
    };
    const std::string types = "TYPE LIGHT : (RED, AMBER, GREEN, TWICE); SW : (OPEN, SHUT, TWICE); END_TYPE ";
    for (const auto &c : cases) {
        Program r(types + "PROGRAM P VAR " + c.decls + " END_VAR " + c.body + " END_PROGRAM");
        EXPECT_FALSE(r.loaded) << c.what;
        EXPECT_NE(r.why.find(c.reason), std::string::npos) << c.what << ": " << r.why;
    }
}

TEST(InterpSemantics, RealContextsOfLiterals) {
    Program r("PROGRAM P VAR r : REAL; q : REAL; j : INT := 7; x : REAL := 2.0; p : LREAL; END_VAR "
          "r := 7 / 2; q := j / 2; p := x ** 2.0; END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.r("R"), 3.5);   // literals alone: divided in the REAL context
    EXPECT_EQ(r.r("Q"), 3.0);   // INT / literal: divided as INT
    EXPECT_EQ(r.r("P"), 4.0);
}

TEST(InterpSemantics, RealArithmeticRoundsToFloat) {
    Program r("PROGRAM P VAR a : REAL := 0.1; b : REAL := 0.2; c : REAL; d : LREAL; z : REAL; n : DINT; END_VAR "
          "c := a + b; d := REAL_TO_LREAL(a); z := a / 0.0; n := REAL_TO_DINT(z - z); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.r("C"), static_cast<double>(0.1f + 0.2f));
    EXPECT_EQ(r.r("D"), static_cast<double>(0.1f));
    EXPECT_TRUE(std::isinf(r.r("Z")));
    EXPECT_EQ(r.i("N"), 0);  // NaN converts to 0
    Program u("PROGRAM P VAR w : LWORD := LWORD#16#8000000000000000; x : LREAL; END_VAR x := LWORD_TO_LREAL(w); END_PROGRAM");
    ASSERT_TRUE(u.loaded) << u.why;
    u.cycles(1);
    EXPECT_EQ(u.r("X"), 9223372036854775808.0);  // the bits as an unsigned number
}

// A literal base beside an integer exponent takes the power's type from its
// context; beside a REAL or LREAL exponent it takes the exponent's type, so
// an LREAL exponent makes an LREAL power that a REAL refuses.
TEST(InterpSemantics, LiteralBasePowersTakeTheirContextsType) {
    Program r("PROGRAM P VAR r : REAL; q : REAL; l : LREAL := 0.1; p : LREAL; b : BOOL; x : REAL := 3.0; i : INT := 3; "
              "y : REAL := 0.1; END_VAR "
              "r := 2.0 ** y; p := 2.0 ** l; q := (10.0 ** i) + x; b := (2.0 ** i) > 7.5; END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.r("R"), static_cast<double>(std::pow(2.0f, 0.1f)));
    EXPECT_EQ(r.get("R")->type, "REAL");
    EXPECT_EQ(r.r("P"), std::pow(2.0, 0.1));
    EXPECT_EQ(r.r("Q"), 1003.0);
    EXPECT_EQ(r.i("B"), 1);
    Program narrowing("PROGRAM P VAR r : REAL; l : LREAL := 0.1; END_VAR r := 2.0 ** l; END_PROGRAM");
    EXPECT_FALSE(narrowing.loaded);
    EXPECT_NE(narrowing.why.find("cannot assign"), std::string::npos) << narrowing.why;
    // Not a constant: it is refused as an initial value.
    Program c("PROGRAM P VAR l : LREAL; r : REAL := 2.0 ** l; END_VAR END_PROGRAM");
    EXPECT_FALSE(c.loaded);
}

// REAL_TO_TIME and LREAL_TO_TIME take milliseconds, round to the nearest
// nanosecond and clamp to the TIME range (32-bit seconds) beyond it; NaN is
// T#0s. STRING_TO_* reads literals of the type, its prefix optional: an
// integer beyond the type clamps to the end its sign is on, anything else
// that is no value of the type gives 0.
TEST(InterpSemantics, ConversionsOfRealsToTimeAndOfTextToValues) {
    const int64_t tmax = 2147483647LL * 1000000000LL + 999999999LL, tmin = -2147483648LL * 1000000000LL;
    const IntCase cases[] = {
        {"REAL_TO_TIME of milliseconds", "t : TIME;", "t := REAL_TO_TIME(1.5);", "T", 1500000},
        {"below half a nanosecond", "t : TIME;", "t := LREAL_TO_TIME(4.0E-7);", "T", 0},
        {"above half a nanosecond", "t : TIME;", "t := LREAL_TO_TIME(-6.0E-7);", "T", -1},
        {"beyond the TIME range clamps", "t : TIME;", "t := LREAL_TO_TIME(1.0E13);", "T", tmax},
        {"below the TIME range clamps", "t : TIME;", "t := REAL_TO_TIME(-1.0E30);", "T", tmin},
        {"NaN is T#0s", "t : TIME := T#5s;", "t := REAL_TO_TIME(SQRT(REAL#-1.0));", "T", 0},
        {"STRING_TO_INT of a based literal", "i : INT;", "i := STRING_TO_INT('16#7FFF');", "I", 32767},
        {"STRING_TO_INT with its prefix and blanks", "i : INT;", "i := STRING_TO_INT(' INT#-5 ');", "I", -5},
        {"STRING_TO_INT beyond the type", "i : INT;", "i := STRING_TO_INT('40000');", "I", 32767},
        {"STRING_TO_INT below the type", "i : INT;", "i := STRING_TO_INT('-99999999999999999999');", "I", -32768},
        {"STRING_TO_BYTE of a negative number", "b : BYTE := 7;", "b := STRING_TO_BYTE('-1');", "B", 0},
        {"STRING_TO_INT of another type's prefix", "i : INT := 7;", "i := STRING_TO_INT('SINT#5');", "I", 0},
        {"STRING_TO_INT of a near miss", "i : INT := 7;", "i := STRING_TO_INT('12x');", "I", 0},
        {"STRING_TO_BOOL in any case", "b : BOOL;", "b := STRING_TO_BOOL('true');", "B", 1},
        {"STRING_TO_TIME needs the prefix", "t : TIME := T#1s;", "t := STRING_TO_TIME('1s');", "T", 0},
        {"STRING_TO_TIME of a unit beyond its span", "t : TIME := T#1s;", "t := STRING_TO_TIME('T#1h75m');", "T", 0},
        {"STRING_TO_TOD with a fraction", "t : TOD;", "t := STRING_TO_TOD('TIME_OF_DAY#12:00:00.5');", "T",
         43200500000000LL},
        {"STRING_TO_DATE of a day that does not exist", "d : DATE := D#2000-01-01;", "d := STRING_TO_DATE('D#2024-02-30');",
         "D", 0},
    };
    for (const auto &c : cases) {
        Program r(std::string("PROGRAM P VAR ") + c.decls + " END_VAR " + c.body + " END_PROGRAM");
        ASSERT_TRUE(r.loaded) << c.what << ": " << r.why;
        r.cycles(1);
        EXPECT_EQ(r.i(c.var), c.expected) << c.what;
    }
    const struct {
        const char *text;
        double expected;
    } reals[] = {{"1.5E3", 1500.0}, {"REAL#-2.25", -2.25}, {"3.5E38", 0.0}, {"1.5.3", 0.0}, {"-INF", -INFINITY}};
    for (const auto &c : reals) {
        Program r(std::string("PROGRAM P VAR x : REAL := 9.0; END_VAR x := STRING_TO_REAL('") + c.text + "'); END_PROGRAM");
        ASSERT_TRUE(r.loaded) << c.text << ": " << r.why;
        r.cycles(1);
        EXPECT_EQ(r.r("X"), c.expected) << c.text;
    }
}

// Operands and arguments are evaluated left to right, so a function that
// changes its in-out shows the order.
TEST(InterpSemantics, LeftToRightEvaluation) {
    Program r(R"(
FUNCTION F : INT
    VAR_INPUT k : INT; END_VAR
    VAR_IN_OUT c : INT; END_VAR
    c := c + k;
    F := c * 10;
END_FUNCTION
FUNCTION G : DINT
    VAR_INPUT k : DINT; END_VAR
    VAR_IN_OUT s : DINT; END_VAR
    s := s * 10 + k;
    G := 0;
END_FUNCTION
PROGRAM P
    VAR x : INT; r : INT; s : DINT; a : DINT; END_VAR
    r := F(k := 1, c := x) - F(k := 2, c := x);
    a := ADD(G(1, s), G(2, s), G(3, s));
END_PROGRAM)");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("R"), 10 - 30);
    EXPECT_EQ(r.i("X"), 3);
    EXPECT_EQ(r.i("S"), 123);
}

TEST(InterpSemantics, InOutIsPassedByReference) {
    Program r(R"(
FUNCTION_BLOCK TWICE
    VAR_IN_OUT a : INT; b : INT; END_VAR
    VAR_OUTPUT seen : INT; END_VAR
    a := a + 1;
    b := b + 1;
    seen := a;
END_FUNCTION_BLOCK
PROGRAM P
    VAR x : INT; t : TWICE; END_VAR
    t(a := x, b := x);
END_PROGRAM)");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("T.SEEN"), 2);
    EXPECT_EQ(r.i("X"), 2);
}

// Arrays and structures: what a variable starts as, element by element, in
// the map's row names.
TEST(InterpAggregates, InitialValuesOfElementsAndMembers) {
    Program p(R"(
        TYPE
            T7 : INT := 7;
            IN2 : STRUCT x : T7; y : ARRAY[0..1] OF BOOL; s : STRING[3] := 'abcdef'; END_STRUCT;
            C : (RED, GREEN) := GREEN;
            S : STRUCT a : DINT := 5; n : IN2; e : C; END_STRUCT;
        END_TYPE
        PROGRAM P VAR
            a : ARRAY[-1..3] OF T7 := [1, 2(9)];
            m : ARRAY[1..2, 0..1] OF SINT := [1, 2, 3];
            s : S := (a := 11);
            sa : ARRAY[1..2] OF S;
            t : TON := (PT := T#3s);
        END_VAR END_PROGRAM)");
    ASSERT_TRUE(p.loaded) << p.why;
    const struct {
        const char *path;
        int64_t value;
    } cases[] = {
        {"A[-1]", 1}, {"A[0]", 9}, {"A[1]", 9}, {"A[2]", 7}, {"A[3]", 7},  // listed, then the type's own
        {"M[1,0]", 1}, {"M[1,1]", 2}, {"M[2,0]", 3}, {"M[2,1]", 0},         // row-major
        {"S.A", 11}, {"S.N.X", 7}, {"S.N.Y[1]", 0}, {"S.E", 1},             // (a := 11) over the member's 5
        {"SA[2].A", 5}, {"SA[1].N.X", 7}, {"T.PT", 3000000000LL},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(p.get(c.path)) << c.path;
        EXPECT_EQ(p.i(c.path), c.value) << c.path;
    }
    EXPECT_EQ(p.s("SA[2].N.S"), "abc");
    EXPECT_FALSE(p.get("A[4]"));
    EXPECT_FALSE(p.get("S"));
}

TEST(InterpAggregates, IndexesClampAndEvaluateInOrder) {
    Program p(R"(
        FUNCTION NEXT : INT VAR_IN_OUT c : INT; END_VAR c := c + 1; NEXT := c; END_FUNCTION
        PROGRAM P VAR
            a : ARRAY[1..3] OF INT;
            m : ARRAY[0..1, 5..6] OF INT;
            c : INT;
            lo : LINT := -9000000000;
            hi : ULINT := 18446744073709551615;
        END_VAR
            a[lo] := 10;                   (* below the bounds: the first element *)
            a[hi] := 30;                   (* above: the last *)
            m[hi, lo] := 7;                (* each index on its own: m[1, 5] *)
            c := 0;
            a[NEXT(c)] := NEXT(c) * 100;   (* the value first: c is 1 there, then a[2] *)
        END_PROGRAM)");
    ASSERT_TRUE(p.loaded) << p.why;
    p.cycles(1);
    EXPECT_EQ(p.i("A[1]"), 10);
    EXPECT_EQ(p.i("A[2]"), 100);
    EXPECT_EQ(p.i("A[3]"), 30);
    EXPECT_EQ(p.i("M[1,5]"), 7);
    EXPECT_EQ(p.i("M[0,5]") + p.i("M[0,6]") + p.i("M[1,6]"), 0);
}

// A whole assignment copies; an in-out is the caller's array itself; a
// block's array input and output are copies in and out.
TEST(InterpAggregates, WholeAssignmentsAndBlockParameters) {
    Program p(R"(
        TYPE PT : STRUCT x : INT; y : ARRAY[1..2] OF INT; END_STRUCT; END_TYPE
        FUNCTION_BLOCK B
            VAR_INPUT ain : ARRAY[0..1] OF DINT; END_VAR
            VAR_OUTPUT aout : ARRAY[0..1] OF DINT; END_VAR
            VAR_IN_OUT io : PT; END_VAR
            aout := ain;
            aout[1] := aout[1] + 1;
            ain[0] := -1;
            io.y[2] := io.y[2] + 10;
        END_FUNCTION_BLOCK
        PROGRAM P VAR
            s, t : PT;
            d, e : ARRAY[0..1] OF DINT;
            f : B;
        END_VAR
            s.x := 4; s.y[1] := 5;
            t := s;
            s.x := 6;
            d[1] := 40;
            f(ain := d, aout => e, io := t);
        END_PROGRAM)");
    ASSERT_TRUE(p.loaded) << p.why;
    p.cycles(2);
    EXPECT_EQ(p.i("S.X"), 6);
    EXPECT_EQ(p.i("T.X"), 4);  // a copy, not the same structure
    EXPECT_EQ(p.i("T.Y[1]"), 5);
    EXPECT_EQ(p.i("T.Y[2]"), 10);  // written through the reference
    EXPECT_EQ(p.i("E[1]"), 41);
    EXPECT_EQ(p.i("D[0]"), 0);     // the block wrote its copy
    EXPECT_EQ(p.i("F.AIN[0]"), -1);
    EXPECT_FALSE(p.get("F.IO.X"));
}

TEST(InterpAggregates, BitAccessReadsOneBit) {
    const struct {
        const char *decl;
        const char *expr;
        int64_t expected;
    } cases[] = {
        {"v : INT := -3;", "v.15", 1}, {"v : INT := -3;", "v.1", 0}, {"v : BYTE := 16#80;", "v.7", 1},
        {"v : LWORD := 16#8000000000000000;", "v.63", 1}, {"v : USINT := 4;", "v.2", 1}, {"v : DWORD := 1;", "v.31", 0},
        {"v : ARRAY[1..2] OF WORD := [0, 16#10];", "v[2].4", 1},
    };
    for (const auto &c : cases) {
        Program p(std::string("PROGRAM P VAR ") + c.decl + " x : BOOL; END_VAR x := " + c.expr + "; END_PROGRAM");
        ASSERT_TRUE(p.loaded) << c.expr << ": " << p.why;
        p.cycles(1);
        EXPECT_EQ(p.i("X"), c.expected) << c.decl << " " << c.expr;
    }
}

// Only %I variables are inputs; what is written to them is what the
// program reads in the next cycle, in the type's range.
TEST(InterpAggregates, LocatedInputsAreDrivenFromOutside) {
    Program p(R"(
        PROGRAM P VAR
            i AT %IW2 : INT := 5;
            u AT %IB0 : USINT;
            r AT %ID1 : REAL;
            q AT %QD0 : DINT;
            mw AT %MW4 : WORD := 16#F0;
        END_VAR
            q := i + u + REAL_TO_DINT(r);
        END_PROGRAM)");
    ASSERT_TRUE(p.loaded) << p.why;
    auto ins = p.in.inputs();
    ASSERT_EQ(ins.size(), 3u);
    EXPECT_EQ(ins[0].path, "I");
    EXPECT_EQ(ins[2].type, "REAL");
    p.cycles(1);
    EXPECT_EQ(p.i("Q"), 5);
    plci::Shown v;
    v.path = "I";
    v.i = -7;
    EXPECT_TRUE(p.in.set_input(v));
    v.path = "U";
    v.i = -1;  // the bits of an unsigned value
    EXPECT_TRUE(p.in.set_input(v));
    v.path = "R";
    v.r = 2.5;
    EXPECT_TRUE(p.in.set_input(v));
    v.path = "Q";
    EXPECT_FALSE(p.in.set_input(v));
    plci::Interpreter refused;  // nothing loaded: no inputs, nothing written
    EXPECT_TRUE(refused.inputs().empty());
    EXPECT_FALSE(refused.set_input(v));
    p.cycles(1, 1);
    EXPECT_EQ(p.i("U"), 255);
    EXPECT_EQ(p.i("Q"), -7 + 255 + 3);
    EXPECT_EQ(p.i("MW"), 0xF0);
}

TEST(InterpSemantics, SizedStringsCutOnAssignment) {
    Program r(R"(
FUNCTION F : STRING[4]
    F := 'abcdefgh';
END_FUNCTION
PROGRAM P
    VAR s : STRING[3] := 'abcdef'; t : STRING; u : STRING[2]; END_VAR
    t := F();
    u := CONCAT(t, 'xyz');
END_PROGRAM)");
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_EQ(r.s("S"), "abc");
    r.cycles(1);
    EXPECT_EQ(r.s("T"), "abcd");
    EXPECT_EQ(r.s("U"), "ab");
    EXPECT_EQ(r.get("U")->size, 3);
}

TEST(InterpSemantics, StringFunctionsClampPositions) {
    Program r("PROGRAM P VAR a : STRING; b : STRING; c : STRING; d : STRING; e : STRING; END_VAR "
          "a := MID('hello', 2, 4); b := LEFT('hi', -1); c := INSERT('abc', 'XY', 1); "
          "d := DELETE('abcdef', 2, 3); e := REPLACE('abcdef', 'Z', 9, 5); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.s("A"), "lo");
    EXPECT_EQ(r.s("B"), "");
    EXPECT_EQ(r.s("C"), "aXYbc");
    EXPECT_EQ(r.s("D"), "abef");
    EXPECT_EQ(r.s("E"), "abcdZ");
}

TEST(InterpSemantics, TimeAndDateArithmetic) {
    Program r("PROGRAM P VAR t : TIME := T#1s; n : TIME; d : TIME; tod : TOD; dt : DT; s : STRING; END_VAR "
          "n := -t; d := D#2024-03-01 - D#2024-02-28; tod := TOD#23:00:00 + T#2h; "
          "dt := DT#2024-02-28-23:00:00 + T#2h; s := TIME_TO_STRING(T#1m30s); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("N"), -1000000000);
    EXPECT_EQ(r.i("D"), 2 * 86400LL * 1000000000LL);  // 2024 is a leap year
    EXPECT_EQ(r.i("TOD"), 3600LL * 1000000000LL);
    EXPECT_EQ(r.s("S"), "T#1m30s");
    Program f("PROGRAM P VAR a : TOD; b : DT; c : TIME; END_VAR a := ADD_TOD_TIME(TOD#23:00:00, T#2h); "
              "b := CONCAT_DATE_TOD(D#2024-01-31, TOD#12:00:00); c := DIV_TIME(T#1s, 0); END_PROGRAM");
    ASSERT_TRUE(f.loaded) << f.why;
    f.cycles(1);
    EXPECT_EQ(f.i("A"), 3600LL * 1000000000LL);
    EXPECT_EQ(f.i("B"), (19753LL * 86400 + 43200) * 1000000000LL);  // 2024-01-31 is day 19753
    EXPECT_EQ(f.i("C"), 0);
    Program back("PROGRAM P VAR s : STRING; END_VAR s := DT_TO_STRING(DT#2024-02-29-01:00:00.5); END_PROGRAM");
    ASSERT_TRUE(back.loaded) << back.why;
    back.cycles(1);
    EXPECT_EQ(back.s("S"), "DT#2024-02-29-01:00:00.5");
}

// The timers read the cycle clock: at 20 ms a cycle, PT = 100 ms is exactly
// five cycles after the one that saw IN rise.
TEST(InterpBlocks, TimersResolveToTheCycleGrid) {
    Program r("PROGRAM P VAR t1 : TON; t2 : TOF; p : TP; go : BOOL := TRUE; END_VAR "
          "t1(IN := go, PT := T#100ms); t2(IN := go, PT := T#40ms); p(IN := go, PT := T#60ms); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    std::vector<int64_t> on_q, p_q;
    for (int k = 0; k < 8; ++k) {
        r.cycles(1, k);
        on_q.push_back(r.i("T1.Q"));
        p_q.push_back(r.i("P.Q"));
    }
    EXPECT_EQ(on_q, (std::vector<int64_t>{0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(p_q, (std::vector<int64_t>{1, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.i("T1.ET"), 100000000);
    EXPECT_EQ(r.i("P.ET"), 60000000);  // held while IN stays TRUE
}

TEST(InterpBlocks, CountersAndEdges) {
    Program r(R"(
PROGRAM P
    VAR c : CTU; d : CTD; ud : CTUD; up : R_TRIG; down : F_TRIG; sr : SR; rs : RS; k : INT; END_VAR
    k := k + 1;
    c(CU := (k MOD 2) = 0, R := FALSE, PV := 2);
    d(CD := (k MOD 2) = 0, LD := k = 1, PV := 3);
    ud(CU := TRUE, CD := TRUE, R := FALSE, LD := FALSE, PV := 1);
    up(CLK := k >= 2);
    down(CLK := k < 3);
    sr(S1 := TRUE, R := TRUE);
    rs(S := TRUE, R1 := TRUE);
END_PROGRAM)");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("DOWN.Q"), 0);  // FALSE from the start is no edge
    EXPECT_EQ(r.i("UD.CV"), 0);   // both edges in one execution cancel
    EXPECT_EQ(r.i("SR.Q1"), 1);
    EXPECT_EQ(r.i("RS.Q1"), 0);
    r.cycles(1, 1);
    EXPECT_EQ(r.i("UP.Q"), 1);
    r.cycles(1, 2);
    EXPECT_EQ(r.i("UP.Q"), 0);
    EXPECT_EQ(r.i("DOWN.Q"), 1);
    r.cycles(2, 3);
    EXPECT_EQ(r.i("C.CV"), 2);
    EXPECT_EQ(r.i("C.Q"), 1);
    EXPECT_EQ(r.i("D.CV"), 1);
    EXPECT_EQ(r.i("D.Q"), 0);
}

TEST(InterpBlocks, PrivateStateIsNamedNotShown) {
    Program r("PROGRAM P VAR t : TON; e : R_TRIG; END_VAR t(IN := TRUE, PT := T#1s); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    std::vector<std::string> skipped;
    auto snap = r.in.snapshot(&skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{"T.RUNNING", "T.START", "E.M"}));
    EXPECT_TRUE(r.get("T.EN").has_value());
    EXPECT_EQ(r.i("T.ENO"), 1);
}

// EN := FALSE keeps a block's body from running and gives ENO FALSE; the
// outputs bound with => still copy the instance's outputs, which keep their
// last values. EN is an input like the others: it keeps its value until a
// call or an assignment changes it. The body may clear ENO, which is TRUE
// as it starts.
TEST(InterpBlocks, EnEnoBindings) {
    const std::string blocks =
        "FUNCTION_BLOCK B VAR_INPUT x : INT; END_VAR VAR_OUTPUT y : INT; END_VAR "
        "y := y + x; IF y > 15 THEN ENO := FALSE; END_IF; END_FUNCTION_BLOCK ";
    Program r(blocks + "PROGRAM P VAR ib : B; c : BOOL := TRUE; ok : BOOL; got : INT; runs : INT; END_VAR "
              "runs := runs + 1; c := runs <> 2; "
              "ib(x := 10, EN := c, ENO => ok, y => got); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    const struct { int got, ok; } after[] = {{10, 1}, {10, 0}, {20, 0}, {30, 0}};
    for (int k = 0; k < 4; ++k) {
        r.cycles(1, k);
        EXPECT_EQ(r.i("GOT"), after[k].got) << "cycle " << k + 1;
        EXPECT_EQ(r.i("OK"), after[k].ok) << "cycle " << k + 1;
        EXPECT_EQ(r.i("IB.ENO"), after[k].ok) << "cycle " << k + 1;
    }
    Program kept(blocks + "PROGRAM P VAR ib : B; n : INT; END_VAR n := n + 1; "
                 "IF n = 1 THEN ib(EN := FALSE, x := 1); ELSE ib(x := 1); END_IF; END_PROGRAM");
    ASSERT_TRUE(kept.loaded) << kept.why;
    kept.cycles(3);
    EXPECT_EQ(kept.i("IB.Y"), 0);
    EXPECT_EQ(kept.i("IB.EN"), 0);
}

// A function with EN FALSE does not run: its result is its initial value,
// its outputs bound with => are not written, ENO is FALSE; its inputs are
// still evaluated, in the order written.
TEST(InterpBlocks, EnEnoOfFunctions) {
    const std::string fns =
        "TYPE T_R : INT := 42; END_TYPE "
        "FUNCTION F : T_R VAR_INPUT a : INT; END_VAR VAR_OUTPUT o : INT; END_VAR F := a + 1; o := a * 2; END_FUNCTION "
        "FUNCTION BUMP : BOOL VAR_IN_OUT n : INT; END_VAR n := n + 1; BUMP := n > 1; END_FUNCTION ";
    Program r(fns + "PROGRAM P VAR c : BOOL; ok : BOOL := TRUE; r : INT := 7; o : INT := 5; n : INT; "
                    "r2 : INT; o2 : INT; ok2 : BOOL; END_VAR "
                    "r := F(a := n, EN := c, o => o, ENO => ok); "
                    "r2 := F(EN := BUMP(n), a := n, ENO => ok2, o => o2); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("R"), 42);   // not run: the result type's initial value
    EXPECT_EQ(r.i("O"), 5);    // not written
    EXPECT_EQ(r.i("OK"), 0);
    EXPECT_EQ(r.i("N"), 1);    // EN's call ran, and gave FALSE
    EXPECT_EQ(r.i("OK2"), 0);
    EXPECT_EQ(r.i("R2"), 42);
    r.cycles(1, 1);
    EXPECT_EQ(r.i("N"), 2);
    EXPECT_EQ(r.i("OK2"), 1);
    EXPECT_EQ(r.i("R2"), 3);   // a is read after EN's call changed n
    EXPECT_EQ(r.i("O2"), 4);
}

// The comparison functions chain their inputs; the typed truncations go
// toward zero into the named type, clamped; the real functions compute a
// REAL in single precision.
TEST(InterpSemantics, ComparisonTruncationAndRealFunctions) {
    const struct {
        const char *decls, *body, *var;
        int64_t expected;
    } cases[] = {
        {"b : BOOL;", "b := GT(3, 2, 1);", "B", 1},
        {"b : BOOL;", "b := GT(3, 2, 2);", "B", 0},
        {"b : BOOL;", "b := GE(3, 2, 2);", "B", 1},
        {"b : BOOL;", "b := EQ(T#1s, T#1000ms);", "B", 1},
        {"b : BOOL;", "b := LT('a', 'ab', 'b');", "B", 1},
        {"b : BOOL; i : INT := 1;", "b := LE(i, 40000);", "B", 1},  // the literal widens the INT
        {"b : BOOL; r : REAL;", "b := NE(SQRT(REAL#-1.0), r);", "B", 1},
        {"b : BOOL := TRUE; r : REAL;", "b := EQ(SQRT(REAL#-1.0), SQRT(REAL#-1.0));", "B", 0},
        {"i : INT := 20;", "i := LIMIT(MX := 9, IN := i, MN := 0);", "I", 9},
        {"d : DINT; c : BOOL := TRUE;", "d := SEL(IN1 := 5, G := c, IN0 := 7);", "D", 5},
        {"i : INT; j : INT := 5;", "i := MUX(IN1 := j, IN0 := 7, K := 1, IN2 := 9);", "I", 5},
        // Formal inputs are evaluated as written: N's second call sees 2.
        {"i : INT; c : INT;", "i := SUB(IN2 := N(c), IN1 := N(c) * 10);", "I", 19},
        {"i : INT;", "i := REAL_TRUNC_INT(-2.9);", "I", -2},
        {"i : USINT;", "i := LREAL_TRUNC_USINT(300.5);", "I", 255},
        {"i : ULINT;", "i := LREAL_TRUNC_ULINT(-1.5);", "I", 0},
        {"i : DINT; s : SINT := -7;", "i := REAL_TRUNC_DINT(s);", "I", -7},
    };
    for (const auto &c : cases) {
        Program p(std::string("FUNCTION N : INT VAR_IN_OUT c : INT; END_VAR c := c + 1; N := c; END_FUNCTION ") +
                  "PROGRAM P VAR " + c.decls + " END_VAR " + c.body + " END_PROGRAM");
        ASSERT_TRUE(p.loaded) << c.body << ": " << p.why;
        p.cycles(1);
        EXPECT_EQ(p.i(c.var), c.expected) << c.body;
    }
    Program r("PROGRAM P VAR a, b, c, d : REAL; l : LREAL; END_VAR a := LN(REAL#2.0); b := EXP(REAL#1.0); "
              "c := ATAN(REAL#1.0); d := LOG(REAL#1000.0); l := SIN(LREAL#0.5); END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.r("A"), static_cast<double>(std::log(2.0f)));
    EXPECT_EQ(r.r("B"), static_cast<double>(std::exp(1.0f)));
    EXPECT_EQ(r.r("C"), static_cast<double>(std::atan(1.0f)));
    EXPECT_EQ(r.r("D"), 3.0);
    EXPECT_EQ(r.r("L"), std::sin(0.5));
}

// LOGGER's only variable effect is its edge memory; its LEVEL starts at 2.
// A CASE selects on a bit string as on an integer.
TEST(InterpBlocks, LoggerAndCaseOverABitString) {
    Program r("PROGRAM P VAR l : LOGGER; k : INT; w : WORD; x : INT; END_VAR k := k + 1; "
              "l(TRIG := (k MOD 2) = 1, MSG := 'x'); w := INT_TO_WORD(k); "
              "CASE w OF WORD#1: x := 10; 2..3: x := 20; ELSE x := 30; END_CASE; END_PROGRAM");
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_EQ(r.i("L.LEVEL"), 2);
    const int64_t trig0[] = {1, 0, 1, 0}, x[] = {10, 20, 20, 30};
    for (int k = 0; k < 4; ++k) {
        r.cycles(1, k);
        EXPECT_EQ(r.i("L.TRIG0"), trig0[k]) << "cycle " << k + 1;
        EXPECT_EQ(r.i("X"), x[k]) << "cycle " << k + 1;
    }
}

// An array of instances: each element is a block of its own, called and
// read through its index (clamped), and listed element by element.
TEST(InterpBlocks, ArraysOfBlockInstances) {
    Program p(R"(
        FUNCTION_BLOCK B VAR_INPUT x : INT; END_VAR VAR_OUTPUT y : INT; END_VAR y := y + x; END_FUNCTION_BLOCK
        PROGRAM P VAR b : ARRAY[0..1, 1..2] OF B; c : ARRAY[-1..0] OF CTU; ix : INT := 5; got : INT; k : INT; END_VAR
            k := k + 1;
            b[0, 1](x := 1); b[1, 2].x := 2; b[1, 2](); b[ix, ix](x := 10, y => got);
            c[ix](CU := (k MOD 2) = 0, PV := 1);
        END_PROGRAM)");
    ASSERT_TRUE(p.loaded) << p.why;
    p.cycles(2);
    EXPECT_EQ(p.i("B[0,1].Y"), 2);
    EXPECT_EQ(p.i("B[1,2].Y"), 24);  // 2 and 10 in each cycle: ix clamps to [1, 2]
    EXPECT_EQ(p.i("GOT"), 24);
    EXPECT_EQ(p.i("B[0,2].Y"), 0);
    EXPECT_EQ(p.i("C[0].CV"), 1);
    EXPECT_EQ(p.i("C[-1].CV"), 0);
    std::vector<std::string> skipped;
    p.in.snapshot(&skipped);
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), "C[0].CU_M"), skipped.end());
    Program f("FUNCTION F : INT VAR a : ARRAY[1..2] OF TON; END_VAR F := 1; END_FUNCTION PROGRAM P END_PROGRAM");
    EXPECT_FALSE(f.loaded);
    EXPECT_NE(f.why.find("block instance"), std::string::npos) << f.why;
}

// Globals of array and structure types take their initial values and are
// one variable for every program that names them; an external must have
// the global's type.
TEST(InterpTasks, AggregateGlobals) {
    const std::string cfg =
        "CONFIGURATION C VAR_GLOBAL a : ARRAY[1..3] OF INT := [2(4)]; s : S := (y := 7); END_VAR "
        "RESOURCE R ON PLC PROGRAM I1 : P; PROGRAM I2 : P; END_RESOURCE END_CONFIGURATION";
    Program r("TYPE S : STRUCT x : INT := 1; y : INT; END_STRUCT; END_TYPE "
              "PROGRAM P VAR_EXTERNAL a : ARRAY[1..3] OF INT; s : S; END_VAR a[3] := a[3] + a[1]; s.x := s.x + 1; END_PROGRAM " +
              cfg);
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_EQ(r.i("A[2]"), 4);
    EXPECT_EQ(r.i("S.Y"), 7);
    r.cycles(1);
    EXPECT_EQ(r.i("A[3]"), 8);  // both instances added to the one global
    EXPECT_EQ(r.i("S.X"), 3);
    Program other("TYPE S : STRUCT x : INT := 1; y : INT; END_STRUCT; END_TYPE "
                  "PROGRAM P VAR_EXTERNAL a : ARRAY[0..2] OF INT; END_VAR END_PROGRAM " + cfg);
    EXPECT_FALSE(other.loaded);
    EXPECT_NE(other.why.find("another type"), std::string::npos) << other.why;
    // A block instance as a global: one counter, counted by both instances.
    const std::string counted =
        "PROGRAM P VAR_EXTERNAL c : CTU; END_VAR c(CU := NOT c.CU, PV := 3); END_PROGRAM "
        "CONFIGURATION C VAR_GLOBAL c : CTU; END_VAR "
        "RESOURCE R ON PLC PROGRAM I1 : P; PROGRAM I2 : P; END_RESOURCE END_CONFIGURATION";
    Program blocks(counted);
    ASSERT_TRUE(blocks.loaded) << blocks.why;
    blocks.cycles(2);
    EXPECT_EQ(blocks.i("C.CV"), 2);  // I1 raises CU in each cycle, I2 lowers it
    Program wrong("PROGRAM P VAR_EXTERNAL c : TON; END_VAR END_PROGRAM "
                  "CONFIGURATION C VAR_GLOBAL c : CTU; END_VAR RESOURCE R ON PLC PROGRAM I1 : P; END_RESOURCE END_CONFIGURATION");
    EXPECT_FALSE(wrong.loaded);
}

// A located global is one variable for every program; a global at %I is
// an input, written from outside between cycles.
TEST(InterpTasks, LocatedGlobals) {
    Program r("PROGRAM P VAR_EXTERNAL q : INT; i : INT; END_VAR q := q + i; END_PROGRAM "
              "CONFIGURATION C VAR_GLOBAL q AT %QW2 : INT := 1; i AT %IW0 : INT; END_VAR "
              "RESOURCE R ON PLC PROGRAM I1 : P; PROGRAM I2 : P; END_RESOURCE END_CONFIGURATION");
    ASSERT_TRUE(r.loaded) << r.why;
    auto inputs = r.in.inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].path, "I");
    plci::Shown v = inputs[0];
    v.i = 5;
    EXPECT_TRUE(r.in.set_input(v));
    r.cycles(1);
    EXPECT_EQ(r.i("Q"), 11);  // both instances added 5
    v.path = "Q";
    EXPECT_FALSE(r.in.set_input(v));  // an output is no input
}

// The typed counters count in their own type and stop at its ends, which
// lie beyond INT's: a ULINT beyond 2^63 and a DINT at its most negative.
TEST(InterpBlocks, TypedCountersStopAtTheEndsOfTheirType) {
    const struct {
        const char *block, *call;  // the call runs every cycle; k counts them
        int cycles;
        int64_t cv;
        bool q;
    } cases[] = {
        {"CTU_DINT", "c(CU := (k MOD 2) = 0, PV := 2);", 5, 2, true},
        {"CTU_UDINT", "c(CU := (k MOD 2) = 0, R := k = 4, PV := 1);", 5, 0, false},
        {"CTD_DINT", "c(CD := (k MOD 2) = 0, LD := k = 1, PV := -2147483647);", 6, -2147483647LL - 1, true},
        {"CTD_UDINT", "c(CD := (k MOD 2) = 0, LD := k = 1, PV := 1);", 6, 0, true},
        {"CTD_ULINT", "c(CD := (k MOD 2) = 0, LD := k = 1, PV := 3);", 5, 1, false},
        {"CTD_LINT", "c(CD := (k MOD 2) = 0, LD := k = 1, PV := -9223372036854775807);", 6, INT64_MIN, true},
        // 2^64 - 2, loaded, then two rising edges up: it stops at 2^64 - 1.
        {"CTUD_ULINT", "c(CU := (k MOD 2) = 0, LD := k = 1, PV := 18446744073709551614);", 6, -1, true},
        {"CTUD_UDINT", "c(CD := (k MOD 2) = 0, PV := 5);", 4, 0, false},
        {"CTUD_LINT", "c(CU := (k MOD 2) = 0, LD := k = 1, PV := 9223372036854775806);", 6, INT64_MAX, true},
    };
    for (const auto &c : cases) {
        Program r(std::string("PROGRAM P VAR c : ") + c.block + "; k : INT; END_VAR k := k + 1; " + c.call + " END_PROGRAM");
        ASSERT_TRUE(r.loaded) << c.block << ": " << r.why;
        r.cycles(c.cycles);
        EXPECT_EQ(r.i("C.CV"), c.cv) << c.block;
        EXPECT_EQ(r.get("C.CV")->type, std::string(c.block).substr(std::string(c.block).find('_') + 1)) << c.block;
        const char *q = std::string(c.block).rfind("CTUD", 0) == 0 ? "C.QU" : "C.Q";
        EXPECT_EQ(r.i(q) != 0, c.q) << c.block;
    }
}

// x.N := c writes one bit and keeps the others, of any integer or bit
// string: the variable is read after the value, and written back once.
TEST(InterpAggregates, BitWritesKeepTheOtherBits) {
    const struct {
        const char *decls, *body, *var;
        int64_t expected;
    } cases[] = {
        {"w : WORD := 16#00F0;", "w.3 := TRUE; w.4 := FALSE;", "W", 0x00E8},
        {"i : INT;", "i.15 := TRUE;", "I", -32768},
        {"i : SINT := -1;", "i.7 := FALSE;", "I", 127},
        {"l : LWORD;", "l.63 := TRUE;", "L", INT64_MIN},
        {"u : ULINT := 1;", "u.0 := u.0 AND FALSE;", "U", 0},
        {"a : ARRAY[1..2] OF BYTE := [2(16#FF)];", "a[2].0 := FALSE;", "A[2]", 0xFE},
        {"a : ARRAY[1..2] OF BYTE := [2(16#FF)]; i : INT := 7;", "a[i].1 := FALSE;", "A[2]", 0xFD},  // clamped
        {"s : S;", "s.w.2 := TRUE;", "S.W", 4},
        {"q AT %QW0 : WORD;", "q.3 := TRUE;", "Q", 8},
        {"r : INT(0..10);", "r.4 := TRUE;", "R", 10},  // 16, clamped into the subrange
        {"t : TON; w : WORD;", "t(IN := TRUE, PT := T#0s, Q => w.2);", "W", 4},
        {"t : TON; w : WORD := 16#F;", "t(IN := FALSE, PT := T#0s, Q => w.1);", "W", 0xD},
        // The index's call runs once: one element is read and written.
        {"a : ARRAY[1..3] OF BYTE; c : INT;", "a[NEXT(c)].0 := c = 0;", "A[1]", 1},
        {"a : ARRAY[1..3] OF BYTE; c : INT;", "a[NEXT(c)].0 := c = 0;", "C", 1},
    };
    const std::string prelude =
        "TYPE S : STRUCT w : WORD; END_STRUCT; END_TYPE "
        "FUNCTION NEXT : INT VAR_IN_OUT c : INT; END_VAR c := c + 1; NEXT := c; END_FUNCTION "
        "FUNCTION SETBIT : WORD VAR_INPUT n : WORD; END_VAR SETBIT := n; SETBIT.15 := TRUE; END_FUNCTION ";
    for (const auto &c : cases) {
        Program p(prelude + "PROGRAM P VAR " + c.decls + " END_VAR " + c.body + " END_PROGRAM");
        ASSERT_TRUE(p.loaded) << c.body << ": " << p.why;
        p.cycles(1);
        EXPECT_EQ(p.i(c.var), c.expected) << c.decls << " " << c.body;
    }
    Program f(prelude + "PROGRAM P VAR w : WORD; END_VAR w := SETBIT(1); END_PROGRAM");
    ASSERT_TRUE(f.loaded) << f.why;
    f.cycles(1);
    EXPECT_EQ(f.i("W"), 0x8001);  // a bit of a function's result
}

// NOT Q => x stores the output negated; the instance's Q is unchanged.
TEST(InterpBlocks, NegatedOutputBindings) {
    Program r(R"(
        FUNCTION F : INT VAR_INPUT a : INT; END_VAR VAR_OUTPUT pos : BOOL; END_VAR F := a; pos := a > 0; END_FUNCTION
        PROGRAM P VAR t, u : TON; q : BOOL; nq : BOOL := TRUE; w : WORD; neg : BOOL; x : INT; k : INT; END_VAR
            k := k + 1;
            t(IN := k >= 2, PT := T#0s, Q => q);
            t(IN := k >= 2, PT := T#0s, NOT Q => nq);
            u(IN := k >= 2, PT := T#0s, NOT Q => w.5);
            x := F(a := -k, NOT pos => neg);
        END_PROGRAM)");
    ASSERT_TRUE(r.loaded) << r.why;
    r.cycles(1);
    EXPECT_EQ(r.i("Q"), 0);
    EXPECT_EQ(r.i("NQ"), 1);
    EXPECT_EQ(r.i("W"), 32);
    EXPECT_EQ(r.i("NEG"), 1);
    r.cycles(1, 1);
    EXPECT_EQ(r.i("T.Q"), 1);
    EXPECT_EQ(r.i("Q"), 1);
    EXPECT_EQ(r.i("NQ"), 0);
    EXPECT_EQ(r.i("W"), 0);
}

// An array member's list applies in every value of its structure; an
// array of structures takes one member list per element, repeated like a
// value, and what a list leaves out keeps the structure's own values.
TEST(InterpAggregates, InitialValuesOfArrayMembersAndArraysOfStructures) {
    Program p(R"(
        TYPE
            S : STRUCT k : ARRAY[0..3] OF INT := [2(5), 7]; b : BOOL := TRUE; n : DINT := 3; END_STRUCT;
            W : STRUCT s : S; m : ARRAY[1..2, 1..2] OF SINT := [1(1, 2), 3]; END_STRUCT;
        END_TYPE
        PROGRAM P VAR
            s : S := (n := 9);
            w : W;
            sa : ARRAY[1..4] OF S := [(n := 1), 2((b := FALSE, n := 2))];
            m : ARRAY[0..1, 0..1] OF S := [(n := 4)];
        END_VAR END_PROGRAM)");
    ASSERT_TRUE(p.loaded) << p.why;
    const struct {
        const char *path;
        int64_t value;
    } cases[] = {
        {"S.K[0]", 5}, {"S.K[1]", 5}, {"S.K[2]", 7}, {"S.K[3]", 0}, {"S.N", 9}, {"S.B", 1},
        {"W.S.K[2]", 7}, {"W.M[1,1]", 1}, {"W.M[1,2]", 2}, {"W.M[2,1]", 3}, {"W.M[2,2]", 0},
        {"SA[1].N", 1}, {"SA[1].B", 1}, {"SA[2].N", 2}, {"SA[2].B", 0}, {"SA[3].B", 0}, {"SA[3].K[1]", 5},
        {"SA[4].N", 3}, {"SA[4].B", 1}, {"M[0,0].N", 4}, {"M[0,1].N", 3}, {"M[1,1].K[0]", 5},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(p.get(c.path)) << c.path;
        EXPECT_EQ(p.i(c.path), c.value) << c.path;
    }
}

// A configuration: the base tick is the greatest common divisor of the
// intervals and a task of k ticks runs in the cycles whose count is a
// multiple of k. In a cycle the tasks run by PRIORITY (0 first), equal ones
// in declaration order, each task's instances in declaration order, and the
// instances without a task last; the globals are one for every program.
TEST(InterpTasks, TasksRunByPriorityOnTheTickGrid) {
    const std::string programs =
        "PROGRAM PA VAR_EXTERNAL log : STRING; count : INT; END_VAR VAR n : INT; END_VAR "
        "n := n + 1; count := count + 1; log := CONCAT(log, 'a'); END_PROGRAM "
        "PROGRAM PB VAR_EXTERNAL log : STRING; END_VAR VAR n : INT; END_VAR n := n + 1; log := CONCAT(log, 'b'); END_PROGRAM "
        "PROGRAM PC VAR_EXTERNAL log : STRING; END_VAR log := CONCAT(log, 'c'); END_PROGRAM "
        "PROGRAM PD VAR_EXTERNAL log : STRING; END_VAR log := CONCAT(log, 'd'); END_PROGRAM ";
    Program r(programs +
              "CONFIGURATION C VAR_GLOBAL log : STRING; END_VAR RESOURCE R ON PLC VAR_GLOBAL count : INT := 100; END_VAR "
              "TASK FAST(INTERVAL := T#10ms, PRIORITY := 1); TASK SLOW(INTERVAL := T#30ms, PRIORITY := 0); "
              "TASK MID(INTERVAL := T#20ms, PRIORITY := 1); "
              "PROGRAM a WITH FAST : PA; PROGRAM b WITH SLOW : PB; PROGRAM d : PD; PROGRAM c WITH MID : PC; "
              "PROGRAM e WITH FAST : PA; END_RESOURCE END_CONFIGURATION");
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_TRUE(r.in.configured());
    EXPECT_EQ(r.in.tick_ns(), 10000000);
    for (int k = 0; k < 6; ++k) r.in.cycle(k * r.in.tick_ns());
    // Instances a and e are both of PA, which logs 'a'.
    EXPECT_EQ(r.s("LOG"), "aad" "aacd" "baad" "aacd" "aad" "baacd");
    EXPECT_EQ(r.i("A.N"), 6);
    EXPECT_EQ(r.i("E.N"), 6);
    EXPECT_EQ(r.i("B.N"), 2);
    EXPECT_EQ(r.i("COUNT"), 112);
    // An external is its global's row, not one of the instance's own.
    EXPECT_FALSE(r.get("A.LOG").has_value());
    EXPECT_FALSE(r.get("N").has_value());
}

// What the interpreter does not model is refused with the reason, never
// run with a guess; ill-typed programs are refused too.
TEST(InterpRefusals, UnmodelledOrIllTypedPrograms) {
    const struct {
        const char *what;
        const char *source;
        const char *reason;
    } cases[] = {
        {"a structure holding an array of itself",
         "TYPE S : STRUCT a : ARRAY[1..2] OF S; END_STRUCT; END_TYPE PROGRAM P END_PROGRAM", "defined through itself"},
        {"a bit as an in-out",
         "FUNCTION_BLOCK B VAR_IN_OUT x : BOOL; END_VAR END_FUNCTION_BLOCK "
         "PROGRAM P VAR b : B; w : WORD; END_VAR b(x := w.1); END_PROGRAM", "single bit as an in-out"},
        {"a bit of a FOR control in its loop",
         "PROGRAM P VAR k : INT; END_VAR FOR k := 1 TO 2 DO k.0 := TRUE; END_FOR; END_PROGRAM", "FOR control"},
        {"a block's own variable from outside",
         "FUNCTION_BLOCK B VAR n : INT; END_VAR END_FUNCTION_BLOCK PROGRAM P VAR b : B; x : INT; END_VAR x := b.n; END_PROGRAM",
         "internal to B"},
        {"a location of a program run by a configuration",
         "PROGRAM P VAR q AT %QX0.0 : BOOL; END_VAR END_PROGRAM "
         "CONFIGURATION C RESOURCE R ON PLC PROGRAM I : P; END_RESOURCE END_CONFIGURATION", "in a configuration"},
        {"a bit of a block's output from outside",
         "PROGRAM P VAR c : CTU; END_VAR c.CV.0 := TRUE; END_PROGRAM", "not an input"},
        {"a bit of a function's input",
         "FUNCTION F : INT VAR_INPUT a : INT; END_VAR a.1 := TRUE; F := a; END_FUNCTION PROGRAM P END_PROGRAM",
         "function input"},
        {"bit beyond the type", "PROGRAM P VAR b : BYTE; x : BOOL; END_VAR x := b.8; END_PROGRAM", "bit number"},
        {"bit of a REAL", "PROGRAM P VAR r : REAL; x : BOOL; END_VAR x := r.1; END_PROGRAM", "bit access"},
        {"constant index outside the bounds",
         "PROGRAM P VAR a : ARRAY[1..2] OF INT; END_VAR a[3] := 1; END_PROGRAM", "outside the bounds"},
        {"too many initial values", "PROGRAM P VAR a : ARRAY[1..2] OF INT := [3(1)]; END_VAR END_PROGRAM",
         "more initial values"},
        {"arrays of different bounds",
         "PROGRAM P VAR a : ARRAY[1..2] OF INT; b : ARRAY[0..1] OF INT; END_VAR a := b; END_PROGRAM", "cannot assign"},
        {"an array in arithmetic", "PROGRAM P VAR a : ARRAY[1..2] OF INT; x : INT; END_VAR x := a + x; END_PROGRAM",
         "no common type"},
        {"a function taking an array",
         "FUNCTION F : INT VAR_INPUT a : ARRAY[1..2] OF INT; END_VAR F := 1; END_FUNCTION PROGRAM P END_PROGRAM",
         "array or a structure"},
        {"a location in a block", "FUNCTION_BLOCK B VAR x AT %QX0.0 : BOOL; END_VAR END_FUNCTION_BLOCK PROGRAM P END_PROGRAM",
         "outside a program"},
        {"a location of another size", "PROGRAM P VAR x AT %QW0 : DINT; END_VAR END_PROGRAM", "another size"},
        {"two variables at one location", "PROGRAM P VAR x AT %MW0 : INT; y AT %MW0 : INT; END_VAR END_PROGRAM",
         "two variables"},
        {"a cyclic alias", "TYPE T2 : T3; T3 : T2; END_TYPE PROGRAM P VAR x : T2; END_VAR END_PROGRAM",
         "defined through itself"},
        {"an alias of itself", "TYPE T1 : T1; END_TYPE PROGRAM P END_PROGRAM", "defined through itself"},
        {"constant outside a derived subrange",
         "TYPE R : INT(0..9); END_TYPE PROGRAM P VAR s : R; END_VAR s := 10; END_PROGRAM", "subrange"},
        {"several configurations",
         "PROGRAM P END_PROGRAM CONFIGURATION C RESOURCE R ON PLC PROGRAM I : P; END_RESOURCE END_CONFIGURATION "
         "CONFIGURATION D RESOURCE R ON PLC PROGRAM J : P; END_RESOURCE END_CONFIGURATION",
         "several configurations"},
        {"an external without its global",
         "PROGRAM P VAR_EXTERNAL g : INT; END_VAR END_PROGRAM "
         "CONFIGURATION C RESOURCE R ON PLC PROGRAM I : P; END_RESOURCE END_CONFIGURATION",
         "no global"},
        {"an external of another type than its global",
         "PROGRAM P VAR_EXTERNAL g : DINT; END_VAR END_PROGRAM "
         "CONFIGURATION C VAR_GLOBAL g : INT; END_VAR RESOURCE R ON PLC PROGRAM I : P; END_RESOURCE END_CONFIGURATION",
         "another type"},
        {"an instance on an unknown task",
         "PROGRAM P END_PROGRAM CONFIGURATION C RESOURCE R ON PLC TASK T(INTERVAL := T#10ms); "
         "PROGRAM I WITH U : P; END_RESOURCE END_CONFIGURATION",
         "unknown task"},
        {"an enumerator of two inline enumerations, bare",
         "PROGRAM P VAR a : (LIT, DARK); b : (DARK, BROKEN); END_VAR a := DARK; END_PROGRAM", "needs its type"},
        {"EN of a function that is not BOOL",
         "FUNCTION F : INT F := 1; END_FUNCTION PROGRAM P VAR x : INT; END_VAR x := F(EN := 1); END_PROGRAM", "EN is not BOOL"},
        {"a literal base beside an LREAL exponent, into a REAL",
         "PROGRAM P VAR r : REAL; l : LREAL; END_VAR r := 2 ** l; END_PROGRAM", "cannot assign"},
        {"an LREAL power into a REAL", "PROGRAM P VAR r : REAL; l : LREAL := 2.0; END_VAR r := l ** 2.0; END_PROGRAM",
         "cannot assign"},
        {"recursion", "FUNCTION F : INT F := F(); END_FUNCTION PROGRAM P VAR x : INT; END_VAR x := F(); END_PROGRAM",
         "recursion"},
        {"a negated output that is not BOOL",
         "PROGRAM P VAR t : TON; e : TIME; END_VAR t(IN := TRUE, PT := T#1s, NOT ET => e); END_PROGRAM", "not BOOL"},
        {"member lists of an array of elementary values",
         "TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR x : ARRAY[1..2] OF INT := [(a := 1)]; END_VAR END_PROGRAM",
         "arrays of structures only"},
        {"too many structure lists",
         "TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR x : ARRAY[1..2] OF S := [3((a := 1))]; END_VAR END_PROGRAM",
         "more initial values"},
        {"an unknown member in an element's list",
         "TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR x : ARRAY[1..2] OF S := [(b := 1)]; END_VAR END_PROGRAM",
         "no member"},
        {"too many values of an array member",
         "TYPE S : STRUCT k : ARRAY[0..1] OF INT := [3(5)]; END_STRUCT; END_TYPE PROGRAM P END_PROGRAM",
         "more initial values"},
        {"unknown names", "PROGRAM P VAR x : INT; END_VAR x := y; END_PROGRAM", "unknown name"},
        {"narrowing assignment", "PROGRAM P VAR x : INT; d : DINT; END_VAR x := d; END_PROGRAM", "cannot assign"},
        {"literal out of range", "PROGRAM P VAR x : SINT; END_VAR x := 300; END_PROGRAM", "does not fit"},
        {"FOR control assigned", "PROGRAM P VAR k : INT; END_VAR FOR k := 1 TO 2 DO k := 3; END_FOR; END_PROGRAM",
         "FOR control"},
        {"constant outside a subrange", "PROGRAM P VAR s : INT(0..9); END_VAR s := 10; END_PROGRAM", "subrange"},
        {"unknown function", "PROGRAM P VAR x : INT; END_VAR x := NOPE(1); END_PROGRAM", "not modelled"},
        {"formal and informal inputs of a standard function",
         "PROGRAM P VAR x : INT; END_VAR x := LIMIT(0, IN := x, MX := 9); END_PROGRAM", "mixed"},
        {"an unknown input of a standard function",
         "PROGRAM P VAR x : INT; END_VAR x := LIMIT(MN := 0, X := x, MX := 9); END_PROGRAM", "no input"},
    };
    for (const auto &c : cases) {
        Program r(c.source);
        EXPECT_FALSE(r.loaded) << c.what;
        EXPECT_NE(r.why.find(c.reason), std::string::npos) << c.what << ": " << r.why;
    }
}

}  // namespace
