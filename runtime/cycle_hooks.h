// cycle_hooks.h - the points of the cycle thread's loop where cycle-time
// monitoring takes its measurements. All run on the cycle thread only and
// must not allocate, lock or block.
#pragma once

#include "platform.h"

namespace plc::runtime {

// At the start of the cycle thread, before its first wait.
void cycle_thread_begins() noexcept;

// Right after the timer wait returned with an expiry.
void cycle_woke(const platform::timer_expiry &expiry) noexcept;

// The start of the cycle's slot on the timer's grid: the due time of the
// latest expiry at or before the wake-up, of the latest arming of the timer
// (tick alignment moves the grid with it). This is the cycle clock of the
// program's timers, so it doesn't depend on how late the thread woke: a TON
// of 100 ms in a 10 ms task gives Q after exactly 10 cycles. The wake-up
// itself when no grid is known (no arming yet, a one-shot arming, or a
// wake-up before the first expiry of the arming); never earlier than the
// previous cycle's.
int64_t cycle_scheduled_start(const platform::timer_expiry &expiry) noexcept;

// The period of the grid the latest cycle ran on (0 when no grid is known).
// Cycle thread's state: read by another thread only after joining it.
int64_t cycle_grid_period_ns() noexcept;

// Right after the cycle's publication step.
void cycle_done() noexcept;

}  // namespace plc::runtime
