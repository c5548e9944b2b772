// The variable map: the built-in map's rows, lookup by name, address and
// index, near names, value texts, and the checks on a map file.
#include <gtest/gtest.h>

#include <string>

#include "variables.h"

namespace {

using namespace plc_host;

const variable_map &builtin() { return variable_map::builtin(); }

// The rows fall into three runs by index: 0 to 9 are outputs with code 55, 10 to 18 are inputs
// with code 35, and 19 to 45 have no address and carry code 15. Moving a row across a boundary
// breaks the checks on code and kind together.
TEST(VariableMap, TheBuiltInMapHasTheFortySixRowsOfTheProgram) {
    const variable_map &m = builtin();
    ASSERT_EQ(m.size(), 46u);
    EXPECT_EQ(m.program(), "PROGRAM0");
    for (const variable &v : m.all()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(v.type, "BOOL");
        if (v.index < 10) {
            EXPECT_EQ(v.type_code, 55u);
            EXPECT_TRUE(v.output());
            EXPECT_EQ(v.kind, "located output");
        } else if (v.index < 19) {
            EXPECT_EQ(v.type_code, 35u);
            EXPECT_TRUE(v.input());
            EXPECT_EQ(v.kind, "located input");
        } else {
            EXPECT_EQ(v.type_code, 15u);
            EXPECT_FALSE(v.located());
        }
        if (v.located()) {
            // QX0_1 <-> %QX0.1
            std::string from_name = "%" + v.name;
            // A located name holds one underscore, between byte and bit, so replacing the first
            // one is enough: QX1_1 becomes %QX1.1. The loop thus ties each name to its address
            // without a second list.
            from_name[from_name.find('_')] = '.';
            EXPECT_EQ(v.address, from_name);
        }
    }
    // These spot checks sit at the ends of the runs, 9 being the last output, 18 the last input
    // and 45 the last row, so an inserted or dropped row shows up here.
    EXPECT_EQ(m.all()[9].address, "%QX1.1");
    EXPECT_EQ(m.all()[18].address, "%IX1.0");
    EXPECT_EQ(m.all()[25].name, "ENABLE_LATCH");
    EXPECT_EQ(m.all()[29].name, "IX0_0_OFF_EDGE.Q");
    EXPECT_EQ(m.all()[29].kind, "block output");
    EXPECT_EQ(m.all()[45].name, "IX0_3_EDGE.M");
    EXPECT_EQ(m.all()[45].kind, "block local");
    // The symbol is the address with the percent sign turned into two underscores and the dot into
    // one: %IX0.4 gives __IX0_4.
    EXPECT_EQ(m.all()[14].pointer_symbol(), "__IX0_4");
    EXPECT_EQ(m.all()[8].pointer_symbol(), "__QX1_0");
    // A label adds the address in parentheses for a located variable; one without an address is
    // labelled by its name alone.
    EXPECT_EQ(m.all()[1].label(), "QX0_1 (%QX0.1)");
    EXPECT_EQ(m.all()[25].label(), "ENABLE_LATCH");
}

// The accepted forms are the name, the address with or without its percent sign, a decimal index
// with or without "#", and the name behind the instance symbol. The refused ones mark the limits:
// 46 is one past the last index, 4294967296 is 2^32 and would wrap to index 0 in 32 bits, a
// trailing blank or dot is not trimmed, and a block name without its member is no variable.
TEST(VariableMap, FindsByNameAddressOrIndexInAnyCase) {
    struct {
        const char *text;
        int index;  // -1: not found
    } cases[] = {
        {"QX0_1", 1},          {"qx0_1", 1},        {"%QX0.1", 1},  {"QX0.1", 1},   {"%qx0.1", 1},
        {"qX1.1", 9},          {"IX1_0", 18},       {"%IX0.4", 14}, {"12", 12},     {"#45", 45},
        {"0", 0},              {"ENABLE_LATCH", 25}, {"enable_latch", 25},
        {"ix0_0_off_edge.q", 29}, {"RES0__INSTANCE0.ENABLE_LATCH", 25}, {"res0__instance0.qx0_1", 1},
        {"46", -1},            {"#", -1},           {"", -1},       {"%QX0.9", -1}, {"QX0.1.", -1},
        {"IX0_0_OFF_EDGE", -1}, {"-1", -1},         {"4294967296", -1}, {"ENABLE_LATCH ", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const variable *v = builtin().find(c.text);
        if (c.index < 0) {
            EXPECT_EQ(v, nullptr);
        } else {
            // ASSERT leaves the whole test at the first text that is not found, because the next
            // line reads through the pointer.
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->index, static_cast<uint32_t>(c.index));
        }
    }
}

// Suggestions are labels, ready to print, so a located one is compared together with its address.
// The list stops at eight entries, and a text that resembles nothing yields an empty list, not the
// least bad candidates.
TEST(VariableMap, NearNamesOfAnUnknownName) {
    auto near = [](const char *t) { return builtin().near_names(t); };
    auto has = [](const std::vector<std::string> &list, const std::string &item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    std::vector<std::string> typo = near("QX0_9");
    EXPECT_TRUE(has(typo, "QX0_0 (%QX0.0)"));
    EXPECT_LE(typo.size(), 8u);
    // Two swapped letters still count as near, and the closest name has to come first because
    // messages show the list in order.
    EXPECT_EQ(near("ENABLE_LACTH").at(0), "ENABLE_LATCH");
    // Bit 8 does not exist, but the text is compared with the addresses as well, and enough of
    // them are close to fill the list to its limit.
    EXPECT_EQ(near("%IX0.8").size(), 8u);
    // A fragment is enough, in any case: "edge.q" is contained in all four names below, although
    // each is much longer than the text typed.
    std::vector<std::string> edge = near("edge.q");
    for (const char *q : {"IX0_0_OFF_EDGE.Q", "IX0_1_OFF_EDGE.Q", "IX0_2_EDGE.Q", "IX0_3_EDGE.Q"})
        EXPECT_TRUE(has(edge, q)) << q;
    EXPECT_TRUE(near("completely_different_thing").empty());

    std::string msg = builtin().unknown_message("ENABLE");
    EXPECT_NE(msg.find("unknown variable \"ENABLE\"; near names: ENABLE_LATCH"), std::string::npos) << msg;
    EXPECT_NE(msg.find("plc-host vars"), std::string::npos);
    // With no suggestion the message leaves out the "near names" part altogether, so the user does
    // not read an empty list.
    EXPECT_EQ(builtin().unknown_message("zzzzzzzzzzzz").find("near names"), std::string::npos);
}

TEST(VariableValues, BoolTexts) {
    const variable &b = builtin().all()[0];
    // The last argument may be null when the caller does not want the description of what was
    // expected. A refused text gives an empty result, which compares unequal to 1.
    for (const char *t : {"1", "TRUE", "true", "On", "ON"}) EXPECT_EQ(parse_value(b, t, nullptr), 1u) << t;
    for (const char *t : {"0", "FALSE", "false", "off"}) EXPECT_EQ(parse_value(b, t, nullptr), 0u) << t;
    // Texts are matched whole and not read as numbers, so "01" is refused although its value would
    // be 1. The description does not depend on what was wrong with the text.
    for (const char *t : {"2", "yes", "", "01", "-1", "tru"}) {
        std::string expected;
        EXPECT_FALSE(parse_value(b, t, &expected).has_value()) << t;
        EXPECT_EQ(expected, "a BOOL: 0, 1, TRUE or FALSE");
    }
    EXPECT_EQ(format_value(b, 1), "1");
    EXPECT_EQ(format_value(b, 7), "7");  // a byte as it is
    EXPECT_TRUE(same_value(b, 7, 1));     // but any non-zero byte is TRUE
    EXPECT_FALSE(same_value(b, 0, 1));
}

// A map of a module with two program instances, a configuration global and
// located variables of several sizes.
const char *kTwoInstances = R"({"program": "MAIN", "instance": "RES0__M",
 "instances": [{"name": "M", "symbol": "RES0__M", "program": "MAIN", "task": "FAST"},
               {"name": "S", "symbol": "RES0__S", "program": "SLOW", "task": "SLOW"}],
 "tick_ns": 10000000,
 "variables": [
  {"index": 0, "name": "LIMIT", "address": null, "kind": "global", "type": "INT", "type_code": 3, "instance": null},
  {"index": 1, "name": "LEVEL", "address": "%IW3", "kind": "located input", "type": "INT", "type_code": 23, "instance": "M", "symbol": "var0", "size": 2},
  {"index": 2, "name": "VALVE", "address": "%QD2", "kind": "located output", "type": "REAL", "type_code": 40, "instance": "M"},
  {"index": 3, "name": "FLAG", "address": "%MX4.1", "kind": "located memory", "type": "BOOL", "type_code": 35, "instance": "M"},
  {"index": 4, "name": "COUNT", "address": "%ML10", "kind": "located memory", "type": "LINT", "type_code": 45, "instance": "S"},
  {"index": 5, "name": "RATIO_OK", "address": null, "kind": "internal", "type": "BOOL", "type_code": 15, "instance": "S"},
  {"index": 6, "name": "A[3]", "address": null, "kind": "internal", "type": "DINT", "type_code": 4, "instance": "M"},
  {"index": 7, "name": "P.X", "address": null, "kind": "internal", "type": "LREAL", "type_code": 1, "instance": "M"},
  {"index": 8, "name": "STATE", "address": null, "kind": "internal", "type": "INT", "type_code": 3, "instance": "M", "enum": ["IDLE", "RUN"]},
  {"index": 9, "name": "STATE", "address": null, "kind": "internal", "type": "INT", "type_code": 3, "instance": "S", "range": [0, 9], "retain": true},
  {"index": 10, "name": "T.ET", "address": null, "kind": "block output", "type": "TIME", "type_code": 10, "instance": "S"},
  {"index": 11, "name": "MSG", "address": null, "kind": "internal", "type": "STRING", "type_code": 16, "instance": "S", "size": 127}
]})";

