// Tick alignment: calibration, the synchronisation step and its arithmetic,
// refusal of meaningless corrections, and alignment of a running PLC.
//
// Most tests start the PLC with a cycle thread whose first timer wait fails,
// so the thread ends at once: the timer exists and records every arming, but
// no cycle ever runs and __tick and __CURRENT_TIME belong to the test. The
// wall clock is driven by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime_internal.h"
#include "support/module_fixture.h"
#include "tick_align.h"

namespace {

using namespace plc::test;
using namespace std::chrono_literals;
using plc::fake::op;
using plc::runtime::tick_align_snapshot;
using plc::runtime::tick_align_state;

constexpr uint64_t kBaseTick = 20000000;  // 20 ms
constexpr int64_t kMs = 1000000;

// Names parameterised cases by their row's name.
template <class Row>
std::string case_name(const testing::TestParamInfo<Row> &row) {
    return row.param.name;
}

class TickAlign : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        // As at load, so that the cases don't depend on each other even when
        // they share a process.
        plc::runtime::tick_align_restore(tick_align_state{-1, {0, 0}, 0, 0, 0, 0, {0, 0}});
        store(__tick, 0u);
        plc::runtime::store_current_time(IEC_TIME{0, 0});
        common_ticktime__ = kBaseTick;
        set_clock(kStartMs);
    }
    void TearDown() override {
        stopPLC();
        module_test::TearDown();
    }

    // A started PLC whose cycle thread has ended before its first cycle.
    static void start_without_cycles() {
        plc::fake::fail_always(op::timer_wait, EINTR);
        ASSERT_EQ(startPLC(), 0);
        ASSERT_TRUE(eventually([] { return load(PLC_shutdown) == 1; }));
    }

    // The driven wall clock, in milliseconds since 1970.
    void set_clock(int64_t ms) {
        clock_ms_ = ms;
        plc::fake::set_wall_clock(ms / 1000, static_cast<uint16_t>(ms % 1000));
    }
    void advance_clock(int64_t ms) { set_clock(clock_ms_ + ms); }
    static IEC_TIME iec(int64_t ms) {
        return plc::runtime::to_iec_time({ms / 1000, static_cast<uint16_t>(ms % 1000)});
    }
    // The current cycle began `ms` before the wall clock's time.
    void cycle_began_ms_ago(int64_t ms) { plc::runtime::store_current_time(iec(clock_ms_ - ms)); }
    // A new cycle, number `tick`, began `ms` before the wall clock's time.
    void new_cycle(uint32_t tick, int64_t ms_ago) {
        store(__tick, tick);
        cycle_began_ms_ago(ms_ago);
    }

    // One calibration event and `periods` - 1 further ones (evenly spread;
    // only their count matters); the clock then stands `elapsed_ms` after the
    // first, ready for the ending call.
    void calibrate(int periods, int64_t elapsed_ms) {
        int64_t begin = clock_ms_;
        align_tick(-1);
        for (int i = 1; i < periods; ++i) {
            set_clock(begin + elapsed_ms * i / periods);
            align_tick(-1);
        }
        set_clock(begin + elapsed_ms);
    }
    // The same, then the ending call with the current cycle `e_ms` old.
    void calibrate_and_end(int periods, int64_t elapsed_ms, int64_t e_ms, int32_t phase) {
        calibrate(periods, elapsed_ms);
        cycle_began_ms_ago(e_ms);
        align_tick(phase);
    }

    // The armings made since the mark.
    void mark() { mark_ = plc::fake::armings().size(); }
    std::vector<plc::fake::arming> armings_since_mark() const {
        auto all = plc::fake::armings();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }

    static constexpr int64_t kStartMs = 1700000000000 + 400;
    int64_t clock_ms_ = 0;
    std::size_t mark_ = 0;
};

// ---------------------------------------------------------------- the arithmetic

struct worked_case {
    const char *name;
    int periods;         // calibration periods (calls with -1, then the ending call)
    int64_t elapsed_ms;  // from the first calibration event to the ending call
    int64_t e_ms;        // E: age of the current cycle at the ending call
    int32_t phase;
    int64_t Tsync;
    int32_t Nticks;
    int64_t FreqCorr;
    int64_t due_100ns;
    uint32_t period_ms;
};

