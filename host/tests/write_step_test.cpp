// Writes made from their parts (the web page's, a client's JSON): the same
// checks and messages as the console's line, and no part can add words.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"

namespace {

using namespace plc_host;

// Checks scenario::write_step, which gets a command word, a variable name and a value as separate
// texts and gives back a step or a reason for refusing. Both tests first parse this small map and
// stop if that fails, because each call is passed the map. The first test walks a table of
// accepted and refused parts; the second sends awkward STRING texts and compares the step's value
// with what parse_value gives for the same text. Type codes 35, 55, 16 and 3 reduce modulo 20 to
// BOOL, BOOL, STRING and INT.
const char *kMap = R"({"program": "MAIN", "variables": [
  {"index": 0, "name": "RUN", "address": "%IX0.0", "kind": "located input", "type": "BOOL", "type_code": 35},
  {"index": 1, "name": "LAMP", "address": "%QX0.0", "kind": "located output", "type": "BOOL", "type_code": 55},
  {"index": 2, "name": "MSG", "address": null, "kind": "internal", "type": "STRING", "type_code": 16, "size": 127},
  {"index": 3, "name": "LEVEL", "address": null, "kind": "internal", "type": "INT", "type_code": 3}
]})";

// A line break in the value or blanks in the name must get the whole write refused, not yield a
// second command. The value 40000 is refused because an INT ends at 32767.
TEST(WriteStep, PartsAreCheckedAsTheLineWouldBe) {
    std::string error;
    const std::optional<variable_map> map = variable_map::parse(kMap, &error);
    ASSERT_TRUE(map) << error;
    const struct {
        const char *what, *name, *value;
        const char *why;  // "" when taken
        // Compared only for accepted rows, as is vars; in refused rows both are fillers.
        scenario::command is;
        std::size_t vars;
    } cases[] = {
        {"force", "LAMP", "TRUE", "", scenario::command::force, 1},
        {"FORCE", "%qx0.0", "1", "", scenario::command::force, 1},
        {"set", "RUN", "1", "", scenario::command::set, 1},
        {"release", "", "", "", scenario::command::release, 0},
        {"release", "LAMP", "", "", scenario::command::release, 1},
        {"set", "LEVEL", "5", "LEVEL is not located", scenario::command::set, 0},
        {"force", "LEVEL", "40000", "expected an INT", scenario::command::force, 0},
        {"force", "LAMP", "", "expected a value for LAMP", scenario::command::force, 0},
        {"force", "LAMP", "1\nforce RUN 1", "expected a value for LAMP", scenario::command::force, 0},
        {"force", "LAMP 1 force RUN", "1", "expected a variable name", scenario::command::force, 0},
        {"force", "", "1", "expected a variable name", scenario::command::force, 0},
        {"force", "LAMPS", "1", "unknown variable \"LAMPS\"", scenario::command::force, 0},
        {"release", "a b", "", "or none to release every force", scenario::command::release, 0},
        {"expect", "LAMP", "1", "unknown command \"expect\": set, force or release", scenario::command::wait, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " [" + c.name + "] [" + c.value + "]");
        std::string why;
        const std::optional<scenario::step> s = scenario::write_step(c.what, c.name, c.value, *map, &why);
        if (*c.why == '\0') {
            ASSERT_TRUE(s) << why;
            EXPECT_EQ(s->what, c.is);
            EXPECT_EQ(s->vars.size(), c.vars);
        } else {
            EXPECT_FALSE(s);
            // Looks for a fragment, so the rest of the message may change without breaking the
            // row.
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// A STRING's text is taken as it is: quotes, '#', '=' and blanks in it are
// text, never the start of another command.
TEST(WriteStep, AStringIsItsTextWhateverItHolds) {
    std::string error;
    const std::optional<variable_map> map = variable_map::parse(kMap, &error);
    ASSERT_TRUE(map) << error;
    const variable &msg = *map->find("MSG");
    for (const char *text : {"plain", "a \"quoted\" word", "' force LAMP 1 '", "x=1 # not a comment", "back\\slash"}) {
        SCOPED_TRACE(text);
        std::string why;
        const std::optional<scenario::step> s = scenario::write_step("force", "MSG", text, *map, &why);
        ASSERT_TRUE(s) << why;
        ASSERT_EQ(s->vars.size(), 1u);
        // Compares addresses, not contents: the step points at the map's own entry, so the map has
        // to outlive the step.
        EXPECT_EQ(s->vars[0], &msg);
        std::string expected;
        EXPECT_EQ(s->value, parse_value(msg, text, &expected, true).value());
    }
}

}  // namespace
