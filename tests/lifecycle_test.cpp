// Start, stop, the cycle thread, the host-driven cycle and the cycle timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cycle_clock.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using plc::fake::op;
using namespace std::chrono_literals;

// Fixture for tests that start the real cycle thread. Each stop must leave the six handles null,
// which expect_no_handles checks, and a test may stop the PLC itself because stopping again with
// nothing running just returns.
class Lifecycle : public module_test {
protected:
    void TearDown() override {
        // The stop comes before the base teardown so that a test which ended early on an ASSERT
        // can't leave a cycle thread running while the module's state is put back.
        stopPLC();
        module_test::TearDown();
    }
    static void expect_no_handles() {
        EXPECT_EQ(load(PLC_timer), nullptr);
        EXPECT_EQ(load(PLC_thread), nullptr);
        EXPECT_EQ(load(debug_sem), nullptr);
        EXPECT_EQ(load(debug_wait_sem), nullptr);
        EXPECT_EQ(load(python_sem), nullptr);
        EXPECT_EQ(load(python_wait_sem), nullptr);
    }
};

TEST_F(Lifecycle, CyclesAdvanceTheTickAtALoweredBaseTick) {
    // The base tick is in nanoseconds, so 2000000 is 2 ms and ten cycles take about 20 ms. The
    // test polls for them instead of sleeping a fixed time, which keeps it steady on a loaded
    // machine.
    common_ticktime__ = 2000000;  // 2 ms
    ASSERT_EQ(startPLC(), 0);
    EXPECT_NE(load(PLC_thread), nullptr);
    EXPECT_TRUE(eventually([] { return load(__tick) >= 10; }));
    stopPLC();
    expect_no_handles();
    EXPECT_EQ(load(PLC_shutdown), 1);
}

TEST_F(Lifecycle, StopWhileWaitingRunsExactlyOneMoreCycleAndReturnsPromptly) {
    common_ticktime__ = 60ull * 1000000000ull;  // the first expiry is a minute away
    ASSERT_EQ(startPLC(), 0);
    std::this_thread::sleep_for(50ms);  // let the thread reach its wait
    EXPECT_EQ(load(__tick), 0u);
    auto before = std::chrono::steady_clock::now();
    stopPLC();
    // The 10 s limit is far below the 60 s first expiry, so a stop that merely waited for the
    // timer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // No expiry came, so the single tick is the cycle that the stop itself brings on.
    EXPECT_EQ(load(__tick), 1u);
    expect_no_handles();
}

TEST_F(Lifecycle, StopRightAfterStartIsNeverLost) {
    common_ticktime__ = 60ull * 1000000000ull;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(startPLC(), 0);
        stopPLC();
    }
    // A start doesn't reset __tick, so the 50 rounds add up. With the first expiry a minute away
    // no timer cycle mixes in: fewer than 50 means a stop skipped its cycle, more means one ran
    // twice.
    EXPECT_EQ(load(__tick), 50u) << "each stop runs one complete cycle";
}

TEST_F(Lifecycle, SecondStartContinuesTheTick) {
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return load(__tick) >= 3; }));
    stopPLC();
    uint32_t after_first = load(__tick);
    ASSERT_EQ(startPLC(), 0);
    // Waiting beyond after_first + 2 asks for at least three new cycles: if the first run ended at
    // tick 3, the second must reach 6.
    ASSERT_TRUE(eventually([&] { return load(__tick) > after_first + 2; }));
    stopPLC();
    EXPECT_GT(load(__tick), after_first);
}

TEST_F(Lifecycle, StartWhileRunningIsRefusedAndStopWhenStoppedReturns) {
    stopPLC();  // nothing running: returns at once
    common_ticktime__ = 5000000;
    ASSERT_EQ(startPLC(), 0);
    // The handle is kept to show that the refused start, which returns 1, leaves the running
    // thread in place and doesn't replace it.
    plc_thread *thread = load(PLC_thread);
    EXPECT_EQ(startPLC(), 1);
    EXPECT_EQ(load(PLC_thread), thread);
    stopPLC();
    stopPLC();
    expect_no_handles();
}

