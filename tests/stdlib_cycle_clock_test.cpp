// The timers' clock: one instant per cycle, deaf to wall-clock changes. The
// cycle thread takes the start of the cycle's slot on the timer's grid (so
// the jitter of its wake-up never moves a timer by a cycle); a host-driven
// __run takes the host's program clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cycle_clock.h"
#include "cycle_hooks.h"
#include "cycle_stats.h"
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

// ------------------------------------------------ the threaded grid ---

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kUs = 1'000;
constexpr int64_t kFirstDue = 7'000 * kMs;  // monotonic time of the first expiry

void arm(int64_t first_due_ns, uint32_t period_ms) {
    plc::runtime::timer_arming arming;
    arming.armed(first_due_ns, period_ms);
}

// What the cycle thread does with a wake-up before the program runs.
int64_t threaded_cycle(int64_t woke_ns, uint64_t elapsed = 1) {
    int64_t slot = plc::runtime::cycle_scheduled_start(plc::platform::timer_expiry{elapsed, woke_ns});
    plc::runtime::start_cycle_clock(slot);
    return slot;
}

int64_t ns_of(IEC_TIME t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The on-delay's rule on the clock the program reads: IN rises in the first
// cycle, Q comes in the first cycle whose clock is PT after that one's.
// Returns the cycle (counted from 0) in which Q came, or -1.
int on_delay_cycle(const std::vector<int64_t> &jitter_ns, int64_t pt_ns, int64_t period_ns) {
    int64_t start = 0;
    for (std::size_t k = 0; k < jitter_ns.size(); ++k) {
        threaded_cycle(kFirstDue + static_cast<int64_t>(k) * period_ns + jitter_ns[k]);
        int64_t now = ns_of(plc::stdfn::cycle_time());
        if (k == 0) start = now;
        if (now - start >= pt_ns) return static_cast<int>(k);
    }
    return -1;
}

class CycleGrid : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        arm(kFirstDue, 10);
        plc::runtime::cycle_thread_begins();
    }
};

// A 100 ms on-delay in a 10 ms task: Q after exactly 10 cycles whatever the
// wake-ups' jitter, including a late first wake-up and an early tenth one,
// which on the wake-up readings would put Q one cycle later.
TEST_F(CycleGrid, AHundredMillisecondOnDelayInATenMillisecondTaskTakesExactlyTenCycles) {
    std::vector<std::vector<int64_t>> patterns;
    patterns.push_back(std::vector<int64_t>(20, 0));
    std::vector<int64_t> late_first(20, 5 * kUs);
    late_first[0] = 3 * kMs;
    patterns.push_back(late_first);
    std::mt19937 rng(2027);
    for (int p = 0; p < 50; ++p) {
        std::vector<int64_t> jitter(20);
        for (int64_t &j : jitter) j = static_cast<int64_t>(rng() % (4 * kMs));
        patterns.push_back(jitter);
    }
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "jitter pattern " << p);
        plc::runtime::cycle_thread_begins();
        EXPECT_EQ(on_delay_cycle(patterns[p], 100 * kMs, 10 * kMs), 10);
    }
}

TEST_F(CycleGrid, EachCycleTakesTheDueTimeOfTheLatestExpiryAtOrBeforeItsWakeUp) {
    struct wake {
        int64_t woke;
        uint64_t elapsed;
        int64_t slot;
    };
    const wake wakes[] = {
        {kFirstDue + 37 * kUs, 1, kFirstDue},
        {kFirstDue + 10 * kMs + 3 * kMs, 1, kFirstDue + 10 * kMs},
        // An overrun: three expiries fell, the cycle runs in the latest slot.
        {kFirstDue + 45 * kMs, 3, kFirstDue + 40 * kMs},
        // The stop's wake-up between expiries shares the slot before it.
        {kFirstDue + 47 * kMs, 0, kFirstDue + 40 * kMs},
    };
    for (const wake &w : wakes) {
        SCOPED_TRACE(testing::Message() << "woke at +" << (w.woke - kFirstDue) << " ns");
        EXPECT_EQ(threaded_cycle(w.woke, w.elapsed), w.slot);
        EXPECT_EQ(plc::runtime::cycle_clock_ns(), w.slot);
    }
}

// Tick alignment re-arms the timer with a new phase and period: the clock
// follows the new grid from its first expiry on; an expiry of the old setting
// consumed after the re-arming still counts on the old grid.
TEST_F(CycleGrid, ReArmingTheTimerMovesTheGridAndTheClockWithIt) {
    EXPECT_EQ(threaded_cycle(kFirstDue + 1 * kMs), kFirstDue);
    const int64_t new_first = kFirstDue + 10 * kMs + 3'500 * kUs;
    arm(new_first, 26);
    EXPECT_EQ(threaded_cycle(kFirstDue + 10 * kMs + 200 * kUs), kFirstDue + 10 * kMs);
    EXPECT_EQ(threaded_cycle(new_first + 900 * kUs), new_first);
    EXPECT_EQ(threaded_cycle(new_first + 26 * kMs + 2 * kMs), new_first + 26 * kMs);
    EXPECT_EQ(threaded_cycle(new_first + 52 * kMs + 1), new_first + 52 * kMs);
}

TEST_F(CycleGrid, WithoutAPeriodicGridTheWakeUpIsTheClockAndItNeverGoesBack) {
    // A one-shot arming has no grid.
    arm(kFirstDue + 100 * kMs, 0);
    EXPECT_EQ(threaded_cycle(kFirstDue + 100 * kMs + 77 * kUs), kFirstDue + 100 * kMs + 77 * kUs);
    // A new cycle thread starts with no grid until an arming is read whole.
    plc::runtime::cycle_thread_begins();
    arm(kFirstDue + 200 * kMs, 10);
    EXPECT_EQ(threaded_cycle(kFirstDue + 150 * kMs), kFirstDue + 150 * kMs)
        << "before the first expiry of the only arming";
    EXPECT_EQ(threaded_cycle(kFirstDue + 210 * kMs + 4 * kMs), kFirstDue + 210 * kMs);
}

// After threaded cycles, a host-driven __run keeps the host's time.
TEST_F(CycleGrid, AHostDrivenRunKeepsTheHostsTime) {
    threaded_cycle(kFirstDue + 3 * kMs);
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), kFirstDue);
    fake::set_program_clock_ns(kFirstDue + 1'234'567);
    ASSERT_EQ(__init(), 0);
    __run();
    EXPECT_EQ(plc::runtime::cycle_clock_ns(), kFirstDue + 1'234'567);
    __cleanup();
}

}  // namespace
