// publication.h - the cycle's publication and the hand-over of trace samples.
//
// Threads and shared data (defined in publication.cpp):
//   trace_buffer          exported. Written by the cycle thread only after it
//                         changed trace_buffer_state from 0 to 1, read by the
//                         collector after its wait on debug_wait_sem returned
//                         and before its FreeDebugData. The compare-exchanges
//                         on the state (full barriers) and the semaphore order
//                         every write before every read and every read before
//                         the next write: plain bytes, no lock.
//   trace_buffer_state    0 free / 1 full: compare-exchange only
//                         (AtomicCompareExchange), plus a store of 0 by
//                         __init_debug before any cycle runs.
//   sample size, tick     written by the cycle thread (or by __cleanup_debug)
//                         before it releases debug_wait_sem, read by the
//                         collector after its wait: ordered by the semaphore,
//                         kept in relaxed atomics so that a read after a
//                         failed wait (the tick is still reported) is no race.
//   __DEBUG               written by host threads (suspendDebug, resumeDebug),
//                         read by the cycle thread: relaxed byte.
//   host gate             see publication.cpp: keeps host calls away from
//                         semaphores that stopPLC is about to close.
#pragma once

#include <cstdint>
#include <span>

#include "plc_module.h"

namespace plc::debugger {

// __publish_debug over `table`: InValidateRetainBuffer; then, when the debug
// section can be entered at once with the debugger on and the trace buffer is
// free, the force pass, the trace pass and the hand-over; ValidateRetainBuffer.
// Never waits: a zero time-out on debug_sem, one compare-exchange, one
// release of debug_wait_sem.
//
// Without a debug_sem (host-driven cycles, __init/__run) the section is
// entered whenever __DEBUG is set: the thread driving the cycles is then the
// only one that registers, so there is nobody to exclude.
void publish(std::span<const dbgvardsc_row> table) noexcept;

// The two passes, for callers that hold the section and own the buffer.
void force_pass(std::span<const dbgvardsc_row> table) noexcept;
void trace_pass(std::span<const dbgvardsc_row> table) noexcept;

// __init_debug's part here: trace buffer free and empty, host gate open.
void start_publication() noexcept;

// __cleanup_debug's part here: the host gate closes, an empty sample with the
// current tick is handed over, and every host call still inside a wait on
// debug_sem or debug_wait_sem is woken and has left before this returns, so
// the semaphores can be closed afterwards.
void stop_publication() noexcept;

// For tests and tools: the sample as a collector would see it, and the state.
uint32_t sample_size() noexcept;
uint32_t sample_tick() noexcept;
int32_t buffer_state() noexcept;
// Host calls currently inside the gate (waiting or about to wait).
int32_t host_calls_in_progress() noexcept;

}  // namespace plc::debugger
