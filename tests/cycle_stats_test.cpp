// Cycle-time monitoring (GetCycleStatistics, ResetCycleStatistics), the
// real-time request (PLC_SetRealtime) and the rule that a cycle allocates
// nothing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cycle_hooks.h"
#include "cycle_stats.h"
#include "support/allocation_counter.h"
#include "support/module_fixture.h"

using plc::test::allocations;


namespace {

using namespace plc::test;
using plc::fake::op;
using plc::platform::timer_expiry;
using namespace std::chrono_literals;

constexpr int64_t kMs = 1000000;
constexpr int64_t kUs = 1000;

plc_cycle_statistics statistics() {
    plc_cycle_statistics s;
    GetCycleStatistics(&s);
    return s;
}

uint64_t histogram_total(const plc_duration_statistics &d) {
    uint64_t total = 0;
    for (uint64_t bin : d.histogram) total += bin;
    return total;
}

// Drives the monitoring hooks by hand, as the cycle thread would, with
// fabricated arming, wake-up and end-of-cycle times.
class CycleStatisticsArithmetic : public module_test {
protected:
    static constexpr int64_t kFirstDue = 1000 * kMs;  // 1 s on the monotonic clock

    void SetUp() override {
        module_test::SetUp();
        ResetCycleStatistics();  // for runs of several cases in one process
        arm(kFirstDue, 1);
        plc::runtime::cycle_thread_begins();
    }
    static void arm(int64_t first_due_ns, uint32_t period_ms) {
        plc::runtime::timer_arming arming;
        arming.armed(first_due_ns, period_ms);
    }
    // One cycle that wakes at `woke` with `elapsed` expiries and ends
    // `execution` later.
    static void cycle(int64_t woke, uint64_t elapsed = 1, int64_t execution = 10 * kUs) {
        plc::runtime::cycle_woke(timer_expiry{elapsed, woke});
        plc::runtime::cycle_done_at(woke + execution);
    }
};

TEST_F(CycleStatisticsArithmetic, NothingMeasuredGivesZeros) {
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 0u);
    for (const plc_duration_statistics *d : {&s.wakeup_latency, &s.execution, &s.period}) {
        EXPECT_EQ(d->count, 0u);
        EXPECT_EQ(d->min_ns, 0);
        EXPECT_EQ(d->max_ns, 0);
        EXPECT_EQ(d->mean_ns, 0);
        EXPECT_EQ(histogram_total(*d), 0u);
    }
    GetCycleStatistics(nullptr);  // ignored
}

TEST_F(CycleStatisticsArithmetic, LatencyExecutionAndPeriodOfOnTimeCycles) {
    // Cycles wake 5, 12 and 7 us after expiries 0, 1 and 2 (1 ms apart).
    cycle(kFirstDue + 5 * kUs, 1, 100 * kUs);
    cycle(kFirstDue + 1 * kMs + 12 * kUs, 1, 300 * kUs);
    cycle(kFirstDue + 2 * kMs + 7 * kUs, 1, 200 * kUs);

    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.missed_expiries, 0u);

    EXPECT_EQ(s.wakeup_latency.count, 3u);
    EXPECT_EQ(s.wakeup_latency.min_ns, 5 * kUs);
    EXPECT_EQ(s.wakeup_latency.max_ns, 12 * kUs);
    EXPECT_EQ(s.wakeup_latency.mean_ns, 8 * kUs);
    EXPECT_EQ(s.wakeup_latency.histogram[0], 2u);  // 5 and 7 us: below 10 us
    EXPECT_EQ(s.wakeup_latency.histogram[1], 1u);  // 12 us: 10 to 20 us

    EXPECT_EQ(s.execution.count, 3u);
    EXPECT_EQ(s.execution.min_ns, 100 * kUs);
    EXPECT_EQ(s.execution.max_ns, 300 * kUs);
    EXPECT_EQ(s.execution.mean_ns, 200 * kUs);
    EXPECT_EQ(s.execution.histogram[4], 1u);  // 100 us: 100 to 200
    EXPECT_EQ(s.execution.histogram[5], 2u);  // 200, 300 us: 200 to 500

    // Two periods: 1 ms + 7 us and 1 ms - 5 us.
    EXPECT_EQ(s.period.count, 2u);
    EXPECT_EQ(s.period.min_ns, 1 * kMs - 5 * kUs);
    EXPECT_EQ(s.period.max_ns, 1 * kMs + 7 * kUs);
    EXPECT_EQ(s.period.mean_ns, 1 * kMs + 1 * kUs);
    EXPECT_EQ(s.period.histogram[6], 1u);  // just under 1 ms: 500 us to 1 ms
    EXPECT_EQ(s.period.histogram[7], 1u);  // just over: 1 ms to 2 ms
}

