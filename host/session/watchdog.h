// watchdog.h - the task watchdog: a cycle that runs longer than its limit, or
// a PLC that finishes no cycle for as long, puts the machine into a safe state.
//
// What is measured. The watchdog runs on a host thread of its own and judges
// only what a host can observe, polling every tenth of the limit (at least
// 1 ms, at most 50 ms):
//   - cycles begun and cycles finished. With the module's cycle statistics
//     (GetCycleStatistics) those are its `cycles` (counted as the cycle
//     thread wakes) and `execution.count` (counted as the cycle's
//     publication ends); without them, the cycles the session has counted
//     from the module's tick and the cycle of the latest trace sample.
//   - the longest execution the module measured (with the statistics).
// "A cycle has run longer than the limit" is counted from the first poll that
// saw the cycle begun and not finished: the watchdog never trips early, and
// trips at most one poll late. A cycle that overran and finished between
// two polls is caught by a new longest execution above the limit. "No cycle
// finished for the limit" is counted from the last poll that saw the
// finished count move; while the session is paused (the console's pause,
// a counted-out --duration) no cycle is due and that check rests.
//
// What a fault does: a message at level 0 of the module's log (so it is in
// the log ring, the timeline and the page), the `safe` action (the I/O
// master's outputs to 0, Modbus writes refused with exception 4), and the
// fault state shown by status(). Without `recover` the run then ends with
// exit status 3; a cycle that never returns cannot be stopped, so when it
// has not come back two seconds after the fault, plc-host leaves at once
// with status 3 without stopping the PLC. With `recover` a cycle that
// finishes clears the fault and undoes the safe action; a run that is told
// to stop while the fault holds leaves the same way (status 3) when the
// cycle has not come back two seconds after the stop.
//
// Threads: the owner's thread constructs, attaches, starts, polls and stops;
// the watchdog's thread observes and acts; status(), on_time() and tripped()
// may be called from any thread (atomics and a mutex held for a copy).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "module.h"
#include "runner.h"
#include "session.h"

namespace plc_host {

// The exit status of a run the watchdog ended.
inline constexpr int exit_watchdog = 3;

// Parses --watchdog / [watchdog] time: "100ms", "2s", "500 ms", or a bare
// number of milliseconds. Returns "" with *ns set, else what is wrong.
std::string parse_watchdog_time(const std::string &text, uint64_t *ns);

// The judgement alone, on a clock given by the caller (tests use a fake one).
class watchdog_judge {
public:
    explicit watchdog_judge(int64_t limit_ns) : limit_(limit_ns) {}
    enum class kind { ok, overrun, stalled };
    struct verdict {
        kind what = kind::ok;
        uint64_t cycle = 0;   // overrun: the cycle running; stalled: the last finished
        int64_t for_ns = 0;   // how long, as far as observed
        bool ended = false;   // overrun: the cycle finished already (a new longest execution)
    };
    // One observation: cycles begun and finished (counters that only grow,
    // but may restart from 0 after a statistics reset), the longest
    // execution measured (-1: not known), whether a cycle is due at all.
    verdict observe(int64_t now_ns, uint64_t begun, uint64_t finished, int64_t longest_ns, bool paused);

private:
    int64_t limit_;
    bool seen_ = false;
    bool started_ = false;  // a cycle has finished since the first look
    uint64_t begun_ = 0, finished_ = 0;
    int64_t begun_at_ = 0, finished_at_ = 0, longest_ = -1;
};

struct watchdog_settings {
    uint64_t limit_ns = 0;  // 0: no watchdog
    bool recover = false;
};

class task_watchdog final : public run_companion {
public:
    // `safe(true)` puts the I/O into its safe state, `safe(false)` ends it;
    // called on the watchdog's thread.
    task_watchdog(const watchdog_settings &settings, const module &m, std::function<void(bool)> safe);
    ~task_watchdog() override;
    task_watchdog(const task_watchdog &) = delete;
    task_watchdog &operator=(const task_watchdog &) = delete;

    void attach(session &s) override { session_ = &s; }
    bool start(std::string *error) override;
    // False once a fault ends the run (without recover), with why in *error.
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;

    struct status {
        bool active = false;     // a fault is in place now
        uint64_t faults = 0;     // faults since the start
        std::string reason;      // the latest fault's message
    };
    status current() const;
    // A fault ended the run: its exit status is exit_watchdog.
    bool tripped() const { return tripped_.load(); }
    // No fault is in place and cycles finish within the limit.
    bool on_time() const { return !active_.load(); }
    uint64_t limit_ns() const { return settings_.limit_ns; }

private:
    void run();
    void fault(const watchdog_judge::verdict &v);
    void clear();
    void leave_if_stuck(uint64_t finished_at_fault);

    watchdog_settings settings_;
    const module &mod_;
    std::function<void(bool)> safe_;
    session *session_ = nullptr;
    std::thread thread_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by wake_mutex_

    std::atomic<bool> active_{false}, tripped_{false};
    std::atomic<uint64_t> faults_{0};
    std::atomic<uint64_t> finished_at_fault_{0};  // cycles finished when the fault came
    mutable std::mutex reason_mutex_;
    std::string reason_;  // guarded by reason_mutex_
    bool reported_ = false;  // owner's thread
    uint64_t published_faults_ = 0;  // owner's thread: what poll() published
    bool published_active_ = false;
};

}  // namespace plc_host
