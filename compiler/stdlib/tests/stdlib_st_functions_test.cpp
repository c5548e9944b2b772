// The standard functions called from ST: a table of expressions, each
// assigned to a variable of its result type in one program that plc-build
// builds into a real module. This checks the whole path from the compiler's
// table of functions to the C++ overloads and their results, one call of
// every family and the operators that share them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

// `want` is text because results of several kinds share the table; `type` selects how it is parsed
// and which getter reads the variable. A STRING result keeps its ST quotes in `want`.
struct call {
    const char *type;        // the result variable's type
    const char *expression;  // ST
    const char *want;        // integer, real, time in ns, or 'text'
};

const call calls[] = {
    // numeric
    {"INT", "ABS(INT#-7)", "7"},
    {"REAL", "SQRT(REAL#16.0)", "4"},
    {"LREAL", "LN(EXP(LREAL#2.0))", "2"},
    {"LREAL", "LOG(LREAL#100.0)", "2"},
    {"REAL", "EXPT(REAL#2.0, 10)", "1024"},
    {"LREAL", "SIN(LREAL#0.0) + COS(LREAL#0.0) + TAN(LREAL#0.0)", "1"},
    {"LREAL", "ASIN(LREAL#1.0) + ACOS(LREAL#1.0) - 2.0 * ATAN(LREAL#1.0)", "0"},
    {"DINT", "ADD(DINT#1, 2, 3, 4, 5)", "15"},
    {"DINT", "MUL(DINT#2, 3, 4)", "24"},
    {"DINT", "SUB(DINT#10, 4)", "6"},
    {"DINT", "DIV(DINT#-7, 2)", "-3"},
    {"DINT", "DINT#-7 MOD 2", "-1"},  // MOD is an operator word in ST
    {"DINT", "MOVE(DINT#42)", "42"},
    {"REAL", "REAL#2.0 ** REAL#3.0", "8"},
    // bit strings
    {"BYTE", "SHL(BYTE#16#81, 1)", "2"},
    {"BYTE", "SHR(BYTE#16#81, 1)", "64"},
    {"BYTE", "ROL(BYTE#16#81, 1)", "3"},
    {"WORD", "ROR(WORD#16#0001, 4)", "4096"},
    // selection
    {"INT", "SEL(TRUE, INT#1, INT#2)", "2"},
    {"INT", "MAX(INT#3, 9, -2)", "9"},
    {"INT", "MIN(INT#3, 9, -2)", "-2"},
    {"REAL", "LIMIT(0.0, REAL#150.0, 100.0)", "100"},
    {"INT", "MUX(2, INT#10, 11, 12, 13)", "12"},
    // comparison, extensible
    {"BOOL", "GT(3, 2, 1)", "1"},
    {"BOOL", "GE(3, 3, 4)", "0"},
    {"BOOL", "EQ(T#1s, T#1000ms)", "1"},
    {"BOOL", "LT('ab', 'abc')", "1"},
    {"BOOL", "NE(REAL#1.0, 2.0)", "1"},
    {"BOOL", "T#2s > T#1500ms", "1"},
    // conversions
    {"INT", "REAL_TO_INT(REAL#2.5)", "3"},
    {"INT", "REAL_TO_INT(REAL#-2.5)", "-3"},
    {"DINT", "TRUNC(REAL#-2.7)", "-2"},
    {"INT", "LREAL_TRUNC_INT(LREAL#9.99)", "9"},
    {"WORD", "INT_TO_WORD(INT#-1)", "65535"},
    // between bit strings and integers the bits carry over, both ways
    {"INT", "WORD_TO_INT(WORD#16#FFFF)", "-1"},
    {"SINT", "BYTE_TO_SINT(BYTE#16#80)", "-128"},
    {"DINT", "DWORD_TO_DINT(DWORD#16#8000_0000)", "-2147483648"},
    {"STRING", "LREAL_TO_STRING(LREAL#1.0E20)", "'1.0E20'"},
    {"STRING", "REAL_TO_STRING(REAL#-2.5E-7)", "'-2.5E-7'"},
    {"DINT", "TIME_TO_DINT(T#1s500ms)", "1500"},
    {"TIME", "DINT_TO_TIME(250)", "250000000"},
    {"STRING", "INT_TO_STRING(INT#-42)", "'-42'"},
    {"STRING", "TIME_TO_STRING(T#1m30s)", "'T#1m30s'"},
    {"DINT", "STRING_TO_DINT('16#FF')", "255"},
    {"REAL", "STRING_TO_REAL('1.25')", "1.25"},
    {"DATE", "DT_TO_DATE(DT#1970-01-02-03:04:05)", "86400000000000"},
    {"TOD", "DT_TO_TOD(DT#1970-01-02-03:04:05)", "11045000000000"},
    {"STRING", "DATE_TO_STRING(D#2024-02-29)", "'D#2024-02-29'"},
    // time and date
    {"TIME", "ADD_TIME(T#1s, T#500ms)", "1500000000"},
    {"TIME", "SUB_TIME(T#1s, T#1500ms)", "-500000000"},
    {"TOD", "ADD_TOD_TIME(TOD#23:00:00, T#2h)", "3600000000000"},
    {"TOD", "SUB_TOD_TIME(TOD#01:00:00, T#2h)", "82800000000000"},
    {"TIME", "SUB_TOD_TOD(TOD#01:00:00, TOD#03:00:00)", "-7200000000000"},
    {"DT", "ADD_DT_TIME(DT#1970-01-01-23:00:00, T#2h)", "90000000000000"},
    {"DT", "SUB_DT_TIME(DT#1970-01-02-00:00:00, T#1h)", "82800000000000"},
    {"TIME", "SUB_DT_DT(DT#1970-01-02-00:00:00, DT#1970-01-01-00:00:00)", "86400000000000"},
    {"TIME", "SUB_DATE_DATE(D#2024-03-01, D#2024-02-01)", "2505600000000000"},
    {"DT", "CONCAT_DATE_TOD(D#1970-01-02, TOD#01:00:00)", "90000000000000"},
    {"TIME", "MUL_TIME(T#250ms, 6)", "1500000000"},
    {"TIME", "DIV_TIME(T#1s, 4)", "250000000"},
    {"TIME", "T#1s + T#250ms", "1250000000"},
    // strings
    {"INT", "LEN('HELLO')", "5"},
    {"STRING", "LEFT('HELLO', 2)", "'HE'"},
    {"STRING", "RIGHT('HELLO', 3)", "'LLO'"},
    {"STRING", "MID('HELLO', 3, 2)", "'ELL'"},
    {"STRING", "CONCAT('AB', 'CD', 'E')", "'ABCDE'"},
    {"STRING", "INSERT('ABCD', 'xy', 2)", "'ABxyCD'"},
    {"STRING", "DELETE('ABCDEF', 2, 3)", "'ABEF'"},
    {"STRING", "REPLACE('ABCDEF', 'xyz', 2, 3)", "'ABxyzEF'"},
    {"INT", "FIND('ABCBC', 'BC')", "2"},
};

