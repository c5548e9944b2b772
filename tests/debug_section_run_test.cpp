// The debug section belongs to one start-stop run: a start or stop never
// waits for a control thread that holds it (or died holding it), and a hold
// that a start or stop ended acts on nothing afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "section.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using namespace std::chrono_literals;
namespace section = plc::debugger::section;

// Runs `body` on its own thread and waits for it at most `limit`. A thread
// still blocked then is a deadlock: the test fails and the process ends at
// once rather than hang the suite.
template <class F>
void finishes_within(std::chrono::milliseconds limit, const char *what, F body) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        body();
        done.store(true);
    });
    if (!eventually([&] { return done.load(); }, limit)) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    worker.join();
}

enum class lifecycle_call { start, stop };

class SectionBesideAStart : public module_test,
                            public testing::WithParamInterface<lifecycle_call> {
protected:
    void TearDown() override {
        stopPLC();
        module_test::TearDown();
    }
};

// B takes the section, registers and then calls startPLC or stopPLC from
// inside it; A calls startPLC 50 ms after B took the section. Neither may
// wait for the other.
TEST_P(SectionBesideAStart, NeitherThreadWaitsForTheOther) {
    finishes_within(10s, "the two control threads", [] {
        std::atomic<bool> b_holds{false};
        std::atomic<bool> a_started{false};
        std::atomic<int> a_result{-1};
        std::thread b([&] {
            ASSERT_EQ(suspendDebug(0), 0);
            b_holds.store(true);
            RegisterDebugVariable(1, nullptr);
            // B's lifecycle call comes while A's start is in progress or done.
            while (!a_started.load()) std::this_thread::sleep_for(1ms);
            if (GetParam() == lifecycle_call::start) {
                startPLC();
            } else {
                stopPLC();
            }
            resumeDebug();
        });
        std::thread a([&] {
            while (!b_holds.load()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(50ms);
            a_started.store(true);
            a_result.store(startPLC());
        });
        a.join();
        b.join();
        EXPECT_EQ(a_result.load(), 0);
    });
    // The section ended with B's run (or with the run B's stop ended): it is
    // free, and a new control thread gets it at once.
    EXPECT_EQ(section::state(), 0u);
    finishes_within(5s, "a later suspendDebug", [] {
        suspendDebug(0);
        resumeDebug();
    });
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SectionBesideAStart,
                         testing::Values(lifecycle_call::start, lifecycle_call::stop),
                         [](const testing::TestParamInfo<lifecycle_call> &param_info) {
                             return param_info.param == lifecycle_call::start ? std::string("Start")
                                                                        : std::string("Stop");
                         });

class SectionRun : public module_test {
protected:
    void TearDown() override {
        stopPLC();
        module_test::TearDown();
    }
};

TEST_F(SectionRun, AControlThreadThatDiedHoldingItBlocksNoLaterStart) {
    std::thread([] { suspendDebug(0); }).join();
    ASSERT_EQ(section::state(), 1u);

    finishes_within(10s, "startPLC", [] { EXPECT_EQ(startPLC(), 0); });
    // The new run's section is free: a collector gets samples again.
    uint8_t forced = 1;
    finishes_within(5s, "the new run's registration", [&] {
        ASSERT_EQ(suspendDebug(0), 0);
        EXPECT_EQ(RegisterDebugVariable(1, &forced), REGISTER_OK);
        resumeDebug();
    });
    // A sample of a cycle that ran before the registration is empty; the
    // first one after it carries the traced byte.
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    for (int i = 0; i < 50 && size == 0; ++i) {
        ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        FreeDebugData();
    }
    EXPECT_EQ(size, 1u);
    finishes_within(10s, "stopPLC", [] { stopPLC(); });
}

TEST_F(SectionRun, AHoldEndedByAStartActsOnNothingAfterwards) {
    std::atomic<int> step{0};
    std::atomic<int> late_register{-1};
    std::thread b([&] {
        suspendDebug(0);
        step.store(1);
        while (step.load() != 2) std::this_thread::sleep_for(1ms);
        // The start ended this hold and the main thread holds the new run's
        // section: nothing here may touch its lists or its hold.
        uint8_t forced = 1;
        late_register.store(RegisterDebugVariable(1, &forced));
        ResetDebugVariables();
        resumeDebug();
        step.store(3);
    });
    while (step.load() != 1) std::this_thread::sleep_for(1ms);
    finishes_within(10s, "startPLC", [] { ASSERT_EQ(startPLC(), 0); });
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(RegisterDebugVariable(2, nullptr), REGISTER_OK);
    step.store(2);
    while (step.load() != 3) std::this_thread::sleep_for(1ms);
    b.join();

    EXPECT_EQ(late_register.load(), TRACE_LIST_FULL);
    EXPECT_EQ(section::state(), 1u) << "B's resumeDebug released the new holder's section";
    EXPECT_TRUE(section::held_by_this_thread());
    // The late reset did not drop the new run's registration.
    resumeDebug();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(output(1), 0) << "B's late force reached the output";
    FreeDebugData();
}

// A hold belongs to the thread that took it, not to whichever thread's run
// number matches. Here A's hold is ended by a resumeDebug from another thread
// and the main thread then takes the section in the same run: A's calls after
// that must act on nothing, and its resumeDebug must not free the main
// thread's hold. (The same confusion of holders, reached when a control
// thread was preempted on its way out of a hold that a restart had ended,
// let another control thread's registrations run beside a start's reset of
// the lists.)
TEST_F(SectionRun, AHoldEndedByAnotherThreadIsNeverSharedWithTheNextHolder) {
    ASSERT_EQ(startPLC(), 0);
    std::atomic<int> step{0};
    std::atomic<int> late_register{-1};
    std::thread a([&] {
        suspendDebug(0);
        step.store(1);
        while (step.load() != 2) std::this_thread::sleep_for(1ms);
        uint8_t forced = 1;
        late_register.store(RegisterDebugVariable(1, &forced));
        ResetDebugVariables();
        resumeDebug();
        step.store(3);
    });
    while (step.load() != 1) std::this_thread::sleep_for(1ms);
    std::thread([] { resumeDebug(); }).join();
    ASSERT_EQ(section::state(), 0u);
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(RegisterDebugVariable(2, nullptr), REGISTER_OK);
    step.store(2);
    while (step.load() != 3) std::this_thread::sleep_for(1ms);
    a.join();

    EXPECT_EQ(late_register.load(), TRACE_LIST_FULL);
    EXPECT_EQ(section::state(), 1u) << "A's resumeDebug released the main thread's section";
    EXPECT_TRUE(section::held_by_this_thread());
    resumeDebug();
    // Samples of cycles from before the registration are empty; the first
    // one with values holds the main thread's registration alone.
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    for (int n = 0; n < 200 && size == 0; ++n) {
        ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        FreeDebugData();
    }
    EXPECT_EQ(size, 1u) << "A's calls changed the main thread's registration";
    EXPECT_EQ(output(1), 0) << "A's late force reached the output";
}

TEST_F(SectionRun, AThreadStartingFromInsideItsSectionKeepsIt) {
    ASSERT_EQ(suspendDebug(0), 0);
    ASSERT_EQ(startPLC(), 0);
    EXPECT_TRUE(section::held_by_this_thread());
    EXPECT_EQ(RegisterDebugVariable(2, nullptr), REGISTER_OK);
    stopPLC();
    EXPECT_TRUE(section::held_by_this_thread());
    resumeDebug();
    EXPECT_EQ(section::state(), 0u);
}

// A publication hold (TryEnterDebugSection) ends with its run too: a late
// LeaveDebugSection from the thread whose hold a new run ended must not end
// the publication that holds the section now.
TEST_F(SectionRun, ALateLeaveOfAnEndedPublicationHoldEndsNoOtherHold) {
    resumeDebug();  // the debugger on, the section free
    std::atomic<int> step{0};
    std::thread late([&] {
        EXPECT_EQ(TryEnterDebugSection(), 1);
        step.store(1);
        while (step.load() != 2) std::this_thread::sleep_for(1ms);
        LeaveDebugSection();
        step.store(3);
    });
    while (step.load() != 1) std::this_thread::sleep_for(1ms);
    finishes_within(5s, "__init", [] { ASSERT_EQ(__init(), 0); });  // a new run
    ASSERT_EQ(TryEnterDebugSection(), 1) << "the new run's section is free";
    step.store(2);
    while (step.load() != 3) std::this_thread::sleep_for(1ms);
    late.join();
    EXPECT_EQ(section::state(), 2u) << "the late leave ended this thread's publication";
    LeaveDebugSection();
    EXPECT_EQ(section::state(), 0u);
    __cleanup();
}

// Control threads register in the documented pattern while another thread
// starts and stops the PLC: no start or stop hangs, and (under the thread
// sanitizer) no registration call overlaps a start's reset of the lists.
TEST_F(SectionRun, RegistrationsBesideRestartsNeverHangOrOverlapTheReset) {
    std::atomic<bool> stop{false};
    auto control = [&] {
        uint8_t forced = 1;
        while (!stop.load()) {
            suspendDebug(0);
            for (uint32_t i = 0; i < 8; ++i) RegisterDebugVariable(i, i % 2 == 0 ? &forced : nullptr);
            ResetDebugVariables();
            resumeDebug();
        }
    };
    std::thread c1(control), c2(control);
    finishes_within(60s, "restarts beside registrations", [] {
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(startPLC(), 0);
            std::this_thread::sleep_for(2ms);
            stopPLC();
        }
    });
    stop.store(true);
    c1.join();
    c2.join();
}

}  // namespace
