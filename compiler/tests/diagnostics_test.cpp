// Whole diagnostic texts for a table of bad programs, and the driver's exit
// statuses and outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/frontend.h"
#include "plc_limits.h"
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
    // A power has its base's type, and a literal base takes that of a real
    // exponent: narrowing the LREAL power needs a conversion like the LREAL
    // variable itself. Beside a REAL exponent the base is a REAL literal.
    {"ALiteralBaseTakesTheTypeOfARealExponent",
     "PROGRAM P\nVAR r, q : REAL; l : LREAL; END_VAR\n    r := 2.0 ** l;\n    r := l;\n    r := 1.0E39 ** q;\n    r := EXPT(2, l);\nEND_PROGRAM\n",
     "bad.st:3:14: error: cannot assign LREAL to REAL; convert explicitly with LREAL_TO_REAL\n"
     "      r := 2.0 ** l;\n"
     "               ^~\n"
     "bad.st:4:10: error: cannot assign LREAL to REAL; convert explicitly with LREAL_TO_REAL\n"
     "      r := l;\n"
     "           ^\n"
     "bad.st:5:10: error: REAL literal '1.0E39' is out of range (-3.4028235E38 to 3.4028235E38)\n"
     "      r := 1.0E39 ** q;\n"
     "           ^~~~~~\n"
     "bad.st:6:10: error: cannot assign LREAL to REAL; convert explicitly with LREAL_TO_REAL\n"
     "      r := EXPT(2, l);\n"
     "           ^~~~\n"},
    {"ARealLiteralOutsideREALStatesTheRange",
     "PROGRAM P\nVAR r : REAL := 3.5E38; i : INT; END_VAR\n    r := -1.0E39;\n    r := i * 1.0E39;\nEND_PROGRAM\n",
     "bad.st:2:17: error: REAL literal '3.5E38' is out of range (-3.4028235E38 to 3.4028235E38)\n"
     "  VAR r : REAL := 3.5E38; i : INT; END_VAR\n"
     "                  ^~~~~~\n"
     "bad.st:3:10: error: REAL literal '-1.0E39' is out of range (-3.4028235E38 to 3.4028235E38)\n"
     "      r := -1.0E39;\n"
     "           ^~~~~~~\n"
     "bad.st:4:14: error: REAL literal '1.0E39' is out of range (-3.4028235E38 to 3.4028235E38)\n"
     "      r := i * 1.0E39;\n"
     "               ^~~~~~\n"},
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
    // A missing closing keyword is noted at the statement it would close.
    {"MissingEndIfIsOneErrorNotedAtTheIf",
     "PROGRAM P\nVAR b : BOOL; END_VAR\n    IF b THEN\n        b := FALSE;\nEND_PROGRAM\n",
     "bad.st:5:1: error: expected 'END_IF', found 'END_PROGRAM'\n"
     "  END_PROGRAM\n"
     "  ^~~~~~~~~~~\n"
     "bad.st:3:5: note: this IF has no END_IF\n"
     "      IF b THEN\n"
     "      ^~\n"},
    {"MissingEndCaseIsOneErrorNotedAtTheCase",
     "PROGRAM P\nVAR x, k : INT; END_VAR\n    CASE x OF\n    1: k := 1;\n    2: k := 2;\nEND_PROGRAM\n",
     "bad.st:6:1: error: expected 'END_CASE', found 'END_PROGRAM'\n"
     "  END_PROGRAM\n"
     "  ^~~~~~~~~~~\n"
     "bad.st:3:5: note: this CASE has no END_CASE\n"
     "      CASE x OF\n"
     "      ^~~~\n"},
    // A STRUCT left open ends at END_TYPE, with one error (this once hung).
    {"MissingEndStructIsOneErrorAtEndType",
     "TYPE T : STRUCT a : INT; END_TYPE\nPROGRAM P\nVAR t : T; END_VAR\n    t.a := 1;\nEND_PROGRAM\n",
     "bad.st:1:26: error: expected 'END_STRUCT', found 'END_TYPE'\n"
     "  TYPE T : STRUCT a : INT; END_TYPE\n"
     "                           ^~~~~~~~\n"},
    {"MissingEndForAndEndWhileAreNotedAtTheirLoops",
     "FUNCTION_BLOCK B\nVAR i : INT; END_VAR\n    WHILE i < 3 DO\n        FOR i := 1 TO 2 DO\n            i := i;\nEND_FUNCTION_BLOCK\n",
     "bad.st:5:13: error: the control variable 'i' cannot be changed inside its FOR loop\n"
     "              i := i;\n"
     "              ^\n"
     "bad.st:4:9: note: the loop over 'i' starts here\n"
     "          FOR i := 1 TO 2 DO\n"
     "          ^~~\n"
     "bad.st:6:1: error: expected 'END_FOR', found 'END_FUNCTION_BLOCK'\n"
     "  END_FUNCTION_BLOCK\n"
     "  ^~~~~~~~~~~~~~~~~~\n"
     "bad.st:4:9: note: this FOR has no END_FOR\n"
     "          FOR i := 1 TO 2 DO\n"
     "          ^~~\n"
     "bad.st:6:1: error: expected 'END_WHILE', found 'END_FUNCTION_BLOCK'\n"
     "  END_FUNCTION_BLOCK\n"
     "  ^~~~~~~~~~~~~~~~~~\n"
     "bad.st:3:5: note: this WHILE has no END_WHILE\n"
     "      WHILE i < 3 DO\n"
     "      ^~~~~\n"},
    // A ';' missing at the end of a line is shown after the token it should
    // follow, with the ';' to insert; the next line is then read as it
    // stands, so its own error is found. One missing within a line stays
    // where the unexpected token is.
    {"MissingSemicolonAtTheEndOfALineHasAFixIt",
     "PROGRAM P\nVAR x : INT\n    y : INT; END_VAR\n    x := 1\n    y := x + z;\n    x := 2 y := 3;\nEND_PROGRAM\n",
     "bad.st:2:12: error: expected ';' after 'INT'\n"
     "  VAR x : INT\n"
     "             ^\n"
     "             ;\n"
     "bad.st:4:11: error: expected ';' after '1'\n"
     "      x := 1\n"
     "            ^\n"
     "            ;\n"
     "bad.st:5:14: error: unknown variable 'z'; did you mean x?\n"
     "      y := x + z;\n"
     "               ^\n"
     "bad.st:6:12: error: expected ';', found 'y'\n"
     "      x := 2 y := 3;\n"
     "             ^\n"},
    // The parser's errors and the checker's come in source order.
    {"ErrorsOfAllStagesComeInSourceOrder",
     "PROGRAM P\nVAR b : BOOL; END_VAR\n    b := 1;\n    b := TRUE\nEND_PROGRAM\n",
     "bad.st:3:10: error: cannot assign integer literal to BOOL; write TRUE or FALSE\n"
     "      b := 1;\n"
     "           ^\n"
     "bad.st:4:14: error: expected ';' after 'TRUE'\n"
     "      b := TRUE\n"
     "               ^\n"
     "               ;\n"},
    // An unknown type has its error; nothing that follows from the variable
    // having no type is reported again.
    {"NothingFollowsFromAnUnknownType",
     "PROGRAM P\nVAR t : R_TRG; b : BOOL; i : INT; END_VAR\n    t(CLK := b);\n    b := t.Q;\n    i := t;\n    t := i;\nEND_PROGRAM\n",
     "bad.st:2:9: error: unknown type 'R_TRG'; did you mean R_TRIG?\n"
     "  VAR t : R_TRG; b : BOOL; i : INT; END_VAR\n"
     "          ^~~~~\n"},
    // An enumerator's value that its base type cannot hold: one error at
    // the value, and none for the enumerators that follow it.
    {"AnEnumeratorsValueBeyondItsBaseType",
     "TYPE E : BYTE (A := 16#FF, B := 16#100, C);\nEND_TYPE\nPROGRAM P\nVAR e : E; END_VAR\n    e := C;\nEND_PROGRAM\n",
     "bad.st:1:33: error: value 256 of enumerator 'B' does not fit BYTE (0..255)\n"
     "  TYPE E : BYTE (A := 16#FF, B := 16#100, C);\n"
     "                                  ^~~~~~\n"},
    // Duplicates are noted at the first of them.
    {"DuplicateCaseLabelsEnumeratorsAndMembersNoteTheFirst",
     "TYPE E : (A, B, A); END_TYPE\nTYPE S : STRUCT m : INT; m : BOOL; END_STRUCT; END_TYPE\n"
     "PROGRAM P\nVAR x, k : INT; END_VAR\n    CASE x OF 1..3: k := 1; 5, 2: k := 3; END_CASE;\nEND_PROGRAM\n",
     "bad.st:1:17: error: enumerator 'A' appears twice\n"
     "  TYPE E : (A, B, A); END_TYPE\n"
     "                  ^\n"
     "bad.st:1:11: note: first written here\n"
     "  TYPE E : (A, B, A); END_TYPE\n"
     "            ^\n"
     "bad.st:2:26: error: member 'm' appears twice\n"
     "  TYPE S : STRUCT m : INT; m : BOOL; END_STRUCT; END_TYPE\n"
     "                           ^\n"
     "bad.st:2:17: note: first declared here\n"
     "  TYPE S : STRUCT m : INT; m : BOOL; END_STRUCT; END_TYPE\n"
     "                  ^\n"
     "bad.st:5:32: error: CASE label 2 appears twice\n"
     "      CASE x OF 1..3: k := 1; 5, 2: k := 3; END_CASE;\n"
     "                                 ^\n"
     "bad.st:5:15: note: first used here\n"
     "      CASE x OF 1..3: k := 1; 5, 2: k := 3; END_CASE;\n"
     "                ^\n"},
    {"EqualsInPlaceOfAssignment",
     "PROGRAM P\nVAR b : BOOL; END_VAR\n    b = TRUE;\nEND_PROGRAM\n",
     "bad.st:3:7: error: expected ':=' for an assignment, found '='\n"
     "      b = TRUE;\n"
     "        ^\n"},
    {"ALocationOutsideTheAddressGrammarSaysWhy",
     "PROGRAM P\nVAR a AT %IX0.8 : BOOL; w AT %IW1.2 : WORD; END_VAR\nEND_PROGRAM\n",
     "bad.st:2:10: error: invalid location '%IX0.8': a bit number goes from 0 to 7\n"
     "  VAR a AT %IX0.8 : BOOL; w AT %IW1.2 : WORD; END_VAR\n"
     "           ^~~~~~\n"
     "bad.st:2:30: error: invalid location '%IW1.2': only a bit address (X) has a bit number\n"
     "  VAR a AT %IX0.8 : BOOL; w AT %IW1.2 : WORD; END_VAR\n"
     "                               ^~~~~~\n"},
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
    // A name that is no parameter suggests one of the same role: an input
    // for ':=', an output for '=>', the only one when there is one.
    {"WrongParameterSuggestsOneOfTheSameRole",
     "PROGRAM P\nVAR e : R_TRIG; b : BOOL; END_VAR\n    e(IN := b);\n    e(CLK := b, OUT => b);\nEND_PROGRAM\n",
     "bad.st:3:7: error: R_TRIG has no parameter 'IN'; did you mean CLK?\n"
     "      e(IN := b);\n"
     "        ^~\n"
     "bad.st:4:17: error: R_TRIG has no parameter 'OUT'; did you mean Q?\n"
     "      e(CLK := b, OUT => b);\n"
     "                  ^~~\n"},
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
     "bad.st:3:1: error: expected ';', found 'END_PROGRAM'\n"
     "  END_PROGRAM\n"
     "  ^~~~~~~~~~~\n"
     "bad.st:4:1: error: unterminated comment\n"
     "  (* never closed\n"
     "  ^~\n"
     "bad.st:4:16: error: expected 'END_VAR', found end of file\n"
     "  (* never closed\n"
     "                 ^\n"
     "bad.st:4:16: error: expected 'END_PROGRAM', found end of file\n"
     "  (* never closed\n"
     "                 ^\n"},
    {"NameConflictsNoteTheEarlierDeclaration",
     "TYPE Pump : STRUCT run : BOOL; END_STRUCT; END_TYPE\nFUNCTION_BLOCK Pump\nEND_FUNCTION_BLOCK\n"
     "PROGRAM P\nEND_PROGRAM\nCONFIGURATION C\n  RESOURCE R ON PLC\n    TASK FAST(INTERVAL := T#10ms);\n    TASK FAST(INTERVAL := T#20ms);\n"
     "    PROGRAM I WITH FAST : P;\n  END_RESOURCE\nEND_CONFIGURATION\n",
     "bad.st:1:6: error: type 'Pump' has the name of a function block\n"
     "  TYPE Pump : STRUCT run : BOOL; END_STRUCT; END_TYPE\n"
     "       ^~~~\n"
     "bad.st:2:16: note: the function block is declared here\n"
     "  FUNCTION_BLOCK Pump\n"
     "                 ^~~~\n"
     "bad.st:9:10: error: task 'FAST' is declared twice\n"
     "      TASK FAST(INTERVAL := T#20ms);\n"
     "           ^~~~\n"
     "bad.st:8:10: note: first declared here\n"
     "      TASK FAST(INTERVAL := T#10ms);\n"
     "           ^~~~\n"},
    {"UnknownTaskInAConfiguration",
     "PROGRAM P\nEND_PROGRAM\nCONFIGURATION C\n  RESOURCE R ON PLC\n    TASK FAST(INTERVAL := T#10ms);\n"
     "    PROGRAM I WITH FSAT : P;\n  END_RESOURCE\nEND_CONFIGURATION\n",
     "bad.st:6:20: error: unknown task 'FSAT'; did you mean FAST?\n"
     "      PROGRAM I WITH FSAT : P;\n"
     "                     ^~~~\n"},
    {"VarConfigAndConnectionsNameWhatTheProgramHas",
     "PROGRAM P\nVAR_INPUT in1 : INT; END_VAR\nVAR k : INT; END_VAR\nEND_PROGRAM\nCONFIGURATION C\n"
     "  VAR_GLOBAL g : INT; END_VAR\n  VAR_CONFIG RES0.I.k : BOOL := TRUE; END_VAR\n  RESOURCE RES0 ON PLC\n"
     "    PROGRAM I : P (inl := g);\n  END_RESOURCE\nEND_CONFIGURATION\n",
     "bad.st:7:25: error: 'k' is INT, not BOOL\n"
     "    VAR_CONFIG RES0.I.k : BOOL := TRUE; END_VAR\n"
     "                          ^~~~\n"
     "bad.st:9:20: error: P has no input 'inl'; did you mean in1?\n"
     "      PROGRAM I : P (inl := g);\n"
     "                     ^~~\n"},
    {"MixedTypesInAStandardFunction",
     "PROGRAM P\nVAR i : INT; t : TIME; x : INT; END_VAR\n    x := MAX(i, t);\nEND_PROGRAM\n",
     "bad.st:3:17: error: inputs of MAX must have one type; INT and TIME don't mix\n"
     "      x := MAX(i, t);\n"
     "                  ^\n"},
    // Operands that do not mix are both named and both underlined, each as
    // far as it was written, brackets and calls included.
    {"OperandsThatDoNotMixAreBothUnderlined",
     "PROGRAM P\nVAR i, k : INT; t : TIME; r : REAL; b : BOOL; END_VAR\n"
     "    k := (i * 2) + t;\n    k := r MOD i;\n    b := b AND r;\n    k := ABS(i) - SEL(b, t, t);\n    k := a[1] + t;\nEND_PROGRAM\n",
     "bad.st:3:18: error: operator '+' cannot combine INT and TIME\n"
     "      k := (i * 2) + t;\n"
     "           ~~~~~~~ ^ ~\n"
     "bad.st:4:12: error: MOD needs integers, not REAL and INT\n"
     "      k := r MOD i;\n"
     "           ~ ^~~ ~\n"
     "bad.st:5:12: error: 'AND' needs BOOL or bit strings, not BOOL and REAL\n"
     "      b := b AND r;\n"
     "           ~ ^~~ ~\n"
     "bad.st:6:17: error: operator '-' cannot combine INT and TIME\n"
     "      k := ABS(i) - SEL(b, t, t);\n"
     "           ~~~~~~ ^ ~~~~~~~~~~~~\n"
     "bad.st:7:10: error: unknown variable 'a'; did you mean i?\n"
     "      k := a[1] + t;\n"
     "           ^\n"},
    // Warnings: code that is legal but almost certainly not meant.
    {"WarningsForConstantZeroDivisorsAndDecidedComparisons",
     "PROGRAM P\nVAR u : USINT; s : SINT; n : INT(0..9); b : BOOL; r : REAL; k : INT; END_VAR\n"
     "    k := k / (2 - 2) + k MOD 0;\n    r := r / 0.0E5 + r / 0.5;\n"
     "    b := u < 0;\n    b := s > 200;\n    b := 300 > s;\n    b := n <> 10;\n    b := s > 100 OR u <= 254 OR n = 9;\n"
     "END_PROGRAM\n",
     "bad.st:3:14: warning: division by zero\n"
     "      k := k / (2 - 2) + k MOD 0;\n"
     "               ^~~~~~~\n"
     "bad.st:3:30: warning: MOD by zero\n"
     "      k := k / (2 - 2) + k MOD 0;\n"
     "                               ^\n"
     "bad.st:4:14: warning: division by zero\n"
     "      r := r / 0.0E5 + r / 0.5;\n"
     "               ^~~~~\n"
     "bad.st:5:12: warning: comparison is always FALSE: USINT holds 0..255\n"
     "      b := u < 0;\n"
     "             ^\n"
     "bad.st:6:12: warning: comparison is always FALSE: SINT holds -128..127\n"
     "      b := s > 200;\n"
     "             ^\n"
     "bad.st:7:14: warning: comparison is always TRUE: SINT holds -128..127\n"
     "      b := 300 > s;\n"
     "               ^\n"
     "bad.st:8:12: warning: comparison is always TRUE: INT holds 0..9\n"
     "      b := n <> 10;\n"
     "             ^~\n"},
    {"WarningsForUnusedLocalsAndUnhandledEnumerators",
     "TYPE Color : (Red, Green, Blue); END_TYPE\n"
     "FUNCTION F : INT\nVAR_INPUT a, b : INT; END_VAR\nVAR spare, used, init : INT; END_VAR\n    used := a;\n    F := used;\nEND_FUNCTION\n"
     "PROGRAM P\nVAR c : Color; k : INT; watched : INT; END_VAR\nVAR_TEMP t, u : INT; END_VAR\n"
     "    FOR u := 1 TO 2 DO k := k + 1; END_FOR;\n"
     "    CASE c OF Red: k := 1; END_CASE;\n    CASE c OF Red: k := 1; ELSE k := 2; END_CASE;\n"
     "    CASE c OF Red..Blue: k := 1; END_CASE;\nEND_PROGRAM\n",
     "bad.st:4:5: warning: variable 'spare' is never used\n"
     "  VAR spare, used, init : INT; END_VAR\n"
     "      ^~~~~\n"
     "bad.st:4:18: warning: variable 'init' is never used\n"
     "  VAR spare, used, init : INT; END_VAR\n"
     "                   ^~~~\n"
     "bad.st:10:10: warning: variable 't' is never used\n"
     "  VAR_TEMP t, u : INT; END_VAR\n"
     "           ^\n"
     "bad.st:12:5: warning: CASE over Color has no ELSE and does not handle Green, Blue\n"
     "      CASE c OF Red: k := 1; END_CASE;\n"
     "      ^~~~\n"},
    {"RecursionBetweenFunctions",
     "FUNCTION F : INT\nVAR_INPUT x : INT; END_VAR\n    F := G(x);\nEND_FUNCTION\n"
     "FUNCTION G : INT\nVAR_INPUT x : INT; END_VAR\n    G := F(x);\nEND_FUNCTION\n",
     "bad.st:7:10: error: recursive call of 'F'; functions cannot call themselves\n"
     "      G := F(x);\n"
     "           ^\n"},
    {"AFunctionsStructureResultIsAssignedOnlyToItsType",
     "TYPE A : STRUCT x : INT; END_STRUCT; END_TYPE\nTYPE B : STRUCT x : INT; END_STRUCT; END_TYPE\n"
     "FUNCTION MK : A\nEND_FUNCTION\nPROGRAM P\nVAR b : B; END_VAR\n    b := MK();\nEND_PROGRAM\n",
     "bad.st:7:10: error: cannot assign A to B\n"
     "      b := MK();\n"
     "           ^~\n"},
    // An array of arrays and a multi-dimensional array are indexed each in
    // its own form, and the message says which.
    {"ArraysOfArraysAndMultiDimensionalArraysAreIndexedApart",
     "TYPE T_ROW : ARRAY[0..3] OF INT; END_TYPE\nPROGRAM P\n"
     "VAR m : ARRAY[0..1] OF T_ROW; g : ARRAY[0..1, 0..3] OF INT; x : INT; END_VAR\n"
     "    x := m[0, 1];\n    x := g[0][1];\nEND_PROGRAM\n",
     "bad.st:4:11: error: array has 1 dimension(s), indexed with 2; its elements are arrays: index them as a[i][j]\n"
     "      x := m[0, 1];\n"
     "            ^\n"
     "bad.st:5:11: error: array has 2 dimension(s), indexed with 1; index every dimension in one pair of brackets, a[i, j]\n"
     "      x := g[0][1];\n"
     "            ^\n"},
    {"AnElementThatIsAnArrayTakesANestedList",
     "TYPE T_ROW : ARRAY[0..3] OF INT; END_TYPE\nPROGRAM P\nVAR m : ARRAY[0..1] OF T_ROW := [[1, 2], 3]; END_VAR\nEND_PROGRAM\n",
     "bad.st:3:42: error: initialise T_ROW with [..]\n"
     "  VAR m : ARRAY[0..1] OF T_ROW := [[1, 2], 3]; END_VAR\n"
     "                                           ^\n"},
    // A generic result over literals is computed in its target's type, so
    // every literal it can give must fit there (this one wrapped to 44).
    {"AGenericResultOfLiteralsMustFitItsTarget",
     "PROGRAM P\nVAR u : USINT; END_VAR\n    u := LIMIT(0, 300, 255);\nEND_PROGRAM\n",
     "bad.st:3:10: error: value 300 does not fit USINT (0..255)\n"
     "      u := LIMIT(0, 300, 255);\n"
     "           ^~~~~\n"},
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
     "           ^\n"
     "bad.st:2:5: warning: variable 'big' is never used\n"
     "  VAR big : ARRAY[1..100000] OF LREAL; END_VAR\n"
     "      ^~~\n"},
    // A structure or array result or parameter counts twice: the caller
    // holds a copy of it on the same stack.
    {"AFunctionsArrayResultAndInputCountOnTheStack",
     "FUNCTION BIG : ARRAY[1..3000] OF LREAL\nVAR_INPUT a : ARRAY[1..1000] OF LREAL; END_VAR\nEND_FUNCTION\n",
     "bad.st:1:10: error: the variables of function 'BIG' take 128000 bytes; at most 65536 fit on the cycle's stack "
     "(declare large data in a program or block)\n"
     "  FUNCTION BIG : ARRAY[1..3000] OF LREAL\n"
     "           ^~~\n"},
    // Bytes that are not UTF-8, and control characters, are shown escaped;
    // well-formed UTF-8 is shown as it is, one column per character, so the
    // caret still stands under the byte it means.
    {"BytesThatAreNotUtf8AreEscaped",
     "PROGRAM P\nVAR x : INT; END_VAR\n    x := 1; (* caf\xc3\xa9 *) \x80\x1b;\nEND_PROGRAM\n",
     "bad.st:3:25: error: unexpected character '\\x80'\n"
     "      x := 1; (* caf\xc3\xa9 *) \\x80\\x1b;\n"
     "                         ^\n"
     "bad.st:3:26: error: unexpected character '\\x1b'\n"
     "      x := 1; (* caf\xc3\xa9 *) \\x80\\x1b;\n"
     "                             ^\n"},
    {"PowerTakesASignedOperand",
     "PROGRAM P\nVAR r : REAL; b : BOOL; END_VAR\n    r := 2.0 ** -1.0;\n    r := -r ** 2.0;\n    r := NOT b ** 2.0;\nEND_PROGRAM\n",
     "bad.st:5:16: error: operator '**' cannot combine BOOL and real literal\n"
     "      r := NOT b ** 2.0;\n"
     "           ~~~~~ ^~ ~~~\n"},
    // MOD is an operator and a function: the call form reaches the checker,
    // which holds its inputs to ANY_INT like any standard function's.
    {"ModCalledAsAFunctionIsCheckedAsOne",
     "PROGRAM P\nVAR i, k : INT; r : REAL; END_VAR\n    k := MOD(i, 3) + i MOD 2;\n    k := MOD(r, 2);\nEND_PROGRAM\n",
     "bad.st:4:14: error: input IN1 of MOD must be ANY_INT, not REAL\n"
     "      k := MOD(r, 2);\n"
     "               ^\n"},
    // A label no value of the selector can equal names the selector's range;
    // both ends of a label range are held to it.
    {"CaseLabelOutsideTheSelectorsRangeStatesIt",
     "PROGRAM P\nVAR s : INT(0..10); d : DINT; k : INT; END_VAR\n"
     "    CASE s OF 1: k := 1; 5..20: k := 2; -3: k := 3; END_CASE;\n"
     "    CASE d OF 3000000000: k := 4; END_CASE;\nEND_PROGRAM\n",
     "bad.st:3:29: error: CASE label 20 is outside the selector's type INT (0..10)\n"
     "      CASE s OF 1: k := 1; 5..20: k := 2; -3: k := 3; END_CASE;\n"
     "                              ^~\n"
     "bad.st:3:41: error: CASE label -3 is outside the selector's type INT (0..10)\n"
     "      CASE s OF 1: k := 1; 5..20: k := 2; -3: k := 3; END_CASE;\n"
     "                                          ^~\n"
     "bad.st:4:15: error: CASE label 3000000000 is outside the selector's type DINT (-2147483648..2147483647)\n"
     "      CASE d OF 3000000000: k := 4; END_CASE;\n"
     "                ^~~~~~~~~~\n"},
    // A method its block keeps to itself, called from outside, with a note
    // where it is declared so.
    {"APrivateMethodCalledFromOutsideNotesTheMethod",
     "FUNCTION_BLOCK Valve\nMETHOD PRIVATE Calibrate : BOOL\n    Calibrate := TRUE;\nEND_METHOD\nEND_FUNCTION_BLOCK\n"
     "PROGRAM P\nVAR v : Valve; ok : BOOL; END_VAR\n    ok := v.Calibrate();\nEND_PROGRAM\n",
     "bad.st:8:13: error: method 'Calibrate' of Valve is PRIVATE; only Valve can call it\n"
     "      ok := v.Calibrate();\n"
     "              ^~~~~~~~~\n"
     "bad.st:2:16: note: declared PRIVATE here\n"
     "  METHOD PRIVATE Calibrate : BOOL\n"
     "                 ^~~~~~~~~\n"},
};

