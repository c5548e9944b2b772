// events.h - plc-host's one stream of typed events: what a run does and sees
// (cycles and their samples, values and changes, scenario steps, forces, log
// messages, the lines of the Modbus server, the I/O master and the page, I/O
// device states, expectations, retain reports, watchdog faults, notes,
// warnings, errors and the summary), published once and received by every
// view: the text and JSON renderers, JUnit, the waveform, the web page, the
// console and whatever server comes next.
//
// Threads. Events are published by host threads only, never by the PLC's
// cycle thread: the session's collector publishes the cycles (it is the
// thread that reads the module's samples), the owner's thread publishes the
// rest (the log messages it reads, what the runner and the companions
// report). publish() may be called from any thread at once.
//   - A direct subscriber is called on the publishing thread, under a lock
//     of its own (so two publishing threads never call it at once). It must
//     only copy what it needs: a direct subscriber of cycles runs on the
//     collector and holds up every later sample while it works.
//   - A queued subscriber (a mailbox) lives on a thread of its own: publish
//     appends a copy to its bounded queue under a lock that the subscriber
//     only takes to swap the queue out, and wakes it. A full queue drops
//     the new event and counts it: a slow subscriber loses events, it never
//     stalls the publisher or the others.
// Subscribing and unsubscribing may happen at any time from any thread but
// a direct subscriber's own handler; a subscription is ended by destroying
// (or reset()ting) its handle, which waits for a call in progress on another
// thread to end: no call begins after that.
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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plc_module.h"
#include "change_report.h"
#include "retain_start.h"
#include "variables.h"

namespace plc_host {

class module;

// JSON objects plc-host prints keep their keys in the order they were set.
using json_object = nlohmann::ordered_json;

// The program's state at the end of one cycle.
struct sample {
    uint32_t tick = 0;
    uint64_t cycle = 0;   // cycles since the start of the session (the first is 1)
    double time = 0;      // seconds since the start, when the sample was received
    std::vector<raw_value> values;  // by variable index
};

struct log_entry {
    uint8_t level = 0;
    uint32_t index = 0;
    uint32_t tick = 0;
    uint32_t sec = 0, nsec = 0;  // wall clock of the message
    std::string text;            // the bytes as logged (trailing zero bytes cut)
};

// A force set or released, for the timeline: whoever did it (a scenario, the
// console, a client of the control socket), the session records it.
struct force_event {
    bool forced = true;          // false: released
    const variable *var = nullptr;
    raw_value value = 0;         // the forced value (for a release: the one it had)
    double time = 0;             // seconds since the start
    uint32_t tick = 0;
    uint64_t cycle = 0;          // the last cycle run when it happened
};

struct session_counters {
    uint64_t cycles = 0;    // cycles run since the start (not the closing cycle of the stop)
    uint64_t samples = 0;   // samples received
    uint64_t dropped = 0;   // samples known lost: a gap in the cycles received, or the queue overflowed
    uint64_t lost_logs = 0; // messages overwritten before plc-host read them
    uint32_t logs[LOG_LEVELS] = {};  // messages per level (GetLogCount)
};

struct where_when {
    double time = 0;     // seconds since the start
    uint32_t tick = 0;
    uint64_t cycle = 0;
    static where_when of(const sample &s) { return {s.time, s.tick, s.cycle}; }
};

struct expectation_report {
    int line = 0;
    std::string text;   // the scenario line
    bool held = false;
    bool reached = true;  // false: the run ended before the line (no verdict is shown for it)
    const variable *var = nullptr;
    raw_value expected;
    std::optional<raw_value> seen;  // none: no sample was ever seen for it
    std::string why;    // for a failure: what was expected, as a sentence
};

struct summary_report {
    session_counters counters;
    std::map<uint32_t, raw_value> forces;  // the forces in place at the end
    const variable_map *map = nullptr;     // names them
    double seconds = 0;
    std::optional<plc_cycle_statistics> statistics;
    std::size_t expectations = 0;
    std::size_t failed = 0;
    std::size_t not_reached = 0;  // lines the run ended before
    bool interrupted = false;     // Ctrl-C
    bool terminated = false;      // SIGTERM: a normal stop
    bool run_failed = false;      // the run could not go on (an action or the debugger failed)
    bool scenario = true;         // false: nothing was played, no result line in the text
    // "passed", "failed", "interrupted" or "stopped".
    const char *result() const;
};

namespace events {

// The run announces itself, once every listener is open.
struct start {
    std::string what, module_path;
    uint64_t tick_ns = 0;
    json_object extra = json_object::object();
};
// One cycle's sample, as the collector received it.
struct cycle {
    sample s;
};
// The first value shown of a variable, and a change of one.
struct value {
    where_when at;
    const variable *var = nullptr;
    raw_value v;
};
struct change {
    where_when at;
    const variable *var = nullptr;
    raw_value from, to;
};
// The forces in place as the cycles begin (only published when there are some).
struct start_forces {
    const variable_map *map = nullptr;
    std::map<uint32_t, raw_value> forces;
};
struct force {
    force_event e;
};
// A scenario line carried out; `detail` is its text form, `fields` its JSON.
struct step {
    where_when at;
    int line = 0;
    json_object fields;
    std::string detail;
};
struct expectation {
    where_when at;
    expectation_report r;
};
// A log message at its own stamp: `at` from the message's wall clock and tick.
struct log {
    where_when at;
    log_entry e;
};
// A line of a companion's own log, without its prefix.
enum class source { modbus, io, web, opcua };
struct line {
    where_when at;
    source from = source::modbus;
    std::string message;
};
// The state of the I/O devices at the end of a run: one line each, and JSON.
struct io_devices {
    std::vector<std::string> lines;
    json_object devices;
};
// The task watchdog saw a fault (or the fault ended).
struct watchdog {
    bool fault = true;
    std::string reason;
};
enum class severity { note, warning, error };
struct message {
    severity level = severity::note;
    std::string text;
};
// What the start did to the retain file.
struct retain {
    retained::start_report r;
};
struct summary {
    summary_report s;
};
// An online change took place at a cycle boundary: from cycle `cycle` on,
// the program running is `mod` with the variables of `map`. Published on the
// thread that made the change (the one that ran the load command: the
// console's, an attach client's), after the boundary and before any sample
// of the new program is published. A direct subscriber that holds variables
// of the old map switches to the new one before it returns: the old module
// and map stay valid until every direct subscriber has returned (the session
// keeps the old map to its end and unloads the old module one change later).
struct swap {
    where_when at;
    uint64_t cycle = 0;
    const module *mod = nullptr;
    const variable_map *map = nullptr;
    change_report report;
};

using body = std::variant<start, cycle, value, change, start_forces, force, step, expectation, log, line, io_devices,
                          watchdog, message, retain, summary, swap>;

// The kinds a subscriber asks for, as bits of a mask (one per alternative
// of `body`, in its order).
enum kind : uint32_t {
    k_start = 1u << 0,
    k_cycle = 1u << 1,
    k_value = 1u << 2,
    k_change = 1u << 3,
    k_start_forces = 1u << 4,
    k_force = 1u << 5,
    k_step = 1u << 6,
    k_expectation = 1u << 7,
    k_log = 1u << 8,
    k_line = 1u << 9,
    k_io_devices = 1u << 10,
    k_watchdog = 1u << 11,
    k_message = 1u << 12,
    k_retain = 1u << 13,
    k_summary = 1u << 14,
    k_swap = 1u << 15,
};
inline constexpr uint32_t all = (1u << std::variant_size_v<body>) - 1;
// Everything but the cycles: what a timeline shows.
inline constexpr uint32_t reports = all & ~k_cycle;

inline uint32_t kind_of(const body &b) { return 1u << b.index(); }

// A queued subscriber's events, taken on its own thread.
class mailbox {
public:
    mailbox(uint32_t mask, std::size_t capacity) : mask_(mask), capacity_(capacity == 0 ? 1 : capacity) {}
    // Appends unless full (then counts the loss); never waits.
    void put(const body &b);
    // Moves every waiting event into *out (replacing what it held), waiting
    // up to `timeout` for one when none waits. False when nothing came.
    bool take(std::vector<body> *out, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // Events dropped because the queue was full, since the subscription.
    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
    uint32_t mask() const { return mask_; }

private:
    const uint32_t mask_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<body> queue_;  // guarded by mutex_
    std::atomic<uint64_t> lost_{0};
};

class stream;

// Ends its subscription when destroyed or reset.
class subscription {
public:
    subscription() = default;
    subscription(subscription &&o) noexcept : stream_(std::move(o.stream_)), id_(o.id_) { o.stream_.reset(); }
    subscription &operator=(subscription &&o) noexcept;
    subscription(const subscription &) = delete;
    subscription &operator=(const subscription &) = delete;
    ~subscription() { reset(); }
    void reset();
    bool active() const { return !stream_.expired(); }

private:
    friend class stream;
    subscription(std::weak_ptr<void> s, uint64_t id) : stream_(std::move(s)), id_(id) {}
    // The stream's shared state: a handle that outlives its stream (a page
    // kept beyond the session it watched) ends nothing.
    std::weak_ptr<void> stream_;
    uint64_t id_ = 0;
};

class stream {
public:
    using handler = std::function<void(const body &)>;

