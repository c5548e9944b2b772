// fake_platform.cpp - the test platform: the POSIX calls behind a seam that
// injects failures, drives the wall clock and records timer armings.
//
// Unlike the shipped platform, its timer wait and wall clock take the test
// platform's own mutex on the cycle thread (to count calls and inject
// failures), which host calls that create objects or read the clock take
// too: under test a cycle may wait a moment for one. The shipped platform has
// no such lock; the semaphore operations here add only a thread-local read.
#include "fake/fake_platform.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "posix/posix_creation.h"

namespace plc::fake {
namespace {

// The failure plan of one operation. skip is the number of calls still to let through before one
// fails: queued with skip 2, two calls pass, the third fails and the fourth passes again. always
// overrides the queue.
struct injected {
    int skip = -1;  // -1: nothing queued
    int error_code = 0;
    bool always = false;
};

// mutex guards every field. The arrays are indexed by op, and clock_ms counts milliseconds since
// 1970.
struct state {
    std::mutex mutex;
    std::array<injected, static_cast<std::size_t>(op::count_)> failures{};
    std::array<int, static_cast<std::size_t>(op::count_)> counters{};
    bool driven_clock = false;
    int64_t clock_ms = 0;
    std::vector<arming> recorded;
    int stall_ms = 0;
};

// The program clock is read by the cycle thread once per cycle: atomics, not
// the state's mutex.
std::atomic<bool> program_clock_driven{false};
std::atomic<int64_t> program_clock_value{0};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
state &the_state() {
    static state s;
    return s;
}

// Counts the call and tells whether it must fail (and with which code).
bool should_fail(op o, int *code) {
    // The mutex isn't recursive and is taken here, so a caller must not hold it already. *code is
    // written only when the result is true.
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    auto i = static_cast<std::size_t>(o);
    // Counted before the decision, so calls() includes the calls that were made to fail.
    ++s.counters[i];
    injected &f = s.failures[i];
    // Tested first: while always is set, a queued failure is neither counted down nor used up.
    if (f.always) {
        *code = f.error_code;
        return true;
    }
    if (f.skip < 0) return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    // Back to "nothing queued" before failing, which makes a queued failure strike once.
    f.skip = -1;
    *code = f.error_code;
    return true;
}

thread_local int armed_pause = -1;  // a pause_point, or -1
std::atomic<bool> thread_paused{false};
std::atomic<bool> pause_released{false};

// Parks the calling thread if it armed this point, polling every millisecond until released. One
// pair of flags serves all threads, so only one thread should be parked at a time.
void maybe_pause(pause_point p) noexcept {
    if (armed_pause != static_cast<int>(p)) return;
    // Disarmed before parking, so the thread passes this point freely next time.
    armed_pause = -1;
    thread_paused.store(true);
    while (!pause_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The release is consumed before thread_paused drops. In the other order, a resume_paused()
    // issued as soon as paused() reads false could be erased here.
    pause_released.store(false);
    thread_paused.store(false);
}

}  // namespace

// Arms the calling thread only, since armed_pause is thread-local. Another thread can then poll
// paused() and call resume_paused().
void pause_this_thread_at(pause_point p) { armed_pause = static_cast<int>(p); }
bool paused() { return thread_paused.load(); }
// The flag is kept until a pause consumes it: set early, it ends the next pause at its first
// check.
void resume_paused() { pause_released.store(true); }

void reset() {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    s.failures = {};
    s.counters = {};
    s.driven_clock = false;
    s.clock_ms = 0;
    s.recorded.clear();
    s.stall_ms = 0;
    program_clock_driven.store(false);
    program_clock_value.store(0);
    // Disarms only the thread that calls reset(). A thread already parked stays parked, and
    // clearing pause_released below can cancel a release it hasn't seen yet, so let paused() turn
    // false first.
    armed_pause = -1;
    pause_released.store(false);
}

void set_program_clock_ns(int64_t ns) {
    // The value goes in before the switch, so a reader that finds the clock driven never gets the
    // value from before this call.
    program_clock_value.store(ns);
    program_clock_driven.store(true);
}
void advance_program_clock_ms(int64_t milliseconds) {
    // Moves the stored value without switching the driven clock on: from 5,000,000 ns, 3 ms leads
    // to 8,000,000.
    program_clock_value.fetch_add(milliseconds * 1000000);
}
void use_real_program_clock() { program_clock_driven.store(false); }

// With skip 0 the very next call fails. Each operation holds one queued failure, so a second
// request replaces the first.
void fail_call(op o, int error_code, int skip) {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    auto &f = s.failures[static_cast<std::size_t>(o)];
    f.skip = skip;
    f.error_code = error_code;
}

void fail_always(op o, int error_code) {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    auto &f = s.failures[static_cast<std::size_t>(o)];
    // Stays in force until reset().
    f.always = true;
    f.error_code = error_code;
}

int calls(op o) {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    return s.counters[static_cast<std::size_t>(o)];
}

void set_wall_clock(int64_t seconds, uint16_t milliseconds) {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    s.driven_clock = true;
    // 12 s and 345 ms are stored as 12345, which wall_clock() splits back into 12 and 345.
    s.clock_ms = seconds * 1000 + milliseconds;
}

void advance_wall_clock_ms(int64_t milliseconds) {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    // Shows in readings only while the clock is driven.
    s.clock_ms += milliseconds;
}

void use_real_wall_clock() {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    s.driven_clock = false;
}

void stall_next_timer_wait(int milliseconds) {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    s.stall_ms = milliseconds;
}

std::vector<arming> armings() {
    state &s = the_state();
    std::lock_guard lock(s.mutex);
    // Returns a copy made under the lock, so later armings don't disturb the caller's list.
    return s.recorded;
}

}  // namespace plc::fake

namespace plc::platform {

using fake::op;

plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum, semaphore_pool pool) noexcept {
    int code = 0;
    if (fake::should_fail(op::semaphore_create, &code)) {
        posix::set_last_error(code);
        return nullptr;
    }
    return posix::semaphore_create(initial, maximum, pool);
}

wait_status semaphore_wait(plc_semaphore *sem, bool forever) noexcept {
    // Parks before the real wait, so the paused thread hasn't taken the count yet.
    fake::maybe_pause(fake::pause_point::semaphore_wait);
    return posix::semaphore_wait(sem, forever);
}

bool semaphore_release(plc_semaphore *sem) noexcept {
    // Parks before the count is raised, so waiters see nothing of this release until the thread
    // resumes.
    fake::maybe_pause(fake::pause_point::semaphore_release);
    return posix::semaphore_release(sem);
}

void semaphore_shut(plc_semaphore *sem) noexcept { posix::semaphore_shut(sem); }
void semaphore_close(plc_semaphore *sem) noexcept { posix::semaphore_close(sem); }

plc_timer *timer_create(const char *name) noexcept {
    int code = 0;
    if (fake::should_fail(op::timer_create, &code)) {
        posix::set_last_error(code);
        return nullptr;
    }
    return posix::timer_create(name);
}

bool timer_arm(plc_timer *timer, int64_t due_100ns, uint32_t period_ms,
               int64_t *first_due_ns) noexcept {
    int code = 0;
    bool ok = false;
    int64_t first_due = 0;
    if (fake::should_fail(op::timer_arm, &code)) {
        posix::set_last_error(code);
    } else {
        ok = posix::timer_arm(timer, due_100ns, period_ms, &first_due);
    }
    // The caller's due time is written only on success; the local variable also allows a null
    // first_due_ns.
    if (ok && first_due_ns != nullptr) *first_due_ns = first_due;
    fake::state &s = fake::the_state();
    // Locked only now because should_fail() takes the same mutex. Refused armings are recorded
    // too, with ok false and due time 0.
    std::lock_guard lock(s.mutex);
    s.recorded.push_back(fake::arming{due_100ns, period_ms, ok, ok ? first_due : 0});
    return ok;
}

// Fails where an arming is made to fail, so a run that begins on a given due
// time meets the same refusals as one armed by delay.
bool timer_arm_at(plc_timer *timer, int64_t first_due_ns, uint32_t period_ms) noexcept {
    int code = 0;
    // Shares the counter and failure queue of timer_arm, but adds nothing to armings().
    if (fake::should_fail(op::timer_arm, &code)) {
        posix::set_last_error(code);
        return false;
    }
    return posix::timer_arm_at(timer, first_due_ns, period_ms);
}

bool timer_wait(plc_timer *timer, timer_expiry *out) noexcept {
    int code = 0;
    // An injected failure returns before the stall is read, leaving the stall for a later wait.
    if (fake::should_fail(op::timer_wait, &code)) {
        posix::set_last_error(code);
        return false;
    }
    int stall_ms = 0;
    {
        fake::state &s = fake::the_state();
        std::lock_guard lock(s.mutex);
        stall_ms = s.stall_ms;
        // Cleared as it is read, so one request delays one wait.
        s.stall_ms = 0;
    }
    // Sleeps with the mutex free, so other threads can go on. Expiries pile up meanwhile: with a
    // 20 ms period, a 50 ms stall spans at least two.
    if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    return posix::timer_wait(timer, out);
}

plc_thread *thread_create(thread_proc proc, void *arg) noexcept {
    int code = 0;
    if (fake::should_fail(op::thread_create, &code)) {
        posix::set_last_error(code);
        return nullptr;
    }
    return posix::thread_create(proc, arg);
}

bool thread_set_realtime(plc_thread *thread, int priority) noexcept {
    int code = 0;
    if (fake::should_fail(op::thread_set_realtime, &code)) {
        posix::set_last_error(code);
        return false;
    }
    return posix::thread_set_realtime(thread, priority);
}

void thread_set_name(plc_thread *thread, const char *name) noexcept { posix::thread_set_name(thread, name); }

bool lock_process_memory() noexcept {
    int code = 0;
    if (fake::should_fail(op::lock_process_memory, &code)) {
        posix::set_last_error(code);
        return false;
    }
    // Reports success without locking any memory, so the test process keeps its normal paging.
    return true;
}

void *heap_alloc(std::size_t size) noexcept {
    int code = 0;
    if (fake::should_fail(op::heap_alloc, &code)) {
        posix::set_last_error(code);
        return nullptr;
    }
    return posix::heap_alloc(size);
}

std::FILE *file_open(const char *path, const char *mode) noexcept {
    int code = 0;
    if (fake::should_fail(op::file_open, &code)) {
        posix::set_last_error(code);
        return nullptr;
    }
    return posix::file_open(path, mode);
}

int save_file_create(const char *path) noexcept {
    int code = 0;
    // Shares op::file_open with file_open(): a queued failure strikes whichever is called first,
    // and calls() gives their sum.
    if (fake::should_fail(op::file_open, &code)) {
        posix::set_last_error(code);
        return -1;
    }
    return posix::save_file_create(path);
}

bool save_file_write(int fd, const void *data, std::size_t size) noexcept {
    int code = 0;
    // An injected failure writes no byte, so the file keeps what earlier writes put there.
    if (fake::should_fail(op::file_write, &code)) {
        posix::set_last_error(code);
        return false;
    }
    return posix::save_file_write(fd, data, size);
}

wall_time wall_clock() noexcept {
    int code = 0;
    fake::should_fail(op::wall_clock, &code);  // counted only: a clock can't fail
    fake::state &s = fake::the_state();
    {
        // Switch and value are read under one lock, so a reading can't mix two settings. The real
        // clock is read after the lock is released.
        std::lock_guard lock(s.mutex);
        if (s.driven_clock) {
            return wall_time{s.clock_ms / 1000, static_cast<uint16_t>(s.clock_ms % 1000)};
        }
    }
    return posix::wall_clock();
}

int64_t program_clock_ns() noexcept {
    // Neither counted nor open to injected failures, as that would bring the mutex into this path.
    if (fake::program_clock_driven.load()) return fake::program_clock_value.load();
    return monotonic_ns();
}

}  // namespace plc::platform