TEST_F(Lifecycle, ZeroBaseTickBecomesOneMillisecond) {
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(), 0);
    EXPECT_EQ(common_ticktime__, 1000000u);
    auto armings = plc::fake::armings();
    ASSERT_FALSE(armings.empty());
    // The due time is counted in units of 100 ns: 1000000 ns / 100 = 10000. The period is in whole
    // milliseconds, here 1.
    EXPECT_EQ(armings[0].due_100ns, 10000);
    EXPECT_EQ(armings[0].period_ms, 1u);
    EXPECT_TRUE(eventually([] { return load(__tick) >= 20; }));
}

TEST_F(Lifecycle, FractionalBaseTickGivesWholeMillisecondPeriodButExactFirstDelay) {
    common_ticktime__ = 1500000;
    ASSERT_EQ(startPLC(), 0);
    auto armings = plc::fake::armings();
    ASSERT_EQ(armings.size(), 1u);
    // 1500000 ns is exactly 15000 units of 100 ns, so the first delay keeps the half millisecond,
    // while the period is cut from 1.5 ms to 1 ms.
    EXPECT_EQ(armings[0].due_100ns, 15000);
    EXPECT_EQ(armings[0].period_ms, 1u);
}

TEST_F(Lifecycle, SetTimerConvertsDueAndPeriod) {
    common_ticktime__ = 60ull * 1000000000ull;
    ASSERT_EQ(startPLC(), 0);
    // Both values are divided with truncation and the period has a floor of 1 ms. A period of
    // 20999999 ns gives 20 ms, and 999999 ns or 0 would give 0 and becomes 1. A due time of 99 ns
    // gives 0 units, and -5000 ns keeps its sign as -50.
    struct {
        int64_t due_ns;
        uint64_t period_ns;
        int64_t due_100ns;
        uint32_t period_ms;
    } cases[] = {
        {20000000, 20000000, 200000, 20},
        {20000000, 20999999, 200000, 20},
        {1000, 500000, 10, 1},
        {99, 999999, 0, 1},
        {-5000, 0, -50, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.due_ns) + "/" + std::to_string(c.period_ns));
        // The start has already armed the timer once, so each case compares with the count just
        // before its own call.
        std::size_t before = plc::fake::armings().size();
        PLC_SetTimer(c.due_ns, c.period_ns);
        auto armings = plc::fake::armings();
        ASSERT_EQ(armings.size(), before + 1);
        EXPECT_EQ(armings.back().due_100ns, c.due_100ns);
        EXPECT_EQ(armings.back().period_ms, c.period_ms);
    }
}

TEST_F(Lifecycle, FailedRearmingKeepsTheOldSettingAndStopStillEndsTheThread) {
    common_ticktime__ = 60ull * 1000000000ull;
    ASSERT_EQ(startPLC(), 0);
    // The failure is set only after the start, whose own arming has to succeed. It hits the next
    // arming, and EINVAL is the 22 in the expected message.
    plc::fake::fail_call(op::timer_arm, EINVAL);
    {
        stdout_capture out;
        PLC_SetTimer(1000000, 1000000);
        EXPECT_EQ(out.text(), "SetWaitableTimer failed (22)\n");
    }
    // Had the refused 1 ms setting taken effect, 50 ms would bring dozens of cycles. A tick still
    // at 0 shows that the one-minute setting is in force.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(load(__tick), 0u) << "the failed arming must not have taken effect";
    auto before = std::chrono::steady_clock::now();
    stopPLC();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(load(__tick), 1u);
}

TEST_F(Lifecycle, RearmingFromAnotherThreadDuringStartsAndStopsIsSafe) {
    // A host thread re-arming the timer (as tick alignment does) while the PLC
    // is started and stopped must never arm a timer that is being closed.
    common_ticktime__ = 1000000;
    std::atomic<bool> done{false};
    std::thread rearm([&] {
        while (!done.load()) PLC_SetTimer(1000000, 1000000);
    });
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(startPLC(), 0);
        // The pause lets a cycle or two run, so that stops land among live cycles and re-armings
        // and not only right after a start.
        std::this_thread::sleep_for(2ms);
        stopPLC();
    }
    done.store(true);
    rearm.join();
    expect_no_handles();
}