// With two instances in the map, a variable that belongs to one is renamed to instance, dot, name,
// while path keeps the name as the file gives it. Lookup accepts the full form, the instance
// symbol in place of its name, or the bare name as long as a single variable has it.
TEST(VariableMap, SeveralInstancesPutTheInstanceInFrontAndTakeUniqueNamesBare) {
    std::string error;
    std::optional<variable_map> m = variable_map::parse(kTwoInstances, &error);
    ASSERT_TRUE(m.has_value()) << error;
    EXPECT_TRUE(m->qualified());
    EXPECT_EQ(m->tick_ns(), 10000000u);
    // Stops here if the count is wrong, since the next line indexes the second instance.
    ASSERT_EQ(m->instances().size(), 2u);
    EXPECT_EQ(m->instances()[1].task, "SLOW");
    EXPECT_EQ(m->all()[0].name, "LIMIT");  // a global keeps its bare name
    EXPECT_EQ(m->all()[5].name, "S.RATIO_OK");
    EXPECT_EQ(m->all()[5].path, "RATIO_OK");
    EXPECT_EQ(m->all()[1].label(), "M.LEVEL (%IW3)");
    EXPECT_EQ(m->all()[1].symbol, "var0");
    EXPECT_TRUE(m->all()[9].retain);
    EXPECT_EQ(m->all()[8].vtype.enumerators.size(), 2u);
    EXPECT_TRUE(m->all()[9].vtype.range.has_value());
    // "P.X" has a dot of its own, and P must not be taken for an instance: both it and "M.P.X"
    // reach row 7. STATE exists in M and in S, so the bare name finds nothing. An instance in
    // front has to be the right one: RATIO_OK belongs to S, so "M.RATIO_OK" fails even though the
    // bare name is unique.
    struct {
        const char *text;
        int index;  // -1: none
    } cases[] = {
        {"S.RATIO_OK", 5}, {"s.ratio_ok", 5}, {"RATIO_OK", 5}, {"RES0__S.RATIO_OK", 5}, {"LIMIT", 0},
        {"M.A[3]", 6}, {"a[3]", 6}, {"P.X", 7}, {"M.P.X", 7}, {"M.STATE", 8}, {"S.STATE", 9},
        {"%IW3", 1}, {"iw3", 1}, {"%QD2", 2}, {"%MX4.1", 3}, {"MX4.1", 3}, {"%ML10", 4}, {"#11", 11},
        {"STATE", -1}, {"M.RATIO_OK", -1}, {"S.LEVEL", -1}, {"%IW4", -1}, {"A[4]", -1}, {"RES0__M.COUNT", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const variable *v = m->find(c.text);
        if (c.index < 0) {
            // The name is streamed only when the check fails, and then v is not null, so the
            // expected null is not read through.
            EXPECT_EQ(v, nullptr) << v->name;
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->index, static_cast<uint32_t>(c.index));
        }
    }
    // An ambiguous name gets its own message in place of near names, listing the full names that
    // can be typed instead. It is compared whole, unlike the other messages, which are searched
    // for a part.
    EXPECT_EQ(m->unknown_message("state"),
              "variable \"state\" is ambiguous: it is M.STATE, S.STATE; write the instance in front");
    EXPECT_NE(m->unknown_message("RATIO").find("near names: S.RATIO_OK"), std::string::npos);
    // Pointer variables of every size.
    EXPECT_EQ(m->all()[1].pointer_symbol(), "__IW3");
    // A bit address adds its bit number after an underscore; word and larger addresses have none,
    // so %ML10 gives __ML10. The symbol comes from the address: the name FLAG plays no part in it.
    EXPECT_EQ(m->all()[3].pointer_symbol(), "__MX4_1");
    EXPECT_EQ(m->all()[4].pointer_symbol(), "__ML10");
    // Values take the row's enumerators and subrange.
    std::string expected;
    // An enumerator's value is its position in the list counted from 0, so RUN, the second of IDLE
    // and RUN, is 1.
    EXPECT_EQ(parse_value(m->all()[8], "RUN", &expected)->word(), 1u);
    // 10 fits an INT but lies outside the row's range of 0 to 9. Both bounds are quoted in the
    // description, so the user sees the narrower limit and not the one of the type.
    EXPECT_FALSE(parse_value(m->all()[9], "10", &expected).has_value());
    EXPECT_EQ(expected, "an INT of the subrange 0 to 9");
    EXPECT_EQ(format_value(m->all()[11], raw_value::text("hi")), "'hi'");
}

