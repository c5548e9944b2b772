// Faults injected through the test platform, beyond the single failures of
// lifecycle_test.cpp and host_sync_test.cpp: every creation step of a start
// failing in turn, again and again, leaves no descriptor and no memory behind
// (LeakSanitizer checks the memory in the asan preset); a timer wait failing
// in the middle of a run ends the thread after complete cycles and the next
// start runs normally; starts failing at random steps while host threads keep
// calling the synchronisation primitives and the logs neither block those
// threads for good nor disturb them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using plc::fake::op;
using namespace std::chrono_literals;

// Open file descriptors of this process: a timer is two of them.
int open_descriptors() {
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

bool no_handles() {
    return load(PLC_timer) == nullptr && load(PLC_thread) == nullptr && load(debug_sem) == nullptr &&
           load(debug_wait_sem) == nullptr && load(python_sem) == nullptr &&
           load(python_wait_sem) == nullptr;
}

struct start_step {
    const char *name;
    op operation;
    int skip;
    const char *message;
};

// Every creation step of startPLC, in the order the start takes them.
const start_step kSteps[] = {
    {"debug_sem", op::semaphore_create, 0, "startPLC CreateSemaphore debug_sem error: 12\n"},
    {"debug_wait_sem", op::semaphore_create, 1, "startPLC CreateSemaphore debug_wait_sem error: 12\n"},
    {"python_sem", op::semaphore_create, 2, "startPLC CreateSemaphore python_sem error: 12\n"},
    {"python_wait_sem", op::semaphore_create, 3, "startPLC CreateSemaphore python_wait_sem error: 12\n"},
    {"timer", op::timer_create, 0, "CreateWaitableTimer failed (12)\n"},
    {"timer arming", op::timer_arm, 0, "SetWaitableTimer failed (12)\n"},
    {"thread", op::thread_create, 0, "startPLC CreateThread error: 12\n"},
};

class FaultInjection : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        common_ticktime__ = 1000000;
    }
    void TearDown() override {
        stopPLC();
        module_test::TearDown();
    }
};

TEST_F(FaultInjection, EveryStartStepFailingAgainAndAgainLeavesNothingBehind) {
    const int baseline = open_descriptors();
    for (int round = 0; round < 5; ++round) {
        for (const start_step &step : kSteps) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", failing " << step.name);
            plc::fake::fail_call(step.operation, ENOMEM, step.skip);
            {
                stdout_capture out;
                EXPECT_EQ(startPLC(), 1);
                EXPECT_EQ(out.text(), step.message);
            }
            EXPECT_TRUE(no_handles());
            EXPECT_EQ(open_descriptors(), baseline);
            stopPLC();  // nothing runs: returns at once
        }
        // And between the failures a run that works.
        uint32_t before = load(__tick);
        ASSERT_EQ(startPLC(), 0);
        EXPECT_TRUE(eventually([&] { return load(__tick) >= before + 2; }));
        stopPLC();
        EXPECT_TRUE(no_handles());
        EXPECT_EQ(open_descriptors(), baseline);
    }
}

TEST_F(FaultInjection, TimerWaitFailingMidRunEndsTheThreadAfterCompleteCycles) {
    const int baseline = open_descriptors();
    // The sixth wait fails: five complete cycles, then the thread ends.
    const uint32_t first = load(__tick);
    plc::fake::fail_call(op::timer_wait, EINTR, 5);
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return load(PLC_shutdown) == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(load(__tick), first + 5);

    // The run's objects are still there for the host until the stop.
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(UnLockPython(), 1);
    EXPECT_NE(UnBlockPythonCommands(), 0);
    EXPECT_EQ(WaitPythonCommands(), PLC_WAIT_ACQUIRED);

    auto before = std::chrono::steady_clock::now();
    stopPLC();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(load(__tick), first + 5) << "no cycle after the failed wait, not even at the stop";
    EXPECT_TRUE(no_handles());
    EXPECT_EQ(open_descriptors(), baseline);

    // The next start runs normally from where the tick stood.
    ASSERT_EQ(startPLC(), 0);
    EXPECT_TRUE(eventually([&] { return load(__tick) >= first + 10; }));
    EXPECT_EQ(load(PLC_shutdown), 0);
    stopPLC();
    EXPECT_EQ(open_descriptors(), baseline);
}

TEST_F(FaultInjection, CollectorWaitingWhenTheCycleThreadDiesGetsTheEmptySampleAtStop) {
    // The debugger on from the first cycle, nothing traced: the first cycle
    // hands over an empty sample, the second finds it unreleased, the third
    // wait fails.
    const uint32_t first = load(__tick);
    resumeDebug();  // not started: switches the debugger on, the section stays free
    plc::fake::fail_call(op::timer_wait, EINTR, 2);
    ASSERT_EQ(startPLC(), 0);
    ASSERT_TRUE(eventually([] { return load(PLC_shutdown) == 1; }));
    uint32_t tick = 0, size = 99;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(tick, first + 1);
    EXPECT_EQ(size, 0u);
    FreeDebugData();

    std::atomic<int> result{-1};
    std::atomic<uint32_t> got_tick{0}, got_size{99};
    std::thread collector([&] {
        uint32_t t = 0, n = 99;
        void *b = nullptr;
        result.store(GetDebugData(&t, &n, &b));
        got_tick.store(t);
        got_size.store(n);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), -1) << "no cycle runs any more, so no sample comes";
    stopPLC();
    collector.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(got_size.load(), 0u);
    EXPECT_EQ(got_tick.load(), first + 2) << "the tick at which the PLC stopped";
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1) << "stopped: nothing to wait for";
}