void PrintTo(const worked_case &c, std::ostream *os) { *os << c.name; }

class TickAlignWorked : public TickAlign, public testing::WithParamInterface<worked_case> {};

TEST_P(TickAlignWorked, EndingCallMeasuresAndMakesTheFirstCorrection) {
    const worked_case &c = GetParam();
    start_without_cycles();
    store(__tick, 7u);
    mark();
    calibrate(c.periods, c.elapsed_ms);
    cycle_began_ms_ago(c.e_ms);
    int reads_before = plc::fake::calls(op::wall_clock);
    align_tick(c.phase);

    // The measurement and the correction take one clock reading each.
    EXPECT_EQ(plc::fake::calls(op::wall_clock) - reads_before, 2);
    tick_align_state s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, -2);
    EXPECT_EQ(s.Tsync, c.Tsync);
    EXPECT_EQ(s.Nticks, c.Nticks);
    EXPECT_EQ(s.FreqCorr, c.FreqCorr);
    auto armed = armings_since_mark();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].due_100ns, c.due_100ns);
    EXPECT_EQ(armed[0].period_ms, c.period_ms);
    EXPECT_TRUE(armed[0].succeeded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TickAlignWorked,
    testing::Values(
        // Two base ticks per event period: P 25 ms, T 26.5 ms.
        worked_case{"Tsync50Phase0", 1, 50, 3, 0, 50 * kMs, 2, 10 * kMs, 235000, 26},
        // A 12.5 ms: T 20.25 ms.
        worked_case{"Tsync50Phase50", 1, 50, 3, 50, 50 * kMs, 2, 10 * kMs, 172500, 20},
        // One tick per event period: the period is P, the next cycle one
        // event period after this event.
        worked_case{"Tsync30Phase0", 1, 30, 3, 0, 30 * kMs, 1, 10 * kMs, 300000, 30},
        // The event at the end of the cycle: the next cycle begins now.
        worked_case{"Tsync30Phase100", 1, 30, 3, 100, 30 * kMs, 1, 10 * kMs, 0, 30},
        // Events faster than the base tick: 20 ms grows to 30 ms, two events.
        worked_case{"Tsync15Phase0", 1, 15, 3, 0, 15 * kMs, 0, 10 * kMs, 300000, 33},
        worked_case{"Tsync15Phase50", 1, 15, 3, 50, 15 * kMs, 0, 10 * kMs, 225000, 25},
        // A base tick that is a whole multiple of the event period grows by
        // one event period; 20 ms over 7 ms events grows to 21 ms.
        worked_case{"Tsync10Phase0", 1, 10, 3, 0, 10 * kMs, 0, 10 * kMs, 300000, 33},
        worked_case{"Tsync7Phase0", 1, 7, 3, 0, 7 * kMs, 0, 1 * kMs, 210000, 24},
        // 421 ms over three periods: Tsync 140,333,333, seven ticks,
        // P 20,047,619, A 14,835,238; the error -14,501,905 / 7 truncates
        // toward zero to -2,071,700 (rounding down would give one 100 ns step
        // less).
        worked_case{"SevenTicksNegativeErrorTruncatesTowardZero", 3, 421, 0, 74, 140333333, 7,
                    333333, 179283, 17}),
    case_name<worked_case>);

// ------------------------------------------------------------------ calibration

TEST_F(TickAlign, SyncCallBeforeAnyCalibrationChangesNothing) {
    start_without_cycles();
    cycle_began_ms_ago(3);
    mark();
    int reads_before = plc::fake::calls(op::wall_clock);
    for (int32_t phase : {0, 50, 100, INT32_MAX}) align_tick(phase);
    EXPECT_TRUE(armings_since_mark().empty());
    EXPECT_EQ(plc::fake::calls(op::wall_clock), reads_before);
    tick_align_state s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, -1);
    EXPECT_EQ(s.Tsync, 0);
    EXPECT_EQ(s.Nticks, 0);
    EXPECT_EQ(s.FreqCorr, 0);
}

struct calibration_case {
    const char *name;
    int64_t begin_ms;  // wall clock of the first calibration event
    int further;       // further calibration events before the ending call
    int64_t Tsync;
};

void PrintTo(const calibration_case &c, std::ostream *os) { *os << c.name; }

class CalibrationPeriod : public TickAlign, public testing::WithParamInterface<calibration_case> {};