TEST_F(CycleStatisticsArithmetic, OverrunCountsOnceWithItsLostExpiriesAndTheWholeLateness) {
    cycle(kFirstDue + 3 * kUs);
    // Expiries 1, 2 and 3 elapsed before the thread got back; the wait
    // returned 300 ns after expiry 3, 2 ms and 300 ns after expiry 1, the one
    // this cycle should have started at.
    cycle(kFirstDue + 3 * kMs + 300, 3);
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 2u);
    EXPECT_EQ(s.overruns, 1u);
    EXPECT_EQ(s.missed_expiries, 2u);
    EXPECT_EQ(s.wakeup_latency.min_ns, 3 * kUs);
    EXPECT_EQ(s.wakeup_latency.max_ns, 2 * kMs + 300);
    EXPECT_EQ(s.wakeup_latency.histogram[8], 1u);  // 2 ms to 5 ms
    EXPECT_EQ(s.period.max_ns, 3 * kMs + 300 - 3 * kUs);
}

TEST_F(CycleStatisticsArithmetic, LatenessAfterAReArmingCountsFromItsFirstExpiryOnly) {
    int64_t new_first = kFirstDue + 10 * kMs;
    arm(new_first, 1);
    // Five expiries counted, but only two of this arming had fallen due.
    cycle(new_first + 1 * kMs + 7 * kUs, 5);
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.wakeup_latency.count, 1u);
    EXPECT_EQ(s.wakeup_latency.max_ns, 1 * kMs + 7 * kUs);
}

TEST_F(CycleStatisticsArithmetic, WakeUpByStopAloneIsCountedButHasNoLatencyOrPeriod) {
    cycle(kFirstDue + 4 * kUs);
    cycle(kFirstDue + 1 * kMs + 500 * kUs, 0);  // the stop's wake-up, between expiries
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 2u);
    EXPECT_EQ(s.execution.count, 2u);
    EXPECT_EQ(s.wakeup_latency.count, 1u);
    EXPECT_EQ(s.period.count, 0u);
    // The next run's first cycle has no period either.
    plc::runtime::cycle_thread_begins();
    cycle(kFirstDue + 9 * kMs + 1 * kUs);
    s = statistics();
    EXPECT_EQ(s.period.count, 0u);
    EXPECT_EQ(s.wakeup_latency.count, 2u);
    EXPECT_EQ(s.wakeup_latency.max_ns, 4 * kUs);
}

TEST_F(CycleStatisticsArithmetic, ReArmingMovesTheDueTimes) {
    cycle(kFirstDue + 2 * kUs);
    // Tick alignment re-arms: first expiry 1.25 ms from the old phase, then
    // every 2 ms.
    int64_t new_first = kFirstDue + 1 * kMs + 250 * kUs;
    arm(new_first, 2);
    // An expiry of the old setting consumed after the re-arming (wake-up
    // before the new first expiry): its due time is unknown, so no latency.
    cycle(kFirstDue + 1 * kMs + 20 * kUs);
    cycle(new_first + 2 * kMs + 40 * kUs);
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.wakeup_latency.count, 2u);
    EXPECT_EQ(s.wakeup_latency.min_ns, 2 * kUs);
    EXPECT_EQ(s.wakeup_latency.max_ns, 40 * kUs);
}

TEST_F(CycleStatisticsArithmetic, WakeUpDuringAnArmingLeavesLatencyUnmeasured) {
    {
        plc::runtime::timer_arming in_progress;  // not armed: the old setting stays
        cycle(kFirstDue + 3 * kUs);
    }
    cycle(kFirstDue + 1 * kMs + 6 * kUs);
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 2u);
    EXPECT_EQ(s.wakeup_latency.count, 1u);
    EXPECT_EQ(s.wakeup_latency.min_ns, 6 * kUs);
}