TEST_F(FaultInjection, CollectorWaitingDuringAStartThatFailsLateIsReleased) {
    // Arming and thread creation fail after the debugger's start hook has
    // let host calls in; the failed start must let every one of them out.
    for (const start_step &step : {kSteps[5], kSteps[6]}) {
        SCOPED_TRACE(step.name);
        std::atomic<bool> stop_trying{false};
        std::atomic<int> waits{0};
        std::thread collector([&] {
            while (!stop_trying.load()) {
                uint32_t t = 0, n = 0;
                void *b = nullptr;
                if (GetDebugData(&t, &n, &b) == 0) FreeDebugData();
                waits++;
            }
        });
        std::thread control([&] {
            while (!stop_trying.load()) {
                suspendDebug(1);
                waits++;
            }
        });
        for (int i = 0; i < 20; ++i) {
            plc::fake::fail_call(step.operation, ENOMEM, step.skip);
            stdout_capture out;
            ASSERT_EQ(startPLC(), 1);
            EXPECT_TRUE(no_handles());
        }
        int before = waits.load();
        EXPECT_TRUE(eventually([&] { return waits.load() > before + 2; })) << "a host call is stuck";
        stop_trying.store(true);
        collector.join();
        control.join();
    }
    ASSERT_EQ(startPLC(), 0);
    EXPECT_TRUE(eventually([] { return load(__tick) >= 2; }));
}

TEST_F(FaultInjection, StartsFailingAtRandomStepsDoNotDisturbBusyHostThreads) {
    // Host threads keep using the Python lock, the command wake-up and the
    // logs while starts fail at every step but the timer arming (which a
    // host's own PLC_SetTimer could take the injected failure from). Their
    // calls must never block for good, touch freed memory or lose a message.
    const int baseline = open_descriptors();
    std::atomic<bool> done{false};
    std::atomic<int> log_violations{0};
    std::atomic<uint64_t> progress[5] = {};
    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {
        while (!done.load()) {
            progress[0]++;
            if (TryLockPython() == 1) UnLockPython();
        }
    });
    hosts.emplace_back([&] {
        while (!done.load()) {
            progress[4]++;
            // A failing start's close ends a wait for a lock that its run
            // took with it.
            if (LockPython() == PLC_WAIT_ACQUIRED) UnLockPython();
        }
    });
    hosts.emplace_back([&] {
        while (!done.load()) {
            progress[1]++;
            WaitPythonCommands();  // a failing start's close ends the wait
        }
    });
    hosts.emplace_back([&] {
        while (!done.load()) {
            progress[2]++;
            UnBlockPythonCommands();
            std::this_thread::sleep_for(50us);
        }
    });
    hosts.emplace_back([&] {
        char text[64] = "a message from a host thread";
        char back[64];
        while (!done.load()) {
            progress[3]++;
            if (LogMessage(3, text, 28) != 1) log_violations++;
            uint32_t tick = 0, sec = 0, nsec = 0;
            uint32_t n = GetLogMessage(3, GetLogCount(3) - 1, back, sizeof back, &tick, &sec, &nsec);
            if (n != 0 && (n != 28 || std::string(back, 28) != std::string(text, 28))) log_violations++;
        }
    });

    std::mt19937 rng(std::random_device{}());
    const start_step concurrent[] = {kSteps[0], kSteps[1], kSteps[2], kSteps[3], kSteps[4], kSteps[6]};
    int failed = 0, ran = 0;
    for (int i = 0; i < 120; ++i) {
        std::size_t pick = rng() % (std::size(concurrent) + 2);
        uint64_t seen[5];
        for (int t = 0; t < 5; ++t) seen[t] = progress[t].load();
        if (pick < std::size(concurrent)) {
            const start_step &step = concurrent[pick];
            SCOPED_TRACE(step.name);
            plc::fake::fail_call(step.operation, ENOMEM, step.skip);
            stdout_capture out;
            ASSERT_EQ(startPLC(), 1);
            EXPECT_EQ(out.text(), step.message);
            EXPECT_TRUE(no_handles());
            ++failed;
        } else {
            uint32_t before = load(__tick);
            ASSERT_EQ(startPLC(), 0);
            EXPECT_TRUE(eventually([&] { return load(__tick) > before; }));
            stopPLC();
            EXPECT_TRUE(no_handles());
            ++ran;
        }
        plc::fake::reset();
        // None of the host threads is stuck: each gets round its loop again.
        for (int t = 0; t < 5; ++t) {
            EXPECT_TRUE(eventually([&] { return progress[t].load() > seen[t]; }))
                << "host thread " << t << " made no progress";
        }
    }
    // No run is left, so no wait can block any more.
    done.store(true);
    for (std::thread &t : hosts) t.join();

    EXPECT_EQ(log_violations.load(), 0);
    EXPECT_GT(failed, 0);
    EXPECT_GT(ran, 0);
    EXPECT_TRUE(no_handles());
    EXPECT_EQ(open_descriptors(), baseline);
}

}  // namespace
