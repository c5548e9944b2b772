// run_gate.cpp - the run gate (see runtime_internal.h).
//
// Shared data:
//   gate_open     written by startPLC (open) and stopPLC (close), read by
//                 every host call that touches a run's semaphore.
//   calls_inside  raised and lowered by those calls, read by the stopping
//                 thread, which sleeps on it while it is not zero.
//   draining      set by the stopping thread while it waits, so that the
//                 last call out wakes it; read by every call on its way out.
// A call counts itself in and then reads the gate; the stop closes the gate
// and then reads the count. All four accesses are sequentially consistent, so
// either the call sees the gate closed, or the stop sees the call counted
// and waits for it.
#include <atomic>

#include "platform.h"
#include "runtime_internal.h"

namespace plc::runtime {
namespace {

std::atomic<bool> gate_open{false};
std::atomic<uint32_t> calls_inside{0};
std::atomic<bool> draining{false};

void leave_gate() noexcept {
    if (calls_inside.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        draining.load(std::memory_order_seq_cst)) {
        platform::word_wake(calls_inside, 0);
    }
}

}  // namespace

run_call::run_call() noexcept {
    calls_inside.fetch_add(1, std::memory_order_seq_cst);
    admitted_ = gate_open.load(std::memory_order_seq_cst);
    if (!admitted_) leave_gate();
}

run_call::~run_call() {
    if (admitted_) leave_gate();
}

void open_run_gate() noexcept { gate_open.store(true, std::memory_order_seq_cst); }

void close_run_gate(plc_semaphore *const *shut, std::size_t count) noexcept {
    gate_open.store(false, std::memory_order_seq_cst);
    draining.store(true, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < count; ++i) platform::semaphore_shut(shut[i]);
    for (;;) {
        uint32_t inside = calls_inside.load(std::memory_order_seq_cst);
        if (inside == 0) break;
        platform::word_wait(calls_inside, inside);
    }
    draining.store(false, std::memory_order_seq_cst);
}

uint32_t run_calls_in_progress() noexcept { return calls_inside.load(std::memory_order_seq_cst); }
bool run_gate_draining() noexcept { return draining.load(std::memory_order_seq_cst); }

}  // namespace plc::runtime