TEST_P(CalibrationPeriod, ElapsedTimeIsDividedByTheCountPlusOne) {
    const calibration_case &c = GetParam();
    set_clock(c.begin_ms);
    align_tick(-1);
    tick_align_state s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, 0);
    EXPECT_EQ(s.cal_begin.tv_sec, iec(c.begin_ms).tv_sec);
    EXPECT_EQ(s.cal_begin.tv_nsec, iec(c.begin_ms).tv_nsec);
    for (int i = 1; i <= c.further; ++i) {
        advance_clock(1);
        align_tick(-1 - i);  // any negative argument calibrates
        EXPECT_EQ(tick_align_snapshot().calibration_count, i);
    }
    set_clock(c.begin_ms + 40);
    align_tick(0);
    s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, -2);
    EXPECT_EQ(s.Tsync, c.Tsync);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CalibrationPeriod,
    testing::Values(
        calibration_case{"OnePeriod", 1700000000000, 0, 40 * kMs},
        calibration_case{"TwoPeriods", 1700000000000, 1, 20 * kMs},
        calibration_case{"ThreePeriodsTruncated", 1700000000000, 2, 13333333},
        calibration_case{"FourPeriods", 1700000000000, 3, 10 * kMs},
        // The milliseconds go down across a second boundary.
        calibration_case{"AcrossASecond", 1700000000990, 0, 40 * kMs},
        // The stored seconds are the low 32 bits: they wrap from 2^32 - 1 to 0.
        calibration_case{"AcrossTheWrapOfTheStoredSeconds", 0x1FFFFFFFFll * 1000 + 980, 0,
                         40 * kMs}),
    case_name<calibration_case>);

TEST_F(TickAlign, NegativeCallWhileAlignedStartsANewCalibrationAtOnce) {
    start_without_cycles();
    calibrate_and_end(1, 50, 3, 0);
    ASSERT_EQ(tick_align_snapshot().calibration_count, -2);

    advance_clock(1234);
    mark();
    align_tick(-1);
    tick_align_state s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, 0);
    EXPECT_EQ(s.cal_begin.tv_sec, iec(clock_ms_).tv_sec);
    EXPECT_EQ(s.cal_begin.tv_nsec, iec(clock_ms_).tv_nsec);
    // The abandoned measurement stays until the new one ends.
    EXPECT_EQ(s.Tsync, 50 * kMs);
    EXPECT_TRUE(armings_since_mark().empty());

    advance_clock(30);
    cycle_began_ms_ago(3);
    align_tick(0);
    s = tick_align_snapshot();
    EXPECT_EQ(s.Tsync, 30 * kMs);
    EXPECT_EQ(s.Nticks, 1);
    auto armed = armings_since_mark();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].due_100ns, 300000);
    EXPECT_EQ(armed[0].period_ms, 30u);
}

TEST_F(TickAlign, EveryEventWhileAlignedCorrectsFromOneReading) {
    start_without_cycles();
    calibrate_and_end(1, 50, 3, 0);
    // Two base ticks per event: every event corrects, however close.
    mark();
    for (int64_t e_ms : {3, 11, 11}) {
        cycle_began_ms_ago(e_ms);
        int reads_before = plc::fake::calls(op::wall_clock);
        align_tick(0);
        EXPECT_EQ(plc::fake::calls(op::wall_clock) - reads_before, 1);
    }
    auto armed = armings_since_mark();
    ASSERT_EQ(armed.size(), 3u);
    EXPECT_EQ(armed[0].due_100ns, 235000);  // T 26.5 ms, from E 3 ms
    EXPECT_EQ(armed[1].due_100ns, 195000);  // T 30.5 ms, from E 11 ms
    EXPECT_EQ(armed[1].period_ms, 30u);
    EXPECT_EQ(armed[2].due_100ns, 195000);
}

// ------------------------------------------------ events faster than a base tick

