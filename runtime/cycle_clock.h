// cycle_clock.h - the monotonic time of the current cycle, for the program's
// timers (TON, TOF, TP) and anything else in generated code that measures
// elapsed time.
//
// Every cycle has one start instant on CLOCK_MONOTONIC: in the cycle thread
// the start of its slot on the timer's grid, the due time of the expiry it
// runs for (cycle_scheduled_start, cycle_hooks.h), so that the jitter of the
// wake-up never shifts a timer by a cycle; in a host-driven __run the
// platform's program clock (CLOCK_MONOTONIC in the shipped module; the test
// platform can drive it).
// Every block of one cycle sees the same instant, and setting the wall clock
// never makes a timer jump.
//
// Threads: written by the thread that runs the cycles, at the start of each
// cycle; read by the program on that same thread. Stored as one relaxed
// atomic word, so a reader on another thread gets a whole value.
//
// Internal to the module: not exported, used by generated code through
// plc::stdfn::cycle_time().
#pragma once

#include <cstdint>

#include "plc_runtime.h"
#include "relaxed_bytes.h"

namespace plc::runtime {

// Hook of the cycle: records the cycle's start on the program clock. Called
// by the runtime before the program runs, never by generated code.
void start_cycle_clock(int64_t now_ns) noexcept;

// Nanoseconds on the program clock at the start of the current cycle; 0 until
// the first cycle.
int64_t cycle_clock_ns() noexcept;

namespace detail {
// The same instant split once per cycle into seconds (low half) and
// nanoseconds (high half) of one word: timers read it several times a call,
// and the split takes a division.
extern uint64_t cycle_start_time_word;
}  // namespace detail

// The same instant as an IEC TIME (seconds, then nanoseconds 0..999,999,999).
PLC_INLINE IEC_TIME cycle_clock_time() noexcept {
    const uint64_t w = relaxed_load(&detail::cycle_start_time_word);
    return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(w)), static_cast<int32_t>(static_cast<uint32_t>(w >> 32))};
}

}  // namespace plc::runtime
