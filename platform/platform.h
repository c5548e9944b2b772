// platform.h - the only door from the module to the operating system.
//
// Portable code (runtime/, debugger/, application/) calls nothing of the OS
// directly: it calls these functions. The build links one implementation:
//   - platform/posix/   the shipped module (Linux, POSIX, timerfd, eventfd);
//   - platform/fake/    the unit tests: the same POSIX calls behind a seam that
//                       can make any creation call fail, drive the wall clock
//                       and record every timer arming.
// No test code is linked into libplc_module.so.
//
// Error reporting: a call that fails stores an error code that last_error()
// returns on the same thread (errno of the failing system call, converted once
// here). Results are stated on each function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plc_runtime.h"

// The module's lock, exported as Atomic64CS. Its storage is fixed here so the
// export has a complete type; the implementation keeps a mutex inside it.
struct plc_critical_section {
    alignas(16) unsigned char storage[64];
};

namespace plc::platform {

// ---------------------------------------------------------------- errors ---

// Error code of the latest failed platform call on this thread; 0 when none.
int last_error() noexcept;

// ------------------------------------------------------------ semaphores ---
//
// Counting semaphores with a maximum, built on one futex word so that the
// calls the cycle thread makes never take a lock another thread can hold:
//   - a zero time-out wait is one compare-exchange on the word;
//   - a release is one compare-exchange, then a FUTEX_WAKE only when some
//     thread sleeps in a wait without limit (counted in the semaphore);
//   - only a wait without limit ever enters the kernel to sleep.
// Retries of a compare-exchange happen only when another thread changed the
// count in between, so every call is lock-free.

// Where a semaphore's memory goes after semaphore_close, and where
// semaphore_create takes it from. Memory is never returned to the heap, so a
// handle kept too long never reaches freed memory; and the pools are kept
// apart so that a stale RT-to-nRT signal handle (whose owner deleted it) can
// never reach a semaphore of a start-stop run.
enum class semaphore_pool { run, signal };

// Unnamed counting semaphore with a maximum count (at most 2^31 - 1).
// Returns null on failure (last_error set); initial must not exceed maximum.
plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum,
                                semaphore_pool pool = semaphore_pool::run) noexcept;

enum class wait_status { acquired, timed_out, failed };

// forever: wait until a count can be taken. Otherwise a zero time-out: take a
// count only if one is available now. `acquired` means a count was taken.
// A null or shut semaphore gives `failed` at once; a wait in progress when
// the semaphore is shut ends with `failed` (or `acquired` if a count was
// released before the shut).
wait_status semaphore_wait(plc_semaphore *sem, bool forever) noexcept;

// Raises the count by one. Returns true when raised, false when the count was
// already at its maximum (nothing changes), or sem is null or shut.
bool semaphore_release(plc_semaphore *sem) noexcept;

// Ends every wait in progress (see semaphore_wait) and makes every later call
// fail; the memory stays as it is. Lets an owner first shut its semaphores,
// then wait for its own callers to leave, then close. Null is ignored.
void semaphore_shut(plc_semaphore *sem) noexcept;

// Shuts the semaphore (if not yet) and gives its memory back to its pool for
// a later creation. It never waits: when waits without limit are still in
// progress, they end (see semaphore_wait) and the last of them to leave gives
// the memory back. Every call on the handle fails until that reuse; a caller
// that must never act on the reused object keeps its own callers away first
// (the runtime's run gate does). Null is ignored; a second close of the same
// handle is ignored.
void semaphore_close(plc_semaphore *sem) noexcept;

// ----------------------------------------------------------- futex words ---
//
// The primitive the semaphores are made of, offered to portable code that
// needs a lock-free state word a host thread can sleep on (the debug section).

// Sleeps while `word` holds `expected`; returns at once when it doesn't. May
// return spuriously: callers re-check the word.
void word_wait(const std::atomic<uint32_t> &word, uint32_t expected) noexcept;