TEST_F(Lifecycle, StopEndsHostWaitsOnTheSemaphoresItCloses) {
    common_ticktime__ = 5000000;
    ASSERT_EQ(startPLC(), 0);
    // With the lock held here, the locker thread has to block. The other thread blocks too,
    // because a new run starts with no wake-up pending.
    ASSERT_EQ(LockPython(), PLC_WAIT_ACQUIRED);
    // 1234 marks a call that hasn't returned yet; the checks before the stop rely on it.
    std::atomic<int> lock_result{1234}, wait_result{1234};
    std::thread locker([&] { lock_result.store(LockPython()); });
    std::thread waiter([&] { wait_result.store(WaitPythonCommands()); });
    std::this_thread::sleep_for(50ms);  // both are blocked now
    EXPECT_EQ(lock_result.load(), 1234);
    EXPECT_EQ(wait_result.load(), 1234);
    // The stop has to come before the joins, since nothing else releases the lock or posts a
    // wake-up.
    stopPLC();
    locker.join();
    waiter.join();
    EXPECT_EQ(lock_result.load(), PLC_WAIT_FAILED);
    EXPECT_EQ(wait_result.load(), PLC_WAIT_FAILED);
    // The semaphores of a new run start afresh.
    ASSERT_EQ(startPLC(), 0);
    // The old run ended with its lock still held, so a successful try shows that the lock's count
    // was set up anew.
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(UnLockPython(), 1);
}

TEST_F(Lifecycle, NegativeDueExpiresAtOnceThenKeepsThePeriod) {
    common_ticktime__ = 60ull * 1000000000ull;
    ASSERT_EQ(startPLC(), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(load(__tick), 0u);
    // Without this call the first expiry would be a minute off. Reaching tick 5 needs both the
    // immediate expiry and the repeating 2 ms period after it.
    PLC_SetTimer(-1, 2000000);
    EXPECT_TRUE(eventually([] { return load(__tick) >= 5; }));
}

TEST_F(Lifecycle, CycleStampsCurrentTimeFromTheWallClock) {
    // 0x100000005 is 2^32 + 5. The IEC time keeps the low 32 bits, giving 5 seconds, and 250 ms
    // becomes 250000000 ns, while timetmp holds the full value.
    plc::fake::set_wall_clock(0x100000005ll, 250);  // seconds beyond 32 bits
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return load(__tick) >= 2; }));
    // Stopping first ends the thread that writes these values, so timetmp can be read below
    // without an atomic load.
    stopPLC();
    IEC_TIME t = load(__CURRENT_TIME);
    EXPECT_EQ(t.tv_sec, 5);
    EXPECT_EQ(t.tv_nsec, 250000000);
    EXPECT_EQ(timetmp.time, 0x100000005ll);
    EXPECT_EQ(timetmp.millitm, 250);
}

TEST_F(Lifecycle, FailedTimerWaitEndsTheThreadAndStopStillReturns) {
    plc::fake::fail_always(op::timer_wait, EINTR);
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(), 0);
    // Nobody has called stopPLC yet, so the flag was raised by the failed wait. The tick stays at
    // 0 because the thread ends without running a cycle.
    EXPECT_TRUE(eventually([] { return load(PLC_shutdown) == 1; }));
    stopPLC();
    EXPECT_EQ(load(__tick), 0u);
    expect_no_handles();
}

// One creation step to break. skip is the number of calls of that operation that succeed first:
// semaphore_create with skip 2 lets two semaphores through and fails on the third, python_sem.
struct start_failure {
    op operation;
    int skip;
    const char *message;
};

class StartFailure : public Lifecycle, public testing::WithParamInterface<start_failure> {};

TEST_P(StartFailure, PrintsItsMessageReturnsOneAndLeavesNothingBehind) {
    const start_failure &f = GetParam();
    plc::fake::fail_call(f.operation, ENOMEM, f.skip);
    {
        stdout_capture out;
        EXPECT_EQ(startPLC(), 1);
        EXPECT_EQ(out.text(), std::string(f.message));
    }
    // A late step such as the thread creation fails when semaphores and timer already exist, so
    // this also checks that a failed start undoes its earlier steps.
    expect_no_handles();
    // A later start succeeds.
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(), 0);
    EXPECT_TRUE(eventually([] { return load(__tick) >= 2; }));
}

