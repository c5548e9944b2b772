// cycle_clock.cpp - the cycle's monotonic time (see cycle_clock.h).
#include "cycle_clock.h"

#include "relaxed_bytes.h"

namespace {

// Written by the thread that runs the cycles; see cycle_clock.h.
alignas(8) int64_t cycle_start_ns = 0;

}  // namespace

namespace plc::runtime {

void start_cycle_clock(int64_t now_ns) noexcept { relaxed_store(&cycle_start_ns, now_ns); }

int64_t cycle_clock_ns() noexcept { return relaxed_load(&cycle_start_ns); }

IEC_TIME cycle_clock_time() noexcept {
    int64_t ns = cycle_clock_ns();
    // Monotonic time counts from an unspecified start (boot on Linux) and is
    // never negative, so truncating division is floor division here.
    return IEC_TIME{static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
}

}  // namespace plc::runtime
