// session.h - one start-to-stop run of the PLC under plc-host.
//
// A session starts the PLC threaded, has the debugger trace every variable of
// the map that one sample holds (in index order, once each; see
// trace_first) and runs a collector thread
// that takes each sample, copies it, releases it at once and decodes it into
// a snapshot of the program's state at the end of that cycle. Forces go
// through the debugger's registration. The session always stops the PLC
// before it is destroyed.
//
// The session publishes on its event stream (events.h): every sample as a
// cycle event, on the collector thread as it is received, and the module's
// log messages as log events, on the owner's thread when it polls them. The
// runner, the console and the companions publish what they report into the
// same stream, and every view subscribes to it.
//
// Threads: the owner's thread starts and stops the session and reads the
// sample queue and the logs. The control operations (set_byte, force,
// release, log, forces, pause/step/resume) may be called from any thread,
// such as a client of the control socket: they take control_mutex_. The
// collector thread fills the sample queue and the latest snapshot (under
// mutex_) and re-arms the cycle timer when cycles are counted out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "module.h"
#include "retain_start.h"
#include "variables.h"

namespace plc_host {

using steady = std::chrono::steady_clock;

// A pointer that one thread replaces while others follow it: every use loads
// it (acquire), every replacement stores it (release).
template <class T>
class published_ptr {
public:
    published_ptr(T *p) : p_(p) {}  // NOLINT: set like the plain pointer it stands for
    published_ptr &operator=(T *p) {
        p_.store(p, std::memory_order_release);
        return *this;
    }
    T *get() const { return p_.load(std::memory_order_acquire); }
    T *operator->() const { return get(); }
    T &operator*() const { return *get(); }

private:
    std::atomic<T *> p_;
};

struct session_settings {
    std::string plc_id;       // empty: leave PLC_ID alone
    uint64_t ticktime_ns = 0; // 0: leave common_ticktime__ alone
    int rt_priority = 0;      // 0: normal scheduling; 1-99: SCHED_FIFO for the cycle thread
    bool lock_memory = false;
    bool queue_samples = true;  // keep every sample for next_sample(); else the latest only
};

class session {
public:
    session(const module &m, const variable_map &map);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // Starts the PLC, registers the traces and starts the collector, with
    // the first cycle held back: what the caller does before begin_cycles()
    // (forces, inputs of the start) is in place for the first cycle, however
    // long it takes. On failure nothing runs and *error says why.
    bool start(const session_settings &settings, std::string *error);
    // What the module printed on standard output while it started (such as a
    // refused real-time request), line by line: plc-host reports it as its
    // own messages so that its output stays in one form (text or JSON).
    const std::vector<std::string> &start_messages() const { return start_messages_; }
    // What start() did to the retain file before the module read it.
    const retained::start_report &retain_report() const { return retain_report_; }
    // Lets the cycles run: the first one a base tick from now. The time of
    // the session (elapsed(), sample times) counts from here.
    void begin_cycles();
    // Stops the PLC (the cycle in progress or one more completes) and the
    // collector. Safe to call more than once.
    void stop();
    bool running() const { return running_; }

    // Before start(): the variables every sample must hold. A map too big
    // for one sample is traced in part: these first, then the others in
    // index order as long as they fit.
    void trace_first(const std::vector<const variable *> &first);
    // Whether the samples hold v's value.
    bool traces(const variable &v) const;
    // Why a variable that traces() refuses cannot be read or forced.
    std::string untraced_message(const variable &v) const;

    // ---- control, from any thread ----
    // Writes the I/O image cell of a located variable (one access of its width).
    void set_byte(const variable &v, const raw_value &value);
    bool force(const variable &v, const raw_value &value, std::string *error);
    // Releases the named forces (all of them when `which` is empty).
    bool release(const std::vector<const variable *> &which, std::string *error);
    // The forces in place, by variable index.
    std::map<uint32_t, raw_value> forces() const;
    bool forced(uint32_t index) const;
    // The forces set and released since the last call, in order.
    std::vector<force_event> take_force_events();
    // Called with every force in place, at once and then whenever a force is
    // set, changed or released, before that call returns (so a server that
    // refuses writes to forced variables knows of a force from the moment
    // it is accepted). Runs under the control lock: it must only copy.
    using force_listener = std::function<void(const std::map<uint32_t, raw_value> &)>;
    void add_force_listener(force_listener listener);
    // LogMessage; false when the module refused it.
    bool log(uint8_t level, const std::string &text);

