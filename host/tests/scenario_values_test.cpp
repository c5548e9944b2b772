// Scenario lines with typed values: STRING literals that hold blanks, '#'
// and '=', a quote inside a log text that opens nothing, and typed values
// in every command that takes one.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"
#include "variables.h"

namespace {

using namespace plc_host;
using namespace plc_host::scenario;

// A static map, built on the first call, because the steps returned by one() still point to its
// variables. LEVEL is the one entry with an address, so it is the variable that set accepts. The
// others are reached with force and expect.
const variable_map &typed() {
    static const variable_map m = [] {
        std::string error;
        auto parsed = variable_map::parse(R"({"variables": [
          {"index": 0, "name": "MSG", "address": null, "kind": "internal", "type": "STRING", "type_code": 16},
          {"index": 1, "name": "ET", "address": null, "kind": "internal", "type": "TIME", "type_code": 10},
          {"index": 2, "name": "LEVEL", "address": "%IW3", "kind": "located input", "type": "INT", "type_code": 23},
          {"index": 3, "name": "RATIO", "address": null, "kind": "internal", "type": "REAL", "type_code": 0}
        ]})", &error);
        EXPECT_TRUE(parsed.has_value()) << error;
        return std::move(*parsed);
    }();
    return m;
}

// If the text does not give exactly one step, the caller gets a default step with no variables,
// which its check of vars then reports.
step one(const std::string &line) {
    parse_result r = parse(line, "t.scn", typed());
    std::string errors;
    for (const error &e : r.errors) errors += e.text() + "\n";
    EXPECT_TRUE(r.ok.has_value()) << errors;
    if (!r.ok || r.ok->steps.size() != 1) return step{};
    return r.ok->steps[0];
}

// Outside quotes, a blank and a hash would begin a comment and a run of blanks would separate
// words. Inside a literal both belong to the value. In 'it$'s' the $ escapes the quote, which
// would otherwise close the literal.
TEST(ScenarioValues, StringLiteralsKeepBlanksHashesAndEqualSigns) {
    struct {
        const char *line;
        const char *chars;
    } cases[] = {
        {"force MSG 'a b'", "a b"},
        {"force MSG 'a # b'   # a comment after it", "a # b"},
        {"force MSG='x = y'", "x = y"},
        {"force MSG = 'it$'s'", "it's"},
        {"expect MSG == 'a  b' within 2 cycles", "a  b"},
        {"force MSG STRING#'typed one'", "typed one"},
        {"force MSG \"double quoted # too\"", "double quoted # too"},
        {"force MSG ''", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        step s = one(c.line);
        ASSERT_EQ(s.vars.size(), 1u);
        EXPECT_EQ(s.vars[0]->name, "MSG");
        EXPECT_EQ(s.value.chars(), c.chars);
    }
    // The words after the closing quote are still read as a window and do not become part of the
    // text.
    EXPECT_EQ(one("expect MSG == 'a  b' within 2 cycles").span_cycles, 2u);
    // strip_comment, as the console uses it, keeps the literal whole.
    EXPECT_EQ(strip_comment("force MSG 'a # b' # gone"), "force MSG 'a # b'");
}

TEST(ScenarioValues, AQuoteInsideAWordOpensNothing) {
    // The quote follows a letter and so opens nothing. If it did, the hash behind it would lie
    // inside quotes and the comment would end up in the message.
    step s = one("log 1 it's done # a comment");
    EXPECT_EQ(s.message, "it's done");
    EXPECT_EQ(strip_comment("log 1 it's # gone"), "log 1 it's");
}

TEST(ScenarioValues, TypedValuesInEveryCommandThatTakesOne) {
    // -5 in the 16 bits of an INT is 65536 - 5 = 65531, or 0xfffb. The word is not sign-extended
    // beyond the type's size.
    EXPECT_EQ(one("set LEVEL INT#-5").value.word(), 0xfffbu);
    EXPECT_EQ(one("set %IW3 16#7FFF").value.word(), 0x7fffu);
    // A TIME keeps its seconds in the low 32 bits and its nanoseconds in the high 32 bits, here 1
    // and 500,000,000.
    EXPECT_EQ(one("force ET T#1s500ms").value.word(), 1u | (500000000ull << 32));
    // 0x3fc00000 is the bit pattern of 1.5 as a 32-bit float, not a number converted to an
    // integer.
    EXPECT_EQ(one("expect RATIO 1.5 for 3 cycles").value.word(), 0x3fc00000u);

    // The opening quote of the first line is at column 11, counted from 1. 32768 is one above the
    // largest INT. A TIME needs its T# even where the variable's type is known, and set on MSG is
    // refused for the missing address although the value is a good STRING.
    struct {
        const char *line;
        const char *message;
    } bad[] = {
        {"force MSG 'open", "expected a closing ' for the text that begins at column 11"},
        {"force MSG x'y'", "expected a STRING such as 'text'"},
        {"set LEVEL 32768", "expected an INT from -32768 to 32767 for LEVEL (%IW3), found \"32768\""},
        {"force ET 1s", "expected a TIME such as T#1s500ms"},
        {"set MSG 'x'", "MSG is not located"},
        {"expect RATIO 'x'", "expected a REAL such as 1.5"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.line);
        parse_result r = parse(c.line, "t.scn", typed());
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << r.errors[0].message;
    }
}

}  // namespace
