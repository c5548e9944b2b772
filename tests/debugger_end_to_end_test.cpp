// The debugger on the threaded PLC: a host's control and collector threads
// against the cycle thread, including start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "publication.h"
#include "registration.h"
#include "runtime_internal.h"
#include "section.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using namespace std::chrono_literals;

class ThreadedDebugger : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        common_ticktime__ = 2000000;  // 2 ms
        store(__DEBUG, uint8_t{0});   // as at load
    }
    void TearDown() override {
        stopPLC();
        for (auto &t : threads_)
            if (t.joinable()) t.join();
        module_test::TearDown();
    }
    template <class F>
    void spawn(F f) {
        threads_.emplace_back(std::move(f));
    }
    void join_all() {
        for (auto &t : threads_) t.join();
        threads_.clear();
    }
    // Waits until `n` host calls are inside the run gate, then a little
    // longer so they have reached their wait.
    static void wait_for_host_calls(uint32_t n) {
        ASSERT_TRUE(eventually([n] { return plc::runtime::run_calls_in_progress() == n; }));
        std::this_thread::sleep_for(50ms);
    }
    static void wait_cycles(uint32_t n) {
        uint32_t start = load(__tick);
        ASSERT_TRUE(eventually([&] { return load(__tick) - start >= n; }));
    }

private:
    std::vector<std::thread> threads_;
};

// The host forces %QX0.1 TRUE and traces it.
TEST_F(ThreadedDebugger, OneRequestFromEndToEnd) {
    ASSERT_EQ(startPLC(), 0);
    IEC_BOOL one = 1;
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(RegisterDebugVariable(1, &one), REGISTER_OK);
    resumeDebug();

    struct sample {
        int32_t result;
        uint32_t tick, size;
        void *buffer;
        uint8_t first;
    };
    std::vector<sample> samples;
    spawn([&] {
        for (int i = 0; i < 5; ++i) {
            sample s{-1, 0, 0, nullptr, 0};
            s.result = GetDebugData(&s.tick, &s.size, &s.buffer);
            if (s.result == 0 && s.size > 0) s.first = static_cast<uint8_t *>(s.buffer)[0];
            FreeDebugData();
            samples.push_back(s);
        }
    });
    join_all();

    ASSERT_EQ(samples.size(), 5u);
    uint32_t previous = 0;
    for (const sample &s : samples) {
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.size, 1u);
        EXPECT_EQ(s.buffer, static_cast<void *>(trace_buffer));
        EXPECT_EQ(s.first, 1) << "%QX0.1 as forced";
        EXPECT_GT(s.tick, previous) << "one sample per published cycle, in order";
        EXPECT_LE(s.tick, load(__tick));
        previous = s.tick;
    }
    EXPECT_EQ(output(1), 1) << "var1 written by the force pass";
    EXPECT_EQ(output(6), 1) << "QX0_6 copies the forced QX0_1";
}

TEST_F(ThreadedDebugger, HostCallsBeforeStartAndAfterStopReturnAtOnce) {
    auto check = [](const char *when) {
        SCOPED_TRACE(when);
        uint32_t tick = 12345, size = 99;
        void *buffer = nullptr;
        EXPECT_EQ(WaitDebugData(&tick), 1);
        EXPECT_EQ(tick, plc::debugger::sample_tick()) << "the tick is written anyway";
        EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1);
        EXPECT_EQ(size, 99u);
        EXPECT_EQ(buffer, nullptr);
        // The section exists in every state: held here, so no publication
        // could enter it, and free again after resumeDebug.
        EXPECT_EQ(suspendDebug(0), 0);
        EXPECT_EQ(load(__DEBUG), 1);
        EXPECT_EQ(TryEnterDebugSection(), 0);
        resumeDebug();
        EXPECT_EQ(load(__DEBUG), 1);
        EXPECT_EQ(TryEnterDebugSection(), 1);
        LeaveDebugSection();
        EXPECT_EQ(suspendDebug(1), 0);
        EXPECT_EQ(load(__DEBUG), 0);
        EXPECT_EQ(plc::debugger::section::state(), 0u);
        InitiateDebugTransfer();
        FreeDebugData();
        store(__DEBUG, uint8_t{0});
    };
    check("before the first start");
    ASSERT_EQ(startPLC(), 0);
    wait_cycles(2);
    stopPLC();
    check("after the stop");
}

TEST_F(ThreadedDebugger, StopReleasesAWaitingCollectorWithAnEmptySampleAndTheStopTick) {
    ASSERT_EQ(startPLC(), 0);  // the debugger is off: no sample comes
    int32_t result = -1;
    uint32_t tick = 0, size = 99;
    void *buffer = nullptr;
    spawn([&] { result = GetDebugData(&tick, &size, &buffer); });
    wait_for_host_calls(1);
    stopPLC();
    join_all();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, static_cast<void *>(trace_buffer));
    EXPECT_EQ(tick, load(__tick)) << "the tick at which the PLC stopped";
    EXPECT_GE(tick, 1u);
}

