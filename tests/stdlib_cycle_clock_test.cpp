// The timers' clock: read once at the start of every cycle from the program
// clock, in host-driven and threaded mode, and deaf to wall-clock changes.
#include <gtest/gtest.h>

#include "cycle_clock.h"
#include "iec_functions.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
namespace fake = plc::fake;

class CycleClock : public module_test {};

TEST_F(CycleClock, HostDrivenCycleTakesTheProgramClockAtItsStart) {
    fake::set_program_clock_ns(5'000'000'000 + 250'000'000);
    ASSERT_EQ(__init(), 0);
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), 0);  // no cycle yet
    __run();
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), 5'250'000'000);
    IEC_TIME t = plc::stdfn::cycle_time();
    EXPECT_EQ(t.tv_sec, 5);
    EXPECT_EQ(t.tv_nsec, 250'000'000);

    // Between cycles the value stays that of the cycle's start.
    fake::advance_program_clock_ms(40);
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), 5'250'000'000);
    __run();
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), 5'290'000'000);
    __cleanup();
}

TEST_F(CycleClock, SettingTheWallClockDoesNotMoveIt) {
    fake::set_program_clock_ns(1'000'000'000);
    fake::set_wall_clock(1'700'000'000, 0);
    __init();
    __run();
    fake::set_wall_clock(1'000'000'000, 500);  // the wall clock steps back years
    __run();
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), 1'000'000'000);
    fake::set_wall_clock(1'900'000'000, 0);
    fake::advance_program_clock_ms(20);
    __run();
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), 1'020'000'000);
    __cleanup();
}

TEST_F(CycleClock, ThreadedCyclesReadTheRealMonotonicClock) {
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return load(__tick) >= 3; }));
    int64_t first = plc::runtime::cycle_clock_ns();
    uint32_t tick = load(__tick);
    ASSERT_TRUE(eventually([&] { return load(__tick) >= tick + 2; }));
    int64_t later = plc::runtime::cycle_clock_ns();
    stopPLC();
    EXPECT_GT(first, 0);
    // At least one 20 ms period between two cycles' starts; generous above.
    EXPECT_GE(later - first, 10'000'000);
}

}  // namespace