TEST_F(CycleStatisticsArithmetic, HistogramBinsFollowTheBounds) {
    const uint32_t bounds_us[] = PLC_CYCLE_HISTOGRAM_BOUNDS_US;
    static_assert(sizeof bounds_us / sizeof bounds_us[0] == PLC_CYCLE_HISTOGRAM_BINS - 1);
    struct {
        int64_t ns;
        int bin;
    } cases[] = {
        {0, 0},
        {10 * kUs - 1, 0},
        {10 * kUs, 1},
        {20 * kUs - 1, 1},
        {20 * kUs, 2},
        {999 * kUs, 6},
        {1 * kMs, 7},
        {20 * kMs - 1, 10},
        {20 * kMs, 11},
        {5000 * kMs, 11},
    };
    int64_t woke = kFirstDue;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ns);
        ResetCycleStatistics();
        cycle(woke, 1, c.ns);
        woke += 1 * kMs;
        plc_cycle_statistics s = statistics();
        ASSERT_EQ(s.execution.count, 1u);
        EXPECT_EQ(s.execution.histogram[c.bin], 1u);
        EXPECT_EQ(histogram_total(s.execution), 1u);
        EXPECT_EQ(s.execution.min_ns, c.ns);
        EXPECT_EQ(s.execution.max_ns, c.ns);
    }
}

TEST_F(CycleStatisticsArithmetic, ResetGivesZerosAtOnceAndTheCycleStartsAfresh) {
    cycle(kFirstDue + 50 * kUs, 2, 900 * kUs);
    cycle(kFirstDue + 2 * kMs + 30 * kUs);
    ASSERT_EQ(statistics().cycles, 2u);

    ResetCycleStatistics();
    plc_cycle_statistics s = statistics();  // before any cycle honoured it
    EXPECT_EQ(s.cycles, 0u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.wakeup_latency.count, 0u);
    EXPECT_EQ(s.execution.max_ns, 0);

    cycle(kFirstDue + 3 * kMs + 8 * kUs, 1, 40 * kUs);
    s = statistics();
    EXPECT_EQ(s.cycles, 1u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.missed_expiries, 0u);
    EXPECT_EQ(s.wakeup_latency.count, 1u);
    EXPECT_EQ(s.wakeup_latency.min_ns, 8 * kUs);
    EXPECT_EQ(s.wakeup_latency.max_ns, 8 * kUs);
    EXPECT_EQ(s.execution.max_ns, 40 * kUs);
    EXPECT_EQ(s.period.count, 1u) << "a period that ends after the reset counts";
    EXPECT_EQ(histogram_total(s.wakeup_latency), 1u);
}

TEST_F(CycleStatisticsArithmetic, ReadersNeverSeeATornSnapshot) {
    // One thread plays the cycle thread while this one reads: in every
    // snapshot the histograms add up to their counts and the mean lies
    // between the extremes. The writer goes on until the reader has taken
    // enough snapshots.
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    uint64_t written = 0;
    std::thread writer([&] {
        // A real cycle thread writes once per period; this one writes in
        // bursts with short pauses, so that readers (which retry while a
        // write is in progress) get through even in sanitizer builds. It
        // stops after enough snapshots, or after a generous time limit.
        int64_t woke = kFirstDue;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 20000 || snapshots.load() < 2000; ++i) {
            cycle(woke + (i % 97) * kUs, 1, (i % 13) * kUs);
            woke += 1 * kMs;
            ++written;
            if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(20));
            if (std::chrono::steady_clock::now() > limit) break;
        }
        done.store(true);
    });
    int torn = 0;
    while (!done.load()) {
        plc_cycle_statistics s = statistics();
        bool consistent = histogram_total(s.wakeup_latency) == s.wakeup_latency.count &&
                          histogram_total(s.execution) == s.execution.count &&
                          s.wakeup_latency.min_ns <= s.wakeup_latency.mean_ns &&
                          s.wakeup_latency.mean_ns <= s.wakeup_latency.max_ns &&
                          s.wakeup_latency.count <= s.cycles;
        if (!consistent) ++torn;
        snapshots.fetch_add(1);
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(snapshots.load(), 2000);
    EXPECT_EQ(statistics().cycles, written);
}

// ---------------------------------------------------------------------------
// On a running PLC.

class RunningCycleStatistics : public module_test {
protected:
    void TearDown() override {
        stopPLC();
        PLC_SetRealtime(0, 0);
        module_test::TearDown();
    }
    static bool wait_ticks(uint32_t count) {
        uint32_t start = load(__tick);
        return eventually([&] { return load(__tick) - start >= count; }, 20s);
    }
};

