// The host synchronisation primitives: compare-exchanges, the host scripts'
// lock and wake-up, RT-to-nRT signals and the yield.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime_internal.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using plc::fake::op;
using namespace std::chrono_literals;

std::string message_at(uint8_t level, uint32_t index) {
    char buf[512];
    uint32_t size = GetLogMessage(level, index, buf, sizeof buf, nullptr, nullptr, nullptr);
    return std::string(buf, size < sizeof buf ? size : sizeof buf);
}

// Runs `call` on its own thread; tells whether it has returned and what.
class blocking_call {
public:
    explicit blocking_call(int (*call)()) : thread_([this, call] {
        result_.store(call());
        done_.store(true);
    }) {}
    ~blocking_call() {
        if (thread_.joinable()) thread_.join();
    }
    bool returned() const { return done_.load(); }
    bool returns_within(std::chrono::milliseconds limit) const {
        return eventually([this] { return returned(); }, limit);
    }
    int result() {
        thread_.join();
        return result_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> result_{-100};
    std::thread thread_;
};

// ------------------------------------------------------- compare-exchange ---

TEST(CompareExchange, ThirtyTwoBitResultIsThePreviousValue) {
    struct {
        int32_t word, compared, exchange, result, after;
    } cases[] = {
        {0, 0, 1, 0, 1},
        {1, 0, 1, 1, 1},  // the same call again: no exchange
        {5, 3, 9, 5, 5},
        {-7, -7, INT32_MIN, -7, INT32_MIN},
        {INT32_MAX, INT32_MAX, -1, INT32_MAX, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        int32_t volatile word = c.word;
        EXPECT_EQ(AtomicCompareExchange(&word, c.compared, c.exchange), c.result);
        EXPECT_EQ(word, c.after);
    }
}

TEST(CompareExchange, SixtyFourBitResultIsThePreviousValue) {
    struct {
        int64_t word, compared, exchange, result, after;
    } cases[] = {
        {0, 0, 1, 0, 1},
        {1, 0, 1, 1, 1},
        {0x100000000LL, 0, 7, 0x100000000LL, 0x100000000LL},  // differs only in the high half
        {0x100000000LL, 0x100000000LL, -1, 0x100000000LL, -1},
        {INT64_MIN, INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        int64_t word = c.word;
        EXPECT_EQ(AtomicCompareExchange64(&word, c.compared, c.exchange), c.result);
        EXPECT_EQ(word, c.after);
    }
}

TEST(CompareExchange, MisalignedSixtyFourBitWordStillWorks) {
    alignas(8) unsigned char bytes[16] = {};
    auto *word = reinterpret_cast<int64_t *>(bytes + 3);
    int64_t value = 0x1122334455667788LL;
    std::memcpy(bytes + 3, &value, sizeof value);
    EXPECT_EQ(AtomicCompareExchange64(word, value, 42), value);
    int64_t after = 0;
    std::memcpy(&after, bytes + 3, sizeof after);
    EXPECT_EQ(after, 42);
}

// A misaligned word can't take a hardware exchange; it is exchanged under
// Atomic64CS, consistently for every caller, as the 64-bit one is.
TEST(CompareExchange, MisalignedThirtyTwoBitWordStillWorks) {
    alignas(8) unsigned char bytes[12] = {};
    auto *word = reinterpret_cast<int32_t volatile *>(bytes + 1);
    const int32_t value = 0x11223344;
    std::memcpy(bytes + 1, &value, sizeof value);
    EXPECT_EQ(AtomicCompareExchange(word, 7, 8), value) << "no exchange";
    EXPECT_EQ(AtomicCompareExchange(word, value, -5), value);
    int32_t after = 0;
    std::memcpy(&after, bytes + 1, sizeof after);
    EXPECT_EQ(after, -5);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[5], 0) << "nothing beyond the word is touched";
}

TEST(CompareExchange, NullWordReportsNoExchange) {
    EXPECT_NE(AtomicCompareExchange(nullptr, 5, 6), 5);
    EXPECT_NE(AtomicCompareExchange64(nullptr, 5, 6), 5);
    EXPECT_NE(AtomicCompareExchange(nullptr, -1, 0), -1);
}

// Increments done only through compare-exchange loops on many threads add up
// exactly when every exchange is atomic.
TEST(CompareExchange, ConcurrentIncrementsAreNeverLost) {
    constexpr int kThreads = 4, kEach = 20000;
    alignas(4) int32_t word32 = 0;
    alignas(8) int64_t word64 = 0x7FFFFFF0LL;  // crosses into the high half on the way
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                int32_t seen = load(word32);
                while (AtomicCompareExchange(&word32, seen, seen + 1) != seen) seen = load(word32);
                int64_t seen64 = AtomicCompareExchange64(&word64, 0, 0);  // a locked read
                while (AtomicCompareExchange64(&word64, seen64, seen64 + 1) != seen64) {
                    seen64 = AtomicCompareExchange64(&word64, 0, 0);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(word32, kThreads * kEach);
    EXPECT_EQ(word64, 0x7FFFFFF0LL + kThreads * kEach);
}

// ------------------------------------------------ the host scripts' lock ---

class PythonSync : public module_test {
protected:
    void TearDown() override {
        stopPLC();
        module_test::TearDown();
    }
    static void start() {
        common_ticktime__ = 60ull * 1000000000ull;  // no cycle gets in the way
        ASSERT_EQ(startPLC(), 0);
    }
    static void expect_all_fail_at_once() {
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(LockPython(), PLC_WAIT_FAILED);
        EXPECT_EQ(TryLockPython(), 0);
        EXPECT_EQ(UnLockPython(), 0);
        EXPECT_EQ(WaitPythonCommands(), PLC_WAIT_FAILED);
        EXPECT_EQ(UnBlockPythonCommands(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    }
};

TEST_F(PythonSync, EverythingFailsAtOnceBeforeStartAndAfterStop) {
    expect_all_fail_at_once();
    start();
    stopPLC();
    expect_all_fail_at_once();
    start();  // a new run has fresh semaphores
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(UnLockPython(), 1);
}

TEST_F(PythonSync, TryLockFailsWhileHeldAndSucceedsAfterAReleaseFromAnotherThread) {
    start();
    EXPECT_EQ(LockPython(), PLC_WAIT_ACQUIRED);
    EXPECT_EQ(TryLockPython(), 0);
    std::thread other([] { EXPECT_EQ(UnLockPython(), 1); });
    other.join();
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(UnLockPython(), 1);
    EXPECT_EQ(UnLockPython(), 0) << "a release while free fails; the count stays at one";
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(UnLockPython(), 1);
}

TEST_F(PythonSync, LockWaitsUntilReleased) {
    start();
    ASSERT_EQ(LockPython(), PLC_WAIT_ACQUIRED);
    blocking_call waiter(LockPython);
    EXPECT_FALSE(waiter.returns_within(100ms));
    EXPECT_EQ(UnLockPython(), 1);
    EXPECT_TRUE(waiter.returns_within(10s));
    EXPECT_EQ(waiter.result(), PLC_WAIT_ACQUIRED);
    EXPECT_EQ(TryLockPython(), 0) << "the waiter holds the lock now";
    EXPECT_EQ(UnLockPython(), 1);
}

TEST_F(PythonSync, TwoWakeUpsBeforeAWaitWakeItOnce) {
    start();
    EXPECT_EQ(UnBlockPythonCommands(), 1);
    EXPECT_EQ(UnBlockPythonCommands(), 0);
    EXPECT_EQ(WaitPythonCommands(), PLC_WAIT_ACQUIRED);
    blocking_call second(WaitPythonCommands);
    EXPECT_FALSE(second.returns_within(100ms));
    EXPECT_EQ(UnBlockPythonCommands(), 1);
    EXPECT_TRUE(second.returns_within(10s));
    EXPECT_EQ(second.result(), PLC_WAIT_ACQUIRED);
}

// Sleepers on one semaphore: every post is taken by exactly one of them, and
// none is lost between a waiter's last look at the count and its sleep.
TEST_F(PythonSync, EveryWakeUpReachesOneOfSeveralSleepingWaiters) {
    start();
    constexpr int kWaiters = 3, kPosts = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&] {
            while (WaitPythonCommands() == PLC_WAIT_ACQUIRED) ++taken;
        });
    }
    int posted = 0;
    for (int i = 0; i < kPosts; ++i) {
        // Wake-ups don't add up: post the next once the last was taken.
        ASSERT_TRUE(eventually([&] { return taken.load() == posted; })) << "a wake-up was lost";
        ASSERT_EQ(UnBlockPythonCommands(), 1);
        ++posted;
    }
    EXPECT_TRUE(eventually([&] { return taken.load() == posted; }));
    stopPLC();  // ends the waits still in progress
    for (auto &t : waiters) t.join();
    EXPECT_EQ(taken.load(), kPosts);
}

TEST_F(PythonSync, LockAndWakeUpAreSeparate) {
    start();
    EXPECT_EQ(UnBlockPythonCommands(), 1);
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(WaitPythonCommands(), PLC_WAIT_ACQUIRED);
    EXPECT_EQ(UnLockPython(), 1);
}

// ------------------------------------------------------ RT-to-nRT signals ---

class RtToNrtSignal : public module_test {};

TEST_F(RtToNrtSignal, FirstWaitPassesAndLaterWaitsNeedAnUnblockThatDoesNotAddUp) {
    char name[] = "motion";
    void *signal = create_RT_to_nRT_signal(name);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(wait_RT_to_nRT_signal(signal), PLC_WAIT_ACQUIRED);
    EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 1);
    EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 0);
    EXPECT_EQ(wait_RT_to_nRT_signal(signal), PLC_WAIT_ACQUIRED);

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(wait_RT_to_nRT_signal(signal), PLC_WAIT_ACQUIRED);
        woke.store(true);
    });
    EXPECT_FALSE(eventually([&] { return woke.load(); }, 100ms));
    EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 1);
    waiter.join();
    EXPECT_TRUE(woke.load());
    delete_RT_to_nRT_signal(signal);
    EXPECT_EQ(GetLogCount(0), 0u);
}

