// The listing of the variable map that plc-host vars and the console print.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "variable_list.h"

namespace {

using namespace plc_host;

// Names longer than the narrowest name column, an address longer than its
// column, and a short one beside them.
const char *kLongNames = R"({"program": "LINE", "variables": [
  {"index": 0, "name": "RUN", "address": "%IX0.0", "kind": "located input", "type": "BOOL", "type_code": 35},
  {"index": 1, "name": "CONVEYOR_SECTION_3_MOTOR_SPEED_SETPOINT", "address": null, "kind": "internal",
   "type": "REAL", "type_code": 0},
  {"index": 2, "name": "STATE", "address": null, "kind": "internal", "type": "INT", "type_code": 3,
   "enum": ["IDLE", "RUNNING"]},
  {"index": 3, "name": "LAST_COUNT", "address": "%MD1000000", "kind": "located memory", "type": "DINT", "type_code": 44}
]})";

// getline drops the newline and adds no empty element after a trailing one, so the size is the
// count of printed lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(VariableList, ColumnsLineUpUnderTheirHeadingsWhateverTheNames) {
    std::string error;
    const std::optional<variable_map> map = variable_map::parse(kLongNames, &error);
    ASSERT_TRUE(map) << error;
    std::vector<bool> matched;
    // An empty filter list keeps every variable: the four rows of the map plus the heading make
    // the five lines asserted below.
    const std::string table = variable_table(variables_holding(*map, {}, &matched));
    const std::vector<std::string> lines = lines_of(table);
    ASSERT_EQ(lines.size(), 5u) << table;
    const std::string &head = lines[0];
    // Offsets come from the heading line, not from fixed numbers, so the test holds for whatever
    // widths the table picks for the long name and address.
    const std::size_t kind_at = head.find("kind"), type_at = head.find("type"), code_at = head.find("code");
    // substr on a row would throw if given npos, so a missing heading has to stop the test here.
    ASSERT_NE(code_at, std::string::npos) << head;
    const struct {
        std::size_t row;
        const char *kind, *type, *code;
    } rows[] = {
        {1, "located input", "BOOL", "35"},
        {2, "internal", "REAL", "0"},
        {3, "internal", "INT", "3  one of IDLE, RUNNING"},
        {4, "located memory", "DINT", "44"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(lines[r.row]);
        EXPECT_EQ(lines[r.row].compare(kind_at, std::strlen(r.kind), r.kind), 0);
        EXPECT_EQ(lines[r.row].compare(type_at, std::strlen(r.type), r.type), 0);
        // The code column runs to the end of the line. Comparing the whole rest also catches
        // trailing blanks and shows that enumerators follow the code, as in "3  one of IDLE,
        // RUNNING".
        EXPECT_EQ(lines[r.row].substr(code_at), r.code);
    }
    // The widths of the built-in program stay when every name fits them.
    const std::string narrow = variable_table(variables_holding(*map, {"run"}, &matched));
    // Widths depend on the rows passed in, not on the whole map: the long name was filtered out,
    // so it no longer widens the column.
    EXPECT_EQ(lines_of(narrow).at(1), "    0  RUN                %IX0.0   located input   BOOL   35");
    EXPECT_TRUE(matched.at(0));
}

TEST(VariableList, FiltersPickByNameOrAddressInAnyCaseAndSayWhichMatchedNothing) {
    std::string error;
    const std::optional<variable_map> map = variable_map::parse(kLongNames, &error);
    ASSERT_TRUE(map) << error;
    std::vector<bool> matched;
    // A filter matches a part of the name or address: "md1" is found in %MD1000000. Rows keep map
    // order, so index 1 precedes 3 although its filter comes second, while matched follows filter
    // order.
    const std::vector<const variable *> rows = variables_holding(*map, {"md1", "speed", "nothing"}, &matched);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->name, "CONVEYOR_SECTION_3_MOTOR_SPEED_SETPOINT");
    EXPECT_EQ(rows[1]->name, "LAST_COUNT");
    EXPECT_EQ(matched, (std::vector<bool>{true, true, false}));
    const json_object doc = variable_list_json(*map, rows);
    EXPECT_EQ(doc["program"], "LINE");
    // The position counts within the selected rows, so [1] is the variable with index 3.
    EXPECT_EQ(doc["variables"][1]["address"], "%MD1000000");
    EXPECT_TRUE(doc["variables"][0]["address"].is_null());
}

}  // namespace
