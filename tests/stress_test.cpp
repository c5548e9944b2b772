// Concurrency stress: the PLC runs threaded at a 1 ms base tick and is
// stopped and started again every few hundred milliseconds while, all at
// once,
//   - a control thread suspends the debugger, resets, registers traced and
//     forced variables (now and then a set that overflows a list) and resumes,
//     and sometimes switches the debugger off, while a second control thread
//     registers a set of its own in its own sections at the same time;
//   - a collector takes every sample it can get and frees it;
//   - writers log self-describing messages at all four levels, readers read
//     them back, and the main thread resets the log counts now and then;
//   - threads take and release the Python lock, wait for and post command
//     wake-ups, and create, wait on, unblock and delete RT-to-nRT signals;
//   - a thread feeds align_tick calibration and synchronisation events;
//   - a thread toggles the inputs;
//   - a thread calls every other host function (the compare-exchanges, the
//     yield, the clock, the timer, the debug table walk, the section's own
//     calls, stray hand-overs (InitiateDebugTransfer), the cycle statistics
//     and the real-time request);
//   - between a stop and the next start the main thread now and then drives
//     a few cycles itself (__init, __run, __cleanup).
// The cycle's wake-up latency is measured run by run and reported.
// The test is built twice: against the test platform and against the
// shipped POSIX platform (stress_real_platform_test), whose clock and timer
// take no lock, so that nothing but the host calls orders the threads.
// Nothing is serialised around a stop and a start that a host would not
// serialise: registrations, Python lock holds, waits and every other call go
// on while the main thread restarts the PLC. What a restart can legitimately
// change is modelled instead (forces left in cells by a forgotten set, a lock
// whose run ended).
// Every result is checked, not only survived:
//   - each sample matches the variable set registered when it was taken
//     (its size identifies the set), forced variables show their forced
//     values, forced outputs hold in the I/O image, the program's output
//     copies agree within a sample, and ticks only grow;
//   - each message read back is byte-exact (the text says who wrote it, at
//     which level, how long it is) or refused;
//   - within one run the Python lock is held by one thread at a time, and the
//     lock, wake-up and signal counts obey their semaphores' bounds;
//   - every stopPLC returns, also with a collector and a command waiter
//     blocked in their waits, and every startPLC succeeds;
//   - a watchdog aborts the test when any thread stops making progress (a
//     deadlock or a lost wake-up), printing what each thread was doing.
// Run under ThreadSanitizer it must report nothing (halt_on_error).
//
// PLC_STRESS_SECONDS sets the duration (default 3 s, so the normal test run
// stays quick; scripts/stress.sh runs it longer), PLC_STRESS_STALL_SECONDS the
// watchdog's limit (default 60 s), PLC_STRESS_SEED the random seed,
// PLC_STRESS_TWO_CONTROLS=0 leaves the second control thread out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cell_access.h"
#include "debug_table.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Built twice: against the test platform (whose clock and timer take its
// own mutex, on the cycle thread too) and against the shipped POSIX
// platform, where nothing but the host's own calls orders the threads.
#ifdef PLC_STRESS_REAL_PLATFORM
constexpr const char *kPlatformName = "POSIX";
void reset_test_platform() {}
#else
constexpr const char *kPlatformName = "test";
void reset_test_platform() { plc::fake::reset(); }
#endif