TEST_F(RtToNrtSignal, SignalsAreIndependentAndNeedNoStartedPlc) {
    char a_name[] = "a", b_name[] = "b";
    void *a = create_RT_to_nRT_signal(a_name);
    void *b = create_RT_to_nRT_signal(b_name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(wait_RT_to_nRT_signal(a), PLC_WAIT_ACQUIRED);
    EXPECT_EQ(unblock_RT_to_nRT_signal(b), 0) << "b still holds its first count";
    EXPECT_EQ(unblock_RT_to_nRT_signal(a), 1);
    delete_RT_to_nRT_signal(a);
    EXPECT_EQ(wait_RT_to_nRT_signal(b), PLC_WAIT_ACQUIRED);
    delete_RT_to_nRT_signal(b);
}

// A signal used by one thread while its owner deletes it is the host's own
// fault, but it must never reach into the PLC: a deleted signal's semaphore
// is never handed to a run.
TEST_F(RtToNrtSignal, DeletedSignalsSemaphoreIsNeverReusedByARun) {
    char name[] = "late";
    std::vector<plc_semaphore *> deleted;
    for (int i = 0; i < 4; ++i) {
        void *signal = create_RT_to_nRT_signal(name);
        ASSERT_NE(signal, nullptr);
        deleted.push_back(*static_cast<plc_semaphore **>(signal));  // the block holds the handle
        delete_RT_to_nRT_signal(signal);
    }
    common_ticktime__ = 60ull * 1000000000ull;
    ASSERT_EQ(startPLC(), 0);
    for (plc_semaphore *run : {load(debug_sem), load(debug_wait_sem), load(python_sem),
                               load(python_wait_sem)}) {
        EXPECT_EQ(std::find(deleted.begin(), deleted.end(), run), deleted.end());
    }
    stopPLC();
    // A new signal may reuse a deleted signal's memory.
    void *again = create_RT_to_nRT_signal(name);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), *static_cast<plc_semaphore **>(again)),
              deleted.end());
    delete_RT_to_nRT_signal(again);
}

