// The scenario parser: what each line form becomes, and what each mistake
// is reported as (file, line, what was expected).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "embedded.h"
#include "scenario.h"
#include "variables.h"

namespace {

using namespace plc_host;
using namespace plc_host::scenario;

// Steps hold pointers to variables, and the tests follow them after parse has returned. The map
// handed to parse must therefore outlive the steps and not be a temporary.
const variable_map &map() { return variable_map::builtin(); }

// Parses a text that is expected to be valid. Otherwise the failure lists the errors with their
// file and line, and an empty script is returned, so that the caller does not dereference an empty
// optional.
script parse_ok(const std::string &text) {
    parse_result r = parse(text, "t.scn", map());
    std::string errors;
    for (const error &e : r.errors) errors += e.text() + "\n";
    EXPECT_TRUE(r.ok.has_value()) << errors;
    return r.ok ? *r.ok : script{};
}

// For a text that makes exactly one step. If there is none, the default step comes back, so tests
// that index vars check its size first.
step one(const std::string &line) {
    script s = parse_ok(line);
    EXPECT_EQ(s.steps.size(), 1u) << line;
    return s.steps.empty() ? step{} : s.steps[0];
}

TEST(ScenarioParse, AWholeScenarioBecomesItsSteps) {
    script s = parse_ok(
        "# header comment\n"
        "\n"
        "set IX0.1 1\n"
        "at 250ms force %QX0.1 TRUE   # trailing comment\n"
        "after 3 cycles expect QX0_6 1 within 4 cycles\n"
        "   expect ENABLE_LATCH 0 for 2 cycles\n"
        "release\n"
        "after 1.5s trace IX0_0_OFF_EDGE.Q 25\n"
        "log 2 the rest of the line, as written\n"
        "after 10 cycles\n");
    ASSERT_EQ(s.steps.size(), 8u);
    EXPECT_EQ(s.expectations(), 2u);

    const step &set = s.steps[0];
    EXPECT_EQ(set.line, 3);
    EXPECT_EQ(set.what, command::set);
    // A line without at or after gets the kind same.
    EXPECT_EQ(set.time.kind, timing_kind::same);
    ASSERT_EQ(set.vars.size(), 1u);
    // The ten outputs take the indices 0 to 9 and the inputs follow, so IX0.1 is 10 + 1 = 11.
    EXPECT_EQ(set.vars[0]->index, 11u);
    EXPECT_EQ(set.value, 1u);

    const step &force = s.steps[1];
    EXPECT_EQ(force.what, command::force);
    EXPECT_EQ(force.time.kind, timing_kind::at);
    // Times are kept as whole nanoseconds: 250 ms is 250,000,000. The extra parentheses stop the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(force.time.when, (amount{unit::nanoseconds, 250000000}));
    EXPECT_EQ(force.vars[0]->index, 1u);
    // The step keeps its command as written, without the timing in front and the comment behind.
    EXPECT_EQ(force.text, "force %QX0.1 TRUE");

    const step &within = s.steps[2];
    EXPECT_EQ(within.what, command::expect);
    EXPECT_EQ(within.time.kind, timing_kind::after);
    EXPECT_EQ(within.time.when, (amount{unit::cycles, 3}));
    EXPECT_EQ(within.vars[0]->name, "QX0_6");
    EXPECT_EQ(within.span, window::within);
    EXPECT_EQ(within.span_cycles, 4u);

    const step &throughout = s.steps[3];
    EXPECT_EQ(throughout.line, 6);
    EXPECT_EQ(throughout.time.kind, timing_kind::same);
    // The word "for" is stored as throughout, in contrast to "within" in the step before. Both
    // keep their length in span_cycles.
    EXPECT_EQ(throughout.span, window::throughout);
    EXPECT_EQ(throughout.value, 0u);

    EXPECT_EQ(s.steps[4].what, command::release);
    // A release without names is valid and leaves vars empty, whereas trace without names is a
    // mistake.
    EXPECT_TRUE(s.steps[4].vars.empty());

    const step &trace = s.steps[5];
    EXPECT_EQ(trace.time.when, (amount{unit::nanoseconds, 1500000000}));
    // trace takes a list of names, so the trailing 25 is a second variable given by its index and
    // not a value.
    ASSERT_EQ(trace.vars.size(), 2u);
    // ENABLE_LATCH has index 25, and the members EN, ENO, CLK and Q of the first edge block follow
    // as 26 to 29.
    EXPECT_EQ(trace.vars[0]->index, 29u);
    EXPECT_EQ(trace.vars[1]->name, "ENABLE_LATCH");

    EXPECT_EQ(s.steps[6].what, command::log);
    EXPECT_EQ(s.steps[6].level, 2);
    // Unquoted text runs to the end of the line, commas and inner blanks included.
    EXPECT_EQ(s.steps[6].message, "the rest of the line, as written");

    // A timing with no command after it is a step of its own, a wait.
    EXPECT_EQ(s.steps[7].what, command::wait);
    EXPECT_EQ(s.steps[7].time.when, (amount{unit::cycles, 10}));
}

TEST(ScenarioParse, AmountsInEveryWrittenForm) {
    struct {
        const char *text;
        amount want;
    } cases[] = {
        {"3 cycles", {unit::cycles, 3}},   {"1 cycle", {unit::cycles, 1}},
        {"0cycles", {unit::cycles, 0}},    {"250ms", {unit::nanoseconds, 250000000}},
        {"250 ms", {unit::nanoseconds, 250000000}}, {"1.5s", {unit::nanoseconds, 1500000000}},
        {"2 S", {unit::nanoseconds, 2000000000}},   {"0.001ms", {unit::nanoseconds, 1000}},
        {"7 CYCLES", {unit::cycles, 7}},
    };
    // Units are read in either case and with or without a blank before them. A decimal time is
    // converted exactly: 0.001 ms is 1000 ns. Zero cycles are fine as an amount, while a window
    // asks for at least one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string expected;
        std::optional<amount> a = parse_amount(c.text, &expected);
        ASSERT_TRUE(a.has_value()) << expected;
        EXPECT_EQ(*a, c.want);
    }
    // These lack a number or a unit, use an unknown unit, a sign, an exponent or quotes, split a
    // cycle or carry extra words. 2000000s has a valid shape and its 2e15 ns would fit into 64
    // bits, so it is the parser's own upper limit that refuses it.
    for (const char *bad : {"", "3", "ms", "3 parsecs", "1.5 cycles", "-3 cycles", "3 cycles more",
                            "2000000s", "1e3ms", "\"3\" cycles"}) {
        SCOPED_TRACE(bad);
        std::string expected;
        EXPECT_FALSE(parse_amount(bad, &expected).has_value());
        EXPECT_NE(expected.find("expected"), std::string::npos) << expected;
    }
    // Formatting picks the singular for one cycle and the larger unit when it divides evenly:
    // 3,000,000,000 ns is 3s, but 250,000,000 ns is no whole second and becomes 250ms.
    EXPECT_EQ(format_amount({unit::cycles, 1}), "1 cycle");
    EXPECT_EQ(format_amount({unit::nanoseconds, 250000000}), "250ms");
    EXPECT_EQ(format_amount({unit::nanoseconds, 3000000000}), "3s");
}

