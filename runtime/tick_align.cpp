// tick_align.cpp - tick alignment: re-arming the cycle timer so that the PLC
// cycle keeps a fixed phase to a periodic event that the host reports.
//
// The host calls align_tick once per occurrence of its event. Negative
// arguments calibrate: the occurrences are counted and the event period is
// measured on the wall clock. The first non-negative argument ends the
// calibration; from then on every non-negative call corrects the timer so
// that the event falls phase_percent into the cycle.
//
// Threads and shared data:
//   align_tick runs on a host thread while the cycle thread waits or runs.
//   The state below is touched only by align_tick (and the test seam), under
//   align_mutex. The cycle thread never takes align_mutex, so no host can
//   stall a cycle through it. A host is expected to call from one thread at
//   a time; the lock only makes overlapping calls (and the seam) race-free
//   and keeps each call's state change and its timer arming together.
//   __tick and __CURRENT_TIME are written by the cycle thread and read here
//   with one relaxed word load each (runtime_internal.h). The cycle stamps
//   __CURRENT_TIME first and raises __tick after it; read_cycle_stamp pairs
//   them (see there).
//   PLC_timer is read with an acquire load; PLC_SetTimer re-reads it.
#include <climits>
#include <cstdint>
#include <mutex>

#include "platform.h"
#include "plc_module.h"
#include "runtime_internal.h"
#include "tick_align.h"