// The skip values 0 to 3 fix the order in which a start creates its semaphores; reordering them
// there means reordering these rows. The 12 in each message is ENOMEM.
INSTANTIATE_TEST_SUITE_P(
    EachCreationStep, StartFailure,
    testing::Values(start_failure{op::semaphore_create, 0, "startPLC CreateSemaphore debug_sem error: 12\n"},
                    start_failure{op::semaphore_create, 1, "startPLC CreateSemaphore debug_wait_sem error: 12\n"},
                    start_failure{op::semaphore_create, 2, "startPLC CreateSemaphore python_sem error: 12\n"},
                    start_failure{op::semaphore_create, 3, "startPLC CreateSemaphore python_wait_sem error: 12\n"},
                    start_failure{op::timer_create, 0, "CreateWaitableTimer failed (12)\n"},
                    start_failure{op::timer_arm, 0, "SetWaitableTimer failed (12)\n"},
                    start_failure{op::thread_create, 0, "startPLC CreateThread error: 12\n"}));

// Drives cycles by calling __init, __run and __cleanup on the test's own thread. No cycle thread
// exists, so these tests read and write the module's globals directly.
class HostDriven : public module_test {};

TEST_F(HostDriven, TickWrapsAtTwoToThe32) {
    __init();
    __tick = 0xFFFFFFFFu;
    __run();
    EXPECT_EQ(__tick, 0u);
    __cleanup();
}

TEST_F(HostDriven, GreatestTickCountThreeCyclesOneTwoZero) {
    // With a count of 3 the tick goes back to 0 instead of reaching 3, so the values after each
    // run repeat as 1, 2, 0.
    greatest_tick_count__ = 3;
    __init();
    const uint32_t expected[] = {1, 2, 0, 1, 2, 0, 1};
    for (uint32_t e : expected) {
        __run();
        EXPECT_EQ(__tick, e);
    }
    __cleanup();
}

TEST_F(HostDriven, FirstCycleAfterLoadSeesTickOne) {
    EXPECT_EQ(__init(), 0);
    __run();
    EXPECT_EQ(__tick, 1u);
}

TEST_F(HostDriven, RunLeavesCurrentTimeAloneAndCreatesNoObjects) {
    common_ticktime__ = 0;
    __init();
    // __init replaces a zero base tick by 1 ms just as startPLC does, so a host that drives the
    // cycles itself gets the same default.
    EXPECT_EQ(common_ticktime__, 1000000u);
    // An arbitrary time that two cycles must leave as it is: in this mode the host sets the
    // current time, not the cycle.
    __CURRENT_TIME = IEC_TIME{42, 7000000};
    __run();
    __run();
    EXPECT_EQ(__CURRENT_TIME.tv_sec, 42);
    EXPECT_EQ(__CURRENT_TIME.tv_nsec, 7000000);
    EXPECT_EQ(plc::fake::calls(op::semaphore_create), 0);
    EXPECT_EQ(plc::fake::calls(op::timer_create), 0);
    EXPECT_EQ(plc::fake::calls(op::thread_create), 0);
    EXPECT_EQ(plc::fake::calls(op::wall_clock), 0) << "__run doesn't read the clock";
    EXPECT_EQ(TASK0, 1);
    __cleanup();
}

TEST_F(HostDriven, GetTimeGivesLow32SecondsAndMillisecondsAsNanoseconds) {
    // 0x1FFFFFFFF is 33 one bits, of which the low 32 remain. The check below casts to unsigned so
    // that it compares the bits, whatever the sign of the seconds field.
    plc::fake::set_wall_clock(0x1FFFFFFFFll, 999);
    IEC_TIME t{};
    PLC_GetTime(&t);
    EXPECT_EQ(static_cast<uint32_t>(t.tv_sec), 0xFFFFFFFFu);
    EXPECT_EQ(t.tv_nsec, 999000000);
}

}  // namespace

// ------------------------------------------- stopping and the last cycle
//
// The test executable is linked with config_run__ and __publish_debug wrapped
// (tests/CMakeLists.txt), so that a test can watch each cycle from inside:
// what the cycle saw of PLC_shutdown while its program ran and when its
// publication (the retain save) began, and can hold a cycle in its program
// while another thread stops the PLC.

