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
//   trace_buffer_state    free / writing / full / taken (publication.cpp):
//                         the cycle claims it (free to writing) and hands it
//                         over (writing to full), a collector's wait takes it
//                         (full to taken), FreeDebugData frees it (taken or
//                         full to free), a start drops an untaken sample
//                         (full to free). Every change but the hand-over,
//                         which only the claiming publication makes, is a
//                         compare-exchange.
//   sample size, tick     written by the cycle thread (or by __cleanup_debug)
//                         before it releases debug_wait_sem, read by the
//                         collector after its wait: ordered by the semaphore,
//                         kept in relaxed atomics so that a read after a
//                         failed wait (the tick is still reported) is no race.
//   __DEBUG               written by host threads (suspendDebug, resumeDebug),
//                         read by the cycle thread: relaxed byte.
//   the debug section     section.h: the debugger's one lock, from load to
//                         unload; the lists, the plan and the passes are
//                         guarded by it.
#pragma once

#include <cstdint>
#include <span>

#include "plc_module.h"

namespace plc::debugger {

// __publish_debug over `table`: InValidateRetainBuffer; then, when the debug
// section can be entered at once with the debugger on and the trace buffer is
// free, the force pass, the trace pass and the hand-over; ValidateRetainBuffer.
// Never waits and takes no lock: one compare-exchange on the section, one on
// the buffer's state, one release of debug_wait_sem. The same in the
// host-driven mode (__run), where there is no debug_wait_sem: a control
// thread that registers while another drives __run is excluded by the same
// section.
void publish(std::span<const dbgvardsc_row> table) noexcept;

// The two passes, for callers that hold the section and own the buffer.
void force_pass(std::span<const dbgvardsc_row> table) noexcept;
void trace_pass(std::span<const dbgvardsc_row> table) noexcept;

// __init_debug's part here: the sample empty; a full sample no collector
// took is dropped (buffer free), a taken one stays held until FreeDebugData.
void start_publication() noexcept;

// __cleanup_debug's part here: an empty sample with the current tick is
// handed over to a waiting collector, whatever the buffer's state.
void stop_publication() noexcept;

// For tests and tools: the sample as a collector would see it, and the
// buffer's state (0 free, 1 full, 2 taken by a collector, 3 being written).
uint32_t sample_size() noexcept;
uint32_t sample_tick() noexcept;
int32_t buffer_state() noexcept;

}  // namespace plc::debugger