TEST_F(TickAlign, FastEventsCorrectAtMostOncePerCycle) {
    start_without_cycles();
    new_cycle(7, 3);
    mark();
    calibrate_and_end(1, 15, 3, 0);  // Tsync 15 ms: Nticks 0
    ASSERT_EQ(armings_since_mark().size(), 1u);
    EXPECT_EQ(tick_align_snapshot().last_tick, 7u);

    // Another event 15 ms later, same cycle: the timer is left alone.
    advance_clock(15);
    align_tick(0);
    EXPECT_EQ(armings_since_mark().size(), 1u);

    // The next cycle began 2 ms ago: corrected.
    advance_clock(15);
    new_cycle(8, 2);
    align_tick(0);
    auto armed = armings_since_mark();
    ASSERT_EQ(armed.size(), 2u);
    EXPECT_EQ(armed[1].due_100ns, 300000);
    EXPECT_EQ(armed[1].period_ms, 32u);
    EXPECT_EQ(tick_align_snapshot().last_tick, 8u);
}

// The cycle stamps its time and raises __tick after it. An event that falls
// between the two stores sees the new cycle's time beside the old tick; it
// corrects the new cycle, and an event after the tick was raised is in that
// same cycle and leaves the timer alone.
TEST_F(TickAlign, EventBetweenTheCyclesTimeAndTickStoresCountsForTheNewCycle) {
    start_without_cycles();
    new_cycle(7, 3);
    calibrate_and_end(1, 15, 3, 0);  // Tsync 15 ms: Nticks 0; corrects cycle 7

    advance_clock(20);
    cycle_began_ms_ago(2);  // cycle 8 has stamped its time; __tick is still 7
    mark();
    align_tick(0);
    ASSERT_EQ(armings_since_mark().size(), 1u) << "the new cycle is corrected";

    store(__tick, 8u);  // the cycle now raises its tick
    advance_clock(1);
    align_tick(0);
    EXPECT_EQ(armings_since_mark().size(), 1u) << "a second correction in the same cycle";
}

// Two cycles that began within the same millisecond (the catch-up after an
// overrun) carry the same time stamp: one correction between them.
TEST_F(TickAlign, CyclesSharingATimeStampGetOneCorrection) {
    start_without_cycles();
    new_cycle(7, 3);
    calibrate_and_end(1, 15, 3, 0);
    advance_clock(20);
    new_cycle(8, 1);
    mark();
    align_tick(0);
    store(__tick, 9u);  // the next cycle, same millisecond
    align_tick(0);
    EXPECT_EQ(armings_since_mark().size(), 1u);
    advance_clock(5);
    new_cycle(10, 1);
    align_tick(0);
    EXPECT_EQ(armings_since_mark().size(), 2u) << "a cycle with a new stamp is corrected";
    EXPECT_EQ(tick_align_snapshot().last_tick, 10u);
}

struct wrap_case {
    const char *name;
    uint32_t before;
    uint32_t after;
};

void PrintTo(const wrap_case &c, std::ostream *os) { *os << c.name; }

class TickWrap : public TickAlign, public testing::WithParamInterface<wrap_case> {};