    stream() = default;
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;

    // A direct subscriber: `on` is called on the publishing thread with
    // every event of the kinds in `mask`, in the order they were published
    // on that thread.
    [[nodiscard]] subscription subscribe(uint32_t mask, handler on);
    // A queued subscriber: a mailbox of at most `capacity` waiting events.
    [[nodiscard]] subscription subscribe(std::shared_ptr<mailbox> box);

    void publish(const body &b);
    // Whether any subscriber takes events of `mask` (a publisher that would
    // have to build a costly event looks first).
    bool wanted(uint32_t mask) const { return (state_->mask.load(std::memory_order_acquire) & mask) != 0; }

private:
    friend class subscription;
    // A direct subscriber's handler: called under `calling`, and only while
    // `alive` (an unsubscription clears it under the same lock, so no call
    // begins after it returns).
    struct direct {
        std::mutex calling;
        bool alive = true;
        handler on;
    };
    struct entry {
        uint64_t id = 0;
        uint32_t mask = 0;
        std::shared_ptr<direct> call;  // a direct subscriber
        std::shared_ptr<mailbox> box;  // a queued one
    };
    using list = std::vector<entry>;
    struct state {
        // The list is replaced, never changed in place: a publisher works on
        // the one it loaded while a subscription comes or goes.
        std::mutex list_mutex;
        std::shared_ptr<const list> subscribers = std::make_shared<const list>();
        uint64_t next_id = 1;  // guarded by list_mutex
        std::atomic<uint32_t> mask{0};
        void update_mask();
    };
    static void remove(const std::shared_ptr<void> &s, uint64_t id);
    subscription add(entry e);

    std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace events

using event_stream = events::stream;

}  // namespace plc_host