INSTANTIATE_TEST_SUITE_P(BadPrograms, Diagnostics, testing::ValuesIn(bad),
                         [](const testing::TestParamInfo<Bad> &info) { return std::string(info.param.name); });

// After 20 errors the rest are dropped, with one line that says so.
// The range check of real literals holds REAL to REAL's range only: an LREAL
// context, or an integer that widens to LREAL, takes the larger value.
TEST(RealLiteralRange, ValuesOfTheTypeTheyBecomeAreAccepted) {
    EXPECT_EQ(diagnose("PROGRAM P\nVAR r : REAL := 3.4028235E38; l : LREAL := 1.0E39; j : DINT; END_VAR\n"
                       "    r := -3.4E38;\n    l := -1.0E300;\n    l := j * 1.0E39;\n    r := 1.5E-38;\nEND_PROGRAM\n"),
              "");
}

// A literal base with an integer exponent, or with a literal one, is the REAL
// or LREAL its context asks for; beside a REAL exponent it is REAL.
TEST(PowerOfALiteralBase, TakesTheTypeOfItsContextOrOfARealExponent) {
    EXPECT_EQ(diagnose("PROGRAM P\nVAR r, q : REAL; l : LREAL; n : INT; k : LINT; END_VAR\n"
                       "    r := 2 ** n;\n    l := 2.0 ** k;\n    r := 2.0 ** q;\n    l := 2.0 ** q;\n    l := 2 ** l;\n    r := 2 ** 0.5;\n"
                       "    r := EXPT(2, n);\n    r := EXPT(2.0, q);\n    l := EXPT(2.0, l);\n"
                       "END_PROGRAM\n"),
              "");
}