TEST_P(TickWrap, FirstCycleAfterTheWrapIsCorrected) {
    const wrap_case &c = GetParam();
    start_without_cycles();
    new_cycle(c.before, 3);
    calibrate_and_end(1, 15, 3, 0);
    ASSERT_EQ(tick_align_snapshot().last_tick, c.before);

    advance_clock(20);
    new_cycle(c.after, 2);
    mark();
    align_tick(0);
    EXPECT_EQ(armings_since_mark().size(), 1u);
    EXPECT_EQ(tick_align_snapshot().last_tick, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TickWrap,
    testing::Values(wrap_case{"AtTwoToThe32", 0xFFFFFFFFu, 0},
                    // greatest_tick_count__ 3: 1, 2, 0, ...
                    wrap_case{"AtAModulusOfThree", 2, 0},
                    // greatest_tick_count__ 1 keeps __tick at 0: the new
                    // cycle shows in its time stamp only.
                    wrap_case{"AtAModulusOfOne", 0, 0}),
    case_name<wrap_case>);

// ------------------------------------------------------- meaningless measurements

struct bad_period_case {
    const char *name;
    int64_t elapsed_ms;
    int32_t counted;  // calibration events after the first
};

void PrintTo(const bad_period_case &c, std::ostream *os) { *os << c.name; }

class BadEventPeriod : public TickAlign, public testing::WithParamInterface<bad_period_case> {};

TEST_P(BadEventPeriod, GoesBackToIdleWithoutDividingOrArming) {
    const bad_period_case &c = GetParam();
    start_without_cycles();
    calibrate_and_end(1, 50, 3, 0);  // an earlier alignment: Tsync 50 ms

    align_tick(-1);
    tick_align_state s = tick_align_snapshot();
    s.calibration_count = c.counted;
    plc::runtime::tick_align_restore(s);
    advance_clock(c.elapsed_ms);
    cycle_began_ms_ago(3);
    mark();
    align_tick(0);
    s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, -1);
    EXPECT_EQ(s.Tsync, 50 * kMs) << "the earlier measured values stay";
    EXPECT_EQ(s.Nticks, 2);
    EXPECT_TRUE(armings_since_mark().empty());

    // Idle: further events do nothing until a new calibration.
    align_tick(0);
    EXPECT_TRUE(armings_since_mark().empty());
    calibrate_and_end(1, 30, 3, 0);
    EXPECT_EQ(tick_align_snapshot().Tsync, 30 * kMs);
    EXPECT_EQ(armings_since_mark().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadEventPeriod,
    testing::Values(bad_period_case{"AllEventsInOneMillisecond", 0, 5},
                    bad_period_case{"ClockSetBack", -5, 0},
                    bad_period_case{"PeriodBelowOneNanosecond", 1, 2000000}),
    case_name<bad_period_case>);

TEST_F(TickAlign, CalibrationCountAtItsLimitStartsOver) {
    align_tick(-1);
    tick_align_state s = tick_align_snapshot();
    s.calibration_count = INT32_MAX;
    plc::runtime::tick_align_restore(s);
    advance_clock(500);
    align_tick(-1);
    s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, 0);
    EXPECT_EQ(s.cal_begin.tv_nsec, iec(clock_ms_).tv_nsec);
    advance_clock(40);
    align_tick(0);
    EXPECT_EQ(tick_align_snapshot().Tsync, 40 * kMs);
}

struct age_case {
    const char *name;
    int64_t e_ms;
    bool corrected;
};

void PrintTo(const age_case &c, std::ostream *os) { *os << c.name; }

class CycleAge : public TickAlign, public testing::WithParamInterface<age_case> {};

TEST_P(CycleAge, OnlyAnAgeThatThirtyTwoBitsHoldGetsACorrection) {
    const age_case &c = GetParam();
    start_without_cycles();
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "events faster than a tick" : "two ticks per event");
        new_cycle(fast ? 100 : 50, 3);
        calibrate_and_end(1, fast ? 15 : 50, 3, 0);
        ASSERT_EQ(tick_align_snapshot().calibration_count, -2);
        advance_clock(7);
        new_cycle(fast ? 101 : 51, c.e_ms);
        mark();
        align_tick(10);
        EXPECT_EQ(armings_since_mark().size(), c.corrected ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CycleAge,
    testing::Values(age_case{"CycleStampInTheFuture", -1, false},
                    age_case{"JustBegun", 0, true},
                    age_case{"LongestThatFits", 2147, true},
                    age_case{"TooOldForThirtyTwoBits", 2148, false},
                    age_case{"NoCycleForAMinute", 60000, false}),
    case_name<age_case>);

TEST_F(TickAlign, NoCycleYetAfterStartGetsNoCorrection) {
    start_without_cycles();  // __CURRENT_TIME still {0, 0}, as at load
    mark();
    align_tick(-1);
    advance_clock(50);
    align_tick(0);
    align_tick(0);
    EXPECT_EQ(tick_align_snapshot().calibration_count, -2);
    EXPECT_EQ(tick_align_snapshot().Tsync, 50 * kMs);
    EXPECT_TRUE(armings_since_mark().empty());
}

TEST_F(TickAlign, CallsBeforeAStartAndAfterAStopArmNothing) {
    // Not started: calibration still measures, but nothing is armed.
    calibrate_and_end(1, 50, 3, 0);
    align_tick(50);
    EXPECT_EQ(tick_align_snapshot().calibration_count, -2);
    EXPECT_TRUE(plc::fake::armings().empty());

    start_without_cycles();
    stopPLC();
    mark();
    cycle_began_ms_ago(3);
    align_tick(0);
    align_tick(-1);
    advance_clock(15);
    align_tick(0);
    EXPECT_TRUE(armings_since_mark().empty());
    EXPECT_EQ(tick_align_snapshot().Tsync, 15 * kMs);

    // Host-driven mode has no timer either.
    EXPECT_EQ(__init(), 0);
    __run();
    align_tick(0);
    EXPECT_TRUE(armings_since_mark().empty());
    __cleanup();
}

