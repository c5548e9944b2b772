// posix_creation.h - the POSIX implementations of the platform calls that the
// test platform wraps (the creation calls, the semaphore operations, the timer
// arming and wait, the real-time requests, the wall clock). platform_posix.cpp exposes them unchanged as plc::platform::*; the
// test platform (platform/fake) puts its failure injection and driven clock in
// front of them.
//
// posix_impl.cpp also defines plc::platform's semaphore operations and the
// save file's create and write as weak symbols that call these directly, so a platform that has nothing to add
// to them (the shipped one, the benchmarks' recording one) needs no entry of
// its own; the test platform defines its own, which take precedence.
#pragma once

#include "platform.h"

namespace plc::platform::posix {

plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum, semaphore_pool pool) noexcept;
// The run pool's creation, for platforms written before the pools existed.
plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum) noexcept;
wait_status semaphore_wait(plc_semaphore *sem, bool forever) noexcept;
bool semaphore_release(plc_semaphore *sem) noexcept;
void semaphore_shut(plc_semaphore *sem) noexcept;
void semaphore_close(plc_semaphore *sem) noexcept;
plc_timer *timer_create(const char *name) noexcept;
bool timer_arm(plc_timer *timer, int64_t due_100ns, uint32_t period_ms,
               int64_t *first_due_ns) noexcept;
bool timer_arm_at(plc_timer *timer, int64_t first_due_ns, uint32_t period_ms) noexcept;
bool timer_wait(plc_timer *timer, timer_expiry *out) noexcept;
plc_thread *thread_create(thread_proc proc, void *arg) noexcept;
bool thread_set_realtime(plc_thread *thread, int priority) noexcept;
void thread_set_name(plc_thread *thread, const char *name) noexcept;
bool lock_process_memory() noexcept;
void *heap_alloc(std::size_t size) noexcept;
std::FILE *file_open(const char *path, const char *mode) noexcept;
int save_file_create(const char *path) noexcept;
bool save_file_write(int fd, const void *data, std::size_t size) noexcept;
wall_time wall_clock() noexcept;

// Stores the error code that last_error() reports on this thread.
void set_last_error(int code) noexcept;

}  // namespace plc::platform::posix