TEST(DiagnosticLimits, TwentyErrorsThenTooMany) {
    std::string program = "PROGRAM P\nVAR b : BOOL; END_VAR\n";
    std::string expected;
    for (int i = 0; i < 25; ++i) {
        program += "    b := 1;\n";
        if (i < 20)
            expected += "bad.st:" + std::to_string(i + 3) + ":10: error: cannot assign integer literal to BOOL; write TRUE or FALSE\n"
                        "      b := 1;\n"
                        "           ^\n";
    }
    program += "END_PROGRAM\n";
    EXPECT_EQ(diagnose(program), expected + "plc-build: error: too many errors emitted, stopping now\n");
    // Exactly 20 are all shown, without the notice.
    std::string twenty = "PROGRAM P\nVAR b : BOOL; END_VAR\n";
    for (int i = 0; i < 20; ++i) twenty += "    b := 1;\n";
    std::string text = diagnose(twenty + "END_PROGRAM\n");
    EXPECT_EQ(text, expected);
}

// The engine on its own: a note goes with its error, so the note of a
// dropped error is dropped too, and so is every warning once it is full.
TEST(DiagnosticLimits, NotesAndWarningsOfDroppedErrorsAreDropped) {
    std::vector<plcb::SourceFile> files;
    files.emplace_back("f.st", "x\n");
    plcb::Diagnostics d(files);
    for (uint32_t i = 0; i < plcb::max_errors; ++i) d.error({0, 0, 1}, "e" + std::to_string(i));
    d.note({0, 0, 1}, "note of the last error kept");
    EXPECT_FALSE(d.stopped()) << "exactly max_errors: nothing dropped yet";
    EXPECT_EQ(d.render().find("too many"), std::string::npos);
    d.error({0, 0, 1}, "dropped");
    EXPECT_TRUE(d.stopped());
    d.note({0, 0, 1}, "note of a dropped error");
    d.warning({0, 0, 1}, "dropped warning");
    d.error_noloc("dropped too");
    EXPECT_EQ(d.error_count(), plcb::max_errors);
    std::string text = d.render();
    EXPECT_NE(text.find("note: note of the last error kept"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 56), "plc-build: error: too many errors emitted, stopping now\n");
}