// The scheduler state of a thread of this process ('R', 'S', ...), or 0.
char thread_state(pid_t tid) {
    std::FILE *stat = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (stat == nullptr) return 0;
    char line[512] = {};
    std::size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    const char *close = std::strrchr(line, ')');
    return close != nullptr && close + 2 < line + n ? close[2] : 0;
}

// Waiters blocked in a signal when its owner deletes it: every one returns
// a failed wait, and none takes a count of a signal created afterwards in
// the same memory (the last waiter out gives the memory back, not the
// delete). Under the sanitizers this also shows that no waiter reads freed
// or reused memory.
TEST_F(RtToNrtSignal, WaitersInProgressWhenItIsDeletedLeaveWithoutTouchingItsSuccessor) {
    char name[] = "deleted";
    for (int waiters : {1, 2, 5}) {
        for (int round = 0; round < 40; ++round) {
            void *signal = create_RT_to_nRT_signal(name);
            ASSERT_NE(signal, nullptr);
            ASSERT_EQ(wait_RT_to_nRT_signal(signal), PLC_WAIT_ACQUIRED);  // its first count
            std::vector<std::atomic<pid_t>> tids(static_cast<std::size_t>(waiters));
            std::vector<int> results(static_cast<std::size_t>(waiters), -1);
            std::vector<std::thread> threads;
            for (int i = 0; i < waiters; ++i) {
                threads.emplace_back([&, i] {
                    tids[static_cast<std::size_t>(i)].store(gettid());
                    results[static_cast<std::size_t>(i)] = wait_RT_to_nRT_signal(signal);
                });
            }
            // In progress: every waiter has read the signal (a wait that has
            // not, beside a delete, is the host's own use after free) and
            // sleeps in its semaphore, the only place it can sleep.
            for (auto &tid : tids) {
                while (tid.load() == 0) std::this_thread::yield();
                ASSERT_TRUE(eventually([&] { return thread_state(tid.load()) == 'S'; }));
            }
            delete_RT_to_nRT_signal(signal);
            // Created while the old waiters may still be leaving.
            void *successor = create_RT_to_nRT_signal(name);
            ASSERT_NE(successor, nullptr);
            for (std::thread &t : threads) t.join();
            for (int r : results) EXPECT_EQ(r, PLC_WAIT_FAILED);
            EXPECT_EQ(unblock_RT_to_nRT_signal(successor), 0)
                << "a waiter of the deleted signal took the successor's first count";
            delete_RT_to_nRT_signal(successor);
        }
    }
}