namespace {
namespace cycle_probe {

struct cycle_record {
    std::atomic<uint32_t> tick{0};
    std::atomic<int32_t> shutdown_in_program{-1};
    std::atomic<int32_t> shutdown_in_publication{-1};
    std::atomic<int32_t> save_forced{-1};  // ForceSaveRetainReq as the publication began
    std::atomic<int64_t> clock_ns{0};       // the timers' clock the program read
};

// Cycles beyond this many are still counted but leave no record, so a test may index records only
// below it.
constexpr int kRecords = 4096;
cycle_record records[kRecords];
std::atomic<int> count{0};       // cycles whose program began
std::atomic<int> published{0};   // cycles whose publication began
// A one-shot request: the next cycle to begin takes it and waits before its program runs.
std::atomic<bool> hold_next{false};
std::atomic<bool> hold_after_publication{false};
std::atomic<bool> holding{false};
// Both holds wait on this one flag and nothing lowers it before reset(), so once it is raised a
// later hold in the same test wouldn't stop its cycle.
std::atomic<bool> release{false};

// PLC_shutdown is a plain integer in the module, so the atomic view lets the probe read it while
// another thread sets it.
int32_t shutdown_now() { return std::atomic_ref<int32_t>(PLC_shutdown).load(); }

void reset() {
    for (auto &r : records) {
        r.tick = 0;
        r.shutdown_in_program = -1;
        r.shutdown_in_publication = -1;
        r.save_forced = -1;
        r.clock_ns = 0;
    }
    count = 0;
    published = 0;
    hold_next = false;
    hold_after_publication = false;
    holding = false;
    release = false;
}

}  // namespace cycle_probe

}  // namespace

// With the linker's wrap option, calls to config_run__ go to the __wrap_ function, and the __real_
// name reaches the module's own one.
extern "C" void __real_config_run__(uint32_t tick);
extern "C" void __real___publish_debug(void);

extern "C" void __wrap_config_run__(uint32_t tick) {
    using namespace cycle_probe;
    int n = count.load();
    if (n < kRecords) {
        records[n].tick = tick;
        records[n].shutdown_in_program = shutdown_now();
        records[n].clock_ns = plc::runtime::cycle_clock_ns();
    }
    count.store(n + 1);
    if (hold_next.exchange(false)) {
        holding = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    }
    __real_config_run__(tick);
}

extern "C" void __wrap___publish_debug(void) {
    using namespace cycle_probe;
    int n = published.load();
    if (n < kRecords) {
        records[n].shutdown_in_publication = shutdown_now();
        // Sampled before the real publication, so it shows the answer the retain save is about to
        // meet, not one changed by a later stop.
        records[n].save_forced = ForceSaveRetainReq();
    }
    published.store(n + 1);
    __real___publish_debug();
    // This hold comes after the real publication, when the cycle's save is already decided; a stop
    // arriving now can't affect it.
    if (hold_after_publication.exchange(false)) {
        holding = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    }
}

