// recording_platform.cpp - see recording_platform.h.
#include "recording_platform.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "posix/posix_creation.h"

namespace plc::bench {
namespace {

std::vector<wake_record> record;  // sized by start_recording, never resized meanwhile
// Count of filled slots at the front of record. It is stored with release after the slot is
// written, so a reader that loads it with acquire sees complete entries below it.
std::atomic<std::size_t> record_count{0};
std::mutex arming_mutex;
arming_record arming{0, 0};  // guarded by arming_mutex

}  // namespace

// Call only while no thread is in timer_wait() or reading wakes(), since assign() may move the
// storage. A capacity of 0 records nothing.
void start_recording(std::size_t capacity) {
    record.assign(capacity, wake_record{0, 0});
    record_count.store(0, std::memory_order_release);
    std::lock_guard lock(arming_mutex);
    arming = arming_record{0, 0};
}

std::size_t recorded_wakes() { return record_count.load(std::memory_order_acquire); }
// Load recorded_wakes() first and read only that many entries; the pointer holds until the next
// start_recording().
const wake_record *wakes() { return record.data(); }

arming_record last_arming() {
    std::lock_guard lock(arming_mutex);
    return arming;
}

}  // namespace plc::bench

namespace plc::platform {

plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum) noexcept {
    return posix::semaphore_create(initial, maximum);
}
plc_timer *timer_create(const char *name) noexcept { return posix::timer_create(name); }

bool timer_arm(plc_timer *timer, int64_t due_100ns, uint32_t period_ms,
               int64_t *first_due_ns) noexcept {
    // A local receives the due time, so it can be recorded even when the caller passes null.
    int64_t first_due = 0;
    bool ok = posix::timer_arm(timer, due_100ns, period_ms, &first_due);
    if (ok) {
        if (first_due_ns != nullptr) *first_due_ns = first_due;
        std::lock_guard lock(bench::arming_mutex);
        // Widened before multiplying, as 32 bits would overflow from 4295 ms up; 10 ms becomes
        // 10000000 ns.
        bench::arming = bench::arming_record{first_due, static_cast<int64_t>(period_ms) * 1000000};
    }
    return ok;
}

// Leaves arming untouched, so last_arming() still reports the latest successful timer_arm().
bool timer_arm_at(plc_timer *timer, int64_t first_due_ns, uint32_t period_ms) noexcept {
    return posix::timer_arm_at(timer, first_due_ns, period_ms);
}
bool timer_wait(plc_timer *timer, timer_expiry *out) noexcept {
    timer_expiry seen{};
    bool ok = posix::timer_wait(timer, &seen);
    if (ok) {
        // Relaxed is enough for a single waiting thread, the only writer here; two concurrent
        // waiters could take the same slot.
        std::size_t n = bench::record_count.load(std::memory_order_relaxed);
        // Once full, further wakes are dropped but still reach the caller, and nothing allocates
        // on this path.
        if (n < bench::record.size()) {
            bench::record[n] = bench::wake_record{seen.woke_ns, seen.elapsed};
            bench::record_count.store(n + 1, std::memory_order_release);
        }
        if (out != nullptr) *out = seen;
    }
    return ok;
}

plc_thread *thread_create(thread_proc proc, void *arg) noexcept {
    return posix::thread_create(proc, arg);
}
void thread_set_name(plc_thread *thread, const char *name) noexcept { posix::thread_set_name(thread, name); }
bool thread_set_realtime(plc_thread *thread, int priority) noexcept {
    return posix::thread_set_realtime(thread, priority);
}
bool lock_process_memory() noexcept { return posix::lock_process_memory(); }
void *heap_alloc(std::size_t size) noexcept { return posix::heap_alloc(size); }
std::FILE *file_open(const char *path, const char *mode) noexcept {
    return posix::file_open(path, mode);
}
wall_time wall_clock() noexcept { return posix::wall_clock(); }
int64_t program_clock_ns() noexcept { return monotonic_ns(); }

}  // namespace plc::platform
