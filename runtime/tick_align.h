// tick_align.h - internal view of the tick-alignment state, for the unit
// tests. Not exported and not used by the module itself: align_tick (in the
// public header) is the only way a host reaches tick alignment.
#pragma once

#include <cstdint>

#include "plc_module.h"

namespace plc::runtime {

// A copy of align_tick's private state.
struct tick_align_state {
    // -1 idle, 0 or more calibrating (events counted after the first one),
    // -2 aligned.
    int32_t calibration_count;
    // Wall-clock time of the first calibration event.
    IEC_TIME cal_begin;
    // Measured event period, ns.
    int64_t Tsync;
    // Whole base ticks in one event period (0: events faster than a tick).
    int32_t Nticks;
    // What is left of the event period after Nticks base ticks, or, for fast
    // events, what a base tick must grow by to span whole event periods.
    int64_t FreqCorr;
    // __tick and __CURRENT_TIME of the cycle in which the last correction for
    // fast events was made.
    uint32_t last_tick;
    IEC_TIME last_cycle_time;
};

// The state as align_tick left it. Takes the same lock as align_tick.
tick_align_state tick_align_snapshot() noexcept;

// Replaces the state (to reach states that would take days of calls, such
// as a calibration count at its limit).
void tick_align_restore(const tick_align_state &state) noexcept;

}  // namespace plc::runtime