struct phase_case {
    const char *name;
    int64_t tsync_ms;
};

void PrintTo(const phase_case &c, std::ostream *os) { *os << c.name; }

class PhaseAboveHundred : public TickAlign, public testing::WithParamInterface<phase_case> {};

TEST_P(PhaseAboveHundred, IsTakenAsTheEndOfTheCycle) {
    const phase_case &c = GetParam();
    start_without_cycles();
    new_cycle(1, 3);
    mark();
    calibrate_and_end(1, c.tsync_ms, 3, 100);
    auto reference = armings_since_mark();
    ASSERT_EQ(reference.size(), 1u);
    uint32_t tick = 1;
    for (int32_t phase : {101, 150, 1000, INT32_MAX}) {
        SCOPED_TRACE(phase);
        advance_clock(20);
        new_cycle(++tick, 3);
        mark();
        align_tick(phase);
        auto armed = armings_since_mark();
        ASSERT_EQ(armed.size(), 1u);
        EXPECT_EQ(armed[0].due_100ns, reference[0].due_100ns);
        EXPECT_EQ(armed[0].period_ms, reference[0].period_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PhaseAboveHundred,
                         testing::Values(phase_case{"TwoTicksPerEvent", 50},
                                         phase_case{"OneTickPerEvent", 30},
                                         phase_case{"FasterThanATick", 15}),
                         case_name<phase_case>);

TEST_F(TickAlign, BaseTickChangedAfterCalibrationNeverArmsANegativeOrHugePeriod) {
    start_without_cycles();
    new_cycle(1, 3);
    calibrate_and_end(1, 15, 3, 0);  // Nticks 0, FreqCorr 10 ms
    mark();
    // 1 ms now: X = 10 + 1 + 3 - 15 = -1 ms, a negative period.
    common_ticktime__ = kMs;
    advance_clock(20);
    new_cycle(2, 3);
    align_tick(100);
    // No base tick to divide by, or one beyond what can be computed.
    for (uint64_t tick : {uint64_t{0}, uint64_t{1} << 63, UINT64_MAX}) {
        SCOPED_TRACE(tick);
        common_ticktime__ = tick;
        advance_clock(20);
        new_cycle(3, 3);
        align_tick(0);   // no correction
        align_tick(-1);  // a new calibration...
        advance_clock(50);
        align_tick(0);   // ...can't end with this base tick: back to idle
        EXPECT_EQ(tick_align_snapshot().calibration_count, -1);
    }
    EXPECT_TRUE(armings_since_mark().empty());

    // Lowered from the calibration's 20 ms to 10 ms, the correction is made
    // with the new tick.
    common_ticktime__ = kBaseTick;
    new_cycle(10, 3);
    calibrate_and_end(1, 15, 3, 0);
    common_ticktime__ = 10 * kMs;
    advance_clock(20);
    new_cycle(20, 3);
    mark();
    align_tick(0);
    auto armed = armings_since_mark();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].due_100ns, 200000);  // 10 + 10 ms after the event
    EXPECT_EQ(armed[0].period_ms, 23u);
}

TEST_F(TickAlign, FailedRearmingIsReportedAndAlignmentStays) {
    start_without_cycles();
    new_cycle(1, 3);
    plc::fake::fail_call(op::timer_arm, 22);
    {
        stdout_capture out;
        calibrate_and_end(1, 50, 3, 0);
        EXPECT_EQ(out.text(), "SetWaitableTimer failed (22)\n");
    }
    EXPECT_EQ(tick_align_snapshot().calibration_count, -2);
    mark();
    align_tick(0);
    auto armed = armings_since_mark();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_TRUE(armed[0].succeeded);
}

