// platform_posix.cpp - the shipped module's creation calls, timer, real-time
// requests and wall clock: the POSIX implementations, unchanged. (The
// semaphore operations and the save file's create and write need no entry
// here: posix_impl.cpp defines them.)
#include "posix/posix_creation.h"

namespace plc::platform {

// The semaphore operations are posix_impl.cpp's own defaults.
plc_timer *timer_create(const char *name) noexcept { return posix::timer_create(name); }
bool timer_arm(plc_timer *timer, int64_t due_100ns, uint32_t period_ms,
               int64_t *first_due_ns) noexcept {
    return posix::timer_arm(timer, due_100ns, period_ms, first_due_ns);
}
bool timer_arm_at(plc_timer *timer, int64_t first_due_ns, uint32_t period_ms) noexcept {
    return posix::timer_arm_at(timer, first_due_ns, period_ms);
}
bool timer_wait(plc_timer *timer, timer_expiry *out) noexcept {
    return posix::timer_wait(timer, out);
}
plc_thread *thread_create(thread_proc proc, void *arg) noexcept {
    return posix::thread_create(proc, arg);
}
bool thread_set_realtime(plc_thread *thread, int priority) noexcept {
    return posix::thread_set_realtime(thread, priority);
}
void thread_set_name(plc_thread *thread, const char *name) noexcept { posix::thread_set_name(thread, name); }
bool lock_process_memory() noexcept { return posix::lock_process_memory(); }
void *heap_alloc(std::size_t size) noexcept { return posix::heap_alloc(size); }
std::FILE *file_open(const char *path, const char *mode) noexcept {
    return posix::file_open(path, mode);
}
wall_time wall_clock() noexcept { return posix::wall_clock(); }
int64_t program_clock_ns() noexcept { return monotonic_ns(); }

}  // namespace plc::platform
