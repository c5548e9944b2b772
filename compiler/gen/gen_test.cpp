// gen_test.cpp - the generator: deterministic per seed, well typed by the
// interpreter's checks, and silent about the features switched off.
#include <gtest/gtest.h>

#include <regex>

#include "gen.h"
#include "../interp/interp.h"
#include "../lexer/lexer.h"
#include "../parser/parser.h"

namespace {

bool parse_and_load(const std::string &source, plcb::Unit &unit, std::string *why) {
    std::vector<plcb::SourceFile> files{plcb::SourceFile("g.st", source)};
    plcb::Diagnostics diags(files);
    auto tokens = plcb::lex(0, source, diags);
    plcb::parse(tokens, 0, false, unit, diags);
    if (diags.has_errors()) {
        *why = diags.render();
        return false;
    }
    plci::Interpreter in;
    if (!in.load(unit, why)) return false;
    in.init();
    for (int k = 0; k < 5; ++k) in.cycle(k * 20000000LL);
    return true;
}

TEST(Generator, SameSeedSameProgram) {
    auto f = plcg::campaign_features();
    EXPECT_EQ(plcg::generate(7, f).source, plcg::generate(7, f).source);
    EXPECT_NE(plcg::generate(7, f).source, plcg::generate(8, f).source);
}

// Every program parses, passes the interpreter's type pass and runs, with
// every feature on and with the campaign's set: the generator writes only
// well-typed programs (plc-build's own verdict is the difftest's job).
TEST(Generator, ProgramsAreWellTyped) {
    for (bool all : {true, false}) {
        plcg::Features f = all ? plcg::Features{} : plcg::campaign_features();
        for (uint64_t seed = 1; seed <= 300; ++seed) {
            auto p = plcg::generate(seed, f);
            plcb::Unit unit;
            std::string why;
            ASSERT_TRUE(parse_and_load(p.source, unit, &why)) << "seed " << seed << ": " << why << "\n" << p.source;
            EXPECT_GT(p.cycles, 0);
        }
    }
}

// The forms a switch stands for appear with it on, and never with it off.
TEST(Generator, SwitchesGateTheirForms) {
    const struct {
        const char *name;
        std::regex form;
    } switches[] = {
        {"sized_strings", std::regex(R"(STRING\[)")},
        {"cxx_names", std::regex(R"(\b(class|errno|INT_MAX|std|NULL|EOF|plc)\b)")},
        {"real_to_string", std::regex(R"(REAL_TO_STRING)")},
        {"bit_to_int_transfer", std::regex(R"((BYTE|WORD|DWORD|LWORD)_TO_(SINT|INT|DINT|LINT)\()")},
        {"derived_types", std::regex(R"(\bT\d+ : )")},
        // A TYPE's enumeration is a line of its own in the TYPE block; an
        // inline one is a variable's, indented further.
        {"enumerations", std::regex(R"(\n    \w+ : \()")},
        {"inline_enums", std::regex(R"(\n        \w+ : \()")},
        {"tasks", std::regex(R"(CONFIGURATION[^]*TASK[^]*VAR_EXTERNAL|VAR_EXTERNAL[^]*TASK)")},
        {"en_eno", std::regex(R"(\bEN := |\bENO\b)")},
        {"real_to_time", std::regex(R"(\bL?REAL_TO_TIME\()")},
        {"string_to_any", std::regex(R"(STRING_TO_(L?REAL|DATE|TOD|DT|BYTE|WORD|DWORD|LWORD)\()")},
        {"power_forms", std::regex(R"(\((2\.0|0\.5|10\.0|1\.5|3\.0|1\.0E-2) \*\* )")},
        {"arrays", std::regex(R"(ARRAY\[)")},
        {"structures", std::regex(R"(: STRUCT\b)")},
        {"bit_access", std::regex(R"((^|[^%#\w])[A-Za-z_]\w*(\[[^\]]*\])?\.[0-9]+\b)")},
        {"located", std::regex(R"( AT %[IQM])")},
        {"typed_counters", std::regex(R"(\bCT(U|D|UD)_(DINT|LINT|UDINT|ULINT)\b)")},
        {"bit_writes", std::regex(R"(\.[0-9]+ := |=> [^,)]*\.[0-9]+[,)])")},
        {"more_functions", std::regex(R"(\b(LN|LOG|EXP|SIN|COS|TAN|ASIN|ACOS|ATAN|GT|GE|EQ|LE|LT|NE)\(|_TRUNC_)")},
        {"block_arrays", std::regex(R"(: ARRAY\[[^\]]*\] OF (TON|TOF|TP|CTU|CTD|CTUD|R_TRIG|F_TRIG|SR|RS|LOGGER|B\d+)\b)")},
        {"std_formal", std::regex(R"(\b(MAX|MIN|ADD|MUL|LIMIT|SEL|MUX)\((IN\d?|MN|MX|G|K) := )")},
        {"aggregate_globals", std::regex(R"(\n        g\d+ : (ARRAY|S\d))")},
        {"block_globals", std::regex(R"(\n        g\d+ : (TON|TOF|TP|CTU|CTD|CTUD|R_TRIG|F_TRIG|SR|RS|LOGGER)\b)")},
        {"time_factors", std::regex(R"((MUL|DIV)_TIME\([^,\n]*, (\(-)?(SINT|INT|DINT|LINT|USINT|UINT|UDINT|ULINT)#)")},
        {"located_globals", std::regex(R"(\n        g\d+ AT %[IQM])")},
        {"logger", std::regex(R"(: LOGGER;)")},
        {"case_bit_strings", std::regex(R"(\n +(BYTE|WORD|DWORD|LWORD)#[0-9]+[.,:])")},
        {"negated_outputs", std::regex(R"(\bNOT \w+ => )")},
        // An element's member list, and an array member's list in a STRUCT
        // (members are m1, m2, ...; aggregate and block globals g1, g2, ...).
        {"aggregate_inits", std::regex(R"(:= \[(\d+\()?\(\w+ := )")},
        {"aggregate_inits", std::regex(R"(\n        m\d+ : ARRAY[^\n]*:= \[)")},
    };
    // With every switch on, the programs are the same for every row.
    std::vector<std::string> all_on;
    for (uint64_t seed = 1; seed <= 200; ++seed) all_on.push_back(plcg::generate(seed, plcg::Features{}).source);
    for (const auto &s : switches) {
        int on = 0, off = 0;
        for (uint64_t seed = 1; seed <= 200; ++seed) {
            plcg::Features f;
            on += std::regex_search(all_on[seed - 1], s.form);
            *f.find(s.name) = false;
            off += std::regex_search(plcg::generate(seed, f).source, s.form);
        }
        EXPECT_GT(on, 0) << s.name;
        EXPECT_EQ(off, 0) << s.name;
    }
}

TEST(Generator, FeatureNamesRoundTrip) {
    plcg::Features f;
    for (const auto &n : plcg::Features::names()) {
        ASSERT_NE(f.find(n), nullptr) << n;
        EXPECT_NE(f.describe().find(n + "=on"), std::string::npos) << n;
    }
    EXPECT_EQ(f.find("no_such_switch"), nullptr);
}

}  // namespace