namespace {

// Lifecycle tests that also watch and hold cycles through the probe.
class LastCycle : public Lifecycle {
protected:
    void SetUp() override {
        Lifecycle::SetUp();
        // The probe is cleared while no cycle thread is running, since reset() writes many fields
        // one after another.
        cycle_probe::reset();
    }
    void TearDown() override {
        // A test that failed early may leave a cycle held, and stopPLC in the base teardown waits
        // for that cycle. Without the release first, it would never return.
        cycle_probe::release = true;
        Lifecycle::TearDown();
    }
};

// A stop while the thread waits: one more complete cycle runs, and PLC_shutdown
// is 1 all through it, so its publication forces the retain save.
TEST_F(LastCycle, StopWhileWaitingRunsALastCycleThatSeesTheStopAndForcesTheSave) {
    common_ticktime__ = 60ull * 1000000000ull;
    ASSERT_EQ(startPLC(), 0);
    std::this_thread::sleep_for(50ms);
    // Checks that no cycle ran before the stop, so that record 0 can only belong to the last
    // cycle.
    ASSERT_EQ(cycle_probe::count.load(), 0);
    stopPLC();
    ASSERT_EQ(cycle_probe::count.load(), 1);
    ASSERT_EQ(cycle_probe::published.load(), 1);
    const auto &last = cycle_probe::records[0];
    EXPECT_EQ(last.shutdown_in_program.load(), 1);
    EXPECT_EQ(last.shutdown_in_publication.load(), 1);
    EXPECT_EQ(last.save_forced.load(), 1);
}

// A stop while a cycle runs (held inside its program): that cycle completes,
// its publication sees the stop and forces the save, and no cycle follows,
// although several periods pass while it is held.
TEST_F(LastCycle, StopWhileACycleRunsEndsAfterThatCycleWhichForcesTheSave) {
    common_ticktime__ = 5000000;  // 5 ms
    ASSERT_EQ(startPLC(), 0);
    // Lets a few ordinary cycles publish first; the loop at the end uses them to show that the
    // save isn't forced without a stop.
    ASSERT_TRUE(eventually([] { return cycle_probe::published.load() >= 3; }));
    cycle_probe::hold_next = true;
    ASSERT_TRUE(eventually([] { return cycle_probe::holding.load(); }));
    // The held cycle was counted before holding was raised, so its record is count - 1. After
    // three full cycles and a held fourth, count is 4 and held is 3.
    const int held = cycle_probe::count.load() - 1;
    const uint32_t held_tick = cycle_probe::records[held].tick.load();

    // stopPLC waits for the held cycle to end, so it needs its own thread while this one releases
    // the cycle.
    std::thread stopper([] { stopPLC(); });
    // The release must wait for this flag; otherwise the cycle might publish before the stop and
    // one more cycle would follow.
    ASSERT_TRUE(eventually([] { return cycle_probe::shutdown_now() == 1; }));
    std::this_thread::sleep_for(60ms);  // a dozen periods: none may start a cycle
    EXPECT_EQ(cycle_probe::count.load(), held + 1) << "a cycle began while one was running";
    cycle_probe::release = true;
    stopper.join();

    EXPECT_EQ(cycle_probe::count.load(), held + 1) << "a cycle began after the stop";
    EXPECT_EQ(cycle_probe::published.load(), held + 1);
    // The tick still has the value passed to the held cycle, so nothing advanced it afterwards.
    EXPECT_EQ(load(__tick), held_tick);
    const auto &last = cycle_probe::records[held];
    EXPECT_EQ(last.shutdown_in_program.load(), 0) << "the cycle began before the stop";
    EXPECT_EQ(last.shutdown_in_publication.load(), 1);
    EXPECT_EQ(last.save_forced.load(), 1);
    for (int i = 0; i < held; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycle_probe::records[i].save_forced.load(), 0);
    }
    expect_no_handles();
}

// A stop that comes after a cycle's publication began (a host that stops as
// soon as a sample reaches it does just that) is too late for that cycle's
// save: one more cycle follows, at once, and it is the one that sees the stop
// and forces the save.
TEST_F(LastCycle, StopAfterACyclesPublicationBeganGetsOneMoreCycleThatForcesTheSave) {
    common_ticktime__ = 60ull * 1000000000ull;  // no expiry of its own comes
    ASSERT_EQ(startPLC(), 0);
    cycle_probe::hold_after_publication = true;  // before the cycle can run
    PLC_SetTimer(0, common_ticktime__);          // one cycle now, then a minute
    ASSERT_TRUE(eventually([] { return cycle_probe::holding.load(); }));
    ASSERT_EQ(cycle_probe::published.load(), 1);

    std::thread stopper([] { stopPLC(); });
    // The first cycle may go on only once the stop is visible, or it could return to its
    // one-minute wait first and the test would cover the plain waiting case instead.
    ASSERT_TRUE(eventually([] { return cycle_probe::shutdown_now() == 1; }));
    cycle_probe::release = true;
    stopper.join();

    ASSERT_EQ(cycle_probe::count.load(), 2) << "the held cycle, then exactly one more";
    // This was recorded before the stop began, so the first cycle's save wasn't forced and only
    // the second one does it.
    EXPECT_EQ(cycle_probe::records[0].save_forced.load(), 0);
    EXPECT_EQ(cycle_probe::records[1].shutdown_in_program.load(), 1);
    EXPECT_EQ(cycle_probe::records[1].shutdown_in_publication.load(), 1);
    EXPECT_EQ(cycle_probe::records[1].save_forced.load(), 1);
    expect_no_handles();
}

}  // namespace