TEST(ScenarioParse, NameAndValueMayBeJoinedByAnEqualsSign) {
    // All of these are the same step. They vary the blanks around the equals sign, the spelling
    // and case of the name, its index in place of the name, and the word for true.
    for (const char *line : {"set IX0.4 1", "set IX0.4=1", "set IX0.4 = 1", "set IX0.4 =1", "set IX0.4= 1",
                             "set ix0_4 on", "set 14 TRUE"}) {
        SCOPED_TRACE(line);
        step s = one(line);
        ASSERT_EQ(s.vars.size(), 1u);
        EXPECT_EQ(s.vars[0]->index, 14u);
        EXPECT_EQ(s.value, 1u);
    }
    // "==" is accepted too, and the window after the value is still recognised.
    step e = one("expect QX0.1 == 0 within 2 cycles");
    EXPECT_EQ(e.value, 0u);
    EXPECT_EQ(e.span, window::within);
}

// Outside quotes a hash opens a comment at the start of a line or after a blank. The next test
// adds the exception for a hash directly before a digit.
TEST(ScenarioParse, CommentsNeedABlankBeforeTheHashAndStopAtQuotes) {
    EXPECT_TRUE(parse_ok("# only a comment\n   # indented\n").steps.empty());
    step quoted = one("log 1 \"a # inside quotes\" # a comment");
    EXPECT_EQ(quoted.message, "a # inside quotes");
    // The hash in "issue#42" follows a letter and stays in the text, while the later one follows a
    // blank and ends it.
    step glued = one("log 1 issue#42 is fixed # comment");
    EXPECT_EQ(glued.message, "issue#42 is fixed");
    // Blanks at both ends go away along with the comment.
    EXPECT_EQ(strip_comment("  set IX0.1 1   # why  "), "set IX0.1 1");
    EXPECT_EQ(strip_comment("log 0 \"#1\" # c"), "log 0 \"#1\"");
}