TEST_F(RunningCycleStatistics, EveryCycleIsCountedAndMeasured) {
    common_ticktime__ = 2 * kMs;
    ResetCycleStatistics();
    uint32_t tick_before = load(__tick);
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(50));
    stopPLC();

    plc_cycle_statistics s = statistics();
    uint32_t ran = load(__tick) - tick_before;
    EXPECT_EQ(s.cycles, ran);
    EXPECT_EQ(s.execution.count, ran);
    // Only the stop's own wake-up may go without a latency and a period.
    EXPECT_GE(s.wakeup_latency.count + 1, ran);
    EXPECT_GE(s.period.count + 2, ran);
    EXPECT_EQ(histogram_total(s.wakeup_latency), s.wakeup_latency.count);
    EXPECT_EQ(histogram_total(s.period), s.period.count);
    EXPECT_GE(s.wakeup_latency.min_ns, 0);
    EXPECT_GE(s.execution.min_ns, 0);
    EXPECT_LT(s.execution.mean_ns, 1 * kMs);  // generous: the machine is shared
    // The periods add up to the span between the first and the last measured
    // wake-up: every expiry in it, consumed or lost, is one base tick, give or
    // take the difference of two latencies (at most the largest latency seen)
    // and the rounding of the mean (under a nanosecond per period).
    int64_t periods = s.period.mean_ns * static_cast<int64_t>(s.period.count);
    int64_t expiries = static_cast<int64_t>(s.period.count + s.missed_expiries);
    EXPECT_NEAR(static_cast<double>(periods), static_cast<double>(expiries * 2 * kMs),
                static_cast<double>(s.wakeup_latency.max_ns + s.period.count + 1000));
}

TEST_F(RunningCycleStatistics, StalledCycleThreadShowsAnOverrunAndItsLostExpiries) {
    common_ticktime__ = 1 * kMs;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(5));
    ResetCycleStatistics();
    plc::fake::stall_next_timer_wait(30);  // about 30 expiries fall meanwhile
    ASSERT_TRUE(eventually([] { return statistics().overruns >= 1; }, 20s));
    plc_cycle_statistics s = statistics();
    EXPECT_GE(s.missed_expiries, 10u);
    EXPECT_GE(s.period.max_ns, 25 * kMs);
    EXPECT_GE(s.wakeup_latency.max_ns, 10 * kMs) << "the stalled cycle's whole lateness";
}

TEST_F(RunningCycleStatistics, StatisticsCarryAcrossAStopAndAStart) {
    common_ticktime__ = 1 * kMs;
    ResetCycleStatistics();
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(10));
    stopPLC();
    uint64_t first_run = statistics().cycles;
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(10));
    stopPLC();
    plc_cycle_statistics s = statistics();
    EXPECT_GE(s.cycles, first_run + 10);
    EXPECT_LT(s.period.max_ns, 150 * kMs) << "no period spans the pause between the runs";
}

// ---------------------------------------------------------------------------
// A cycle allocates nothing.

TEST_F(RunningCycleStatistics, CyclesAllocateNothing) {
    common_ticktime__ = 1 * kMs;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(5));
    // From here this thread only sleeps and loads __tick, which allocate
    // nothing, so every allocation counted is the cycle thread's.
    uint64_t before = allocations.load();
    int heap_calls_before = plc::fake::calls(op::heap_alloc);
    uint32_t start = load(__tick);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (load(__tick) - start < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    uint32_t ran = load(__tick) - start;
    uint64_t after = allocations.load();
    int heap_calls_after = plc::fake::calls(op::heap_alloc);
    ASSERT_GE(ran, 200u);
    EXPECT_EQ(after - before, 0u) << "allocations during " << ran << " cycles";
    EXPECT_EQ(heap_calls_after - heap_calls_before, 0);

    // The counter itself works: startPLC and stopPLC do allocate.
    stopPLC();
    uint64_t before_start = allocations.load();
    ASSERT_EQ(startPLC(), 0);
    EXPECT_GT(allocations.load(), before_start);
}

TEST_F(RunningCycleStatistics, HostDrivenCyclesAllocateNothing) {
    __init();
    __run();
    uint64_t before = allocations.load();
    for (int i = 0; i < 1000; ++i) __run();
    EXPECT_EQ(allocations.load() - before, 0u);
    __cleanup();
}

// ---------------------------------------------------------------------------
// The real-time request.