// Any argument and any order of calls, with cycle stamps old or new, never
// arms a period or a delay beyond two base ticks plus the longest cycle age
// that gets a correction.
TEST_F(TickAlign, AnyCallingPatternArmsOnlyBoundedTimerSettings) {
    start_without_cycles();
    std::mt19937 random(12345);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const int32_t phases[] = {INT32_MIN, -100, -1, 0, 1, 37, 99, 100, 101, 250, 100000, INT32_MAX};
    uint32_t tick = 0;
    mark();
    for (int i = 0; i < 20000; ++i) {
        switch (pick(0, 9)) {
            case 0: advance_clock(-pick(0, 5)); break;
            case 1: advance_clock(pick(0, 3000)); break;
            case 2: new_cycle(tick += static_cast<uint32_t>(pick(0, 2)), pick(-2, 60)); break;
            case 3: new_cycle(tick, pick(0, 2500)); break;
            default: advance_clock(pick(0, 40)); break;
        }
        align_tick(pick(0, 3) == 0 ? phases[pick(0, 11)] : pick(-1, 100));
    }
    auto armed = armings_since_mark();
    ASSERT_GT(armed.size(), 100u) << "the pattern must reach the corrections";
    const int64_t longest_ns = 2 * static_cast<int64_t>(kBaseTick) + INT32_MAX;
    for (const auto &a : armed) {
        EXPECT_GE(a.period_ms, 1u);
        EXPECT_LE(int64_t{a.period_ms} * kMs, longest_ns);
        EXPECT_LE(a.due_100ns * 100, longest_ns);
    }
}

// ---------------------------------------------------------- with the PLC running

class TickAlignRunning : public module_test {
protected:
    void TearDown() override {
        stopPLC();
        module_test::TearDown();
    }
};

int64_t median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A host thread reports a steady 15 ms event to a PLC with a 10 ms base tick:
// one cycle of 15 ms per event, re-armed at every event so that the next
// cycle begins the wanted phase before the next event. (With several cycles
// per event the correction also sets the free-running period, and a loop that
// starts far off can settle on one cycle more per event; one cycle per event
// has a single lock point.) The periods are long against the scheduling
// jitter of a loaded machine and of sanitizer builds. The cycle phase at which the events fall
// follows the requested percentage. The phase is measured on the millisecond
// wall clock, as align_tick measures it.
TEST_F(TickAlignRunning, SteadyEventsKeepCyclesGoingAndPullThePhaseToTheRequest) {
    common_ticktime__ = 10 * kMs;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return load(__tick) >= 3; }));

    std::vector<int64_t> age_at_20, age_at_70;
    uint32_t ticks_before = load(__tick);
    std::thread host([&] {
        auto next = std::chrono::steady_clock::now();
        auto wait_for_event = [&] {
            next += 15ms;
            std::this_thread::sleep_until(next);
        };
        auto cycle_age_ms = [] {
            IEC_TIME now{};
            PLC_GetTime(&now);
            IEC_TIME cycle = plc::runtime::current_time();
            return (int64_t{now.tv_sec} - cycle.tv_sec) * 1000 + (now.tv_nsec - cycle.tv_nsec) / kMs;
        };
        for (int i = 0; i < 25; ++i) {
            wait_for_event();
            align_tick(-1);
        }
        for (auto [phase, ages] : {std::pair{20, &age_at_20}, std::pair{70, &age_at_70}}) {
            for (int i = 0; i < 120; ++i) {
                wait_for_event();
                if (i >= 60) ages->push_back(cycle_age_ms());  // after settling
                align_tick(phase);
            }
        }
    });
    host.join();
    uint32_t ticks_during = load(__tick) - ticks_before;

    tick_align_state s = tick_align_snapshot();
    EXPECT_EQ(s.calibration_count, -2);
    EXPECT_EQ(s.Nticks, 1) << "Tsync " << s.Tsync;
    // 265 events of 15 ms, one cycle each.
    EXPECT_GT(ticks_during, 100u);
    EXPECT_LT(ticks_during, 800u);
    uint32_t after = load(__tick);
    EXPECT_TRUE(eventually([&] { return load(__tick) >= after + 10; })) << "cycles go on";

    // Wanted: 3 ms and 10.5 ms into a 15 ms cycle.
    int64_t at_20 = median(age_at_20);
    int64_t at_70 = median(age_at_70);
    EXPECT_LE(at_20, 7) << "phase 20 %";
    EXPECT_GE(at_70, 7) << "phase 70 %";
    EXPECT_LE(at_70, 15) << "phase 70 %";
    EXPECT_GE(at_70 - at_20, 3);
}

}  // namespace