    // ---- the cycle timer ----
    // Runs exactly `cycles` cycles from the start, then holds the timer
    // (0: no limit). Set before begin_cycles().
    void limit_cycles(uint64_t cycles) { duration_limit_ = cycles; }
    // Holds the cycle timer: no cycle runs until step() or resume(). Returns
    // the last cycle run.
    uint64_t pause();
    // Runs `n` more cycles, one base tick apart, and waits (up to a generous
    // bound) until their samples came; the timer is held again after them.
    // Returns the last cycle run.
    // `cancel` (optional) ends the wait early when it returns true.
    uint64_t step(uint64_t n, const std::function<bool()> &cancel = nullptr);
    // Lets the cycles run on at the base tick.
    void resume();
    bool paused() const;
    // The cycle timer is held (paused, stepped out, or after the cycles of
    // limit_cycles): no cycle is due.
    bool timer_held() const { return holding_.load(); }
    // The cycles run so far.
    uint64_t cycles_run() const;

    // ---- observation ----
    // The stream this session publishes on (and the run reports into).
    // Every sample comes on it as a cycle event, on the collector thread,
    // in order, as it is received. A direct subscriber of cycles must not
    // wait: a view that needs time (a file, a browser) copies the sample
    // and works elsewhere, or takes a mailbox.
    event_stream &events() { return events_; }
    // The next sample in order (queue_samples), waiting up to `timeout`.
    // A wait that ends without one also keeps a cycle limit counting when a
    // cycle's sample was lost (see keep_counting).
    std::optional<sample> next_sample(std::chrono::milliseconds timeout);
    // The latest sample received, if any.
    std::optional<sample> latest();
    // Waits for a sample of a cycle that began after the last control action
    // (or after now when there was none since), up to `timeout`.
    std::optional<sample> fresh_sample(std::chrono::milliseconds timeout);
    // Waits for the first sample whose cycle is `cycle` or later.
    std::optional<sample> sample_at_least(uint64_t cycle, std::chrono::milliseconds timeout);
    // The one reader of the module's log rings: reads the new messages of
    // all four levels and publishes each as a log event, in order of level
    // and index, stamped with its own wall clock and tick. Owner's thread.
    // A message overwritten before it was read is skipped and counted
    // (stats().lost_logs), the oldest readable one comes next; one that
    // stays unreadable for 50 polls in a row (begun but never finished) is
    // skipped and counted too.
    void poll_logs();

    double elapsed() const;
    // Session time (as elapsed()) of a wall-clock stamp of the module, such
    // as a log message's own: negative for a stamp before the start.
    double time_of_wall(uint32_t sec, uint32_t nsec) const;
    uint32_t tick() const { return mod_->tick(); }
    uint32_t start_tick() const { return start_tick_; }
    // The cycle (1 the first of the session) that ran with this tick; 0 before.
    uint64_t cycle_of_tick(uint32_t tick) const;
    uint64_t ticktime_ns() const { return ticktime_; }

    using counters = session_counters;
    counters stats() const;

    // ---- online change ----
    // The program running now: the one given at construction until the
    // first change. The references stay valid until the session ends (a
    // replaced map is kept; a replaced module is unloaded one change later).
    const module &current_module() const { return *mod_; }
    const variable_map &current_map() const { return *map_; }
    // Raised by every change: a caller that resolved names against the map
    // resolves them again when it has moved.
    uint64_t program_generation() const { return generation_.load(); }

    struct program_change {
        std::unique_ptr<module> mod;        // a copy (module::open_copy), bound to `map`
        std::unique_ptr<variable_map> map;
        std::string plc_id;                 // PLC_ID of the new program; "" leaves it unset
    };
    // What replacing the running program by `map` would carry, reset, add
    // and drop, with the forces that could not follow (a dry run).
    change_report preview_change(const variable_map &map, const std::string &plc_id) const;
    // Replaces the running program at a cycle boundary: the new module is
    // prepared beside the old one (traces and forces registered, forces
    // carried by name), the old one ends after a normal cycle, the values
    // are copied on the mapping (online_change.h), and the new one runs its
    // first cycle in the very next slot of the grid with the tick going on.
    // Then events::swap is published on the calling thread. Any thread but
    // the collector's; waits up to about a period for the boundary.
    // False with *error when it was not done: the old program runs on
    // untouched (not running freely, another base tick, a module without
    // the hand-over, a refused preparation).
    bool change_program(program_change next, change_report *report, std::string *error);

private:
    void collect();
    void arm(uint64_t due_ns, uint64_t period_ns);
    void count_cycle(uint64_t cycle, uint64_t limit);
    void keep_counting();
    void record(bool forced, const variable &v, const raw_value &value);
    uint64_t cycles_now() const;
    bool register_all(std::string *error);
    uint64_t cycles_between(uint32_t from, uint32_t to) const;
    void choose_traced(const std::vector<const variable *> &first);
    static void choose_traced_in(const variable_map &map, const std::vector<const variable *> &first,
                                 std::vector<const variable *> *traced, std::vector<bool> *set);
    static bool register_in(const module_api &api, const std::vector<const variable *> &traced,
                            const std::map<uint32_t, raw_value> &forced, std::string *error);
    std::map<uint32_t, raw_value> forces_for(const variable_map &next, std::vector<std::string> *lost) const;
    void restore_plc_id();