// The delete must not wait for a waiter to leave: a waiter of normal
// priority on the processor of a real-time deleter might never run again
// while the deleter waited. Both threads are put on one processor and the
// deleter is made SCHED_FIFO; skipped where real-time scheduling is refused.
TEST_F(RtToNrtSignal, DeleteReturnsWhileAWaiterCannotRun) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpu < 0; --c)
        if (CPU_ISSET(c, &allowed)) cpu = c;
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs a second processor for the watchdog";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    char name[] = "inversion";
    void *signal = create_RT_to_nRT_signal(name);
    ASSERT_NE(signal, nullptr);
    ASSERT_EQ(wait_RT_to_nRT_signal(signal), PLC_WAIT_ACQUIRED);
    std::atomic<bool> waiter_in{false};
    std::atomic<int> waiter_result{-1};
    std::thread waiter([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        waiter_in.store(true);
        waiter_result.store(wait_RT_to_nRT_signal(signal));
    });
    while (!waiter_in.load()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // asleep in its wait

    std::atomic<int> deleter_state{0};  // 1 realtime refused, 2 deleted
    std::chrono::steady_clock::duration delete_took{};  // read after the join
    std::thread deleter([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        sched_param param{};
        param.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            deleter_state.store(1);
            delete_RT_to_nRT_signal(signal);
            return;
        }
        auto before = std::chrono::steady_clock::now();
        delete_RT_to_nRT_signal(signal);
        delete_took = std::chrono::steady_clock::now() - before;
        deleter_state.store(2);
        // Back to normal before the waiter needs the processor to leave.
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    });
    // A delete is a few system calls. A deleter still busy after this long
    // is waiting for the waiter, which can't run: end the process rather
    // than leave a real-time thread spinning on a shared machine.
    if (!eventually([&] { return deleter_state.load() != 0; }, 3s)) {
        ADD_FAILURE() << "the delete waited for a waiter that could not run";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    deleter.join();
    waiter.join();
    EXPECT_EQ(waiter_result.load(), PLC_WAIT_FAILED);
    if (deleter_state.load() == 1) GTEST_SKIP() << "SCHED_FIFO refused here";
    // Where the kernel throttles real-time threads, a waiting delete ends
    // after the throttle lets the waiter run (most of a second); a delete
    // that doesn't wait takes microseconds.
    EXPECT_LT(delete_took, 300ms) << "the delete waited for the waiter";
}

TEST_F(RtToNrtSignal, NullSignalFailsAtOnce) {
    EXPECT_EQ(wait_RT_to_nRT_signal(nullptr), PLC_WAIT_FAILED);
    EXPECT_EQ(unblock_RT_to_nRT_signal(nullptr), 0);
    delete_RT_to_nRT_signal(nullptr);
}

