// The standard functions run on the cycle thread: none of them may allocate,
// including the text conversions and the first report of a fault.
#include <gtest/gtest.h>

#include "iec_functions.h"
#include "support/allocation_counter.h"

namespace {

using namespace plc::stdfn;

TEST(StdNoAllocation, ConversionsStringsAndFaultReportsAllocateNothing) {
    IEC_STRING a = make_string("12.5");
    IEC_STRING b = make_string("T#1h2m3s4ms");
    volatile uint64_t sink = 0;
    // Mixing every result into the sink keeps the calls from being optimised out.
    auto mix = [&](auto v) { sink = sink ^ static_cast<uint64_t>(v); };
    uint64_t before = plc::test::allocations.load();
    for (int i = 0; i < 3; ++i) {
        mix(LEN(CONCAT(REAL_TO_STRING(STRING_TO_REAL(a)), LREAL_TO_STRING(1e-300),
                       TIME_TO_STRING(STRING_TO_TIME(b)),
                       DT_TO_STRING(time_from_ns(int64_t{1700000000} * 1000000000)))));
        mix(STRING_TO_LINT(LINT_TO_STRING(INT64_MIN)));
        mix(STRING_TO_DINT(make_string("not a number")));  // fault, reported once
        mix(DIV(DINT{1}, DINT{0}));  // fault, reported once
        mix(FIND(REPLACE(INSERT(a, b, 2), b, 3, 1), b));
        mix(LEN(MID(DELETE(b, 2, 1), 3, 2)));
        mix(REAL_TO_INT(SQRT(REAL{2}) * 1000.0f));
        mix(time_to_ns(STRING_TO_DT(make_string("DT#2024-02-29-12:00:00"))));
    }
    EXPECT_EQ(plc::test::allocations.load(), before);
    EXPECT_EQ(GetLogCount(0), 2u);
}

}  // namespace