namespace {

// Real cycles at a 10 ms base tick: the timers' clock of every cycle lies on
// the grid of the timer's arming (its first due time plus whole periods),
// whatever the wake-up's lateness; a re-arming (as tick alignment makes)
// moves the grid, and the later cycles follow it.
TEST_F(LastCycle, ThreadedCyclesReadTheTimersClockOnTheGridOfTheArming) {
    common_ticktime__ = 10'000'000;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return cycle_probe::count.load() >= 6; }));
    const int before_rearm = cycle_probe::count.load();
    PLC_SetTimer(3'500'000, 7'000'000);
    ASSERT_TRUE(eventually([&] { return cycle_probe::count.load() >= before_rearm + 6; }));
    stopPLC();

    const std::vector<plc::fake::arming> armings = plc::fake::armings();
    ASSERT_EQ(armings.size(), 2u);
    ASSERT_TRUE(armings[0].succeeded && armings[1].succeeded);
    const int cycles = std::min(cycle_probe::count.load(), cycle_probe::kRecords);
    int on_new_grid = 0;
    int64_t previous = 0;
    for (int n = 0; n < cycles; ++n) {
        SCOPED_TRACE(testing::Message() << "cycle " << n);
        const int64_t clock = cycle_probe::records[n].clock_ns.load();
        EXPECT_GE(clock, previous);
        previous = clock;
        const bool first_grid = clock >= armings[0].first_due_ns &&
                                (clock - armings[0].first_due_ns) % 10'000'000 == 0;
        const bool second_grid = clock >= armings[1].first_due_ns &&
                                 (clock - armings[1].first_due_ns) % 7'000'000 == 0;
        EXPECT_TRUE(first_grid || second_grid)
            << "clock " << clock << " is on neither grid (first due " << armings[0].first_due_ns
            << " / " << armings[1].first_due_ns << ")";
        if (n >= before_rearm + 2) {
            EXPECT_TRUE(second_grid || n == cycles - 1) << "a cycle after the re-arming";
            if (second_grid) ++on_new_grid;
        }
    }
    EXPECT_GE(on_new_grid, 3);
}

}  // namespace

// ---- handing a run over to another module ----

namespace {

using HandOver = LastCycle;

int64_t monotonic_now() { return plc::platform::monotonic_ns(); }

// The run ends after a normal cycle: that cycle never sees PLC_shutdown and
// forces no save, no closing cycle follows (not at the end, not at the stop),
// and the slot after it is reported on the cycles' own grid.
TEST_F(HandOver, EndAfterCycleRunsNoClosingCycleAndReportsTheNextSlot) {
    common_ticktime__ = 5000000;  // 5 ms
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return cycle_probe::published.load() >= 3; }));
    uint32_t last_tick = 0;
    int64_t next_due = 0;
    ASSERT_EQ(PLC_EndRunAfterCycle(&last_tick, &next_due), 0);
    const int ran = cycle_probe::count.load();
    EXPECT_EQ(cycle_probe::published.load(), ran) << "the last cycle was cut short";
    std::this_thread::sleep_for(30ms);  // six periods
    EXPECT_EQ(cycle_probe::count.load(), ran) << "a cycle ran after the end";
    const auto &last = cycle_probe::records[ran - 1];
    EXPECT_EQ(last_tick, last.tick.load());
    EXPECT_EQ(next_due, last.clock_ns.load() + 5000000);
    for (int i = 0; i < ran; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycle_probe::records[i].shutdown_in_publication.load(), 0);
        EXPECT_EQ(cycle_probe::records[i].save_forced.load(), 0);
    }
    EXPECT_EQ(PLC_EndRunAfterCycle(nullptr, nullptr), 1) << "no thread runs any more";
    stopPLC();
    EXPECT_EQ(cycle_probe::count.load(), ran) << "the stop of an ended run ran a cycle";
    expect_no_handles();
    EXPECT_EQ(startPLC(), 0) << "a plain start follows as after any stop";
}

// A run ended while a cycle runs ends after that very cycle.
TEST_F(HandOver, EndWhileACycleRunsEndsAfterThatCycle) {
    common_ticktime__ = 5000000;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return cycle_probe::published.load() >= 2; }));
    cycle_probe::hold_next = true;
    ASSERT_TRUE(eventually([] { return cycle_probe::holding.load(); }));
    const int held = cycle_probe::count.load();
    std::thread ender([] { EXPECT_EQ(PLC_EndRunAfterCycle(nullptr, nullptr), 0); });
    std::this_thread::sleep_for(30ms);
    cycle_probe::release = true;
    ender.join();
    EXPECT_EQ(cycle_probe::count.load(), held);
    EXPECT_EQ(cycle_probe::published.load(), held);
}

