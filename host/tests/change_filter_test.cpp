// What the timeline shows of a change: the quiet list, the dead bands and
// the digits of a REAL.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "runner.h"

namespace {

using namespace plc_host;

// Runs the timeline's change filter and its REAL formatting on three variables of different types,
// without starting a PLC. Both tests parse this map first and take the variables' types from it,
// so values are compared and printed by type.
const char *kMap = R"({"program": "P", "variables": [
  {"index": 0, "name": "LEVEL", "address": null, "kind": "internal", "type": "INT", "type_code": 3},
  {"index": 1, "name": "FLOW", "address": null, "kind": "internal", "type": "REAL", "type_code": 0},
  {"index": 2, "name": "COUNT", "address": null, "kind": "internal", "type": "DINT", "type_code": 4}
]})";

// A REAL is held as its 32-bit pattern, so the filter must decode it before measuring a distance.
raw_value real(float f) { return std::bit_cast<uint32_t>(f); }

TEST(ChangeFilter, QuietAndDeadBands) {
    std::string error;
    const std::optional<variable_map> map = variable_map::parse(kMap, &error);
    ASSERT_TRUE(map) << error;
    const variable &level = *map->find("LEVEL"), &flow = *map->find("FLOW"), &count = *map->find("COUNT");
    run_options o;
    o.quiet = {&count};
    // A change is hidden up to and including the band: with 2, LEVEL 10 to 12 stays hidden and 10
    // to 13 shows.
    o.deadband = {{&level, 2}, {&flow, 0.5}};
    // The step from 0 to -2 is stored as 65534; read unsigned it would exceed the band and show.
    // NaN compares false with everything, so a bare "distance above band" test would hide it.
    const struct {
        const variable *v;
        raw_value from, to;
        bool shown;
    } cases[] = {
        {&count, 1, 2, false},  // quiet
        {&level, 10, 12, false},
        {&level, 10, 13, true},
        {&level, 10, static_cast<uint16_t>(-10), true},  // -10: far, read signed
        {&level, 0, static_cast<uint16_t>(-2), false},
        {&flow, real(1.0f), real(1.4f), false},
        {&flow, real(1.0f), real(1.6f), true},
        {&flow, real(1.0f), real(std::numeric_limits<float>::quiet_NaN()), true},
        {&flow, real(1.0f), real(std::numeric_limits<float>::infinity()), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v->name + ": " + format_value(*c.v, c.from) + " -> " + format_value(*c.v, c.to));
        EXPECT_EQ(change_shown(o, *c.v, c.from, c.to), c.shown);
    }
    run_options none;
    EXPECT_TRUE(change_shown(none, level, 10, 11));
}

TEST(ChangeFilter, RealDigitsAreSignificantDigitsAndStayALiteral) {
    std::string error;
    const std::optional<variable_map> map = variable_map::parse(kMap, &error);
    ASSERT_TRUE(map) << error;
    const value_type &flow = map->find("FLOW")->vtype, &level = map->find("LEVEL")->vtype;
    EXPECT_EQ(format_value_digits(flow, real(12.3456f), 3), "12.3");
    // The ".0" stays although three digits don't need it, since a bare 2 would read as an integer.
    EXPECT_EQ(format_value_digits(flow, real(2.0f), 3), "2.0");
    EXPECT_EQ(format_value_digits(flow, real(1234567.0f), 3), "1.23e+06");
    EXPECT_EQ(format_value_digits(flow, real(12.3456f), 0), format_value(flow, real(12.3456f)));
    EXPECT_EQ(format_value_digits(level, 7, 3), "7");
}

}  // namespace