// Two collectors wait for a sample and a control thread waits for the
// section this thread holds. The stop wakes the collectors before it closes
// their semaphore, but the section is nobody's to hand out: the control
// thread gets it only when this thread gives it back, never while this
// thread still believes it holds it.
TEST_F(ThreadedDebugger, StopWakesWaitingCollectorsButNeverHandsAHeldSectionToASecondThread) {
    ASSERT_EQ(startPLC(), 0);
    ASSERT_EQ(suspendDebug(0), 0);  // this thread holds the section
    std::atomic<int> collectors_returned{0};
    std::atomic<bool> control_entered{false};
    spawn([&] {
        uint32_t tick, size;
        void *buffer;
        GetDebugData(&tick, &size, &buffer);
        ++collectors_returned;
    });
    spawn([&] {
        uint32_t tick;
        WaitDebugData(&tick);
        ++collectors_returned;
    });
    spawn([&] {
        EXPECT_EQ(suspendDebug(0), 0);
        control_entered = true;
        resumeDebug();
    });
    wait_for_host_calls(2);
    EXPECT_EQ(collectors_returned.load(), 0);
    stopPLC();
    EXPECT_TRUE(eventually([&] { return collectors_returned.load() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(control_entered.load()) << "two threads hold the section";
    EXPECT_EQ(plc::debugger::section::state(), 1u);
    resumeDebug();
    join_all();
    EXPECT_TRUE(control_entered.load());
    EXPECT_EQ(plc::debugger::section::state(), 0u);
}

TEST_F(ThreadedDebugger, SuspendToSwitchOffWaitsForThePublicationInProgress) {
    ASSERT_EQ(startPLC(), 0);
    resumeDebug();  // on
    // Hold the section exactly as a publication does between its
    // TryEnterDebugSection and its LeaveDebugSection.
    ASSERT_TRUE(eventually([] { return TryEnterDebugSection() == 1; }));
    std::atomic<bool> returned{false};
    spawn([&] {
        EXPECT_EQ(suspendDebug(1), 0);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "returned while the section was held";
    EXPECT_EQ(load(__DEBUG), 1);
    LeaveDebugSection();
    join_all();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(load(__DEBUG), 0);
}

// The collector reads its sample in place for a while; meanwhile the control
// thread's registration fails (dropping everything) and it registers anew,
// and the inputs change. No publication may write the buffer before the
// collector frees it (the thread sanitizer would also see such a write).
TEST_F(ThreadedDebugger, FailedRegistrationNeverLetsACycleOverwriteAHeldSample) {
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(), 0);
    ASSERT_EQ(suspendDebug(0), 0);
    for (uint32_t i = 0; i < 46; ++i) ASSERT_EQ(RegisterDebugVariable(i, nullptr), REGISTER_OK);
    resumeDebug();

    std::atomic<bool> holding{false}, done_registering{false};
    bool unchanged = true;
    uint32_t held_size = 0;
    spawn([&] {
        uint32_t tick;
        void *buffer;
        if (GetDebugData(&tick, &held_size, &buffer) != 0) return;
        std::vector<uint8_t> copy(trace_buffer, trace_buffer + held_size);
        holding = true;
        auto until = std::chrono::steady_clock::now() + 200ms;
        while (!done_registering || std::chrono::steady_clock::now() < until) {
            if (std::memcmp(copy.data(), buffer, held_size) != 0) unchanged = false;
        }
        FreeDebugData();
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    ASSERT_EQ(suspendDebug(0), 0);
    int32_t result = REGISTER_OK;
    while (result == REGISTER_OK) result = RegisterDebugVariable(14, nullptr);
    EXPECT_EQ(result, TRACE_LIST_FULL);
    for (uint32_t i = 0; i < 46; ++i) ASSERT_EQ(RegisterDebugVariable(i, nullptr), REGISTER_OK);
    resumeDebug();
    for (int i = 0; i < 20; ++i) {
        set_input(4, static_cast<IEC_BOOL>(i & 1));
        set_input(0, static_cast<IEC_BOOL>((i >> 1) & 1));
        std::this_thread::sleep_for(5ms);
    }
    done_registering = true;
    join_all();
    EXPECT_EQ(held_size, 46u);
    EXPECT_TRUE(unchanged) << "a cycle wrote the sample while the collector held it";

    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0) << "sampling resumes after the free";
    EXPECT_EQ(size, 46u);
    FreeDebugData();
}

// The last run handed a sample over that no collector took (no collector ran
// at its end, the debugger stayed on). The next run begins afresh: a
// collector that follows the pattern gets the new run's samples.
TEST_F(ThreadedDebugger, SampleNobodyTookIsDroppedAtTheNextStart) {
    ASSERT_EQ(startPLC(), 0);
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(RegisterDebugVariable(14, nullptr), REGISTER_OK);
    resumeDebug();
    ASSERT_TRUE(eventually([] { return plc::debugger::buffer_state() == 1; }));
    stopPLC();
    const uint32_t stopped_at = load(__tick);
    EXPECT_EQ(plc::debugger::buffer_state(), 1) << "handed over, never taken";

    ASSERT_EQ(startPLC(), 0);
    std::atomic<int32_t> result{-1};
    std::atomic<uint32_t> got_tick{0};
    spawn([&] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        result = GetDebugData(&tick, &size, &buffer);
        got_tick = tick;
        FreeDebugData();
    });
    EXPECT_TRUE(eventually([&] { return result.load() != -1; }, 5s))
        << "the new run never published";
    stopPLC();  // releases a collector still waiting, so the test ends
    join_all();
    EXPECT_EQ(result.load(), 0);
    EXPECT_GT(got_tick.load(), stopped_at) << "a sample of the new run";
}

// A collector took a sample and is still reading it when the PLC stops and
// starts again: the new run must not write the buffer before FreeDebugData.
TEST_F(ThreadedDebugger, SampleACollectorTookStaysHeldAcrossARestartUntilFreed) {
    ASSERT_EQ(startPLC(), 0);
    ASSERT_EQ(suspendDebug(0), 0);
    for (uint32_t i = 0; i < 46; ++i) ASSERT_EQ(RegisterDebugVariable(i, nullptr), REGISTER_OK);
    resumeDebug();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, 46u);
    std::vector<uint8_t> held(trace_buffer, trace_buffer + size);
    stopPLC();
    ASSERT_EQ(startPLC(), 0);
    ASSERT_EQ(suspendDebug(0), 0);
    for (uint32_t i = 0; i < 46; ++i) ASSERT_EQ(RegisterDebugVariable(i, nullptr), REGISTER_OK);
    resumeDebug();
    for (int i = 0; i < 10; ++i) {
        set_input(i % 9, static_cast<IEC_BOOL>(1 - input(i % 9)));
        wait_cycles(1);
    }
    EXPECT_EQ(plc::debugger::buffer_state(), 2);
    EXPECT_EQ(std::vector<uint8_t>(trace_buffer, trace_buffer + size), held)
        << "a cycle of the new run wrote the sample being read";
    FreeDebugData();
    uint32_t next_tick = 0;
    ASSERT_EQ(GetDebugData(&next_tick, &size, &buffer), 0);
    EXPECT_GT(next_tick, tick);
    EXPECT_EQ(size, 46u);
    FreeDebugData();
}

TEST_F(ThreadedDebugger, CollectorThatNeverFreesStopsTheForcedOutputRewrites) {
    ASSERT_EQ(startPLC(), 0);
    IEC_BOOL one = 1;
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(RegisterDebugVariable(1, &one), REGISTER_OK);
    resumeDebug();
    uint32_t first_tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&first_tick, &size, &buffer), 0);
    // The publication that handed this sample over has already written var1.
    store(var1, IEC_BOOL{0});
    wait_cycles(10);
    EXPECT_EQ(output(1), 0) << "no publication ran its force pass";
    EXPECT_EQ(output(6), 1) << "the program still runs with the forced value";

    FreeDebugData();
    uint32_t tick = 0;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_GT(tick, first_tick + 9);
    EXPECT_EQ(output(1), 1);
    FreeDebugData();
}

// ---- registration is exclusive in every state of the module ----

// One control thread's turn, as a host does it: take the section, replace the
// whole set (every variable traced, the ten outputs forced), give it back.
// Inside the section the lists must hold exactly this thread's set.
// What one control thread's round of registering a whole set gave.
enum class set_outcome {
    whole,  // every call stored, and the lists hold exactly the set
    ended,  // a start or stop ended the section during the round: the rest
            // of the round stored nothing
    mixed,  // the lists hold something else than the set: a fault
};

set_outcome register_whole_set() {
    namespace section = plc::debugger::section;
    static IEC_BOOL one = 1;
    suspendDebug(0);
    ResetDebugVariables();
    bool all_stored = true, any_refused = false;
    for (uint32_t i = 0; i < 46; ++i) {
        int32_t result = RegisterDebugVariable(i, i < 10 ? &one : nullptr);
        all_stored = all_stored && result == REGISTER_OK;
        any_refused = any_refused || result == TRACE_LIST_FULL;
    }
    set_outcome outcome = set_outcome::ended;
    // The lists are read as a registration call reads them: only while the
    // section is still this round's.
    const section::call_access access = section::begin_call();
    if (access == section::call_access::held) {
        const bool sound = plc::debugger::trace_list_addvar_cursor == 46 &&
                           plc::debugger::force_list_addvar_cursor == 10 &&
                           plc::debugger::force_buffer_cursor == 10;
        outcome = all_stored && sound ? set_outcome::whole : set_outcome::mixed;
    } else if (!any_refused && access != section::call_access::ended) {
        outcome = set_outcome::mixed;
    }
    section::end_call(access);
    resumeDebug();
    return outcome;
}

TEST_F(ThreadedDebugger, TwoControlThreadsRegisteringWhileStoppedNeverMix) {
    std::atomic<int> mixed{0};
    for (int t = 0; t < 2; ++t) {
        spawn([&] {
            for (int round = 0; round < 300; ++round)
                if (register_whole_set() != set_outcome::whole) ++mixed;
        });
    }
    join_all();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(plc::debugger::trace_list_addvar_cursor, 46u);
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
}

// A control thread keeps replacing its set while another thread starts and
// stops the PLC. The start empties the lists inside the section of a new run
// and ends the control thread's hold, whose further calls store nothing, so
// every sample has the size of a whole set or of none.
TEST_F(ThreadedDebugger, SectionsStraddlingStartsLeaveEveryRunWithSoundLists) {
    common_ticktime__ = 1000000;
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    spawn([&] {
        while (!done.load()) {
            if (register_whole_set() == set_outcome::mixed) ++mixed;
            std::this_thread::sleep_for(200us);
        }
    });
    for (int run = 0; run < 15; ++run) {
        ASSERT_EQ(startPLC(), 0);
        for (int sample = 0; sample < 3; ++sample) {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
            EXPECT_TRUE(size == 0 || size == 46) << "a sample of " << size << " bytes";
            FreeDebugData();
        }
        stopPLC();
    }
    done = true;
    join_all();
    EXPECT_EQ(mixed.load(), 0);
}

// A start on another thread never waits for a section this thread holds: it
// ends the hold, binds the cells again and empties the lists; a force this
// thread tries afterwards is refused, and the next force of the output in a
// new section reaches the output, not a slot of the forgotten lists.
TEST_F(ThreadedDebugger, StartEndsASectionHeldElsewhereAndBindsTheCellsAgain) {
    ASSERT_EQ(suspendDebug(0), 0);
    std::atomic<int> started{-1};
    spawn([&] { started = startPLC(); });
    ASSERT_TRUE(eventually([&] { return started.load() != -1; }))
        << "the start waited for a section held elsewhere";
    join_all();
    ASSERT_EQ(started.load(), 0);
    // The start ended this thread's hold: what it registers now is refused
    // and reaches neither the new run's lists nor the cell.
    IEC_BOOL one = 1;
    EXPECT_EQ(RegisterDebugVariable(1, &one), TRACE_LIST_FULL);
    resumeDebug();
    EXPECT_EQ(plc::debugger::trace_list_addvar_cursor, 0u) << "forgotten by the start";
    EXPECT_EQ(load(RES0__INSTANCE0.QX0_1.pointer), &var1) << "bound again by the start";

    ASSERT_EQ(suspendDebug(0), 0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(1, &one), REGISTER_OK);
    resumeDebug();
    // Samples of the lists the start left empty may come first.
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    for (int i = 0; i < 20 && size == 0; ++i) {
        ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        FreeDebugData();
    }
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(output(1), 1) << "the force pass wrote the output";
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    EXPECT_EQ(load(RES0__INSTANCE0.QX0_1.pointer), &var1) << "a reset binds the output, not a slot";
}

// The host-driven mode: one thread drives __run, another registers between
// suspendDebug(0) and resumeDebug(). The section keeps every pass off a
// half-made registration: every sample is a whole set or none.
TEST_F(ThreadedDebugger, HostDrivenRegistrationNeverOverlapsAPublication) {
    ASSERT_EQ(__init(), 0);
    resumeDebug();
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    spawn([&] {
        while (!done.load())
            if (register_whole_set() != set_outcome::whole) ++mixed;
    });
    int bad_samples = 0, samples = 0;
    for (int i = 0; i < 20000; ++i) {
        __run();
        if (plc::debugger::buffer_state() == 1) {
            ++samples;
            const uint32_t size = plc::debugger::sample_size();
            if (size != 0 && size != 46) ++bad_samples;
            FreeDebugData();
        }
        if (i % 64 == 0) std::this_thread::yield();
    }
    done = true;
    join_all();
    __cleanup();
    EXPECT_EQ(bad_samples, 0);
    EXPECT_GT(samples, 0);
    EXPECT_EQ(mixed.load(), 0);
    suspendDebug(1);
}

}  // namespace