// A prepared run has its program initialised and no thread; it begins on the
// tick and due time given, and its cycles keep that grid.
TEST_F(HandOver, PreparedRunBeginsOnTheGivenTickAndDueTime) {
    common_ticktime__ = 5000000;
    ASSERT_EQ(PLC_PrepareRun(), 0);
    EXPECT_EQ(load(PLC_thread), nullptr);
    EXPECT_NE(load(debug_sem), nullptr);
    EXPECT_EQ(startPLC(), 1) << "a prepared run is a run";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cycle_probe::count.load(), 0);
    const int64_t due = monotonic_now() + 20000000;
    ASSERT_EQ(PLC_BeginRunAt(41, due), 0);
    ASSERT_TRUE(eventually([] { return cycle_probe::published.load() >= 3; }));
    EXPECT_EQ(cycle_probe::records[0].tick.load(), 42u);
    EXPECT_EQ(cycle_probe::records[1].tick.load(), 43u);
    EXPECT_EQ(cycle_probe::records[0].clock_ns.load(), due);
    EXPECT_EQ(cycle_probe::records[1].clock_ns.load(), due + 5000000);
    EXPECT_EQ(PLC_BeginRunAt(1, due), 1) << "it runs already";
}

// A due time already past: the first cycle comes at once, its clock on the
// slot of the grid it falls in (no slot is skipped, none invented).
TEST_F(HandOver, ADueTimeInThePastStartsAtOnceOnTheGrid) {
    common_ticktime__ = 5000000;
    ASSERT_EQ(PLC_PrepareRun(), 0);
    const int64_t due = monotonic_now() - 12000000;  // 2.4 periods ago
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(PLC_BeginRunAt(7, due), 0);
    ASSERT_TRUE(eventually([] { return cycle_probe::published.load() >= 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(cycle_probe::records[0].tick.load(), 8u);
    const int64_t clock = cycle_probe::records[0].clock_ns.load();
    EXPECT_EQ((clock - due) % 5000000, 0) << "off the grid";
    EXPECT_GE(clock, due + 10000000);
}

// Ending a prepared run, or one whose beginning failed, runs no cycle and
// leaves nothing behind; a beginning without a prepared run is refused.
TEST_F(HandOver, RefusalsAndFailuresLeaveNoRunBehind) {
    EXPECT_EQ(PLC_BeginRunAt(0, 0), 1);
    EXPECT_EQ(PLC_EndRunAfterCycle(nullptr, nullptr), 1);
    common_ticktime__ = 5000000;
    ASSERT_EQ(PLC_PrepareRun(), 0);
    EXPECT_EQ(PLC_PrepareRun(), 1);
    EXPECT_EQ(PLC_EndRunAfterCycle(nullptr, nullptr), 1) << "no thread to end";
    stopPLC();
    EXPECT_EQ(cycle_probe::count.load(), 0);
    expect_no_handles();

    ASSERT_EQ(PLC_PrepareRun(), 0);
    plc::fake::fail_call(op::timer_arm, EINVAL);
    {
        stdout_capture out;
        EXPECT_EQ(PLC_BeginRunAt(3, monotonic_now()), 1);
        EXPECT_EQ(out.text(), "SetWaitableTimer failed (22)\n");
    }
    expect_no_handles();
    EXPECT_EQ(PLC_PrepareRun(), 0) << "the failed beginning ended its run";
    stopPLC();
    EXPECT_EQ(cycle_probe::count.load(), 0);
}

}  // namespace

namespace {

// A run ended for a replacement that then failed to begin goes on: it begins
// again in the slot it was to hand over, with its tick continuing.
TEST_F(HandOver, AnEndedRunCanBeginAgainWhereItEnded) {
    common_ticktime__ = 5000000;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return cycle_probe::published.load() >= 2; }));
    uint32_t tick = 0;
    int64_t due = 0;
    ASSERT_EQ(PLC_EndRunAfterCycle(&tick, &due), 0);
    const int ran = cycle_probe::count.load();
    ASSERT_EQ(PLC_BeginRunAt(tick, due), 0);
    ASSERT_TRUE(eventually([&] { return cycle_probe::published.load() >= ran + 2; }));
    EXPECT_EQ(cycle_probe::records[ran].tick.load(), tick + 1);
    EXPECT_EQ(cycle_probe::records[ran].clock_ns.load(), due);
    stopPLC();
    expect_no_handles();
}

}  // namespace