// A long line is shown as a window of 100 bytes around the caret, with
// "..." where it is cut; the caret and the underline stay under the range.
TEST(DiagnosticLimits, LongLineIsShownAsAWindowAroundTheCaret) {
    std::string left, right;
    for (int i = 0; i < 40; ++i) left += "a + ";
    for (int i = 0; i < 40; ++i) right += " + a";
    std::string line = "    x := " + left + "zz" + right + ";";
    std::string text = diagnose("PROGRAM P\nVAR x : INT; a : INT; END_VAR\n" + line + "\nEND_PROGRAM\n");
    size_t at = line.find("zz");  // byte 169, column 170
    EXPECT_EQ(text, "bad.st:3:170: error: unknown variable 'zz'\n"
                    "  ..." + line.substr(at - 50, 100) + "...\n"
                    "  " + std::string(53, ' ') + "^~\n");
    // Near the start of a line the window starts there; near its end it ends there.
    std::string early = diagnose("PROGRAM P\nVAR x : INT; a : INT; END_VAR\n    x := zz" + right + right + right + ";\nEND_PROGRAM\n");
    EXPECT_NE(early.find("\n      x := zz + a"), std::string::npos) << early;
    EXPECT_NE(early.find("\n           ^~\n"), std::string::npos) << early;
    std::string late = diagnose("PROGRAM P\nVAR x : INT; a : INT; END_VAR\n    x := " + left + left + left + "zz;\nEND_PROGRAM\n");
    EXPECT_NE(late.find("a + zz;\n"), std::string::npos) << late;
    EXPECT_NE(late.find("\n  ..."), std::string::npos) << late;
    EXPECT_NE(late.find(std::string(96, ' ') + "^~\n"), std::string::npos) << late;
    // The end of a file after a long run of '\r's: the caret stands after the
    // window's last byte.
    std::string last = "    x := " + left + left + "a;";
    std::string cr = diagnose("PROGRAM P\n" + last + std::string(300, '\r'));
    // (Shown in source order, it follows the errors of the line's names.)
    EXPECT_EQ(cr.substr(cr.find("bad.st:2:632:")), "bad.st:2:632: error: expected 'END_PROGRAM', found end of file\n  ..." +
                                                      last.substr(last.size() - 100) + "\n" + std::string(105, ' ') +
                                                      "^\nplc-build: error: too many errors emitted, stopping now\n");
}

