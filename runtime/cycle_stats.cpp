// cycle_stats.cpp - cycle-time monitoring and the cycle thread's real-time
// settings (extensions of the module's interface: GetCycleStatistics,
// ResetCycleStatistics, PLC_SetRealtime).
//
// What every cycle of the cycle thread measures, on CLOCK_MONOTONIC:
//   wake-up latency  the moment the thread returned from its timer wait
//                    (timer_expiry::woke_ns) minus the due time of the latest
//                    expiry at or before it;
//   execution        the end of the publication minus that moment;
//   period           that moment minus the same moment of the previous cycle;
//   overruns         wake-ups that found more than one expiry elapsed, and the
//                    expiries lost in them.
// Cost: the wake-up reading is the one timer_wait takes anyway; the end of the
// cycle takes one more clock_gettime(CLOCK_MONOTONIC), which the vDSO serves
// without entering the kernel while the clock source is the TSC (tens of
// nanoseconds; bench/ measures it). Nothing here allocates, locks, waits or
// makes a system call on the cycle thread.
//
// The cycle clock of the program's timers comes from the same record: the
// start of the cycle's slot on the grid (cycle_scheduled_start), so that the
// wake-up's jitter never moves a timer by a cycle.
//
// Due times: every arming of the cycle timer goes through timer_arming, which
// records the monotonic due time of the first expiry that platform::timer_arm
// reports and the period; expiry k is due exactly k periods after the first.
// The latest expiry at or before the wake-up was therefore due at
// woke - (woke - first_due) mod period, and a wait that consumed `elapsed`
// expiries began with the one due (elapsed - 1) periods before that. The
// latency is counted from that oldest expiry, the one the cycle should have
// started at: a thread kept off the processor for longer than a period shows
// its whole lateness (and the overrun), not the remainder of a division.
//
// Shared data, who writes, who reads, what orders them:
//   arming record (arm_seq, arm_first_due_ns, arm_period_ns)
//       written by host threads that arm the timer, one at a time under
//       arm_writers; read by the cycle thread at every wake-up. arm_seq is odd
//       from before the timer is armed until the record is complete. The cycle
//       never waits for it: if it finds the record odd or changed under its
//       read, that cycle's latency goes unmeasured.
//   stats
//       written by the cycle thread alone; read by GetCycleStatistics on any
//       thread. stats.seq is odd while the cycle updates; a reader retries
//       until it has copied everything between two equal even values. Every
//       field is an atomic (release stores, acquire loads: plain moves on
//       x86-64), so a reader never races with the writer.
//   reset_requests
//       raised by ResetCycleStatistics on any thread; the cycle thread clears
//       the statistics at its next wake-up and stores the count it honoured in
//       stats.resets_applied. A reader that sees a request not yet honoured
//       reports zeros, so a reset takes effect at once for every reader, even
//       while no cycle runs.
//   previous_woke_ns, current_woke_ns, grid
//       the cycle thread's own; successive cycle threads are ordered by the
//       thread creation and join of startPLC and stopPLC.
//   realtime_request
//       written by PLC_SetRealtime, read by startPLC: one atomic word.
#include "cycle_stats.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "cycle_hooks.h"
#include "plc_module.h"

static_assert(sizeof(plc_duration_statistics) == 4 * 8 + PLC_CYCLE_HISTOGRAM_BINS * 8);
static_assert(sizeof(plc_cycle_statistics) == 3 * 8 + 3 * sizeof(plc_duration_statistics));

namespace plc::runtime {
namespace {

constexpr int64_t kHistogramBoundsUs[] = PLC_CYCLE_HISTOGRAM_BOUNDS_US;
static_assert(sizeof kHistogramBoundsUs / sizeof kHistogramBoundsUs[0] ==
              PLC_CYCLE_HISTOGRAM_BINS - 1);

constexpr int64_t kNoTime = INT64_MIN;

// Loads and stores of the single writer of a datum and of its readers.
template <class T>
T own(const std::atomic<T> &a) noexcept {
    return a.load(std::memory_order_relaxed);
}
template <class T>
void put(std::atomic<T> &a, T value) noexcept {
    a.store(value, std::memory_order_release);
}
template <class T>
T get(const std::atomic<T> &a) noexcept {
    return a.load(std::memory_order_acquire);
}

// One measured duration: count, extremes, sum (for the mean) and histogram.
struct duration_accumulator {
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> min{INT64_MAX};
    std::atomic<int64_t> max{INT64_MIN};
    std::atomic<int64_t> sum{0};
    std::atomic<uint64_t> bins[PLC_CYCLE_HISTOGRAM_BINS]{};

    void add(int64_t ns) noexcept {
        put(count, own(count) + 1);
        if (ns < own(min)) put(min, ns);
        if (ns > own(max)) put(max, ns);
        put(sum, own(sum) + ns);
        std::size_t bin = 0;
        for (int64_t bound_us : kHistogramBoundsUs) bin += ns >= bound_us * 1000 ? 1 : 0;
        put(bins[bin], own(bins[bin]) + 1);
    }

