// The variable map: the built-in map's rows, lookup by name, address and
// index, near names, value texts, and the checks on a map file.
#include <gtest/gtest.h>

#include <string>

#include "variables.h"

namespace {

using namespace plc_host;

const variable_map &builtin() { return variable_map::builtin(); }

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
            from_name[from_name.find('_')] = '.';
            EXPECT_EQ(v.address, from_name);
        }
    }
    EXPECT_EQ(m.all()[9].address, "%QX1.1");
    EXPECT_EQ(m.all()[18].address, "%IX1.0");
    EXPECT_EQ(m.all()[25].name, "ENABLE_LATCH");
    EXPECT_EQ(m.all()[29].name, "IX0_0_OFF_EDGE.Q");
    EXPECT_EQ(m.all()[29].kind, "block output");
    EXPECT_EQ(m.all()[45].name, "IX0_3_EDGE.M");
    EXPECT_EQ(m.all()[45].kind, "block local");
    EXPECT_EQ(m.all()[14].pointer_symbol(), "__IX0_4");
    EXPECT_EQ(m.all()[8].pointer_symbol(), "__QX1_0");
    EXPECT_EQ(m.all()[1].label(), "QX0_1 (%QX0.1)");
    EXPECT_EQ(m.all()[25].label(), "ENABLE_LATCH");
}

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
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->index, static_cast<uint32_t>(c.index));
        }
    }
}

TEST(VariableMap, NearNamesOfAnUnknownName) {
    auto near = [](const char *t) { return builtin().near_names(t); };
    auto has = [](const std::vector<std::string> &list, const std::string &item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    std::vector<std::string> typo = near("QX0_9");
    EXPECT_TRUE(has(typo, "QX0_0 (%QX0.0)"));
    EXPECT_LE(typo.size(), 8u);
    EXPECT_EQ(near("ENABLE_LACTH").at(0), "ENABLE_LATCH");
    EXPECT_EQ(near("%IX0.8").size(), 8u);
    std::vector<std::string> edge = near("edge.q");
    for (const char *q : {"IX0_0_OFF_EDGE.Q", "IX0_1_OFF_EDGE.Q", "IX0_2_EDGE.Q", "IX0_3_EDGE.Q"})
        EXPECT_TRUE(has(edge, q)) << q;
    EXPECT_TRUE(near("completely_different_thing").empty());

    std::string msg = builtin().unknown_message("ENABLE");
    EXPECT_NE(msg.find("unknown variable \"ENABLE\"; near names: ENABLE_LATCH"), std::string::npos) << msg;
    EXPECT_NE(msg.find("plc-host vars"), std::string::npos);
    EXPECT_EQ(builtin().unknown_message("zzzzzzzzzzzz").find("near names"), std::string::npos);
}

TEST(VariableValues, BoolTexts) {
    const variable &b = builtin().all()[0];
    for (const char *t : {"1", "TRUE", "true", "On", "ON"}) EXPECT_EQ(parse_value(b, t, nullptr), 1u) << t;
    for (const char *t : {"0", "FALSE", "false", "off"}) EXPECT_EQ(parse_value(b, t, nullptr), 0u) << t;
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

// A map of other types, to check what plc-host does beyond BOOL.
const char *kTypedMap = R"({"variables": [
  {"index": 0, "name": "S", "address": null, "kind": "internal", "type": "SINT", "type_code": 2},
  {"index": 1, "name": "U", "address": null, "kind": "internal", "type": "UINT", "type_code": 7},
  {"index": 2, "name": "L", "address": null, "kind": "internal", "type": "LINT", "type_code": 5},
  {"index": 3, "name": "W", "address": "%QX2.0", "kind": "located output", "type": "LWORD", "type_code": 54},
  {"index": 4, "name": "R", "address": null, "kind": "internal", "type": "REAL", "type_code": 0},
  {"index": 5, "name": "T", "address": "%IX3.1", "kind": "located input", "type": "STRING", "type_code": 36}
]})";

TEST(VariableValues, IntegerTypesInRangeOnly) {
    std::string error;
    std::optional<variable_map> m = variable_map::parse(kTypedMap, &error);
    ASSERT_TRUE(m.has_value()) << error;
    const variable &s = m->all()[0], &u = m->all()[1], &l = m->all()[2], &w = m->all()[3];
    struct {
        const variable *v;
        const char *text;
        std::optional<raw_value> want;
    } cases[] = {
        {&s, "-128", 0x80},  {&s, "127", 127},   {&s, "128", std::nullopt}, {&s, "-129", std::nullopt},
        {&s, "0x7f", 127},   {&u, "65535", 65535}, {&u, "65536", std::nullopt}, {&u, "-1", std::nullopt},
        {&u, "0xFFFF", 65535}, {&l, "-9223372036854775808", 0x8000000000000000ull},
        {&l, "9223372036854775808", std::nullopt}, {&w, "0xffffffffffffffff", ~0ull},
        {&w, "18446744073709551616", std::nullopt}, {&u, "12x", std::nullopt}, {&u, "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.v->name) + " " + c.text);
        std::string expected;
        EXPECT_EQ(parse_value(*c.v, c.text, &expected), c.want);
        if (!c.want) {
            EXPECT_NE(expected.find("a whole number that fits"), std::string::npos);
        }
    }
    EXPECT_EQ(format_value(s, 0x80), "-128");
    EXPECT_EQ(signed_value(s, 0xff), -1);
    EXPECT_EQ(format_value(u, 65535), "65535");
    EXPECT_TRUE(w.traceable());
    EXPECT_EQ(w.pointer_symbol(), "__QX2_0");

    const variable &r = m->all()[4], &t = m->all()[5];
    std::string expected;
    EXPECT_FALSE(parse_value(r, "1.5", &expected).has_value());
    EXPECT_NE(expected.find("cannot write values of type REAL"), std::string::npos);
    EXPECT_TRUE(r.traceable());
    EXPECT_FALSE(t.traceable());  // a STRING is not traced by plc-host
    EXPECT_EQ(format_value(r, 0x3fc00000), "0x3fc00000");
}

TEST(VariableMapFile, MistakesInAMapAreRefusedWithTheReason) {
    auto row = [](int index, const char *name, const char *address, const char *type, int code) {
        return std::string("{\"index\": ") + std::to_string(index) + ", \"name\": \"" + name + "\", \"address\": " +
               (address ? std::string("\"") + address + "\"" : "null") + ", \"kind\": \"k\", \"type\": \"" + type +
               "\", \"type_code\": " + std::to_string(code) + "}";
    };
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(variable_map::parse(c.text, &error).has_value());
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