double env_number(const char *name, double fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    return end != text && v > 0 ? v : fallback;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------ reporting ---

// Violations found by any thread; the test fails on the first, and prints up
// to a few of them.
class violations {
public:
    void add(const std::string &what) {
        count_.fetch_add(1);
        std::lock_guard lock(mutex_);
        if (first_.size() < 20) first_.push_back(what);
    }
    int count() const { return count_.load(); }
    std::vector<std::string> first() {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::vector<std::string> first_;
};
violations g_violations;

template <class... A>
void violation(const char *format, A... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    g_violations.add(text);
}

// ------------------------------------------------------------- watchdog ---

// One per thread: how often it got through its loop, when last, and what it
// is about to do (a string literal).
struct heartbeat {
    explicit heartbeat(const char *n) : name(n) {}
    const char *name;
    std::atomic<uint64_t> beats{0};
    std::atomic<int64_t> last_ns{now_ns()};
    std::atomic<const char *> doing{"starting"};
    std::atomic<bool> finished{false};  // the thread has ended: nothing to watch

    void beat(const char *next = "looping") {
        beats.fetch_add(1, std::memory_order_relaxed);
        last_ns.store(now_ns(), std::memory_order_relaxed);
        doing.store(next, std::memory_order_relaxed);
    }
    void about_to(const char *what) { doing.store(what, std::memory_order_relaxed); }
};

// Aborts the process when a heartbeat has been silent longer than the limit,
// or when the cycle counter stands still while the PLC should be running.
class watchdog {
public:
    watchdog(std::vector<heartbeat *> beats, double limit_s, const std::atomic<bool> &plc_should_run)
        : beats_(std::move(beats)), limit_ns_(static_cast<int64_t>(limit_s * 1e9)),
          plc_should_run_(plc_should_run), thread_([this] { run(); }) {}
    ~watchdog() {
        done_.store(true);
        thread_.join();
    }

private:
    void run() {
        uint32_t last_tick = load(__tick);
        int64_t tick_moved_ns = now_ns();
        while (!done_.load()) {
            std::this_thread::sleep_for(100ms);
            int64_t now = now_ns();
            uint32_t tick = load(__tick);
            if (tick != last_tick || !plc_should_run_.load()) {
                last_tick = tick;
                tick_moved_ns = now;
            }
            const heartbeat *silent = nullptr;
            for (const heartbeat *b : beats_)
                if (!b->finished.load() && now - b->last_ns.load() > limit_ns_) silent = b;
            bool tick_stuck = now - tick_moved_ns > limit_ns_;
            if (silent == nullptr && !tick_stuck) continue;

            std::fprintf(stderr, "\nwatchdog: %s made no progress for %.0f s; threads:\n",
                         silent != nullptr ? silent->name : "the cycle (__tick)", limit_ns_ / 1e9);
            for (const heartbeat *b : beats_) {
                std::fprintf(stderr, "  %-16s %10llu loops, last %.1f s ago, now: %s\n", b->name,
                             static_cast<unsigned long long>(b->beats.load()),
                             (now - b->last_ns.load()) / 1e9,
                             b->finished.load() ? "(ended)" : b->doing.load());
            }
            std::fprintf(stderr, "  __tick %u\n", tick);
            std::fflush(stderr);
            std::abort();
        }
    }

    std::vector<heartbeat *> beats_;
    int64_t limit_ns_;
    const std::atomic<bool> &plc_should_run_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Starts a thread running body(hb) that marks its heartbeat finished at the
// end, so the watchdog stops watching it.
template <class F>
void spawn(std::vector<std::thread> &into, heartbeat *hb, F body) {
    into.emplace_back([hb, body]() mutable {
        body(hb);
        hb->finished.store(true);
    });
}

// --------------------------------------------------------- shared state ---

std::atomic<bool> g_finishing{false};

// Restarts as other threads see them: g_epoch is odd from before a stop
// until the start after it has returned and g_stale_rows is brought up to
// date, so each run while fully up has an even value of its own.
std::atomic<uint32_t> g_epoch{0};

// Rows whose cell may still carry FORCE_FLAG from a set that a start forgot:
// a start empties the lists but leaves the cells (so ResetDebugVariables no
// longer reaches them), and such a row is released only when a later set
// forces it and the set after that resets it, in one run. The program skips
// its writes to such a cell, so checks that assume the program wrote a row
// leave these rows out.
std::atomic<uint64_t> g_stale_rows{0};

// Rows taken out of g_stale_rows since the collector last gave the buffer
// back. The collector checks a sample some time after its cycle ran (it may
// be preempted, or busy with other samples), and by then the control thread
// may have released a row that was still left forced in that cycle. So a
// sample's rows of unknown state are those stale now and those released
// since the buffer was freed: its cycle ran after that free, and every row
// left forced in that cycle was stale then or marked after it.
std::atomic<uint64_t> g_released_rows{0};

// Registration sections that a stop or start ended while they were under way.
std::atomic<uint64_t> g_sections_ended{0};

// The generation whose entries the lists hold since its registration, or 0
// once the second control thread has replaced them with its pattern set.
std::atomic<uint32_t> g_lists_generation{0};

// The second control thread's set: trace-only, row k % 46 for entry k. Its
// size is above any generation's (at most 1000 entries), so a sample of this
// size is the pattern set.
constexpr uint32_t kPatternEntries = 1010;

// The I/O image and the program's copies of its four latches (source, copy),
// as debug-table indices: %QX0.1 -> %QX0.6, %QX0.5 -> %QX0.7, %QX0.4 ->
// %QX1.0, %QX0.3 -> %QX1.1.
constexpr uint32_t kRows = 46;
constexpr uint32_t kOutputs = 10;
constexpr uint32_t kFirstInput = 10, kLastInput = 18;
constexpr std::array<std::pair<uint32_t, uint32_t>, 4> kCopies{{{1, 6}, {5, 7}, {4, 8}, {3, 9}}};
bool is_input(uint32_t index) { return index >= kFirstInput && index <= kLastInput; }

// ------------------------------------------- debugger: registered sets ---

// One registration set. Its number of trace entries identifies it among the
// sets registered lately: generation g has 1 + (37 g mod 1000) entries, which
// differ for any 1000 consecutive generations, and the control thread never
// runs more than kWindow generations ahead of the collector. Sets that end
// empty (a reset alone, or an overflow that drops everything) have none.
constexpr uint32_t kRing = 1024;
constexpr uint32_t kWindow = 256;
constexpr uint32_t kNoTick = UINT32_MAX;

struct registration_set {
    uint32_t generation = 0;
    uint32_t entries = 0;                  // trace entries that the set leaves
    std::array<uint8_t, TRACE_LIST_SIZE> trace{};  // their indices, in order
    std::array<int16_t, kRows> forced{};   // last forced value per index, or -1
    std::atomic<uint64_t> forced_rows{0};  // every row the set forces, overflowing sets included
    std::atomic<uint32_t> resumed_tick{kNoTick};  // __tick right after resumeDebug
};
registration_set g_sets[kRing];
// The newest generation whose set has been written (its registration may be
// under way). Release-stored after the set is filled.
std::atomic<uint32_t> g_started{0};
// The oldest generation the collector may still have to look up.
std::atomic<uint32_t> g_collector_floor{0};

uint32_t entries_for(uint32_t generation) { return 1 + (generation * 37u) % 1000u; }

enum class set_kind { normal, reset_only, trace_overflow, force_overflow };

uint64_t row_bit(uint32_t index) { return index < kRows ? uint64_t{1} << index : 0; }

// The rows whose cell has FORCE_FLAG set, read from the cells.
uint64_t rows_forced_now() {
    const auto table = plc::debugger::module_table();
    uint64_t rows = 0;
    for (uint32_t i = 0; i < kRows && i < table.size(); ++i)
        if ((load(*plc::debugger::flags_of(table[i])) & FORCE_FLAG) != 0) rows |= row_bit(i);
    return rows;
}

// Registers a new set under the debug section, as a control thread does.
// Restarts may come at any moment, also while the section is held.
void register_generation(std::mt19937 &rng, set_kind kind, heartbeat &hb) {
    uint32_t g = g_started.load() + 1;
    registration_set &set = g_sets[g % kRing];
    set.generation = g;
    set.resumed_tick.store(kNoTick);
    set.forced.fill(-1);
    set.entries = 0;

    struct call {
        uint32_t index;
        int16_t force;  // -1: trace only
    };
    std::vector<call> calls;
    std::uniform_int_distribution<uint32_t> any_row(0, kRows - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    auto forced_value = [&]() -> int16_t {
        int p = percent(rng);
        return static_cast<int16_t>(p < 45 ? 0 : p < 90 ? 1 : (rng() & 0xFF));
    };
    int32_t expected_last = REGISTER_OK;
    switch (kind) {
        case set_kind::normal: {
            uint32_t n = entries_for(g);
            uint32_t forces = 0;
            for (uint32_t i = 0; i < n; ++i) {
                // Indices beyond the table register nothing; mix some in.
                if (percent(rng) < 3) {
                    int16_t force = percent(rng) < 50 ? forced_value() : int16_t{-1};
                    calls.push_back({static_cast<uint32_t>(kRows + rng() % 5000u), force});
                }
                uint32_t index = any_row(rng);
                int16_t force = percent(rng) < 15 && forces < FORCE_LIST_SIZE / 2 ? forced_value() : int16_t{-1};
                if (force >= 0) ++forces;
                calls.push_back({index, force});
                set.trace[set.entries++] = static_cast<uint8_t>(index);
                if (force >= 0) set.forced[index] = force;
            }
            break;
        }
        case set_kind::reset_only:
            break;
        case set_kind::trace_overflow:
            for (uint32_t i = 0; i <= TRACE_LIST_SIZE; ++i) calls.push_back({any_row(rng), -1});
            expected_last = TRACE_LIST_FULL;
            break;
        case set_kind::force_overflow:
            for (uint32_t i = 0; i <= FORCE_LIST_SIZE; ++i) calls.push_back({any_row(rng), forced_value()});
            expected_last = FORCE_LIST_FULL;
            break;
    }
    uint64_t forced_rows = 0;
    for (const call &c : calls)
        if (c.force >= 0) forced_rows |= row_bit(c.index);
    set.forced_rows.store(forced_rows);
    g_started.store(g, std::memory_order_release);

    // A set registered while a restart is under way may be forgotten by the
    // start with its forces left in the cells.
    const uint32_t epoch_before = g_epoch.load();
    if (epoch_before % 2 != 0) g_stale_rows.fetch_or(forced_rows);

    hb.about_to("suspendDebug(0)");
    suspendDebug(0);
    hb.about_to("registering");
    ResetDebugVariables();
    // This reset released every force of the set before, if that set's
    // entries were still in the lists: no start came between its section
    // and this one.
    static uint32_t previous_epoch = 1;  // this thread's only: odd = unknown
    static uint64_t previous_rows = 0;
    if (epoch_before % 2 == 0 && previous_epoch == epoch_before && g_epoch.load() == epoch_before) {
        // Recorded before they leave the stale rows, so that a collector
        // never finds a row in neither.
        g_released_rows.fetch_or(previous_rows);
        g_stale_rows.fetch_and(~previous_rows);
        // A restart that began meanwhile may have marked them again.
        if (g_epoch.load() != epoch_before) g_stale_rows.fetch_or(previous_rows);
    }
    previous_epoch = epoch_before;
    previous_rows = forced_rows;
    // A stop or start ends this section, and from then on every call is
    // refused (as a full trace list) and stores nothing; that is legitimate
    // only when a restart was under way or came after the set began.
    bool ended = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        uint8_t value = static_cast<uint8_t>(calls[i].force);
        int32_t r = RegisterDebugVariable(calls[i].index, calls[i].force >= 0 ? &value : nullptr);
        int32_t expected = i + 1 == calls.size() ? expected_last : REGISTER_OK;
        if (ended) {
            if (r != TRACE_LIST_FULL)
                violation("generation %u: registration %zu of %zu gave %d after its section ended", g, i,
                          calls.size(), r);
            continue;
        }
        if (r == expected) continue;
        if (r == TRACE_LIST_FULL && (epoch_before % 2 != 0 || g_epoch.load() != epoch_before)) {
            ended = true;
            g_sections_ended++;
            continue;
        }
        violation("generation %u: registration %zu of %zu gave %d, expected %d", g, i, calls.size(), r,
                  expected);
    }
    if (!ended) g_lists_generation.store(g);
    hb.about_to("resumeDebug");
    resumeDebug();
    set.resumed_tick.store(load(__tick));
}

// The second control thread's round: the pattern set, registered whole in
// its own section (the section keeps it apart from the first thread's).
void register_pattern(heartbeat &hb) {
    hb.about_to("suspendDebug(0) for the pattern");
    suspendDebug(0);
    // Before the reset releases the forces of the set the lists hold: from
    // here on no sample's set is known to be in the lists.
    g_lists_generation.store(0);
    ResetDebugVariables();
    bool ended = false;
    for (uint32_t k = 0; k < kPatternEntries; ++k) {
        int32_t r = RegisterDebugVariable(k % kRows, nullptr);
        if (r == REGISTER_OK && !ended) continue;
        if (r == TRACE_LIST_FULL) {
            // A restart ended the section; every later call is refused too.
            if (!ended) g_sections_ended++;
            ended = true;
            continue;
        }
        violation("pattern entry %u gave %d", k, r);
    }
    hb.about_to("resumeDebug after the pattern");
    resumeDebug();
}

// ------------------------------------------------------------ log model ---

constexpr uint32_t kHeader = 12;
constexpr uint32_t kMaxMessage = LOG_BUFFER_SIZE - 20 - 1;
constexpr char kTooBig[] = "Logging error : message too big";

// A message's text: 'M', writer, level, 0, sequence number, size, then bytes
// that follow from these. Messages shorter than the header are a fixed run
// of bytes that depends on the size alone.
void compose(uint8_t writer, uint8_t level, uint32_t seq, uint32_t size, std::vector<uint8_t> &out) {
    out.resize(size);
    if (size < kHeader) {
        for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(0xC0 + size * 3 + i);
        return;
    }
    out[0] = 'M';
    out[1] = writer;
    out[2] = level;
    out[3] = 0;
    std::memcpy(&out[4], &seq, 4);
    std::memcpy(&out[8], &size, 4);
    for (uint32_t i = kHeader; i < size; ++i) out[i] = static_cast<uint8_t>(seq * 31u + writer * 7u + i);
}

// Checks a message read back: returned size, level and every copied byte.
bool message_is_exact(uint8_t level, uint32_t size, const uint8_t *text, uint32_t copied,
                      std::vector<uint8_t> &scratch) {
    if (level == 0 && size == sizeof kTooBig)
        if (std::memcmp(text, kTooBig, copied) == 0) return true;
    if (size < kHeader) {
        compose(0, level, 0, size, scratch);
    } else {
        if (copied < kHeader) return true;  // too little copied to tell more than the size
        uint32_t seq = 0, stated = 0;
        std::memcpy(&seq, text + 4, 4);
        std::memcpy(&stated, text + 8, 4);
        if (text[0] != 'M' || text[2] != level || text[3] != 0 || stated != size) return false;
        compose(text[1], level, seq, size, scratch);
    }
    return std::memcmp(text, scratch.data(), copied) == 0;
}

// -------------------------------------------------------------- counters ---

struct counters {
    std::atomic<uint64_t> samples{0}, empty_samples{0}, samples_checked_strictly{0}, io_checks{0};
    std::atomic<uint64_t> generations{0};
    std::atomic<uint64_t> logged{0}, refused_big{0}, reads_found{0}, reads_refused{0};
    std::atomic<uint64_t> lock_acquired{0}, lock_released{0};
    std::atomic<uint64_t> wakes_posted{0}, wakes_taken{0};
    std::atomic<uint64_t> signal_rounds{0}, signal_waits{0}, signal_unblocks{0};
    std::atomic<uint64_t> align_events{0}, restarts{0}, starts{0};
    std::atomic<uint64_t> plain_waits{0}, other_calls{0}, lock_overlaps_excused{0};
    std::atomic<uint64_t> pattern_samples{0}, stray_hand_overs{0}, host_driven_cycles{0};
};
counters g_count;

}  // namespace

TEST(Stress, EverythingAtOnceStaysConsistent) {
    const double seconds = env_number("PLC_STRESS_SECONDS", 3);
    const double stall_limit = env_number("PLC_STRESS_STALL_SECONDS", 60);
    const unsigned seed = static_cast<unsigned>(env_number("PLC_STRESS_SEED", std::random_device{}()));
    std::printf("stress: %.0f s, seed %u\n", seconds, seed);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    reset_test_platform();

    std::atomic<bool> plc_should_run{false};
    std::vector<std::unique_ptr<heartbeat>> beats;
    auto make_beat = [&](const char *name) {
        beats.push_back(std::make_unique<heartbeat>(name));
        return beats.back().get();
    };
    heartbeat *main_beat = make_beat("main");

    common_ticktime__ = 1000000;
    greatest_tick_count__ = 0;
    ResetCycleStatistics();
    // The second control thread is on unless PLC_STRESS_TWO_CONTROLS=0.
    const char *two_controls_knob = std::getenv("PLC_STRESS_TWO_CONTROLS");
    const bool two_controls = two_controls_knob == nullptr || two_controls_knob[0] != '0';
    // The cycle's wake-up latency, run by run: the mean and the largest.
    std::vector<int64_t> latency_means_ns;
    int64_t latency_max_ns = 0;
    ASSERT_EQ(startPLC(), 0);
    g_count.starts++;
    plc_should_run.store(true);

    // Workers that stop by themselves once g_finishing is set ...
    std::vector<std::thread> workers;
    // ... and those that may sit in a blocking wait until the final stop
    // ends it.
    std::vector<std::thread> waiters;

    // ---- control: registration sets -------------------------------------
    heartbeat *control_beat = make_beat("control");
    spawn(workers, control_beat, [&](heartbeat *hb) {
        std::mt19937 rng(seed + 1);
        std::uniform_int_distribution<int> percent(0, 99);
        while (!g_finishing.load()) {
            hb->beat("waiting for the collector");
            // The floor may lie ahead of the newest generation (a sample of
            // the second control thread's set freed before the first set).
            const uint32_t newest = g_started.load(), floor = g_collector_floor.load();
            if (newest > floor && newest - floor >= kWindow) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            {
                int p = percent(rng);
                set_kind kind = p < 92   ? set_kind::normal
                                : p < 96 ? set_kind::reset_only
                                : p < 98 ? set_kind::trace_overflow
                                         : set_kind::force_overflow;
                register_generation(rng, kind, *hb);
                g_count.generations++;
                if (percent(rng) < 3) {
                    // The debugger off for a moment: nothing is published.
                    hb->about_to("suspendDebug(1)");
                    suspendDebug(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                    hb->about_to("resumeDebug");
                    suspendDebug(0);
                    resumeDebug();
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
    });

    // A second control thread registers at the same time as the first, in
    // its own sections, as two host tools attached to one PLC would.
    heartbeat *second_control_beat = make_beat("second control");
    spawn(workers, second_control_beat, [&](heartbeat *hb) {
        std::mt19937 rng(seed + 5);
        while (two_controls && !g_finishing.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 20000));
            register_pattern(*hb);
            hb->beat("pattern registered");
        }
    });

    // ---- collector: every sample checked against its set ------------------
    heartbeat *collector_beat = make_beat("collector");
    spawn(waiters, collector_beat, [&](heartbeat *hb) {
        uint32_t last_tick = 0;
        bool have_tick = false;
        // The oldest set the next sample can hold: the one registered, or
        // being replaced, when the buffer was last given back.
        uint32_t lo = 1;
        auto free_sample = [&] {
            uint32_t started = g_started.load(std::memory_order_acquire);
            lo = started > 1 ? started - 1 : 1;
            g_collector_floor.store(lo);
            // Before the free: the next sample's cycle comes after it.
            g_released_rows.store(0);
            FreeDebugData();
        };
        std::mt19937 rng(seed + 2);
        while (true) {
            const uint32_t epoch_before = g_epoch.load();
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (rng() % 16 == 0) {
                // The plain wait: the same hand-over, without the size.
                hb->beat("WaitDebugData");
                if (WaitDebugData(&tick) == 0) {
                    g_count.samples++;
                    g_count.plain_waits++;
                    free_sample();
                } else {
                    if (g_finishing.load() && !plc_should_run.load()) return;
                    std::this_thread::sleep_for(200us);
                }
                continue;
            }
            hb->beat("GetDebugData");
            int32_t r = GetDebugData(&tick, &size, &buffer);
            if (r != 0) {
                if (g_finishing.load() && !plc_should_run.load()) return;
                std::this_thread::sleep_for(200us);
                continue;
            }
            uint32_t hi = g_started.load(std::memory_order_acquire);
            uint32_t now_tick = load(__tick);
            g_count.samples++;
            if (buffer != trace_buffer) violation("sample at %p, not in trace_buffer", buffer);
            if (have_tick && static_cast<int32_t>(tick - last_tick) <= 0 && size != 0)
                violation("sample tick %u after %u", tick, last_tick);
            if (static_cast<int32_t>(now_tick - tick) < 0)
                violation("sample tick %u ahead of __tick %u", tick, now_tick);
            if (size != 0) {
                last_tick = tick;
                have_tick = true;
            }
            if (size == 0) {
                // An empty set, a dropped one, a fresh start, or the stop's
                // empty hand-over.
                g_count.empty_samples++;
                free_sample();
                continue;
            }
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            if (size == kPatternEntries) {
                // The pattern: each row as often as it comes; what only the
                // program writes is the same every time within one pass.
                g_count.pattern_samples++;
                for (uint32_t k = kRows; k < kPatternEntries; ++k)
                    if (!is_input(k % kRows) && bytes[k] != bytes[k % kRows])
                        violation("pattern sample at tick %u: row %u traced as %u and %u", tick, k % kRows,
                                  bytes[k % kRows], bytes[k]);
                free_sample();
                continue;
            }
            const registration_set *set = nullptr;
            for (uint32_t g = lo; g <= hi; ++g) {
                const registration_set &s = g_sets[g % kRing];
                if (s.generation == g && s.entries == size) {
                    set = &s;
                    break;
                }
            }
            if (set == nullptr) {
                violation("sample of %u bytes at tick %u matches no set registered in generations %u..%u",
                          size, tick, lo, hi);
                free_sample();
                continue;
            }
            uint32_t resumed = set->resumed_tick.load();
            // Two cycles on: __tick is a relaxed word, so the cycle right after
            // the one the control thread read may already have read cells
            // before the registration's last stores were visible to it (its
            // own store of the tick still buffered); the cycle after that
            // starts behind the publication's compare-exchange and can't.
            bool strict = resumed != kNoTick && static_cast<int32_t>(tick - resumed) > 1;
            std::array<int, kRows> first_at{};
            first_at.fill(-1);
            for (uint32_t j = 0; j < set->entries; ++j) {
                uint32_t index = set->trace[j];
                uint8_t v = bytes[j];
                if (set->forced[index] >= 0 && v != static_cast<uint8_t>(set->forced[index]))
                    violation("generation %u tick %u: forced row %u shows %u, forced to %d", set->generation,
                              tick, index, v, set->forced[index]);
                if (first_at[index] < 0) {
                    first_at[index] = static_cast<int>(j);
                } else if (!is_input(index) && bytes[first_at[index]] != v) {
                    // Only the host writes inputs; all else changes only while
                    // the program runs, never within one trace pass.
                    violation("generation %u tick %u: row %u traced twice with %u and %u", set->generation,
                              tick, index, bytes[first_at[index]], v);
                }
            }
            // Rows a forgotten set may have left forced are known for this
            // sample only when no restart was under way meanwhile.
            const uint64_t stale = g_stale_rows.load() | g_released_rows.load();
            const uint32_t epoch_after = g_epoch.load();
            const bool stale_known = epoch_before % 2 == 0 && epoch_after == epoch_before;
            if (strict && stale_known) {
                g_count.samples_checked_strictly++;
                // A cycle that ran wholly after the registration: each copy
                // output equals its latch unless the copy itself is forced
                // (by this set, or left forced by a forgotten one).
                for (auto [source, copy] : kCopies) {
                    if (first_at[source] < 0 || first_at[copy] < 0 || set->forced[copy] >= 0) continue;
                    if ((stale & (row_bit(source) | row_bit(copy))) != 0) continue;
                    uint8_t s = bytes[first_at[source]], c = bytes[first_at[copy]];
                    if (s != c)
                        violation("generation %u tick %u: copy row %u is %u but its latch row %u is %u",
                                  set->generation, tick, copy, c, source, s);
                }
                // Forced outputs hold in the I/O image while the set stays
                // (and no start has set the image to FALSE meanwhile).
                if (g_started.load() == set->generation && g_lists_generation.load() == set->generation) {
                    uint8_t io[kOutputs];
                    for (uint32_t n = 0; n < kOutputs; ++n) io[n] = output(static_cast<int>(n));
                    if (g_started.load() == set->generation &&
                        g_lists_generation.load() == set->generation && g_epoch.load() == epoch_before) {
                        g_count.io_checks++;
                        for (uint32_t n = 0; n < kOutputs; ++n)
                            if (set->forced[n] >= 0 && io[n] != static_cast<uint8_t>(set->forced[n]))
                                violation("generation %u: forced output %u holds %u, forced to %d",
                                          set->generation, n, io[n], set->forced[n]);
                    }
                }
            }
            free_sample();
        }
    });

    // ---- log writers ------------------------------------------------------
    constexpr int kWriters = 4;
    for (int w = 0; w < kWriters; ++w) {
        spawn(workers, make_beat("log writer"), [&, w](heartbeat *hb) {
            std::mt19937 rng(seed + 10 + w);
            std::uniform_int_distribution<int> percent(0, 999);
            std::vector<uint8_t> text;
            for (uint32_t seq = 0; !g_finishing.load(); ++seq) {
                hb->beat("LogMessage");
                uint8_t level = static_cast<uint8_t>(rng() % LOG_LEVELS);
                int p = percent(rng);
                uint32_t size = p < 700 ? rng() % 200 : p < 990 ? rng() % 4000 : p < 998 ? rng() % kMaxMessage
                                                                                       : kMaxMessage + 1 + rng() % 50;
                compose(static_cast<uint8_t>(w), level, seq, size, text);
                int stored = LogMessage(level, reinterpret_cast<char *>(text.data()), size);
                if (stored != (size <= kMaxMessage ? 1 : 0))
                    violation("LogMessage of %u bytes at level %u returned %d", size, level, stored);
                (size <= kMaxMessage ? g_count.logged : g_count.refused_big)++;
                if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            }
        });
    }

    // ---- log readers -----------------------------------------------------
    for (int r = 0; r < 2; ++r) {
        spawn(workers, make_beat("log reader"), [&, r](heartbeat *hb) {
            std::mt19937 rng(seed + 20 + r);
            std::vector<uint8_t> buffer(kMaxMessage + 64), scratch;
            while (!g_finishing.load()) {
                hb->beat("GetLogMessage");
                uint8_t level = static_cast<uint8_t>(rng() % LOG_LEVELS);
                uint32_t count = GetLogCount(level);
                uint32_t index = rng() % 8 == 0 ? rng() : count - 1u - rng() % 64u;
                uint32_t capacity = rng() % 3 == 0 ? rng() % 64 : kMaxMessage + 1;
                std::memset(buffer.data(), 0xEE, capacity + 16);
                uint32_t tick = 0xDEADBEEF, sec = 0, nsec = 0;
                uint32_t size = GetLogMessage(level, index, reinterpret_cast<char *>(buffer.data()), capacity,
                                              &tick, &sec, &nsec);
                if (size == 0 && tick == 0xDEADBEEF) {
                    g_count.reads_refused++;
                    continue;
                }
                g_count.reads_found++;
                uint32_t copied = size < capacity ? size : capacity;
                if (size > kMaxMessage) violation("log message of %u bytes read back", size);
                else if (!message_is_exact(level, size, buffer.data(), copied, scratch))
                    violation("level %u message %u (%u bytes) read back with different bytes", level, index,
                              size);
                for (uint32_t i = copied; i < capacity + 16; ++i)
                    if (buffer[i] != 0xEE) {
                        violation("GetLogMessage wrote beyond the %u bytes it copied", copied);
                        break;
                    }
                if (static_cast<int32_t>(load(__tick) - tick) < 0)
                    violation("log record tick %u ahead of __tick %u", tick, load(__tick));
                if (nsec % 1000000u != 0 || nsec >= 1000000000u)
                    violation("log record nanoseconds %u are not whole milliseconds", nsec);
            }
        });
    }

    // ---- Python lock ------------------------------------------------------
    // Holds go on across restarts. Each run has its own lock, so only holds
    // of the same run exclude each other. A run is named by the even value of
    // g_epoch while it is fully up; a hold belongs to it when g_epoch was that
    // value from before LockPython to after it. An UnLockPython whose run
    // ended may act on a later run's lock (the module cannot tell whose lock
    // it is): those runs are marked, and in a marked run two holders, or a
    // hold whose own unlock found the lock free, are excused; in any other
    // run they are a violation.
    struct {
        std::mutex mutex;
        std::map<uint32_t, int> holders;       // run -> threads holding its lock
        std::vector<uint32_t> overlaps;        // runs in which two threads held it
        std::vector<uint32_t> failed_unlocks;  // runs in which a hold's own unlock failed
        std::set<uint32_t> stray_unlocks;      // runs an older hold's unlock may have reached
    } region;
    for (int t = 0; t < 2; ++t) {
        spawn(workers, make_beat("python lock"), [&, t](heartbeat *hb) {
            std::mt19937 rng(seed + 30 + t);
            while (!g_finishing.load()) {
                hb->beat("LockPython");
                const uint32_t before = g_epoch.load();
                bool acquired = rng() % 3 == 0 ? TryLockPython() == 1 : LockPython() == PLC_WAIT_ACQUIRED;
                if (!acquired) {
                    std::this_thread::sleep_for(100us);
                    continue;
                }
                const bool one_run = before % 2 == 0 && g_epoch.load() == before;
                g_count.lock_acquired++;
                if (one_run) {
                    std::lock_guard lock(region.mutex);
                    if (++region.holders[before] > 1) region.overlaps.push_back(before);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
                if (one_run) {
                    std::lock_guard lock(region.mutex);
                    --region.holders[before];
                }
                hb->about_to("UnLockPython");
                const int released = UnLockPython();
                const uint32_t after = g_epoch.load();
                if (released != 0) g_count.lock_released++;
                if (!one_run || after != before) {
                    // The unlock may have reached any run up to the one being
                    // started when it returned.
                    std::lock_guard lock(region.mutex);
                    for (uint32_t e = (before | 1u) + 1; e <= ((after + 1) & ~1u); e += 2)
                        region.stray_unlocks.insert(e);
                } else if (released == 0) {
                    std::lock_guard lock(region.mutex);
                    region.failed_unlocks.push_back(before);
                }
                if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            }
        });
    }

    // ---- command wake-ups ---------------------------------------------------
    heartbeat *wake_waiter = make_beat("command waiter");
    spawn(waiters, wake_waiter, [&](heartbeat *hb) {
        while (true) {
            hb->beat("WaitPythonCommands");
            if (WaitPythonCommands() == PLC_WAIT_ACQUIRED) {
                g_count.wakes_taken++;
            } else {
                if (g_finishing.load() && !plc_should_run.load()) return;
                std::this_thread::sleep_for(200us);
            }
        }
    });
    heartbeat *wake_poster = make_beat("command poster");
    spawn(workers, wake_poster, [&](heartbeat *hb) {
        std::mt19937 rng(seed + 40);
        while (!g_finishing.load()) {
            hb->beat("UnBlockPythonCommands");
            if (UnBlockPythonCommands() != 0) g_count.wakes_posted++;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    });

    // ---- RT-to-nRT signals: an owner waits, a partner unblocks --------------
    struct signal_share {
        std::mutex mutex;
        std::condition_variable idle;
        void *signal = nullptr;
        int users = 0;
        std::atomic<bool> owner_done{false};  // the partner keeps unblocking until then
        uint64_t unblocks = 0;  // successful unblocks of the current signal
    };
    std::vector<std::unique_ptr<signal_share>> shares;
    for (int pair = 0; pair < 2; ++pair) {
        shares.push_back(std::make_unique<signal_share>());
        signal_share *share = shares.back().get();
        heartbeat *owner_beat = make_beat("signal owner");
        heartbeat *partner_beat = make_beat("signal partner");
        spawn(workers, owner_beat, [&, pair, share](heartbeat *hb) {
            std::mt19937 rng(seed + 50 + pair);
            char name[32];
            while (!g_finishing.load()) {
                hb->beat("create_RT_to_nRT_signal");
                std::snprintf(name, sizeof name, "stress signal %d", pair);
                void *signal = create_RT_to_nRT_signal(name);
                if (signal == nullptr) {
                    violation("create_RT_to_nRT_signal failed");
                    continue;
                }
                hb->about_to("first wait_RT_to_nRT_signal");
                if (wait_RT_to_nRT_signal(signal) != PLC_WAIT_ACQUIRED)
                    violation("the first wait on a new signal did not pass");
                {
                    std::lock_guard lock(share->mutex);
                    share->signal = signal;
                    share->unblocks = 0;
                }
                uint64_t waits = 0;
                int rounds = 1 + static_cast<int>(rng() % 20);
                for (int i = 0; i < rounds && !g_finishing.load(); ++i) {
                    hb->beat("wait_RT_to_nRT_signal");
                    if (wait_RT_to_nRT_signal(signal) == PLC_WAIT_ACQUIRED) {
                        ++waits;
                        g_count.signal_waits++;
                    } else {
                        violation("wait_RT_to_nRT_signal failed");
                    }
                }
                hb->about_to("delete_RT_to_nRT_signal");
                std::unique_lock lock(share->mutex);
                share->signal = nullptr;
                share->idle.wait(lock, [&] { return share->users == 0; });
                // Each wait after the first took one unblock; an unblock at
                // the maximum count fails, so they never run more than one
                // ahead.
                if (waits > share->unblocks || share->unblocks > waits + 1)
                    violation("signal: %llu waits passed after %llu successful unblocks",
                              static_cast<unsigned long long>(waits),
                              static_cast<unsigned long long>(share->unblocks));
                lock.unlock();
                delete_RT_to_nRT_signal(signal);
                g_count.signal_rounds++;
            }
            share->owner_done.store(true);
        });
        spawn(workers, partner_beat, [&, pair, share](heartbeat *hb) {
            std::mt19937 rng(seed + 60 + pair);
            while (!share->owner_done.load()) {
                hb->beat("unblock_RT_to_nRT_signal");
                void *signal = nullptr;
                {
                    std::lock_guard lock(share->mutex);
                    signal = share->signal;
                    if (signal != nullptr) share->users++;
                }
                if (signal != nullptr) {
                    bool ok = unblock_RT_to_nRT_signal(signal) != 0;
                    std::lock_guard lock(share->mutex);
                    if (ok) {
                        share->unblocks++;
                        g_count.signal_unblocks++;
                    }
                    if (--share->users == 0) share->idle.notify_all();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            }
        });
    }

    // ---- tick alignment -----------------------------------------------------
    heartbeat *align_beat = make_beat("align_tick");
    spawn(workers, align_beat, [&](heartbeat *hb) {
        std::mt19937 rng(seed + 70);
        const int64_t periods_us[] = {500, 2000, 3000, 5000, 7000};
        while (!g_finishing.load()) {
            int64_t period = periods_us[rng() % 5];
            auto next = clock_type::now();
            // Events keep their period; one that falls far behind (a starved
            // thread) starts the rhythm again rather than firing in a burst.
            auto pace = [&] {
                next += std::chrono::microseconds(period);
                if (clock_type::now() - next > 20ms) next = clock_type::now();
                std::this_thread::sleep_until(next);
            };
            for (int i = 0; i < 5 && !g_finishing.load(); ++i) {
                hb->beat("align_tick calibrating");
                align_tick(-1);
                g_count.align_events++;
                pace();
            }
            int events = 20 + static_cast<int>(rng() % 200);
            int32_t phase = static_cast<int32_t>(rng() % 100);
            for (int i = 0; i < events && !g_finishing.load(); ++i) {
                hb->beat("align_tick synchronising");
                align_tick(phase);
                g_count.align_events++;
                pace();
            }
        }
    });

    // ---- inputs -------------------------------------------------------------
    heartbeat *input_beat = make_beat("inputs");
    spawn(workers, input_beat, [&](heartbeat *hb) {
        std::mt19937 rng(seed + 80);
        while (!g_finishing.load()) {
            hb->beat("set_input");
            set_input(static_cast<int>(rng() % 9), static_cast<IEC_BOOL>(rng() & 1));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        }
    });

    // ---- every other host function ----------------------------------------
    heartbeat *other_beat = make_beat("other calls");
    spawn(workers, other_beat, [&](heartbeat *hb) {
        std::mt19937 rng(seed + 90);
        alignas(8) int32_t word32 = 0;
        alignas(8) int64_t word64 = 0;
        int32_t expected32 = 0;
        int64_t expected64 = 0;
        while (!g_finishing.load()) {
            hb->beat("AtomicCompareExchange");
            if (AtomicCompareExchange(&word32, expected32, expected32 + 1) != expected32)
                violation("AtomicCompareExchange on a private word found another value");
            ++expected32;
            if (AtomicCompareExchange64(&word64, expected64, expected64 + 0x100000001LL) != expected64)
                violation("AtomicCompareExchange64 on a private word found another value");
            expected64 += 0x100000001LL;

            hb->about_to("nRT_reschedule");
            const int yielded = nRT_reschedule();
            if (yielded != 0 && yielded != 1) violation("nRT_reschedule returned %d", yielded);

            hb->about_to("PLC_GetTime");
            IEC_TIME now{};
            PLC_GetTime(&now);
            if (now.tv_nsec % 1000000 != 0 || now.tv_nsec < 0 || now.tv_nsec >= 1000000000)
                violation("PLC_GetTime nanoseconds %d are not whole milliseconds", now.tv_nsec);

            hb->about_to("__for_each_variable_do");
            static std::atomic<int> visited{0};
            visited = 0;
            __for_each_variable_do([](dbgvardsc_row *) { ++visited; });
            if (visited.load() != static_cast<int>(kRows))
                violation("__for_each_variable_do visited %d rows", visited.load());

            hb->about_to("TryEnterDebugSection");
            // A host may try the section as a publication does; while it
            // holds it, no publication and no registration runs.
            if (TryEnterDebugSection() == 1) LeaveDebugSection();
            __retrieve_debug();
            if (rng() % 30 == 0) {
                // A stray hand-over: the collector's wait may end on its
                // count; a sample it then takes still carries its own tick.
                hb->about_to("InitiateDebugTransfer");
                InitiateDebugTransfer();
                g_count.stray_hand_overs++;
            }
            if (rng() % 200 == 0) {
                // Applied by the next start. Never memory locking: locking
                // every page of a sanitizer's process could exhaust the
                // machine.
                hb->about_to("PLC_SetRealtime");
                if (PLC_SetRealtime(rng() % 2 == 0 ? 0 : 1, 0) != 0)
                    violation("PLC_SetRealtime refused a priority within its range");
            }

            hb->about_to("GetCycleStatistics");
            plc_cycle_statistics stats{};
            GetCycleStatistics(&stats);
            if (rng() % 50 == 0) ResetCycleStatistics();
            if (rng() % 40 == 0) {
                // What align_tick does: re-arm the cycle timer; a restart may
                // close it meanwhile.
                hb->about_to("PLC_SetTimer");
                PLC_SetTimer(1000000, 1000000);
            }
            g_count.other_calls++;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    });

    // ---- main: run phases, restarts, log resets, and the end -----------------
    std::vector<heartbeat *> watched;
    for (auto &b : beats) watched.push_back(b.get());
    {
        watchdog dog(watched, stall_limit, plc_should_run);
        std::mt19937 rng(seed);
        auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
        while (clock_type::now() < deadline) {
            main_beat->beat("running");
            auto phase_end = clock_type::now() + std::chrono::milliseconds(150 + rng() % 450);
            while (clock_type::now() < phase_end) {
                std::this_thread::sleep_for(10ms);
                main_beat->beat("running");
                if (rng() % 50 == 0) ResetLogCount();
            }
            if (clock_type::now() >= deadline) break;

            // A stop and a start while every other thread goes on. The sets
            // whose entries the start may forget are those registered, or
            // being registered, from just before the stop to the start.
            main_beat->about_to("stopPLC");
            g_epoch.fetch_add(1);
            const uint32_t newest_before = g_started.load(std::memory_order_acquire);
            for (uint32_t g = newest_before > 0 ? newest_before - 1 : 0; g <= newest_before; ++g)
                g_stale_rows.fetch_or(g_sets[g % kRing].forced_rows.load());
            plc_cycle_statistics stats{};
            GetCycleStatistics(&stats);
            if (stats.wakeup_latency.count != 0) {
                latency_means_ns.push_back(stats.wakeup_latency.mean_ns);
                latency_max_ns = std::max(latency_max_ns, stats.wakeup_latency.max_ns);
            }
            plc_should_run.store(false);
            stopPLC();
            if (load(PLC_thread) != nullptr || load(python_sem) != nullptr || load(debug_sem) != nullptr)
                violation("handles left after stopPLC");
            if (rng() % 3 == 0) {
                // Between two runs the host drives a few cycles itself, as
                // a host that tests its program step by step does.
                main_beat->about_to("__init, __run, __cleanup");
                if (__init() != 0) violation("__init failed");
                for (int c = 0; c < 3; ++c) {
                    __run();
                    g_count.host_driven_cycles++;
                }
                __cleanup();
            }
            main_beat->beat("startPLC");
            int started = startPLC();
            if (started != 0) violation("startPLC returned %d on a restart", started);
            const uint32_t newest_after = g_started.load(std::memory_order_acquire);
            for (uint32_t g = newest_before + 1; g <= newest_after; ++g)
                g_stale_rows.fetch_or(g_sets[g % kRing].forced_rows.load());
            // And every cell forced now: besides the stale ones, only those
            // a set registered since the start forced, which is only more
            // careful.
            g_stale_rows.fetch_or(rows_forced_now());
            g_epoch.fetch_add(1);
            g_count.starts++;
            g_count.restarts++;
            plc_should_run.store(true);
            main_beat->beat("running");
        }

        // The end: every worker stops by itself, then the last stop ends the
        // waits of those that may still be blocked.
        main_beat->about_to("joining workers");
        g_finishing.store(true);
        for (std::thread &t : workers) t.join();
        main_beat->about_to("final stopPLC");
        g_epoch.fetch_add(1);
        plc_should_run.store(false);
        stopPLC();
        main_beat->about_to("joining waiters");
        for (std::thread &t : waiters) t.join();
        main_beat->beat("checking");
    }

    // ---- totals ---------------------------------------------------------------
    const uint64_t starts = g_count.starts.load();
    for (uint32_t run : region.overlaps) {
        if (region.stray_unlocks.count(run) != 0) {
            g_count.lock_overlaps_excused++;
        } else {
            violation("two threads held the Python lock of the run of epoch %u at once", run);
        }
    }
    for (uint32_t run : region.failed_unlocks) {
        // A stray unlock released this hold's lock before its own unlock.
        if (region.stray_unlocks.count(run) != 0) {
            g_count.lock_overlaps_excused++;
        } else {
            violation("UnLockPython of a lock held within the run of epoch %u failed", run);
        }
    }
    if (g_count.lock_released > g_count.lock_acquired)
        violation("Python lock: %llu acquisitions, %llu releases",
                  static_cast<unsigned long long>(g_count.lock_acquired.load()),
                  static_cast<unsigned long long>(g_count.lock_released.load()));
    // Each wake-up taken was posted; at most one per run is left unconsumed.
    if (g_count.wakes_taken > g_count.wakes_posted || g_count.wakes_posted > g_count.wakes_taken + starts)
        violation("command wake-ups: %llu posted, %llu taken over %llu runs",
                  static_cast<unsigned long long>(g_count.wakes_posted.load()),
                  static_cast<unsigned long long>(g_count.wakes_taken.load()),
                  static_cast<unsigned long long>(starts));

    std::printf(
        "stress: %llu restarts, %llu generations, %llu samples (%llu empty, %llu checked strictly, %llu "
        "I/O checks)\n"
        "stress: %llu messages logged, %llu refused as too big, %llu read back, %llu reads refused\n"
        "stress: Python lock %llu taken, %llu wake-ups taken, %llu signal rounds (%llu "
        "waits), %llu align_tick events, final __tick %u\n"
        "stress: %llu plain waits for samples, %llu rounds of other calls, %llu Python lock overlaps "
        "excused by an unlock from an ended run, %llu debug sections ended by a restart\n",
        static_cast<unsigned long long>(g_count.restarts.load()),
        static_cast<unsigned long long>(g_count.generations.load()),
        static_cast<unsigned long long>(g_count.samples.load()),
        static_cast<unsigned long long>(g_count.empty_samples.load()),
        static_cast<unsigned long long>(g_count.samples_checked_strictly.load()),
        static_cast<unsigned long long>(g_count.io_checks.load()),
        static_cast<unsigned long long>(g_count.logged.load()),
        static_cast<unsigned long long>(g_count.refused_big.load()),
        static_cast<unsigned long long>(g_count.reads_found.load()),
        static_cast<unsigned long long>(g_count.reads_refused.load()),
        static_cast<unsigned long long>(g_count.lock_acquired.load()),
        static_cast<unsigned long long>(g_count.wakes_taken.load()),
        static_cast<unsigned long long>(g_count.signal_rounds.load()),
        static_cast<unsigned long long>(g_count.signal_waits.load()),
        static_cast<unsigned long long>(g_count.align_events.load()), load(__tick),
        static_cast<unsigned long long>(g_count.plain_waits.load()),
        static_cast<unsigned long long>(g_count.other_calls.load()),
        static_cast<unsigned long long>(g_count.lock_overlaps_excused.load()),
        static_cast<unsigned long long>(g_sections_ended.load()));

    // The cycle's delay beside all of this (reported; the bounds are only
    // generous ones, this machine is shared): the median of the runs' mean
    // wake-up latencies and the largest latency of any run.
    int64_t latency_median_ns = 0;
    if (!latency_means_ns.empty()) {
        std::sort(latency_means_ns.begin(), latency_means_ns.end());
        latency_median_ns = latency_means_ns[latency_means_ns.size() / 2];
    }
    std::printf("stress: %s platform: wake-up latency median of run means %.1f us, largest %.1f us over "
                "%zu runs; %llu pattern samples, %llu stray hand-overs, %llu host-driven cycles\n",
                kPlatformName, static_cast<double>(latency_median_ns) / 1e3,
                static_cast<double>(latency_max_ns) / 1e3, latency_means_ns.size(),
                static_cast<unsigned long long>(g_count.pattern_samples.load()),
                static_cast<unsigned long long>(g_count.stray_hand_overs.load()),
                static_cast<unsigned long long>(g_count.host_driven_cycles.load()));
    RecordProperty("latency_median_ns", std::to_string(latency_median_ns));
    RecordProperty("latency_max_ns", std::to_string(latency_max_ns));
    EXPECT_LT(latency_median_ns, 50'000'000) << "the cycle waited for something";
    EXPECT_LT(latency_max_ns, 5'000'000'000) << "the cycle waited for something";

    for (const std::string &v : g_violations.first()) ADD_FAILURE() << v;
    EXPECT_EQ(g_violations.count(), 0);

    // The checks must have had something to check.
    EXPECT_GT(g_count.generations.load(), 0u);
    EXPECT_GT(g_count.samples.load() - g_count.empty_samples.load(), 0u) << "no sample with values";
    EXPECT_GT(g_count.samples_checked_strictly.load(), 0u);
    EXPECT_GT(g_count.reads_found.load(), 0u) << "no log message was read back";
    EXPECT_GT(g_count.lock_acquired.load(), 0u);
    EXPECT_GT(g_count.wakes_taken.load(), 0u);
    EXPECT_GT(g_count.signal_rounds.load(), 0u);
    EXPECT_GT(g_count.other_calls.load(), 0u);
}

// A sample belongs to the collector until it calls FreeDebugData. A stop and
// a start in between must not hand the buffer to the new run's cycles while
// the collector may still be reading it; were the start to free it, the
// first cycle of the new run would overwrite the sample under the reader (a data
// race under ThreadSanitizer, a changed sample here). The start leaves a
// held sample held.
TEST(Stress, ASampleHeldAcrossARestartIsNotOverwritten) {
    reset_test_platform();
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(), 0);
    IEC_BOOL one = 1, zero = 0;
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(1, &one), REGISTER_OK);
    resumeDebug();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, 1u);
    ASSERT_EQ(trace_buffer[0], 1);

    // Still reading, the host restarts the PLC and registers anew.
    stopPLC();
    ASSERT_EQ(startPLC(), 0);
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(1, &zero), REGISTER_OK);
    ASSERT_EQ(RegisterDebugVariable(2, nullptr), REGISTER_OK);
    resumeDebug();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(trace_buffer[0], 1) << "the held sample was overwritten";
    EXPECT_EQ(trace_buffer[1], 0);

    FreeDebugData();
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 2u);
    FreeDebugData();
    stopPLC();
}