const std::string kAllocPrefix = "Failed allocating memory for RT_to_nRT signal for ";

struct creation_failure {
    const char *label;
    op failing;
    std::size_t name_length;
    std::string (*expected)(const std::string &name);
};

void PrintTo(const creation_failure &c, std::ostream *os) { *os << c.label; }

class SignalCreationFailure : public RtToNrtSignal,
                              public testing::WithParamInterface<creation_failure> {};

TEST_P(SignalCreationFailure, LogsOneLevelZeroMessageWithoutTerminatorAndGivesNull) {
    const creation_failure c = GetParam();
    std::string name;
    for (std::size_t i = 0; i < c.name_length; ++i) name.push_back(static_cast<char>('a' + i % 26));
    plc::fake::fail_call(c.failing, ENOMEM);
    EXPECT_EQ(create_RT_to_nRT_signal(name.data()), nullptr);
    ASSERT_EQ(GetLogCount(0), 1u);
    for (uint8_t level = 1; level < LOG_LEVELS; ++level) EXPECT_EQ(GetLogCount(level), 0u);
    std::string logged = message_at(0, 0);
    std::string expected = c.expected(name);
    EXPECT_EQ(logged.size(), expected.size());
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(logged.find('\0'), std::string::npos);

    // The next creation works again.
    void *signal = create_RT_to_nRT_signal(name.data());
    EXPECT_NE(signal, nullptr);
    delete_RT_to_nRT_signal(signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalCreationFailure,
    testing::Values(
        creation_failure{"AllocationShortName", op::heap_alloc, 6,
                         [](const std::string &n) { return kAllocPrefix + n; }},
        creation_failure{"AllocationNameCutAt255", op::heap_alloc, 300,
                         [](const std::string &n) {
                             std::string m = kAllocPrefix + n;
                             EXPECT_GT(m.size(), 255u);
                             return m.substr(0, 255);
                         }},
        creation_failure{"AllocationEmptyName", op::heap_alloc, 0,
                         [](const std::string &) { return kAllocPrefix; }},
        creation_failure{"SemaphoreShortName", op::semaphore_create, 6,
                         [](const std::string &n) {
                             return "startPLC CreateSemaphore " + n + " error: 12\n";
                         }},
        creation_failure{"SemaphoreNameCutAt254", op::semaphore_create, 300,
                         [](const std::string &n) {
                             return ("startPLC CreateSemaphore " + n).substr(0, 254);
                         }}),
    [](const testing::TestParamInfo<creation_failure> &p) { return std::string(p.param.label); });

TEST_F(RtToNrtSignal, NullNameIsTreatedAsEmpty) {
    plc::fake::fail_call(op::heap_alloc, ENOMEM);
    EXPECT_EQ(create_RT_to_nRT_signal(nullptr), nullptr);
    EXPECT_EQ(message_at(0, 0), kAllocPrefix);
    void *signal = create_RT_to_nRT_signal(nullptr);
    ASSERT_NE(signal, nullptr);
    delete_RT_to_nRT_signal(signal);
}

// ------------------------------------------------------------------ yield ---

// Pins the calling thread to one processor; false when it can't.
bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

int some_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return -1;
}

// 1 only when another thread got the processor. With a busy thread ready on
// the same processor a yield hands it over; with nothing else ready there it
// comes back at once. The machine is shared, so each outcome is only asked
// to show up within many tries.
TEST(Reschedule, TellsWhetherAnotherThreadGotTheProcessor) {
    const int cpu = some_allowed_cpu();
    ASSERT_GE(cpu, 0);
    std::atomic<bool> stop{false}, spinner_ready{false}, spinner_pinned{false};
    int result = -1;
    std::thread caller([&] {
        ASSERT_TRUE(pin_to(cpu));
        bool saw_nothing_ran = false;
        for (int i = 0; i < 2000 && !saw_nothing_ran; ++i) saw_nothing_ran = nRT_reschedule() == 0;
        EXPECT_TRUE(saw_nothing_ran) << "alone on its processor, a yield reported a switch";

        std::thread spinner([&] {
            spinner_pinned = pin_to(cpu);
            spinner_ready = true;
            while (!stop.load()) {
            }
        });
        while (!spinner_ready.load()) std::this_thread::yield();
        EXPECT_TRUE(spinner_pinned.load());
        bool saw_switch = false;
        for (int i = 0; i < 2000 && !saw_switch; ++i) saw_switch = nRT_reschedule() == 1;
        stop = true;
        spinner.join();
        result = saw_switch ? 1 : 0;
    });
    caller.join();
    EXPECT_EQ(result, 1) << "a busy thread on the same processor never got it";
}


