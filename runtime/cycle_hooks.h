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

// Right after the cycle's publication step.
void cycle_done() noexcept;

}  // namespace plc::runtime