// Scheduling policy and priority of every thread of this process.
struct thread_scheduling {
    int policy;
    int priority;
};
std::vector<thread_scheduling> process_threads() {
    std::vector<thread_scheduling> result;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return result;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        sched_param param{};
        int policy = sched_getscheduler(tid);
        if (policy < 0 || sched_getparam(tid, &param) != 0) continue;
        result.push_back({policy, param.sched_priority});
    }
    closedir(dir);
    return result;
}
int fifo_threads(int priority) {
    int n = 0;
    for (const auto &t : process_threads())
        if (t.policy == SCHED_FIFO && t.priority == priority) ++n;
    return n;
}

TEST_F(RunningCycleStatistics, RealtimeRequestRejectsPrioritiesOutsideTheRange) {
    struct {
        int32_t priority;
        int expected;
    } cases[] = {{-1, 1}, {100, 1}, {INT32_MIN, 1}, {0, 0}, {1, 0}, {99, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.priority);
        EXPECT_EQ(PLC_SetRealtime(c.priority, 0), c.expected);
    }
}

TEST_F(RunningCycleStatistics, NoRequestLeavesNormalSchedulingAndPrintsNothing) {
    common_ticktime__ = 1 * kMs;
    stdout_capture out;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(3));
    EXPECT_EQ(plc::fake::calls(op::thread_set_realtime), 0);
    EXPECT_EQ(plc::fake::calls(op::lock_process_memory), 0);
    for (const auto &t : process_threads()) EXPECT_NE(t.policy, SCHED_FIFO);
    EXPECT_EQ(out.text(), "");
}

TEST_F(RunningCycleStatistics, RefusedRequestIsReportedAndThePlcRunsOn) {
    ASSERT_EQ(PLC_SetRealtime(40, 1), 0);
    plc::fake::fail_call(op::thread_set_realtime, EPERM);
    plc::fake::fail_call(op::lock_process_memory, ENOMEM);
    common_ticktime__ = 1 * kMs;
    stdout_capture out;
    ASSERT_EQ(startPLC(), 0);
    EXPECT_TRUE(wait_ticks(10));
    std::string text = out.text();
    EXPECT_NE(text.find("PLC_SetRealtime: SCHED_FIFO priority 40 refused (" +
                        std::to_string(EPERM) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PLC_SetRealtime: memory lock refused (" + std::to_string(ENOMEM) + ")"),
              std::string::npos)
        << text;
    EXPECT_EQ(fifo_threads(40), 0);
}

TEST_F(RunningCycleStatistics, GrantedRequestRunsTheCycleThreadUnderFifo) {
    // Real scheduling call: granted where the process may use SCHED_FIFO,
    // otherwise refused with a message; either way the PLC runs.
    ASSERT_EQ(PLC_SetRealtime(7, 0), 0);
    common_ticktime__ = 1 * kMs;
    stdout_capture out;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(5));
    std::string text = out.text();
    if (text.empty()) {
        EXPECT_EQ(fifo_threads(7), 1) << "exactly the cycle thread";
    } else {
        EXPECT_NE(text.find("PLC_SetRealtime: SCHED_FIFO priority 7 refused"), std::string::npos)
            << text;
        EXPECT_EQ(fifo_threads(7), 0);
    }
    EXPECT_EQ(plc::fake::calls(op::thread_set_realtime), 1);
    EXPECT_EQ(plc::fake::calls(op::lock_process_memory), 0);

    // Every later start applies the request again; priority 0 withdraws it.
    stopPLC();
    ASSERT_EQ(PLC_SetRealtime(0, 0), 0);
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(wait_ticks(2));
    EXPECT_EQ(fifo_threads(7), 0);
    EXPECT_EQ(plc::fake::calls(op::thread_set_realtime), 1);
}

TEST_F(RunningCycleStatistics, ArmingReportsTheFirstDueTimeOnTheMonotonicClock) {
    common_ticktime__ = 5 * kMs;
    int64_t before = plc::platform::monotonic_ns();
    ASSERT_EQ(startPLC(), 0);
    int64_t after = plc::platform::monotonic_ns();
    auto armings = plc::fake::armings();
    ASSERT_EQ(armings.size(), 1u);
    EXPECT_GE(armings[0].first_due_ns, before + 5 * kMs);
    EXPECT_LE(armings[0].first_due_ns, after + 5 * kMs);
    ASSERT_TRUE(wait_ticks(3));
    // The first cycle woke at or after its due time, so no latency is negative.
    EXPECT_GE(statistics().wakeup_latency.min_ns, 0);
}

}  // namespace
