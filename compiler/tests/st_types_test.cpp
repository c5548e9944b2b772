// Data types beyond the elementary ones a program brought from another
// system uses: enumerations with values and a base type. Each is built into
// a module and run; the map's rows are read back; misuses are refused with
// one message at their place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/frontend.h"
#include "st_module.h"

namespace {

using plc::sttest::Module;

struct Expect {
    const char *name;
    int64_t value;
};

struct Case {
    const char *name;
    const char *source;
    int cycles;
    std::vector<Expect> expect;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Types : public testing::TestWithParam<Case> {};

TEST_P(Types, ValuesAfterCycles) {
    const Case &c = GetParam();
    std::string diagnostics;
    auto m = Module::build(c.source, &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(c.cycles);
    for (const Expect &e : c.expect) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(m->get_int(e.name), e.value);
    }
}

const char *const colour_types = R"(
TYPE COLOR : DWORD (Red := 16#FF0000, Green := 16#FF00, Blue := 16#FF) := Green; END_TYPE
TYPE LEVEL : (Low := 1, Mid, High := 10); END_TYPE
TYPE SMALL : BYTE (S0, S1, S2); END_TYPE
)";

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

INSTANTIATE_TEST_SUITE_P(Enumerations, Types, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The map shows an enumeration as its base type; names of the values 0, 1,
// ... in order under "enum", those of other values under "enum_values".
TEST(Types, TheMapShowsEnumerationsAsTheirBaseTypeWithTheirNames) {
    std::string diagnostics;
    auto m = Module::build(std::string(colour_types) + R"(
PROGRAM P
VAR c : COLOR; l : LEVEL; s : SMALL; END_VAR
END_PROGRAM)", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    EXPECT_EQ(m->variable("c")["type"], "DWORD");
    EXPECT_EQ(m->variable("c")["size"], 4);
    EXPECT_FALSE(m->variable("c").contains("enum"));
    const nlohmann::json &values = m->variable("c")["enum_values"];
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0]["name"], "Red");
    EXPECT_EQ(values[0]["value"], 0xFF0000);
    EXPECT_EQ(values[2]["name"], "Blue");
    EXPECT_EQ(values[2]["value"], 0xFF);
    EXPECT_EQ(m->variable("l")["type"], "INT");
    EXPECT_EQ(m->variable("l")["enum_values"][1]["value"], 2);
    EXPECT_EQ(m->variable("s")["type"], "BYTE");
    EXPECT_EQ(m->variable("s")["enum"], nlohmann::json::array({"S0", "S1", "S2"}));
    EXPECT_FALSE(m->variable("s").contains("enum_values"));
}

struct Refused {
    const char *name;
    const char *source;
    const char *message;  // a part of plc-build's diagnostics
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class TypesRefuse : public testing::TestWithParam<Refused> {};

// Refused with one error at its place, never as far as the C++ compiler.
TEST_P(TypesRefuse, WithOneMessage) {
    const Refused &r = GetParam();
    std::vector<plcb::SourceFile> files;
    files.emplace_back("bad.st", r.source);
    auto c = plcb::compile(std::move(files), 0);
    std::string diagnostics = c->diags->render();
    EXPECT_NE(diagnostics.find(r.message), std::string::npos) << diagnostics;
    size_t errors = 0;
    for (size_t at = diagnostics.find("error:"); at != std::string::npos; at = diagnostics.find("error:", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << diagnostics;
}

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
    {"AQualifiedNameOfAnotherType",
     "TYPE E : INT (A := 1, B := 2); F : (C, D); END_TYPE PROGRAM P VAR e : E; END_VAR e := F#C; END_PROGRAM",
     "cannot assign F to E"},
};

INSTANTIATE_TEST_SUITE_P(Enumerations, TypesRefuse, testing::ValuesIn(refused),
                         [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

}  // namespace