// ------------------------------------------- stale handles across a restart ---

namespace stale {

// A host call that reads a semaphore handle of one run and is then delayed,
// right before it acts on it, while another thread stops and starts the PLC.
// Closed semaphores are reused by the next start, so without a gate the
// delayed call would act on an object of the new run (the new run's debug
// semaphores reuse the old Python ones). The delay is the test platform's
// pause point inside the semaphore operation.
struct delayed_call {
    const char *label;
    int (*call)();
    plc::fake::pause_point where;
    int refused;  // its result on a semaphore the stop has shut
};

void PrintTo(const delayed_call &c, std::ostream *os) { *os << c.label; }

class StaleHandle : public module_test, public testing::WithParamInterface<delayed_call> {
protected:
    void TearDown() override {
        plc::fake::resume_paused();
        stopPLC();
        module_test::TearDown();
    }
};

TEST_P(StaleHandle, DelayedAcrossAStopAndAStartTouchesNothingOfTheNewRun) {
    const delayed_call c = GetParam();
    common_ticktime__ = 2000000;
    suspendDebug(1);  // off, as at load: no sample until the one asked for below
    ASSERT_EQ(startPLC(), 0);
    // Each call would succeed at once on the run it read its handle in.
    if (c.call == WaitPythonCommands) ASSERT_EQ(UnBlockPythonCommands(), 1);
    if (c.call == UnLockPython) ASSERT_EQ(LockPython(), PLC_WAIT_ACQUIRED);

    std::atomic<int> result{-100};
    std::thread host([&] {
        plc::fake::pause_this_thread_at(c.where);
        result = c.call();
    });
    ASSERT_TRUE(eventually([] { return plc::fake::paused(); }));

    std::atomic<bool> restarted{false};
    std::thread lifecycle([&] {
        stopPLC();
        EXPECT_EQ(startPLC(), 0);
        restarted = true;
    });
    // The stop must wait for the delayed call: it has read a handle of the
    // run being stopped.
    EXPECT_TRUE(eventually([] { return plc::runtime::run_gate_draining(); }));
    EXPECT_FALSE(eventually([&] { return restarted.load(); }, 200ms))
        << "the stop closed the run's semaphores under a host call";
    plc::fake::resume_paused();
    host.join();
    lifecycle.join();
    EXPECT_EQ(result.load(), c.refused) << "acted on the stopped run's shut semaphore";

    // The new run's objects are as a start leaves them: the debug section
    // and the sample wake-up work (a sample of the new run reaches a
    // collector, with its values), the Python lock has its one count and
    // the command wake-up none.
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(RegisterDebugVariable(14, nullptr), REGISTER_OK);
    resumeDebug();
    const uint32_t start_tick = load(__tick);
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 1u) << "woken for no sample";
    EXPECT_GE(tick, start_tick);
    FreeDebugData();
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(UnLockPython(), 1);
    EXPECT_EQ(UnBlockPythonCommands(), 1) << "a stale wake-up is pending";
    EXPECT_EQ(WaitPythonCommands(), PLC_WAIT_ACQUIRED);
}

using plc::fake::pause_point;
INSTANTIATE_TEST_SUITE_P(
    EveryPythonCall, StaleHandle,
    testing::Values(delayed_call{"LockPython", LockPython, pause_point::semaphore_wait,
                                 PLC_WAIT_FAILED},
                    delayed_call{"TryLockPython", TryLockPython, pause_point::semaphore_wait, 0},
                    delayed_call{"UnLockPython", UnLockPython, pause_point::semaphore_release, 0},
                    delayed_call{"WaitPythonCommands", WaitPythonCommands,
                                 pause_point::semaphore_wait, PLC_WAIT_FAILED},
                    delayed_call{"UnBlockPythonCommands", UnBlockPythonCommands,
                                 pause_point::semaphore_release, 0}),
    [](const testing::TestParamInfo<delayed_call> &p) { return std::string(p.param.label); });

}  // namespace stale

}  // namespace