// 100,000 nested parentheses, closed or not: one short error, not one per
// level, and none echoing the whole line.
TEST(DiagnosticLimits, NestedParenthesesGiveOneShortError) {
    const size_t n = 100000;
    const std::string expected = "bad.st:3:209: error: nesting too deep (more than 200 levels)\n"
                                 "  ..." + std::string(100, '(') + "...\n"
                                 "  " + std::string(53, ' ') + "^\n";
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "never closed");
        std::string text = diagnose("PROGRAM P\nVAR x : INT; END_VAR\n    x := " + std::string(n, '(') + "x" +
                                    (closed ? std::string(n, ')') : std::string()) + ";\nEND_PROGRAM\n");
        EXPECT_EQ(text, expected) << text.substr(0, 2000);
    }
}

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

// Warnings fail nothing unless -Werror makes them errors; -w drops them.
TEST_F(Driver, WarningsFailOnlyWithWerrorAndWSilencesThem) {
    std::string src = write("warn.st", "PROGRAM P\nVAR u : USINT; b : BOOL; END_VAR\n    b := u < 0;\nEND_PROGRAM\n");
    const std::string warning = "warn.st:3:12: warning: comparison is always FALSE: USINT holds 0..255\n";
    std::string err;
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", src}, &err), 0) << err;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_NE(err.find("\n1 warning generated.\n"), std::string::npos) << err;
    ASSERT_EQ(plc::sttest::run_plc_build({"-o", dir + "/m.so", src}, &err), 0) << err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/m.so"));
    std::filesystem::remove(dir + "/m.so");
    std::filesystem::remove(dir + "/m.json");

    EXPECT_EQ(plc::sttest::run_plc_build({"-Werror", "-o", dir + "/m.so", src}, &err), 1);
    EXPECT_NE(err.find("warn.st:3:12: error: comparison is always FALSE"), std::string::npos) << err;
    EXPECT_NE(err.find("1 error generated.\n"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/m.so"));

    EXPECT_EQ(plc::sttest::run_plc_build({"--check", "-w", src}, &err), 0);
    EXPECT_EQ(err, "");
    // With an error too, both are counted; -w leaves the error alone.
    std::string both = write("both.st", "PROGRAM P\nVAR u : USINT; b : BOOL; END_VAR\n    b := u < 0;\n    b := 1;\nEND_PROGRAM\n");
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", both}, &err), 1);
    EXPECT_NE(err.find("1 warning and 1 error generated.\n"), std::string::npos) << err;
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", "-w", both}, &err), 1);
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    EXPECT_NE(err.find("\n1 error generated.\n"), std::string::npos) << err;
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

// What is not a source is refused before anything is compiled: a directory
// as a usage error, a file past 16 MiB (here an endless one) as an error,
// unread past the cap.
TEST_F(Driver, DirectoriesAndEndlessFilesAreRefused) {
    std::string err;
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", dir}, &err), 2);
    EXPECT_NE(err.find("plc-build: " + dir + " is a directory; give the .st files in it"), std::string::npos) << err;
    EXPECT_EQ(plc::sttest::run_plc_build({"-o", dir + "/m.so", dir}, &err), 2);
    EXPECT_FALSE(std::filesystem::exists(dir + "/m.so"));
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", "/dev/zero"}, &err), 1);
    EXPECT_EQ(err, "plc-build: error: /dev/zero: larger than 16 MiB, the most a source file may hold (nothing more was read)\n");
    // 16 MiB itself is read (and its errors shown, the first 20 of them).
    std::string big = write("big.st", std::string(size_t{16} << 20, '?'));
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", big}, &err), 1);
    EXPECT_NE(err.find("big.st:1:1: error: unexpected character '?'"), std::string::npos) << err.substr(0, 500);
    EXPECT_NE(err.find("too many errors emitted, stopping now\n20 errors generated.\n"), std::string::npos) << err.substr(0, 500);
}

// A file name is text from outside: in the generated C++ it stands only in
// comments, escaped, so a newline in it cannot end the comment and make the
// rest of the name code.
TEST_F(Driver, FileNamesAreEscapedInTheGeneratedCode) {
    std::string src = write("a\n#error x\n.st", "PROGRAM P\nVAR a : INT; END_VAR\n    a := a + 1;\nEND_PROGRAM\n");
    std::string err;
    ASSERT_EQ(plc::sttest::run_plc_build({"-o", dir + "/m.so", "--emit-cpp", dir + "/cpp", src}, &err), 0) << err;
    std::ifstream f(dir + "/cpp/m_application.cpp");
    std::stringstream text;
    text << f.rdbuf();
    std::string cpp = text.str();
    EXPECT_NE(cpp.find("// a\\x0a#error x\\x0a.st:3"), std::string::npos) << "the statement's comment";
    EXPECT_NE(cpp.find(" a\\x0a#error x\\x0a.st. Do not edit.\n"), std::string::npos) << "the file's head";
    EXPECT_EQ(cpp.find("\n#error"), std::string::npos);
    // The generated code's own name is in an #include: one that cannot be
    // written there is refused.
    for (const std::string &name : {dir + "/q\"x.so", dir + "/n\nx.so", dir + "/b\\x.so"}) {
        EXPECT_EQ(plc::sttest::run_plc_build({"-o", name, src}, &err), 2) << name;
        EXPECT_NE(err.find("may not hold control characters"), std::string::npos) << err;
    }
    EXPECT_EQ(plc::sttest::run_plc_build({"--emit-cpp", dir + "/cpp2", src}, &err), 2) << "named after the first source";
    EXPECT_FALSE(std::filesystem::exists(dir + "/cpp2"));
    // A diagnostic names the file escaped too.
    std::string bad = write("b\x1b[2J.st", "PROGRAM P\n    zz := 1;\nEND_PROGRAM\n");
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", bad}, &err), 1);
    EXPECT_NE(err.find("b\\x1b[2J.st:2:5: error: unknown variable 'zz'"), std::string::npos) << err;
    EXPECT_EQ(plc::sttest::run_plc_build({"--check", dir + "/gone\x1b[2J.st"}, &err), 1);
    EXPECT_NE(err.find("cannot read " + dir + "/gone\\x1b[2J.st: "), std::string::npos) << err;
}

// A program whose variable map plc-host would refuse to read (more than
// 64 MiB) is refused by plc-build with the reason: from the checked types
// before anything is generated when the count of variables alone is too
// many, else from the map's size before the C++ is compiled.
// The measured refusal states the map's size; the exact figure moves with
// the map's format, so the test holds it to being over the limit.
static void expect_measured_size_over_limit(const std::string &name, const std::string &err) {
    if (name != "measured") return;
    const std::string head = "plc-build: error: the variable map would take ";
    size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    unsigned long long bytes = std::stoull(err.substr(at + head.size()));
    EXPECT_GT(bytes, 64ull * 1024 * 1024) << err;
    EXPECT_EQ(err.compare(at + head.size() + std::to_string(bytes).size(), 7, " bytes;"), 0) << err;
}

TEST_F(Driver, ModulesWhoseMapPlcHostRefusesAreRefused) {
    // A member with a long name makes every entry of the map long: few
    // entries, quick to generate, and still a map past the limit.
    const std::string long_member = "TYPE S : STRUCT " + std::string(1000, 'm') + " : BOOL; END_STRUCT; END_TYPE\n";
    auto program = [](const std::string &types, const std::string &vars) {
        return types + "PROGRAM P\nVAR " + vars + " END_VAR\nEND_PROGRAM\n";
    };
    struct Case { const char *name; std::string source; const char *reason; } cases[] = {
        {"counted", program("", "big : ARRAY[1..1000, 1..1000] OF INT;"),
         "plc-build: error: the program's data has 1000000 elementary variables, and its variable map would take at least "
         "100000000 bytes; plc-host reads a map of at most 64 MiB (make the arrays smaller or fewer)\n1 error generated.\n"},
        {"counted through blocks", program("", "t : ARRAY[1..100000] OF TON;"), "elementary variables, and its variable map"},
        {"measured", program(long_member, "big : ARRAY[1..60000] OF S;"),
         "bytes; plc-host reads a map of at most 64 MiB (make the arrays smaller or fewer, or the names shorter)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = write("big.st", c.source);
        std::string err;
        EXPECT_EQ(plc::sttest::run_plc_build({"-o", dir + "/m.so", src}, &err), 1);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        expect_measured_size_over_limit(c.name, err);
        EXPECT_FALSE(std::filesystem::exists(dir + "/m.so"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/m.json"));
    }
    // --check says what a build would say, from the count and from the map.
    for (const Case &c : {cases[0], cases[2]}) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(plc::sttest::run_plc_build({"--check", write("big.st", c.source)}, &err), 1);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        expect_measured_size_over_limit(c.name, err);
    }
}

// The early refusal counts entries at the fewest bytes one can take, so it
// never refuses a map that would fit: every entry the emitter writes is at
// least that long, even for the shortest name and type.
TEST(ModuleSize, NoMapEntryIsShorterThanTheCountAssumes) {
    auto map_of = [](const std::string &vars) {
        std::vector<plcb::SourceFile> files;
        files.emplace_back("m.st", "PROGRAM P\nVAR " + vars + " END_VAR\nEND_PROGRAM\n");
        auto c = plcb::compile(std::move(files), 0);
        EXPECT_FALSE(c->diags->has_errors()) << c->diags->render();
        return plcb::emit_module(*c, "m_application.h").map;
    };
    const size_t n = 1000;
    std::string none = map_of("");
    std::string many = map_of("b : ARRAY[0..999] OF BOOL;");
    ASSERT_GT(many.size(), none.size());
    EXPECT_GE((many.size() - none.size()) / n, plc::limits::min_map_entry_bytes) << many.substr(0, 600);
    std::string one = map_of("b : BOOL;");
    EXPECT_GE(one.size() - none.size(), plc::limits::min_map_entry_bytes) << one;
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
