// Window expectations, fed samples one cycle at a time.
#include <gtest/gtest.h>

#include <string>

#include "expectation.h"
#include "scenario.h"

namespace {

using namespace plc_host;

sample at_cycle(uint64_t cycle, const variable &v, uint64_t value) {
    sample s;
    s.cycle = cycle;
    s.tick = static_cast<uint32_t>(cycle);
    s.values.assign(variable_map::builtin().size(), raw_value(0));
    s.values.at(v.index) = raw_value(value);
    return s;
}

// A window fired at cycle 2: "within 5 cycles" covers cycles 2 to 6.
TEST(WindowExpectation, WithinFailsAtItsLastCycleAndNotAtTheNext) {
    const variable &v = *variable_map::builtin().find("QX0_1");
    scenario::parse_result parsed = scenario::parse("expect QX0_1 1 within 5 cycles\n", "t", variable_map::builtin());
    ASSERT_TRUE(parsed.ok);
    const scenario::step &step = parsed.ok->steps.at(0);

    expectation never(step, 2);
    for (uint64_t c = 2; c < 6; ++c) EXPECT_EQ(never.check(at_cycle(c, v, 0)), verdict::open) << c;
    EXPECT_EQ(never.check(at_cycle(6, v, 0)), verdict::failed);
    EXPECT_NE(never.why().find("(cycles 2 to 6), seen 0 until cycle 6"), std::string::npos) << never.why();

    expectation last(step, 2);
    for (uint64_t c = 2; c < 6; ++c) EXPECT_EQ(last.check(at_cycle(c, v, 0)), verdict::open) << c;
    EXPECT_EQ(last.check(at_cycle(6, v, 1)), verdict::held);

    // The sample of cycle 6 lost: the window is known to have failed only at
    // the sample after it.
    expectation gap(step, 2);
    EXPECT_EQ(gap.check(at_cycle(5, v, 0)), verdict::open);
    EXPECT_EQ(gap.check(at_cycle(7, v, 1)), verdict::failed);
    EXPECT_NE(gap.why().find("seen 0 until cycle 5"), std::string::npos) << gap.why();
}

}  // namespace
