// cycle_clock.cpp - the cycle's monotonic time (see cycle_clock.h).
#include "cycle_clock.h"

#include "relaxed_bytes.h"

namespace {

// Written by the thread that runs the cycles; see cycle_clock.h.
alignas(8) int64_t cycle_start_ns = 0;

}  // namespace

namespace plc::runtime {

namespace detail {
alignas(8) uint64_t cycle_start_time_word = 0;
}  // namespace detail

void start_cycle_clock(int64_t now_ns) noexcept {
    relaxed_store(&cycle_start_ns, now_ns);
    // Monotonic time counts from an unspecified start (boot on Linux) and is
    // never negative, so truncating division is floor division here.
    const auto sec = static_cast<uint32_t>(static_cast<int32_t>(now_ns / 1000000000));
    const auto nsec = static_cast<uint32_t>(now_ns % 1000000000);
    relaxed_store(&detail::cycle_start_time_word, uint64_t{sec} | (uint64_t{nsec} << 32));
}

int64_t cycle_clock_ns() noexcept { return relaxed_load(&cycle_start_ns); }

}  // namespace plc::runtime