// The digit has to follow the hash directly: "#14" is an index, "# 12" a comment. Someone who
// writes a comment without a blank before its leading number gets a variable index instead.
TEST(ScenarioParse, AHashBeforeADigitIsAnIndexNotAComment) {
    // The index form names a variable wherever a name is taken.
    step set = one("set #14 1");
    ASSERT_EQ(set.vars.size(), 1u);
    EXPECT_EQ(set.vars[0]->name, "IX0_4");
    step expect = one("expect #25 0 for 2 cycles # ENABLE_LATCH");
    EXPECT_EQ(expect.vars[0]->name, "ENABLE_LATCH");
    EXPECT_EQ(expect.span_cycles, 2u);
    // The first two hashes are followed by digits and stay, the third by a blank and begins the
    // comment.
    EXPECT_EQ(strip_comment("release #1 #6 # both"), "release #1 #6");
    EXPECT_TRUE(parse_ok("#comment\n# 12 is a comment too\n").steps.empty());
}

TEST(ScenarioParse, LogTextsQuotedWithEscapesOrEmpty) {
    // Without the C++ escapes the line reads log 0 "say \"hi\"\n". The parser itself turns \" into
    // a quote and \n into a newline.
    EXPECT_EQ(one("log 0 \"say \\\"hi\\\"\\n\"").message, "say \"hi\"\n");
    // An explicit pair of quotes is how a scenario asks for an empty message.
    EXPECT_EQ(one("log 3 \"\"").message, "");
    // A level alone is a slip, not an empty message.
    parse_result bare = parse("log 3\n", "t.scn", map());
    ASSERT_EQ(bare.errors.size(), 1u);
    EXPECT_EQ(bare.errors[0].message.rfind("expected a text after log 3", 0), 0u) << bare.errors[0].message;
    // The blanks before the text and after it are dropped, those between its words are kept as
    // they are.
    EXPECT_EQ(one("log 2    spaced    words  ").message, "spaced    words");
    EXPECT_EQ(one("log 3 x").level, 3);
}

TEST(ScenarioParse, TheBuiltInDemoAndEveryExampleParse) {
    script demo = parse_ok(embedded::demo_scenario);
    // A lower bound, so that the demo can gain expectations without a change here.
    EXPECT_GE(demo.expectations(), 20u);
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(PLC_SCENARIOS_DIR)) {
        if (entry.path().extension() != ".scn") continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        script s = parse_ok(text.str());
        // An example without any expectation would parse and yet check nothing.
        EXPECT_GT(s.expectations(), 0u);
        ++files;
    }
    // Without this bound a directory with no .scn files would pass, because the loop would have
    // nothing to check.
    EXPECT_GE(files, 6u);  // the demo, four latches, the enable latch
}

struct bad_line {
    const char *line;
    const char *message;  // a part of the message
};