// Wakes up to `count` threads sleeping in word_wait on `word` (0: all). One
// system call; callers make it only when they know a thread may sleep.
void word_wake(const std::atomic<uint32_t> &word, int count) noexcept;

// ----------------------------------------------------------------- timer ---

// Auto-reset periodic timer: an expiry stays pending until one wait consumes
// it; expiries that fall while nobody waits don't add up (at most one is
// pending). `name` is informational only. Null on failure.
plc_timer *timer_create(const char *name) noexcept;

// Arms the timer: the first expiry `due_100ns` steps of 100 ns after the call
// (at once when 0 or negative), then every `period_ms` milliseconds
// (period_ms 0 means one-shot). Replaces any earlier setting. False on
// failure, and the timer keeps its earlier setting.
// On success, when `first_due_ns` is not null, it receives the monotonic time
// (ns, the clock of monotonic_ns and timer_expiry::woke_ns) at which the first
// expiry is due; expiry k is then due exactly period_ms x k later. Costs one
// monotonic clock reading on the calling thread.
bool timer_arm(plc_timer *timer, int64_t due_100ns, uint32_t period_ms,
               int64_t *first_due_ns = nullptr) noexcept;

// Arms the timer on an absolute due time: the first expiry at `first_due_ns`
// on the monotonic clock (at once when that has passed), then every
// `period_ms` milliseconds (at least 1). For a run that must continue the grid
// of an earlier one exactly, which a relative delay read off "now" cannot.
// False on failure, and the timer keeps its earlier setting.
bool timer_arm_at(plc_timer *timer, int64_t first_due_ns, uint32_t period_ms) noexcept;

// What one wait saw.
struct timer_expiry {
    // Expiries of the periodic timer that elapsed since the previous wait; 1
    // normally, more after an overrun (all but one are lost), 0 when the wait
    // was ended by timer_expire_now alone.
    uint64_t elapsed;
    // Monotonic time (ns) at which the thread returned from the wait.
    int64_t woke_ns;
};

// Waits without a limit until the timer expires (or timer_expire_now is
// called). True on an expiry; false when the wait failed. `out` may be null.
bool timer_wait(plc_timer *timer, timer_expiry *out) noexcept;

// Makes one expiry pending at once, whatever the timer's setting. Used to wake
// the cycle thread at stop; it cannot fail for a valid timer.
void timer_expire_now(plc_timer *timer) noexcept;

// Destroys the timer. Null is ignored. No thread may be waiting on it.
void timer_close(plc_timer *timer) noexcept;

// The 1 ms timer-resolution request. Linux timers already have (much) finer
// resolution, so there is nothing to do; kept so the start sequence reads as
// it works.
void request_timer_resolution_1ms() noexcept;

// --------------------------------------------------------------- threads ---

using thread_proc = uint32_t (*)(void *arg);

// Starts a thread running proc(arg) at once with default attributes.
// Null on failure (last_error set).
plc_thread *thread_create(thread_proc proc, void *arg) noexcept;

// Waits without a limit until the thread has ended. Null is ignored.
void thread_join(plc_thread *thread) noexcept;

// Releases the handle of a joined thread. Null is ignored.
void thread_close(plc_thread *thread) noexcept;

// Gives up the rest of the time slice to another thread that is ready to run.
// True when another thread got the processor before this call returned.
// Linux's sched_yield reports nothing (it always succeeds), so this counts
// the calling thread's involuntary context switches around it: a yield that
// switched to another thread is one of those. A preemption at the same moment
// counts too, which also means another thread ran.
bool thread_yield() noexcept;

// Gives up the time slice without asking whether anything ran (spin loops).
void thread_relax() noexcept;

// Asks for SCHED_FIFO at `priority` for the thread. False on refusal
// (last_error set); the thread then keeps its scheduling.
bool thread_set_realtime(plc_thread *thread, int priority) noexcept;

// Names the thread for tools such as top -H (at most 15 characters kept).
// A failure changes nothing else and is not reported.
void thread_set_name(plc_thread *thread, const char *name) noexcept;

