// A cycle limit (run --duration N cycles) against a collector that is late
// and against samples that are lost: the session runs exactly N cycles.
//
// The lateness is made, not waited for: a sample listener that sleeps
// several base ticks stands for a collector thread kept off the processor
// by a loaded machine, and holding the debug section while a cycle runs
// makes that cycle publish no sample at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "module.h"
#include "session.h"
#include "state_dir.h"
#include "variables.h"

namespace {

using namespace plc_host;
using namespace std::chrono_literals;

constexpr uint64_t kTickNs = 2000000;  // 2 ms

class CycleLimit : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A throwaway working folder: the test reads and leaves no retain file.
        ASSERT_TRUE(state::configure({"", true}, &error)) << error;
        std::optional<state::scope> place = state::enter(&error);
        ASSERT_TRUE(place) << error;
        place_.emplace(std::move(*place));
        module_ = module::open(PLC_MODULE_PATH, need_lifecycle | need_debugger | need_logs, &error);
        ASSERT_NE(module_, nullptr) << error;
        ASSERT_TRUE(module_->bind(variable_map::builtin(), &error)) << error;
    }

    // The cycles begun since the start, as the module's tick counts them.
    static uint64_t begun(const session &s) { return s.cycle_of_tick(s.tick()); }

    // Plays the owner's part of a run as the runner does: takes the samples
    // until one of the last cycle came or the timer holds after it, then
    // lets a few more ticks pass in which an extra cycle would show.
    static void run_out(session &s, uint64_t limit) {
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < bound) {
            std::optional<sample> smp = s.next_sample(50ms);
            if (smp && smp->cycle >= limit) break;
            if (!smp && s.timer_held() && s.cycles_run() >= limit) break;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<uint64_t>(5 * s.ticktime_ns(), 20000000)));
    }

    std::optional<state::scope> place_;
    std::unique_ptr<module> module_;
};

TEST_F(CycleLimit, ALateCollectorLetsNoCycleBeyondTheLimitBegin) {
    for (const uint64_t limit : {2u, 7u}) {
        SCOPED_TRACE(limit);
        session s(*module_, variable_map::builtin());
        // Every sample keeps the collector five base ticks: a periodic timer
        // would start five more cycles meanwhile.
        events::subscription slow = s.events().subscribe(
            events::k_cycle, [](const events::body &) { std::this_thread::sleep_for(std::chrono::nanoseconds(5 * kTickNs)); });
        s.limit_cycles(limit);
        session_settings settings;
        settings.ticktime_ns = kTickNs;
        std::string error;
        ASSERT_TRUE(s.start(settings, &error)) << error;
        s.begin_cycles();
        run_out(s, limit);
        EXPECT_EQ(begun(s), limit);
        EXPECT_TRUE(s.timer_held());
        s.stop();
        EXPECT_EQ(s.stats().cycles, limit);
    }
}

TEST_F(CycleLimit, ACycleWhoseSampleWasLostStillLeadsToTheNext) {
    const uint64_t limit = 6;
    const uint64_t tick_ns = 20000000;  // a cycle 2 that cannot come before the section is held
    session s(*module_, variable_map::builtin());
    // The collector, having armed cycle 2 on the sample of cycle 1, holds
    // the debug section here until cycle 2 has run: it publishes nothing,
    // so no sample of it arms cycle 3.
    const module_api &api = module_->api();
    events::subscription holder = s.events().subscribe(events::k_cycle, [&](const events::body &b) {
        if (std::get<events::cycle>(b).s.cycle != 1) return;
        api.suspendDebug(0);
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (s.cycle_of_tick(s.tick()) < 2 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(1ms);
        // Generous: the cycle's publication follows its start at once.
        std::this_thread::sleep_for(50ms);
        api.resumeDebug();
    });
    s.limit_cycles(limit);
    session_settings settings;
    settings.ticktime_ns = tick_ns;
    std::string error;
    ASSERT_TRUE(s.start(settings, &error)) << error;
    s.begin_cycles();
    run_out(s, limit);
    EXPECT_EQ(begun(s), limit);
    s.stop();
    const session::counters c = s.stats();
    EXPECT_EQ(c.cycles, limit);
    // Cycle 2 at least; a cycle the count armed while the section was
    // still held lost its sample too.
    EXPECT_GE(c.dropped, 1u) << "the sample of cycle 2 was to be lost";
}

}  // namespace