TEST(ScenarioParse, EachMistakeIsNamedWithWhatWasExpected) {
    // The expected words depend on how far the line got: once "after 2 cycles" has been read, the
    // list no longer offers "at" and "after". Columns count from 1, so the opening quote in log 1
    // "open is at column 7.
    const bad_line cases[] = {
        {"sett IX0.1 1", "expected \"at\", \"after\" or a command (set, force, release, trace, log, expect), found \"sett\""},
        {"after 2 cycles frob", "expected a command (set, force, release, trace, log, expect), found \"frob\""},
        {"at 5 cyc set IX0.1 1", "expected a unit (\"cycles\", \"ms\" or \"s\") after 5, found \"cyc\""},
        {"at set IX0.1 1", "expected an amount such as 3 cycles, 250ms or 1.5s, found \"set\""},
        {"after 3", "expected a unit (\"cycles\", \"ms\" or \"s\") after 3, found the end of the line"},
        {"after 1.5 cycles", "expected a whole number of cycles"},
        {"set QX0_9 1", "unknown variable \"QX0_9\"; near names: QX0_0 (%QX0.0)"},
        {"set IX0.1", "expected a value for IX0_1 (%IX0.1), found the end of the line"},
        {"set IX0.1 2", "expected a BOOL: 0, 1, TRUE or FALSE for IX0_1 (%IX0.1), found \"2\""},
        {"set IX0.1 1 2", "expected the end of the line after the value, found \"2\""},
        {"set ENABLE_LATCH 1", "ENABLE_LATCH is not located"},
        {"set", "expected a variable name, found the end of the line"},
        {"set = 1", "expected a variable name before \"=\""},
        {"force IX0.1 === 1", "expected \"=\" after IX0.1, found \"===\""},
        {"trace", "expected one or more variable names after trace"},
        {"release IX0_9", "unknown variable \"IX0_9\""},
        {"log", "expected a level 0 to 3 after log, found the end of the line"},
        {"log 4 text", "expected a level 0 to 3 after log, found \"4\""},
        {"log 1 \"open", "expected a closing \" for the text that begins at column 7"},
        {"log 1 \"a\" b", "expected the end of the line after the quoted text, found \"b\""},
        {"log 1 \"a\"b", "expected a blank after the closing \""},
        {"expect QX0.1", "expected a value for QX0_1 (%QX0.1)"},
        {"expect QX0.1 1 within", "expected an amount"},
        {"expect QX0.1 1 within 0 cycles", "expected at least 1 cycle after within"},
        {"expect QX0.1 1 within 20ms", "expected a number of cycles after within, found 20ms"},
        {"expect QX0.1 1 until 3 cycles", "expected \"within N cycles\", \"for N cycles\" or the end of the line"},
        {"expect QX0.1 1 for 3 cycles now", "expected the end of the line after the window, found \"now\""},
    };
    for (const bad_line &c : cases) {
        SCOPED_TRACE(c.line);
        parse_result r = parse(std::string("# first line\n") + c.line + "\n", "bad.scn", map());
        EXPECT_FALSE(r.ok.has_value());
        // A line yields one error, for the first thing in it that does not fit, even if what
        // follows would be wrong too.
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].file, "bad.scn");
        EXPECT_EQ(r.errors[0].line, 2);
        EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << r.errors[0].message;
        EXPECT_EQ(r.errors[0].text().rfind("bad.scn:2: ", 0), 0u) << r.errors[0].text();
    }
}

TEST(ScenarioParse, EveryMalformedLineIsReportedAndNothingIsReturned) {
    parse_result r = parse("set IX0.1 1\nfrob\nset IX0.1 1\nset nope 1\nexpect QX0.1 5\n", "f.scn", map());
    EXPECT_FALSE(r.ok.has_value());
    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_EQ(r.errors[0].line, 2);
    EXPECT_EQ(r.errors[1].line, 4);
    EXPECT_EQ(r.errors[2].line, 5);

    std::string many;
    for (int i = 0; i < 50; ++i) many += "nonsense\n";
    // Errors stop at 20, so a file that is no scenario at all does not flood the user with one
    // message per line.
    EXPECT_EQ(parse(many, "m.scn", map()).errors.size(), 20u);
}

TEST(ScenarioParse, AnAtBeforeAMomentAlreadyReachedIsRefused) {
    // The moment is added up while parsing: at 10 cycles sets it to 10, after 5 cycles moves it to
    // 15, and at 12 would have to go back.
    parse_result back = parse("at 10 cycles set IX0.1 1\nafter 5 cycles set IX0.1 0\nat 12 cycles expect QX0.1 0\n",
                              "a.scn", map());
    ASSERT_EQ(back.errors.size(), 1u);
    EXPECT_EQ(back.errors[0].line, 3);
    EXPECT_NE(back.errors[0].message.find("at 12 cycles lies before the moment the lines above have reached (15 cycles)"),
              std::string::npos)
        << back.errors[0].message;
    // Different units can't be compared, and equal moments are fine.
    parse_ok("at 10 cycles set IX0.1 1\nat 100ms set IX0.1 0\nat 10 cycles expect QX0.1 0\n");
}

TEST(ScenarioParse, OversizedAndBinaryLinesAreRefused) {
    std::string text = "set IX0.1 1\n" + std::string(20000, 'x') + "\nlog 1 a";
    // Appended as a single char, because a zero byte within a C string literal would end the text
    // at that point.
    text += '\0';
    text += "b\n";
    parse_result r = parse(text, "big.scn", map());
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].line, 2);
    EXPECT_NE(r.errors[0].message.find("at most 16384 characters"), std::string::npos);
    EXPECT_EQ(r.errors[1].line, 3);
    EXPECT_NE(r.errors[1].message.find("zero byte"), std::string::npos);
}

TEST(ScenarioParse, CarriageReturnsAndAMissingLastNewlineAreFine) {
    script s = parse_ok("set IX0.1 1\r\nexpect QX0.1 0\r\nafter 2 cycles");
    ASSERT_EQ(s.steps.size(), 3u);
    EXPECT_EQ(s.steps[1].value, 0u);
    EXPECT_EQ(s.steps[2].time.when, (amount{unit::cycles, 2}));
}

}  // namespace