    event_stream events_;
    // The program running: the one given at construction, then each one
    // swapped in (change_program). Changed only by change_program, with the
    // collector joined and the control and sample locks held.
    published_ptr<const module> mod_;
    published_ptr<const module_api> api_;
    published_ptr<const variable_map> map_;
    std::vector<const variable *> traced_;  // what the debugger traces, in index order
    std::vector<bool> traced_set_;           // by variable index
    std::map<uint32_t, raw_value> forced_;
    bool running_ = false;
    bool held_ = false;      // the first cycle is held back (start() to begin_cycles())
    uint64_t ticktime_ = 0;  // the base tick the cycles run at
    steady::time_point t0_;
    uint32_t start_tick_ = 0;
    uint32_t modulus_ = 0;
    bool queue_ = true;
    retained::start_report retain_report_;
    std::string plc_id_;  // PLC_ID points into this while the session runs
    char *previous_plc_id_ = nullptr;
    bool plc_id_set_ = false;

    std::vector<std::string> start_messages_;
    int64_t wall0_ms_ = 0;  // the wall clock (ms since 1970) at begin_cycles()

    // The cycle timer: the collector holds it after the cycle limit.
    std::atomic<uint64_t> duration_limit_{0};
    std::atomic<uint64_t> step_limit_{0};  // while paused: the cycle stepping ends at
    std::atomic<bool> paused_{false};
    std::atomic<bool> holding_{false};  // the timer was last armed to hold
    // Orders the armings of counted cycles between the collector and the
    // threads that pause, resume or rescue the count; never taken by the
    // cycle thread.
    std::mutex arm_mutex_;
    uint64_t armed_for_ = 0;  // the counted cycle last armed as a single shot

    // Guards forced_ and force_events_, and orders the control operations
    // of several threads.
    mutable std::mutex control_mutex_;
    std::vector<force_event> force_events_;
    std::vector<force_listener> force_listeners_;
    void forces_changed() const {
        for (const force_listener &l : force_listeners_) l(forced_);
    }

    // Online change. The collector's count goes on across a change.
    uint32_t collected_tick_ = 0;   // collector's own while it runs; read after joining it
    uint64_t collected_cycles_ = 0;
    std::atomic<bool> handing_over_{false};
    bool collector_gated_ = false;  // guarded by mutex_: the swap is not yet published
    std::atomic<uint32_t> handover_tick_{0};
    std::atomic<uint32_t> log_start_[LOG_LEVELS] = {};  // where the new program's rings are read from
    void keep_old_retain_file(change_report &report) const;
    std::atomic<uint64_t> generation_{0};
    bool tick_override_ = false;
    std::unique_ptr<module> owned_mod_;                  // the program swapped in last
    std::unique_ptr<variable_map> owned_map_;
    std::vector<std::unique_ptr<module>> retired_mods_;  // unloaded at the next change
    std::vector<std::unique_ptr<variable_map>> retired_maps_;

    std::thread collector_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    // Guarded by mutex_: written by the collector, read by the owner.
    std::deque<sample> queue_samples_;
    std::optional<sample> latest_;
    uint64_t samples_ = 0, dropped_ = 0, overflow_ = 0;
    bool collector_done_ = false;

    // Log reading state, owner's thread only.
    // The log cursor: the owner's poll and a program change (which reads
    // the old program's last messages) take logs_mutex_ to use it.
    std::mutex logs_mutex_;
    void read_logs(const module_api &api);
    uint32_t next_log_[LOG_LEVELS] = {};
    unsigned stalled_polls_[LOG_LEVELS] = {};
    std::atomic<uint64_t> lost_logs_{0};  // also counted by a program change's read
    uint32_t final_tick_ = 0;
};

}  // namespace plc_host