TEST(VariableMap, OneInstanceKeepsBareNamesAndTakesTheInstanceInFront) {
    std::string error;
    std::optional<variable_map> m = variable_map::parse(R"({"instance": "RES0__INSTANCE0",
      "instances": [{"name": "INSTANCE0", "symbol": "RES0__INSTANCE0"}],
      "variables": [{"index": 0, "name": "X", "address": null, "kind": "internal", "type": "BOOL",
                     "type_code": 15, "instance": "INSTANCE0"}]})", &error);
    ASSERT_TRUE(m.has_value()) << error;
    EXPECT_FALSE(m->qualified());
    EXPECT_EQ(m->all()[0].name, "X");
    // A single instance adds nothing to the stored name, yet the longer forms must still work, so
    // that a text written with the instance in front is understood for either kind of map.
    for (const char *t : {"X", "INSTANCE0.X", "RES0__INSTANCE0.X"}) EXPECT_NE(m->find(t), nullptr) << t;
}

TEST(VariableMapFile, IdentifierAndRetainedOffsetsAreRead) {
    std::string error;
    // The offset is chosen at the upper limit: an INT takes 2 bytes, so at offset 2 it ends
    // exactly at the retained size of 4.
    auto map = variable_map::parse(
        "{\"plc_id\": \"0A1b\", \"retain_size\": 4, \"variables\": ["
        "{\"index\": 0, \"name\": \"A\", \"address\": null, \"kind\": \"internal\", \"type\": \"INT\", "
        "\"type_code\": 3, \"retain\": true, \"retain_offset\": 2},"
        "{\"index\": 1, \"name\": \"B\", \"address\": null, \"kind\": \"internal\", \"type\": \"INT\", "
        "\"type_code\": 3}]}",
        &error);
    ASSERT_TRUE(map) << error;
    // The identifier keeps the case of its digits as written in the file.
    EXPECT_EQ(map->plc_id(), "0A1b");
    EXPECT_EQ(map->retain_size(), 4u);
    EXPECT_EQ(map->all()[0].retain_offset, 2u);
    // A row without the field holds no offset at all, which differs from offset 0, a valid
    // position.
    EXPECT_FALSE(map->all()[1].retain_offset);
    // The built-in map names no identifier: PLC_ID is left alone for it.
    EXPECT_TRUE(variable_map::builtin().plc_id().empty());
}