    void clear() noexcept {
        put(count, uint64_t{0});
        put(min, INT64_MAX);
        put(max, INT64_MIN);
        put(sum, int64_t{0});
        for (auto &b : bins) put(b, uint64_t{0});
    }

    void copy_to(plc_duration_statistics *out) const noexcept {
        out->count = get(count);
        int64_t lo = get(min);
        int64_t hi = get(max);
        int64_t total = get(sum);
        for (std::size_t i = 0; i < PLC_CYCLE_HISTOGRAM_BINS; ++i) out->histogram[i] = get(bins[i]);
        if (out->count == 0) {
            out->min_ns = out->max_ns = out->mean_ns = 0;
        } else {
            out->min_ns = lo;
            out->max_ns = hi;
            out->mean_ns = total / static_cast<int64_t>(out->count);
        }
    }
};

struct alignas(64) shared_statistics {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> resets_applied{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> overruns{0};
    std::atomic<uint64_t> missed_expiries{0};
    duration_accumulator latency;
    duration_accumulator execution;
    duration_accumulator period;
};

shared_statistics stats;
alignas(64) std::atomic<uint64_t> reset_requests{0};

// The cycle thread's bracket around an update of stats.
class stats_update {
public:
    stats_update() noexcept : seq_(own(stats.seq)) {
        // The release stores of the fields keep this store before them.
        stats.seq.store(seq_ + 1, std::memory_order_relaxed);
    }
    ~stats_update() { put(stats.seq, seq_ + 2); }
    stats_update(const stats_update &) = delete;
    stats_update &operator=(const stats_update &) = delete;

private:
    uint64_t seq_;
};

void apply_pending_reset() noexcept {
    uint64_t requested = get(reset_requests);
    if (requested == own(stats.resets_applied)) return;
    put(stats.cycles, uint64_t{0});
    put(stats.overruns, uint64_t{0});
    put(stats.missed_expiries, uint64_t{0});
    stats.latency.clear();
    stats.execution.clear();
    stats.period.clear();
    put(stats.resets_applied, requested);
}

alignas(64) std::atomic<uint64_t> arm_seq{0};
std::atomic<int64_t> arm_first_due_ns{0};
std::atomic<int64_t> arm_period_ns{0};  // 0 until the timer has been armed once
std::mutex arm_writers;

// The due time of the oldest of the `elapsed` expiries that a wait returning
// at `woke_ns` consumed, or kNoTime when it can't be told (no arming yet, an
// arming in progress or changed under the read, or a wake-up before the
// current arming's first expiry, which belongs to the setting it replaced).
int64_t oldest_due(int64_t woke_ns, uint64_t elapsed) noexcept {
    uint64_t before = get(arm_seq);
    int64_t first_due = get(arm_first_due_ns);
    int64_t period = get(arm_period_ns);
    uint64_t after = arm_seq.load(std::memory_order_relaxed);
    if ((before & 1) != 0 || before != after || period <= 0 || woke_ns < first_due)
        return kNoTime;
    int64_t latest = woke_ns - (woke_ns - first_due) % period;
    // No earlier than the first expiry of this arming: the count of a timer
    // re-armed in between starts afresh.
    int64_t back = (woke_ns - first_due) / period;
    int64_t missed =
        elapsed - 1 < static_cast<uint64_t>(back) ? static_cast<int64_t>(elapsed - 1) : back;
    return latest - missed * period;
}

int64_t previous_woke_ns = kNoTime;
int64_t current_woke_ns = kNoTime;

// The grid of the cycle clock: the latest arming the cycle thread could read
// whole, and the slot it gave the previous cycle. The cycle thread's own;
// cleared when a cycle thread begins.
struct cycle_grid {
    int64_t first_due_ns = kNoTime;
    int64_t period_ns = 0;
    int64_t last_slot_ns = kNoTime;
};
cycle_grid grid;

std::atomic<uint32_t> realtime_request{0};  // bits 0-7 priority, bit 8 lock memory
constexpr uint32_t kLockMemoryBit = 1u << 8;

}  // namespace

timer_arming::timer_arming() noexcept {
    arm_writers.lock();
    // Odd before the timer is touched: a cycle that wakes from the new setting
    // while its record is incomplete must see that. seq_cst makes the store
    // visible before the arming system call.
    arm_seq.store(own(arm_seq) + 1, std::memory_order_seq_cst);
}

void timer_arming::armed(int64_t first_due_ns, uint32_t period_ms) noexcept {
    first_due_ns_ = first_due_ns;
    period_ns_ = static_cast<int64_t>(period_ms) * 1000000;
    armed_ = true;
}

timer_arming::~timer_arming() {
    if (armed_) {
        put(arm_first_due_ns, first_due_ns_);
        put(arm_period_ns, period_ns_);
    }
    put(arm_seq, own(arm_seq) + 1);
    arm_writers.unlock();
}

void cycle_thread_begins() noexcept {
    previous_woke_ns = kNoTime;
    current_woke_ns = kNoTime;
    grid = cycle_grid{};
}

int64_t cycle_scheduled_start(const platform::timer_expiry &expiry) noexcept {
    const int64_t woke = expiry.woke_ns;
    // A whole record replaces the grid; one being written (or changed under
    // the read) leaves the previous grid in use for this cycle.
    uint64_t before = get(arm_seq);
    int64_t first_due = get(arm_first_due_ns);
    int64_t period = get(arm_period_ns);
    uint64_t after = arm_seq.load(std::memory_order_relaxed);
    if ((before & 1) == 0 && before == after && period > 0 && woke >= first_due) {
        grid.first_due_ns = first_due;
        grid.period_ns = period;
    }
    int64_t slot = woke;
    if (grid.period_ns > 0 && grid.first_due_ns != kNoTime && woke >= grid.first_due_ns)
        slot = woke - (woke - grid.first_due_ns) % grid.period_ns;
    // Never behind the previous cycle, whatever re-arming came in between
    // (the stop's extra cycle shares the slot of the one before it).
    if (grid.last_slot_ns != kNoTime && slot < grid.last_slot_ns) slot = grid.last_slot_ns;
    grid.last_slot_ns = slot;
    return slot;
}

int64_t cycle_grid_period_ns() noexcept { return grid.period_ns; }

void cycle_woke(const platform::timer_expiry &expiry) noexcept {
    stats_update update;
    apply_pending_reset();
    int64_t woke = expiry.woke_ns;
    current_woke_ns = woke;
    put(stats.cycles, own(stats.cycles) + 1);
    if (expiry.elapsed == 0) {
        // Woken by the stop alone: no expiry was due, and the timer doesn't
        // pace this cycle, so neither latency nor period mean anything.
        previous_woke_ns = kNoTime;
        return;
    }
    if (expiry.elapsed > 1) {
        put(stats.overruns, own(stats.overruns) + 1);
        put(stats.missed_expiries, own(stats.missed_expiries) + (expiry.elapsed - 1));
    }
    if (previous_woke_ns != kNoTime) stats.period.add(woke - previous_woke_ns);
    previous_woke_ns = woke;
    int64_t due = oldest_due(woke, expiry.elapsed);
    if (due != kNoTime) stats.latency.add(woke - due);
}

void cycle_done_at(int64_t now_ns) noexcept {
    if (current_woke_ns == kNoTime) return;
    stats_update update;
    stats.execution.add(now_ns - current_woke_ns);
    current_woke_ns = kNoTime;
}

void cycle_done() noexcept { cycle_done_at(platform::monotonic_ns()); }

void apply_realtime_request(plc_thread *thread) noexcept {
    uint32_t request = realtime_request.load(std::memory_order_relaxed);
    int priority = static_cast<int>(request & 0xffu);
    if ((request & kLockMemoryBit) != 0 && !platform::lock_process_memory()) {
        platform::print_stdout("PLC_SetRealtime: memory lock refused (%d), memory stays unlocked\n",
                               platform::last_error());
    }
    if (priority > 0 && !platform::thread_set_realtime(thread, priority)) {
        platform::print_stdout(
            "PLC_SetRealtime: SCHED_FIFO priority %d refused (%d), the cycle thread runs with "
            "normal scheduling\n",
            priority, platform::last_error());
    }
}

}  // namespace plc::runtime

extern "C" {

void GetCycleStatistics(plc_cycle_statistics *out) {
    using namespace plc::runtime;
    if (out == nullptr) return;
    uint64_t requested = get(reset_requests);
    plc_cycle_statistics copy{};
    uint64_t applied = 0;
    for (int attempt = 0;; ++attempt) {
        uint64_t before = get(stats.seq);
        if ((before & 1) == 0) {
            applied = get(stats.resets_applied);
            copy.cycles = get(stats.cycles);
            copy.overruns = get(stats.overruns);
            copy.missed_expiries = get(stats.missed_expiries);
            stats.latency.copy_to(&copy.wakeup_latency);
            stats.execution.copy_to(&copy.execution);
            stats.period.copy_to(&copy.period);
            if (stats.seq.load(std::memory_order_relaxed) == before) break;
        }
        // The cycle is inside one update, which takes a few dozen
        // instructions; let it finish. Yielding helps only a thread of its
        // priority or below: a reader that outranks a cycle thread stuck on
        // the same processor must sleep to let it run.
        if (attempt < 64) {
            plc::platform::thread_yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // A reset asked for before this call and not yet honoured by the cycle:
    // the statistics are already zero for everyone.
    if (static_cast<int64_t>(requested - applied) > 0) copy = plc_cycle_statistics{};
    *out = copy;
}

void ResetCycleStatistics(void) {
    plc::runtime::reset_requests.fetch_add(1, std::memory_order_acq_rel);
}

int PLC_SetRealtime(int32_t priority, int32_t lock_memory) {
    if (priority < 0 || priority > 99) return 1;
    uint32_t request = static_cast<uint32_t>(priority) |
                       (lock_memory != 0 ? plc::runtime::kLockMemoryBit : 0u);
    plc::runtime::realtime_request.store(request, std::memory_order_relaxed);
    return 0;
}

}  // extern "C"