namespace {

using namespace plc;
namespace platform = plc::platform;

constexpr int32_t kIdle = -1;
constexpr int32_t kAligned = -2;
constexpr int64_t kNsPerSecond = 1000000000;

// Corrections are computed for base ticks up to 10^15 ns (about 11.6 days).
// With the phase limited to 100 % every product and sum below then stays far
// inside 64 bits; a larger (or zero) base tick written by a host gets no
// alignment instead of an overflowed one.
constexpr uint64_t kLongestBaseTickNs = 1000000000000000ull;

// A phase is a point of the cycle: 0 its start, 100 its end (the start of the
// next one). Anything above is taken as 100 so that no phase can turn the
// wanted offset into more than a whole period.
constexpr int32_t kLargestPhase = 100;

std::mutex align_mutex;

// align_tick's state; written and read only under align_mutex. It survives
// stops and starts of the PLC.
int32_t calibration_count = kIdle;
IEC_TIME cal_begin = {0, 0};
int64_t Tsync = 0;
int32_t Nticks = 0;
int64_t FreqCorr = 0;
// __tick and __CURRENT_TIME of the cycle of the last fast-event correction;
// the time stamp is what tells a new cycle from the same one.
uint32_t last_tick = 0;
IEC_TIME last_cycle_time = {0, 0};

IEC_TIME read_wall_clock() noexcept { return runtime::to_iec_time(platform::wall_clock()); }

// The current cycle as this thread can see it: its time stamp and its tick.
struct cycle_stamp {
    IEC_TIME time;
    uint32_t tick;
};

// The tick is read on both sides of the time stamp and the reading repeated
// until it stood still, so that a cycle beginning between the loads can't
// pair its predecessor's time with its own tick. (A cycle begins at most once
// per millisecond, so the loop ends at once in practice.) One pairing no
// reader can rule out is the cycle's own: between its two stores the new
// time already stands beside the old tick. The time stamp is therefore what
// tells cycles apart below; the tick is kept as bookkeeping.
cycle_stamp read_cycle_stamp() noexcept {
    for (;;) {
        uint32_t before = runtime::current_tick();
        IEC_TIME time = runtime::current_time();
        uint32_t after = runtime::current_tick();
        if (before == after) return cycle_stamp{time, after};
    }
}

// later - earlier in ns: the seconds as a signed 32-bit difference (so a wrap
// of the stored low 32 bits of the seconds doesn't matter), the nanoseconds
// as a plain difference, summed in 64 bits.
int64_t elapsed_ns(IEC_TIME later, IEC_TIME earlier) noexcept {
    auto seconds = static_cast<int32_t>(static_cast<uint32_t>(later.tv_sec) -
                                        static_cast<uint32_t>(earlier.tv_sec));
    int64_t nanoseconds = int64_t{later.tv_nsec} - int64_t{earlier.tv_nsec};
    return int64_t{seconds} * kNsPerSecond + nanoseconds;
}

bool same_time(IEC_TIME a, IEC_TIME b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool usable_base_tick(uint64_t tick_ns) noexcept {
    return tick_ns != 0 && tick_ns <= kLongestBaseTickNs;
}

void calibration_event() noexcept {
    if (calibration_count == kAligned) calibration_count = kIdle;
    if (calibration_count == kIdle || calibration_count == INT32_MAX) {
        // A count at its limit (2^31 events) starts over from this event
        // rather than overflow: the measurement stays correct.
        cal_begin = read_wall_clock();
        calibration_count = 0;
    } else {
        ++calibration_count;
    }
}

// Ends a calibration of `counted` events after the first. True when the
// measured values are usable and now in force; false when the state went
// back to idle and the earlier measured values were left as they were.
bool end_calibration(int32_t counted) noexcept {
    int64_t measured = elapsed_ns(read_wall_clock(), cal_begin);
    int64_t period = measured / (int64_t{counted} + 1);
    uint64_t tick_ns = relaxed_load(&common_ticktime__);

    // An event period of zero or less (every event within one millisecond,
    // or the clock set back) has nothing to divide by; a base tick outside
    // the computable range can't be aligned to; and more than 2^31 - 1 base
    // ticks per event period don't fit the tick count.
    if (period <= 0 || !usable_base_tick(tick_ns) ||
        static_cast<uint64_t>(period) / tick_ns > static_cast<uint64_t>(INT32_MAX)) {
        calibration_count = kIdle;
        return false;
    }

    auto upper = static_cast<uint64_t>(period);
    auto ticks = static_cast<int32_t>(upper / tick_ns);
    Tsync = period;
    Nticks = ticks;
    if (ticks > 0) {
        FreqCorr = static_cast<int64_t>(upper % tick_ns);
    } else {
        // The base tick grows to the smallest whole multiple of the event
        // period above it.
        FreqCorr = static_cast<int64_t>(upper - tick_ns % upper);
    }
    calibration_count = kAligned;
    return true;
}

void synchronisation_step(int32_t phase_percent) noexcept {
    // Without a timer (not started, stopped, or driven by the host) there is
    // no cycle to move.
    if (runtime::load_handle(&PLC_timer) == nullptr) return;

    uint64_t tick_ns = relaxed_load(&common_ticktime__);
    if (!usable_base_tick(tick_ns)) return;
    auto tick = static_cast<int64_t>(tick_ns);

    // E: how far into the current cycle this event falls. Only values a
    // signed 32-bit count holds are meaningful; a negative E (clock set back)
    // or a larger one (no cycle for over 2.1 s, e.g. the first cycle of a
    // start hasn't run yet) gets no correction.
    IEC_TIME now = read_wall_clock();
    cycle_stamp cycle = read_cycle_stamp();
    IEC_TIME cycle_time = cycle.time;
    int64_t E = elapsed_ns(now, cycle_time);
    if (E < 0 || E > INT32_MAX) return;

    int32_t phase = phase_percent > kLargestPhase ? kLargestPhase : phase_percent;
    int64_t delay = 0;
    int64_t period = 0;

    if (Nticks > 0) {
        // Events no faster than the base tick: Nticks cycles of length P fill
        // one event period; the current cycle's length T absorbs the phase
        // error spread over those Nticks cycles.
        int64_t P = tick + FreqCorr / Nticks;
        uint64_t A = (static_cast<uint64_t>(phase) * static_cast<uint64_t>(P)) / 100u;
        int64_t T = tick + (E - static_cast<int64_t>(A) + FreqCorr) / Nticks;
        delay = T - E;
        period = Nticks == 1 ? P : T;
    } else {
        // Events faster than the base tick: at most one correction per cycle.
        // A cycle is told by its time stamp, which the cycle writes before
        // it raises __tick: a tick that changed under an unchanged stamp is
        // the same cycle's, seen a moment later. A wrap of __tick (or a
        // modulus of 1, which keeps it at 0) never holds corrections back.
        // Two cycles that began within the same millisecond (the catch-up
        // after an overrun) share a stamp and get one correction between
        // them; the next cycle corrects again.
        if (same_time(cycle_time, last_cycle_time)) return;
        last_tick = cycle.tick;
        last_cycle_time = cycle_time;
        int64_t X = FreqCorr + tick + E - (int64_t{phase} * Tsync) / 100;
        delay = X - E;
        period = X;
    }

    // PLC_SetTimer takes an unsigned period: a zero or negative one would
    // become a huge period and stall the PLC. It can only come from a base
    // tick changed after the calibration; such a correction is dropped.
    if (period <= 0) return;
    PLC_SetTimer(delay, static_cast<uint64_t>(period));
}

}  // namespace

namespace plc::runtime {

tick_align_state tick_align_snapshot() noexcept {
    std::lock_guard lock(align_mutex);
    return tick_align_state{calibration_count, cal_begin, Tsync,    Nticks,
                            FreqCorr,          last_tick, last_cycle_time};
}

void tick_align_restore(const tick_align_state &state) noexcept {
    std::lock_guard lock(align_mutex);
    calibration_count = state.calibration_count;
    cal_begin = state.cal_begin;
    Tsync = state.Tsync;
    Nticks = state.Nticks;
    FreqCorr = state.FreqCorr;
    last_tick = state.last_tick;
    last_cycle_time = state.last_cycle_time;
}

}  // namespace plc::runtime

extern "C" void align_tick(int32_t phase_percent) {
    std::lock_guard lock(align_mutex);
    if (phase_percent < 0) {
        calibration_event();
        return;
    }
    if (calibration_count == kIdle) return;
    if (calibration_count >= 0 && !end_calibration(calibration_count)) return;
    synchronisation_step(phase_percent);
}