// Locks the process's current and future pages in memory. False on refusal.
bool lock_process_memory() noexcept;

// ------------------------------------------------------ critical section ---
//
// A plain mutex (Atomic64CS). Only AtomicCompareExchange64 and the 32-bit
// compare-exchange on a misaligned word take it: host calls. Nothing the cycle
// thread runs takes it.

void critical_section_init(plc_critical_section *cs) noexcept;
void critical_section_enter(plc_critical_section *cs) noexcept;
void critical_section_leave(plc_critical_section *cs) noexcept;
void critical_section_destroy(plc_critical_section *cs) noexcept;

// ---------------------------------------------------------------- clocks ---

// The millisecond wall clock: seconds since 1970-01-01 00:00 UTC, and the
// milliseconds within that second (0 to 999).
struct wall_time {
    int64_t seconds;
    uint16_t milliseconds;
};
wall_time wall_clock() noexcept;

// CLOCK_MONOTONIC in nanoseconds, for measuring the cycle.
int64_t monotonic_ns() noexcept;

// The clock of the program's timers (TON, TOF, TP) in host-driven cycles:
// read once at the start of every __run (the cycle thread takes the due time
// of the expiry it woke for instead). CLOCK_MONOTONIC in nanoseconds in the
// shipped module, so it never jumps when the wall clock is set; the test
// platform can drive it.
int64_t program_clock_ns() noexcept;

// ---------------------------------------------------------------- memory ---

// Null on failure (last_error set). heap_free(nullptr) is ignored.
void *heap_alloc(std::size_t size) noexcept;
void heap_free(void *block) noexcept;

// ----------------------------------------------------------------- files ---

// Buffered file streams. file_open returns null on failure (last_error set).
// It never follows a symbolic link in the last component, opens nothing but a
// regular file (for writing, one with a single name), and creates files with
// mode 0600; modes as fopen's ("rb", "wb+", ...).
std::FILE *file_open(const char *path, const char *mode) noexcept;
int file_close(std::FILE *file) noexcept;                                  // 0 on success
std::size_t file_read(void *data, std::size_t size, std::FILE *file) noexcept;   // bytes read
std::size_t file_write(const void *data, std::size_t size, std::FILE *file) noexcept; // bytes written
int file_seek(std::FILE *file, long offset, int origin) noexcept;          // 0 on success
void file_rewind(std::FILE *file) noexcept;
int file_flush(std::FILE *file) noexcept;                                  // 0 on success
bool file_error(std::FILE *file) noexcept;  // the stream's error indicator
int file_rename(const char *from, const char *to) noexcept;               // 0 on success

// Unbuffered files for the retain save, which runs on the cycle thread: each
// call is plain system calls on a descriptor. No stdio stream is involved
// (creating, flushing or closing one takes the C library's locks, which a
// host thread may hold for as long as it likes), and nothing is allocated.
// save_file_create opens under the rules of file_open for "w" (no symbolic
// link, a regular file with one name, created with mode 0600) and truncates;
// -1 on failure (last_error set).
int save_file_create(const char *path) noexcept;
// Writes all `size` bytes at the file position, going on after partial
// writes and interruptions. False on failure (last_error set).
bool save_file_write(int fd, const void *data, std::size_t size) noexcept;
bool save_file_seek(int fd, uint64_t offset) noexcept;  // from the start; false on failure
// Makes the written data and the file's size durable. False on failure.
bool save_file_sync(int fd) noexcept;
bool save_file_close(int fd) noexcept;  // false on failure; the descriptor is gone either way

// --------------------------------------------------------------- console ---

// Formatted text to standard output / standard error, flushed at once so the
// messages interleave correctly with a host's own output.
void print_stdout(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void print_stderr(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// A finished message to standard error with one write(2), past the stdio
// stream and its lock: for the cycle thread. Interruptions are retried; a
// message that can't be written is dropped.
void write_stderr(const char *text, std::size_t size) noexcept;

}  // namespace plc::platform