TEST(VariableMapFile, MistakesInAMapAreRefusedWithTheReason) {
    // Builds one row as JSON text. A null address becomes the JSON word null, not a quoted string.
    // The text starts with its brace, so insert(1, ...) in the cases below slips an extra field in
    // as the first member.
    auto row = [](int index, const char *name, const char *address, const char *type, int code) {
        return std::string("{\"index\": ") + std::to_string(index) + ", \"name\": \"" + name + "\", \"address\": " +
               (address ? std::string("\"") + address + "\"" : "null") + ", \"kind\": \"k\", \"type\": \"" + type +
               "\", \"type_code\": " + std::to_string(code) + "}";
    };
    // The result also starts with a brace; substr(1) removes it where a case puts retain_size in
    // front.
    auto doc = [](const std::string &rows) { return "{\"variables\": [" + rows + "]}"; };
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"{not json", "not valid JSON"},
        {"[]", "no \"variables\" array"},
        {"{\"variables\": 3}", "no \"variables\" array"},
        {doc("3"), "variable 0 is not an object"},
        {doc(row(1, "A", nullptr, "BOOL", 15)), "\"index\" must be 0"},
        {doc(row(0, "A", nullptr, "BOOL", 15) + "," + row(0, "B", nullptr, "BOOL", 15)), "\"index\" must be 1"},
        {doc(row(0, "A", nullptr, "BOOL", 15) + "," + row(1, "a", nullptr, "BOOL", 15)), "name a appears twice"},
        {doc(row(0, "A", "%IX0.0", "BOOL", 35) + "," + row(1, "B", "%IX0.0", "BOOL", 35)), "address %IX0.0 appears twice"},
        {doc(row(0, "A", "%IX0.0", "BOOL", 15)), "has an address but a value-cell type code"},
        {doc(row(0, "A", nullptr, "BOOL", 35)), "needs an address like %IX0.1"},
        {doc(row(0, "A", "%IX0", "BOOL", 35)), "needs an address like %IX0.1"},
        {doc(row(0, "A", "%QX0.0", "BOOL", 35)), "does not match type code 35"},
        {doc(row(0, "A", "%IX0.0", "BOOL", 55)), "does not match type code 55"},
        {doc(row(0, "A", nullptr, "INT", 15)), "type INT does not match type code 15"},
        {doc(row(0, "A", nullptr, "BOOL", 60)), "has no debuggable type"},
        {doc(row(0, "A", nullptr, "BOOL", 61)), "\"type_code\" must be 0 to 60"},
        {doc(row(0, "", nullptr, "BOOL", 15)), "needs \"name\""},
        {doc("{\"index\": 0, \"name\": \"A\", \"kind\": \"k\", \"type\": \"BOOL\", \"type_code\": 15}"), "needs \"name\", \"address\""},
        {doc(row(0, "A", "%IW0.1", "BOOL", 35)), "address %IW0.1: only a bit address (X) has a bit number"},
        {doc(row(0, "A", "%IW0", "BOOL", 35)), "address %IW0 does not hold BOOL"},
        {doc(row(0, "A", "%IX0.8", "BOOL", 35)), "address %IX0.8: a bit number goes from 0 to 7"},
        {doc(row(0, "A", "%IX3.1.2", "BOOL", 35)), "needs an address like %IX0.1"},
        {doc(row(0, "A", "%ix0.1", "BOOL", 35)), "needs an address like %IX0.1"},
        {doc(row(0, "A", "%IX0.1", "INT", 23)), "address %IX0.1 does not hold INT"},
        {doc(row(0, "A", "%QD0", "INT", 43)), "address %QD0 does not hold INT"},
        {doc(row(0, "A", "%IZ3", "INT", 23)), "needs an address like %IX0.1, %QW3 or %MD10"},
        {doc(row(0, "A", "%IW", "INT", 23)), "needs an address like"},
        {doc(row(0, "A", "%IW3.", "INT", 23)), "needs an address like"},
        {doc(row(0, "A", "%IW3", "INT", 43)), "does not match type code 43"},
        {doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"size\": 4, ")), "\"size\" must be 2, the size of INT"},
        {doc(row(0, "A", nullptr, "REAL", 0).insert(1, "\"enum\": [\"X\"], ")), "\"enum\" must be a list of names, on an integer type"},
        {doc(row(0, "A", nullptr, "SINT", 2).insert(1, "\"enum\": [3], ")), "\"enum\" must be a list of names"},
        {doc(row(0, "A", nullptr, "SINT", 2).insert(1, "\"range\": [0, 200], ")), "\"range\" must be [low, high], values of SINT"},
        {doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"range\": [5, 1], ")), "\"range\" must be [low, high]"},
        {doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"instance\": 3, ")), "\"instance\" must be a name or null"},
        {doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"instance\": \"J\", ") + "," +
             row(1, "B", nullptr, "INT", 3).insert(1, "\"instance\": \"I\", ") + "," +
             row(2, "I.B", nullptr, "INT", 3)), "variable name I.B appears twice"},
        {"{\"instances\": [{\"name\": \"A\"}, {\"name\": \"a\"}], \"variables\": []}", "instance name a appears twice"},
        {"{\"instances\": [{}], \"variables\": []}", "instance 0 needs a \"name\""},
        {"{\"plc_id\": \"0a1\", \"variables\": []}", "\"plc_id\" must be pairs of hexadecimal digits"},
        {"{\"plc_id\": \"0x1b\", \"variables\": []}", "\"plc_id\" must be pairs of hexadecimal digits"},
        {"{\"plc_id\": \"\", \"variables\": []}", "\"plc_id\" must be pairs of hexadecimal digits"},
        {"{\"plc_id\": 12, \"variables\": []}", "\"plc_id\" must be pairs of hexadecimal digits"},
        {"{\"retain_size\": -1, \"variables\": []}", "\"retain_size\" must be a whole number"},
        {"{\"retain_size\": 2, " + doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"retain_offset\": 0, ")).substr(1),
         "\"retain_offset\" must be an offset in the retained area, on a retained variable"},
        {"{\"retain_size\": 2, " +
             doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"retain\": true, \"retain_offset\": 1, ")).substr(1),
         "\"retain_offset\" must be an offset"},
        {doc(row(0, "A", nullptr, "INT", 3).insert(1, "\"retain\": true, \"retain_offset\": 0, ")),
         "\"retain_offset\" must be an offset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(variable_map::parse(c.text, &error).has_value());
        // The message is searched for a part, so the parser may put the row or variable in front
        // of the reason without breaking the test.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
