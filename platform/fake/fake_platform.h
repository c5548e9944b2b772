// fake_platform.h - control of the test platform.
//
// Unit tests link the module's code against this platform instead of the
// shipped one. It runs the real POSIX calls, but a test can
//   - make the n-th next call of a creation operation fail with a chosen code,
//   - drive the wall clock by hand,
//   - read back every timer arming and count the calls of each operation.
// lock_process_memory never locks anything here (locking every page of a test
// process, sanitizer shadow memory included, could exhaust the machine): it is
// counted, can be made to fail, and otherwise reports success.
// A test can also stop a host call of its own thread inside a semaphore
// operation, after the module has read the handle and before the operation
// acts on it, to see what a thread delayed right there does to the module.
// Everything here is thread-safe; tests call reset() in their fixture.
// The semaphore operations are on the cycle thread's path: their pause check
// is one thread-local read, and nothing else of this platform is added to them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform.h"

namespace plc::fake {

enum class op {
    semaphore_create,
    timer_create,
    timer_arm,
    timer_wait,
    thread_create,
    thread_set_realtime,
    lock_process_memory,
    heap_alloc,
    file_open,   // also the retain save's save_file_create
    file_write,  // the retain save's save_file_write
    wall_clock,
    count_
};

// Forgets injected failures, recorded armings and counters; real wall clock.
void reset();

// The call of `o` that comes after `skip` more successful calls fails with
// `error_code` (seen through platform::last_error()). One failure per call of
// fail_call; several may be queued for different operations.
void fail_call(op o, int error_code, int skip = 0);

// Every call of `o` fails from now on, until reset().
void fail_always(op o, int error_code);

// Number of calls of `o` since reset(), failed ones included.
int calls(op o);

// Driven wall clock: once set, wall_clock() returns this value until changed.
void set_wall_clock(int64_t seconds, uint16_t milliseconds);
void advance_wall_clock_ms(int64_t milliseconds);
void use_real_wall_clock();

// Driven program clock (the timers' monotonic clock): once set,
// program_clock_ns() returns this value until changed. Lock-free, so a cycle
// thread reading it never waits for the test.
void set_program_clock_ns(int64_t ns);
void advance_program_clock_ms(int64_t milliseconds);
void use_real_program_clock();

// The next timer_wait sleeps `milliseconds` before it waits, as a cycle that
// overran its period would: the expiries that fall meanwhile are seen by that
// wait as elapsed (all but one lost).
void stall_next_timer_wait(int milliseconds);

// Semaphore operations a thread can be stopped in.
enum class pause_point { semaphore_wait, semaphore_release };

// The calling thread's next call of `p` stops at its entry until
// resume_paused(). Only the calling thread is affected.
void pause_this_thread_at(pause_point p);
// True while a thread is stopped at its pause point.
bool paused();
// Lets the stopped thread go on (or the next one that arrives).
void resume_paused();

struct arming {
    int64_t due_100ns;
    uint32_t period_ms;
    bool succeeded;
    int64_t first_due_ns;  // monotonic due time of the first expiry; 0 on failure
};
// Every timer_arm call since reset(), in order.
std::vector<arming> armings();

}  // namespace plc::fake