// All rows go into one program, so the module is built once. The price is that a single expression
// the compiler rejects stops the whole test at the build, with the diagnostics showing which one.
TEST(StFunctions, EveryFamilyGivesItsResultFromSt) {
    std::string declarations, body;
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        // Row i is assigned to variable R<i>. The loop that checks the results builds the same
        // name from the same index, so the two must change together.
        std::string name = "R" + std::to_string(i);
        declarations += "    " + name + " : " + calls[i].type + ";\n";
        body += "  " + name + " := " + calls[i].expression + ";\n";
    }
    std::string source = "PROGRAM P\n  VAR\n" + declarations + "  END_VAR\n" + body + "END_PROGRAM\n";
    std::string diagnostics;
    auto m = Module::build(source, &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    // One cycle is enough, since the right-hand sides consist of constants and depend on no
    // earlier cycle.
    m->cycle(1);
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        const call &c = calls[i];
        std::string name = "R" + std::to_string(i);
        // The comparisons below sit on the same few lines for all rows; the trace adds the ST
        // expression to a failure, so that the row can be recognised.
        SCOPED_TRACE(c.expression);
        std::string type = c.type;
        if (type == "STRING") {
            // The quotes are put back around the value to match the form used in the table.
            EXPECT_EQ("'" + m->get_string(name) + "'", c.want);
        } else if (type == "REAL" || type == "LREAL") {
            // The tolerance allows for rounding in chains such as LN(EXP(2.0)), whose result need
            // not be exactly 2. The integer kinds are compared exactly.
            EXPECT_NEAR(m->get_real(name), std::stod(c.want), 1e-6);
        } else if (type == "TIME" || type == "DATE" || type == "TOD" || type == "DT") {
            // Durations, dates and times of day are all compared in nanoseconds. Dates count from
            // 1970-01-01, so D#1970-01-02 is 86400 s, or 86400000000000.
            EXPECT_EQ(m->get_time_ns(name), std::stoll(c.want));
        } else {
            // Covers BOOL and the bit strings too: TRUE reads as 1, and a WORD reads as unsigned,
            // so INT_TO_WORD(INT#-1) is 65535 and not -1.
            EXPECT_EQ(m->get_int(name), std::stoll(c.want));
        }
    }
    // None of these is a fault.
    EXPECT_EQ(m->function<uint32_t(uint8_t)>("GetLogCount")(0), 0u);
}

}  // namespace
