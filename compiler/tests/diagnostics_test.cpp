// Whole diagnostic texts for a table of bad programs, and the driver's exit
// statuses and outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/frontend.h"
#include "st_module.h"

namespace {

std::string diagnose(const std::string &source) {
    std::vector<plcb::SourceFile> files;
    std::ifstream r(std::string(PLC_SOURCE_DIR) + "/compiler/stdlib/r_trig.st");
    std::stringstream text;
    text << r.rdbuf();
    files.emplace_back("stdlib/r_trig.st", text.str());
    files.emplace_back("bad.st", source);
    auto c = plcb::compile(std::move(files), 1);
    return c->diags->render();
}

struct Bad {
    const char *name;
    const char *source;
    const char *expected;
};

void PrintTo(const Bad &b, std::ostream *os) { *os << b.name; }

class Diagnostics : public testing::TestWithParam<Bad> {};

TEST_P(Diagnostics, WholeText) { EXPECT_EQ(diagnose(GetParam().source), GetParam().expected); }

const Bad bad[] = {
    {"UnknownBlockTypeSuggestsTheClosest",
     "PROGRAM P\nVAR e : R_TRIGG; END_VAR\nEND_PROGRAM\n",
     "bad.st:2:9: error: unknown type 'R_TRIGG'; did you mean R_TRIG?\n"
     "  VAR e : R_TRIGG; END_VAR\n"
     "          ^~~~~~~\n"},
    {"UnknownVariableSuggestsADeclaredOne",
     "PROGRAM P\nVAR count : INT; END_VAR\n    cuont := 1;\nEND_PROGRAM\n",
     "bad.st:3:5: error: unknown variable 'cuont'; did you mean count?\n"
     "      cuont := 1;\n"
     "      ^~~~~\n"},
    {"DuplicateDeclarationNotesTheFirst",
     "PROGRAM P\nVAR a : INT;\n    a : BOOL; END_VAR\nEND_PROGRAM\n",
     "bad.st:3:5: error: variable 'a' is declared twice\n"
     "      a : BOOL; END_VAR\n"
     "      ^\n"
     "bad.st:2:5: note: first declared here\n"
     "  VAR a : INT;\n"
     "      ^\n"},
    {"ALiteralThatFitsNoTypeOfItsContextStatesTheRange",
     "PROGRAM P\nVAR u : ULINT; b : BYTE; x, y : BOOL; END_VAR\n    x := u > -1;\n    y := b = -2;\nEND_PROGRAM\n",
     "bad.st:3:14: error: value -1 does not fit ULINT (0..18446744073709551615)\n"
     "      x := u > -1;\n"
     "               ^~\n"
     "bad.st:4:14: error: value -2 does not fit BYTE or the types it widens to (0..18446744073709551615)\n"
     "      y := b = -2;\n"
     "               ^~\n"},
    {"ACyclicAliasNotesEveryDeclarationOfTheCycle",
     "TYPE T2 : T3; T3 : T2; END_TYPE\nPROGRAM P\nVAR x : T2; y : T3; END_VAR\n    x := y + 1;\nEND_PROGRAM\n",
     "bad.st:1:6: error: type 'T2' is defined through itself (T2 -> T3 -> T2)\n"
     "  TYPE T2 : T3; T3 : T2; END_TYPE\n"
     "       ^~\n"
     "bad.st:1:15: note: 'T3' is part of the cycle\n"
     "  TYPE T2 : T3; T3 : T2; END_TYPE\n"
     "                ^~\n"},
    {"ATypeHoldingItselfThroughAnArrayIsRefused",
     "TYPE S1 : STRUCT a : ARRAY[1..2] OF S1; END_STRUCT; END_TYPE\n"
     "TYPE T4 : ARRAY[1..2] OF T4; END_TYPE\n"
     "TYPE A : STRUCT b : ARRAY[1..2] OF B; END_STRUCT; END_TYPE\n"
     "TYPE B : STRUCT a : ARRAY[0..1] OF A; END_STRUCT; END_TYPE\n"
     "PROGRAM P\nVAR s : S1; t : T4; a : A; END_VAR\nEND_PROGRAM\n",
     "bad.st:1:6: error: type 'S1' is defined through itself (S1 -> S1)\n"
     "  TYPE S1 : STRUCT a : ARRAY[1..2] OF S1; END_STRUCT; END_TYPE\n"
     "       ^~\n"
     "bad.st:2:6: error: type 'T4' is defined through itself (T4 -> T4)\n"
     "  TYPE T4 : ARRAY[1..2] OF T4; END_TYPE\n"
     "       ^~\n"
     "bad.st:3:6: error: type 'A' is defined through itself (A -> B -> A)\n"
     "  TYPE A : STRUCT b : ARRAY[1..2] OF B; END_STRUCT; END_TYPE\n"
     "       ^\n"
     "bad.st:4:6: note: 'B' is part of the cycle\n"
     "  TYPE B : STRUCT a : ARRAY[0..1] OF A; END_STRUCT; END_TYPE\n"
     "       ^\n"},
    {"ABlockHoldingItselfThroughAnArrayIsRefused",
     "FUNCTION_BLOCK FB\nVAR a : ARRAY[1..2] OF FB; END_VAR\nEND_FUNCTION_BLOCK\nPROGRAM P\nVAR f : FB; END_VAR\nEND_PROGRAM\n",
     "bad.st:2:5: error: block 'FB' cannot hold an instance of itself\n"
     "  VAR a : ARRAY[1..2] OF FB; END_VAR\n"
     "      ^\n"},
    {"AnInOutIsNotReadThroughTheInstance",
     "FUNCTION_BLOCK B\nVAR_IN_OUT v : INT; END_VAR\n    v := v + 1;\nEND_FUNCTION_BLOCK\n"
     "PROGRAM P\nVAR b : B; x, y : INT; END_VAR\n    b(v := x);\n    y := b.v;\nEND_PROGRAM\n",
     "bad.st:8:12: error: 'v' is a VAR_IN_OUT of B; use the variable bound to it in the call\n"
     "      y := b.v;\n"
     "             ^\n"},
    {"AnInOutOfStringTakesAStringOfItsLength",
     "FUNCTION_BLOCK B\nVAR_IN_OUT s : STRING; END_VAR\n    s := 'long text';\nEND_FUNCTION_BLOCK\n"
     "PROGRAM P\nVAR b : B; t : STRING[3]; END_VAR\n    b(s := t);\nEND_PROGRAM\n",
     "bad.st:7:12: error: VAR_IN_OUT 's' needs a variable of type STRING, not STRING[3]\n"
     "      b(s := t);\n"
     "             ^\n"},
    {"NarrowingNeedsAConversion",
     "PROGRAM P\nVAR i : INT; r : REAL; END_VAR\n    i := r;\nEND_PROGRAM\n",
     "bad.st:3:10: error: cannot assign REAL to INT; convert explicitly with REAL_TO_INT\n"
     "      i := r;\n"
     "           ^\n"},
    {"LiteralOutsideItsType",
     "PROGRAM P\nVAR s : SINT := 300; END_VAR\nEND_PROGRAM\n",
     "bad.st:2:17: error: value 300 does not fit SINT (-128..127)\n"
     "  VAR s : SINT := 300; END_VAR\n"
     "                  ^~~\n"},
    {"EveryErrorOfTheFileIsReported",
     "PROGRAM P\nVAR b : BOOL; i : INT; END_VAR\n    b := 1;\n    i := TRUE;\n    EXIT;\nEND_PROGRAM\n",
     "bad.st:3:10: error: cannot assign integer literal to BOOL; write TRUE or FALSE\n"
     "      b := 1;\n"
     "           ^\n"
     "bad.st:4:10: error: cannot assign BOOL to INT; convert explicitly with BOOL_TO_INT\n"
     "      i := TRUE;\n"
     "           ^~~~\n"
     "bad.st:5:5: error: EXIT outside a loop\n"
     "      EXIT;\n"
     "      ^~~~\n"},
    {"MissingEndIfIsOneError",
     "PROGRAM P\nVAR b : BOOL; END_VAR\n    IF b THEN\n        b := FALSE;\nEND_PROGRAM\n",
     "bad.st:5:1: error: expected 'END_IF', found 'END_PROGRAM'\n"
     "  END_PROGRAM\n"
     "  ^~~~~~~~~~~\n"},
    {"EqualsInPlaceOfAssignment",
     "PROGRAM P\nVAR b : BOOL; END_VAR\n    b = TRUE;\nEND_PROGRAM\n",
     "bad.st:3:7: error: expected ':=' for an assignment, found '='\n"
     "      b = TRUE;\n"
     "        ^\n"},
    {"LocationTooSmallForTheType",
     "PROGRAM P\nVAR w AT %IX0.1 : WORD; END_VAR\nEND_PROGRAM\n",
     "bad.st:2:10: error: type WORD does not fit location %IX0.1 (X: BOOL, B: 8 bits, W: 16, D: 32, L: 64)\n"
     "  VAR w AT %IX0.1 : WORD; END_VAR\n"
     "           ^~~~~~\n"},
    {"AssignmentToAConstant",
     "PROGRAM P\nVAR CONSTANT k : INT := 1; END_VAR\n    k := 2;\nEND_PROGRAM\n",
     "bad.st:3:5: error: cannot assign to constant 'k'\n"
     "      k := 2;\n"
     "      ^\n"},
    {"UnknownFunctionSuggestsAStandardOne",
     "PROGRAM P\nVAR r : REAL; END_VAR\n    r := SQTR(r);\nEND_PROGRAM\n",
     "bad.st:3:10: error: unknown function 'SQTR'; did you mean SQRT?\n"
     "      r := SQTR(r);\n"
     "           ^~~~\n"},
    {"WrongParameterOfABlock",
     "PROGRAM P\nVAR e : R_TRIG; b : BOOL; END_VAR\n    e(CLOCK := b);\nEND_PROGRAM\n",
     "bad.st:3:7: error: R_TRIG has no parameter 'CLOCK'; did you mean CLK?\n"
     "      e(CLOCK := b);\n"
     "        ^~~~~\n"},
    {"BlockCallInsideAnExpression",
     "PROGRAM P\nVAR e : R_TRIG; b : BOOL; END_VAR\n    b := e(CLK := TRUE);\nEND_PROGRAM\n",
     "bad.st:3:10: error: a block call is a statement; read its outputs as e.Q\n"
     "      b := e(CLK := TRUE);\n"
     "           ^\n"},
    {"UnterminatedCommentAndString",
     "PROGRAM P\nVAR s : STRING := 'open; END_VAR\nEND_PROGRAM\n(* never closed",
     "bad.st:2:19: error: unterminated string\n"
     "  VAR s : STRING := 'open; END_VAR\n"
     "                    ^\n"
     "bad.st:4:1: error: unterminated comment\n"
     "  (* never closed\n"
     "  ^~\n"
     "bad.st:3:1: error: expected ';', found 'END_PROGRAM'\n"
     "  END_PROGRAM\n"
     "  ^~~~~~~~~~~\n"
     "bad.st:4:16: error: expected 'END_VAR', found end of file\n"
     "  (* never closed\n"
     "                 ^\n"
     "bad.st:4:16: error: expected 'END_PROGRAM', found end of file\n"
     "  (* never closed\n"
     "                 ^\n"},
    {"UnknownTaskInAConfiguration",
     "PROGRAM P\nEND_PROGRAM\nCONFIGURATION C\n  RESOURCE R ON PLC\n    TASK FAST(INTERVAL := T#10ms);\n"
     "    PROGRAM I WITH FSAT : P;\n  END_RESOURCE\nEND_CONFIGURATION\n",
     "bad.st:6:20: error: unknown task 'FSAT'; did you mean FAST?\n"
     "      PROGRAM I WITH FSAT : P;\n"
     "                     ^~~~\n"},
    {"MixedTypesInAStandardFunction",
     "PROGRAM P\nVAR i : INT; t : TIME; x : INT; END_VAR\n    x := MAX(i, t);\nEND_PROGRAM\n",
     "bad.st:3:17: error: inputs of MAX must have one type; INT and TIME don't mix\n"
     "      x := MAX(i, t);\n"
     "                  ^\n"},
    {"RecursionBetweenFunctions",
     "FUNCTION F : INT\nVAR_INPUT x : INT; END_VAR\n    F := G(x);\nEND_FUNCTION\n"
     "FUNCTION G : INT\nVAR_INPUT x : INT; END_VAR\n    G := F(x);\nEND_FUNCTION\n",
     "bad.st:7:10: error: recursive call of 'F'; functions cannot call themselves\n"
     "      G := F(x);\n"
     "           ^\n"},
    {"AConstantDefinedThroughItself",
     "PROGRAM P\nVAR CONSTANT k : INT := k + 1; END_VAR\nEND_PROGRAM\n",
     "bad.st:2:27: error: an initial value must be a constant\n"
     "  VAR CONSTANT k : INT := k + 1; END_VAR\n"
     "                            ^\n"},
    {"FunctionVariablesBeyondTheStackLimit",
     "FUNCTION F : INT\nVAR big : ARRAY[1..100000] OF LREAL; END_VAR\n    F := 1;\nEND_FUNCTION\n",
     "bad.st:1:10: error: the variables of function 'F' take 1600000 bytes; at most 65536 fit on the cycle's stack "
     "(declare large data in a program or block)\n"
     "  FUNCTION F : INT\n"
     "           ^\n"},
};

INSTANTIATE_TEST_SUITE_P(BadPrograms, Diagnostics, testing::ValuesIn(bad),
                         [](const testing::TestParamInfo<Bad> &info) { return std::string(info.param.name); });

// The driver: usage errors exit 2, source errors 1 with the diagnostics on
// standard error and no output written, success 0 with OUT.so and OUT.json.
class Driver : public testing::Test {
protected:
    void SetUp() override {
        std::string t = (std::filesystem::temp_directory_path() / "plc_build_driver_XXXXXX").string();
        ASSERT_TRUE(mkdtemp(t.data()));
        dir = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }
    std::string dir;
};

TEST_F(Driver, UsageErrorsExitTwo) {
    std::string err;
    EXPECT_EQ(plc::sttest::run_plc_build({}, &err), 2);
    EXPECT_NE(err.find("usage: plc-build"), std::string::npos);
    EXPECT_EQ(plc::sttest::run_plc_build({"--bogus", "x.st"}, &err), 2);
    EXPECT_EQ(plc::sttest::run_plc_build({"-o"}, &err), 2);
    EXPECT_EQ(plc::sttest::run_plc_build({"-o", dir + "/out.txt", "x.st"}, &err), 2);
}

TEST_F(Driver, SourceErrorsExitOneAndWriteNothing) {
    std::string src = write("bad.st", "PROGRAM P\nVAR a : INT; END_VAR\n    a := b;\nEND_PROGRAM\n");
    std::string err;
    EXPECT_EQ(plc::sttest::run_plc_build({"-o", dir + "/out.so", src}, &err), 1);
    EXPECT_NE(err.find("bad.st:3:10: error: unknown variable 'b'"), std::string::npos) << err;
    EXPECT_NE(err.find("1 error generated."), std::string::npos) << err;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "only the source remains";
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", src}, &err), 1);
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", dir + "/missing.st"}, &err), 1);
    EXPECT_NE(err.find("cannot read"), std::string::npos);
}

TEST_F(Driver, CheckSucceedsAndBuildWritesModuleMapAndCpp) {
    std::string src = write("good.st", "PROGRAM P\nVAR a AT %QW0 : UINT; END_VAR\n    a := a + 1;\nEND_PROGRAM\n");
    std::string err;
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", src}, &err), 0) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(plc::sttest::run_plc_build({"-o", dir + "/m.so", "--emit-cpp", dir + "/cpp", src}, &err), 0) << err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/m.so"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/m.json"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/cpp/m_application.cpp"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/cpp/m_application.h"));
    for (auto &e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "work directory left behind";
}

// The same sources give byte-identical C++, header and map.
TEST_F(Driver, OutputIsDeterministic) {
    std::string src = write("p.st", std::string("TYPE E : (A, B); END_TYPE\n") +
                                        "PROGRAM P\nVAR x : ARRAY[1..3] OF E; t : R_TRIG; y AT %IX0.0 : BOOL; END_VAR\n"
                                        "    t(CLK := y);\n    x[2] := B;\nEND_PROGRAM\n");
    std::string err;
    ASSERT_EQ(plc::sttest::run_plc_build({"-o", dir + "/a.so", "--emit-cpp", dir + "/one", src}, &err), 0) << err;
    ASSERT_EQ(plc::sttest::run_plc_build({"-o", dir + "/a.so", "--emit-cpp", dir + "/two", src}, &err), 0) << err;
    auto slurp = [](const std::string &p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    EXPECT_EQ(slurp(dir + "/one/a_application.cpp"), slurp(dir + "/two/a_application.cpp"));
    EXPECT_EQ(slurp(dir + "/one/a_application.h"), slurp(dir + "/two/a_application.h"));
    std::string cpp = slurp(dir + "/one/a_application.cpp");
    EXPECT_NE(cpp.find("// p.st:4"), std::string::npos) << "statements carry their ST line";
    EXPECT_EQ(cpp.find(dir), std::string::npos) << "no directory of this machine in the output";
}

}  // namespace
