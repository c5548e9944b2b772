// runtime_internal.h - what the runtime core offers the rest of the module
// beyond the exported interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "plc_module.h"
#include "relaxed_bytes.h"

namespace plc::runtime {

// __tick is written only by the thread that runs the cycles; other threads
// read it with one relaxed word load.
inline uint32_t current_tick() noexcept { return relaxed_load(&__tick); }

// __CURRENT_TIME is stored as one 8-byte word, so the two halves a reader
// gets always belong to the same cycle.
inline IEC_TIME current_time() noexcept {
    return std::atomic_ref<IEC_TIME>(__CURRENT_TIME).load(std::memory_order_relaxed);
}
inline void store_current_time(IEC_TIME t) noexcept {
    std::atomic_ref<IEC_TIME>(__CURRENT_TIME).store(t, std::memory_order_relaxed);
}

// Handles are published by startPLC/stopPLC with release stores and read by
// host threads with acquire loads; null whenever the object doesn't exist.
template <class T>
inline T *load_handle(T *const *handle) noexcept {
    return std::atomic_ref<T *>(*const_cast<T **>(handle)).load(std::memory_order_acquire);
}
template <class T>
inline void store_handle(T **handle, T *value) noexcept {
    std::atomic_ref<T *>(*handle).store(value, std::memory_order_release);
}

// A wall-clock reading as the module stores it: low 32 bits of the seconds,
// milliseconds x 1,000,000 as nanoseconds.
inline IEC_TIME to_iec_time(platform::wall_time t) noexcept {
    return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t.seconds))),
                    static_cast<int32_t>(t.milliseconds) * 1000000};
}

// PLC_SetTimer with its outcome: true when the timer was armed (also true
// when there is no timer to arm, as in host-driven mode, so callers have
// nothing to undo). On failure the message has been printed.
bool set_timer(int64_t due_ns, uint64_t period_ns) noexcept;

// The timer arguments PLC_SetTimer computes: 100 ns steps and whole
// milliseconds (at least 1).
inline int64_t due_in_100ns(int64_t due_ns) noexcept { return due_ns / 100; }
inline uint32_t period_in_ms(uint64_t period_ns) noexcept {
    uint64_t ms = period_ns / 1000000u;
    if (ms == 0) ms = 1;
    if (ms > UINT32_MAX) ms = UINT32_MAX;
    return static_cast<uint32_t>(ms);
}

// ---- the run gate ----
//
// Every host call that touches a semaphore of a start-stop run (debug_wait_sem,
// python_sem, python_wait_sem) passes this gate, so that no call that read a
// handle in one run can act on an object of a later run: stopPLC closes the
// gate, shuts the run's semaphores (which ends every wait in progress) and
// waits until every admitted call has left, and only then closes the
// semaphores, whose memory a later start may reuse. The cycle thread never
// passes it: it has been joined before the stop closes anything.
//
// One call through the gate. The constructor counts the call in and looks at
// the gate (both sequentially consistent); a call refused leaves the count at
// once, so a host calling in a loop cannot keep a stop waiting.
class run_call {
public:
    run_call() noexcept;
    ~run_call();
    run_call(const run_call &) = delete;
    run_call &operator=(const run_call &) = delete;

    bool admitted() const noexcept { return admitted_; }
    // The run's handle when admitted, else null (every operation on null
    // fails at once).
    plc_semaphore *semaphore(plc_semaphore *const *handle) const noexcept {
        return admitted_ ? load_handle(handle) : nullptr;
    }

private:
    bool admitted_ = false;
};

// Opens the gate: the run's handles are published.
void open_run_gate() noexcept;

// Closes the gate, shuts every semaphore of `shut` (null entries skipped),
// and returns once no admitted call is left inside. Called by the stopping
// thread; waits for host threads only, and never for long: every wait they
// can be in ends with the shut.
void close_run_gate(plc_semaphore *const *shut, std::size_t count) noexcept;

// For tests: calls currently inside the gate (admitted, or being refused),
// and whether a stop is waiting for them to leave.
uint32_t run_calls_in_progress() noexcept;
bool run_gate_draining() noexcept;

// True while a threaded PLC is started (between a successful startPLC and the
// end of stopPLC).
bool plc_running() noexcept;

// Whether the latest publication began with PLC_shutdown set, that is, made
// the retain save that a stop forces (retain.cpp). The cycle thread ends only
// after such a cycle: a stop that comes after a cycle's publication began is
// followed by one more cycle, so that the last values are always saved.
bool publication_saw_shutdown() noexcept;

// Closes the read stream of the start-up check once the values are restored
// (retain.cpp), on the starting thread, so the cycle never closes a stdio
// stream.
void end_retain_restore() noexcept;

// True while a save is writing its file (between InValidateRetainBuffer and
// ValidateRetainBuffer): for tests.
bool retain_save_open() noexcept;

}  // namespace plc::runtime
