// posix_impl.cpp - the platform layer on Linux.
//
// Semaphores are a mutex, a condition variable and a count, so that a release
// at the maximum can fail exactly and a zero time-out wait never blocks. The
// periodic timer is a timerfd on CLOCK_MONOTONIC (immune to wall-clock steps)
// beside an eventfd that timer_expire_now writes; one wait polls both. Reading
// a timerfd consumes every expiry that elapsed since the last read, which is
// the auto-reset behaviour the cycle relies on: an overrun is followed by one
// cycle at once, and further expiries are lost.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <new>

#include "posix/posix_creation.h"

// A semaphore's memory is never returned to the heap: a closed semaphore goes
// to a free list and is reused by a later creation. A host thread that loaded
// a handle just before the PLC stopped (or that is blocked in a wait when the
// stop closes it) therefore never touches freed memory: it finds the
// semaphore closed and fails, and a close waits for such waiters to leave.
struct plc_semaphore {
    pthread_mutex_t mutex;
    pthread_cond_t available;  // signalled when count rises or on close
    pthread_cond_t drained;    // signalled when the last waiter leaves a closed one
    uint32_t count;            // guarded by mutex
    uint32_t maximum;          // guarded by mutex
    uint32_t waiters;          // threads inside a wait without limit; guarded by mutex
    bool closed;               // guarded by mutex
    plc_semaphore *next_free;  // guarded by semaphore_pool_mutex
};

struct plc_timer {
    int timer_fd;
    int wake_fd;  // eventfd written by timer_expire_now
};

struct plc_thread {
    pthread_t id;
    plc::platform::thread_proc proc;
    void *arg;
};

namespace plc::platform {
namespace {

thread_local int tls_last_error = 0;

pthread_mutex_t semaphore_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
plc_semaphore *free_semaphores = nullptr;  // guarded by semaphore_pool_mutex

plc_semaphore *take_free_semaphore() noexcept {
    pthread_mutex_lock(&semaphore_pool_mutex);
    plc_semaphore *sem = free_semaphores;
    if (sem != nullptr) free_semaphores = sem->next_free;
    pthread_mutex_unlock(&semaphore_pool_mutex);
    return sem;
}

void give_free_semaphore(plc_semaphore *sem) noexcept {
    pthread_mutex_lock(&semaphore_pool_mutex);
    sem->next_free = free_semaphores;
    free_semaphores = sem;
    pthread_mutex_unlock(&semaphore_pool_mutex);
}

int fail_with(int code) noexcept {
    tls_last_error = code;
    return code;
}

pthread_mutex_t *mutex_of(plc_critical_section *cs) noexcept {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(plc_critical_section::storage));
    return reinterpret_cast<pthread_mutex_t *>(cs->storage);
}

void *thread_trampoline(void *raw) {
    auto *thread = static_cast<plc_thread *>(raw);
    thread->proc(thread->arg);
    return nullptr;
}

}  // namespace

namespace posix {

void set_last_error(int code) noexcept { tls_last_error = code; }

plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum) noexcept {
    if (maximum == 0 || initial > maximum) {
        fail_with(EINVAL);
        return nullptr;
    }
    plc_semaphore *sem = take_free_semaphore();
    if (sem == nullptr) {
        sem = new (std::nothrow) plc_semaphore;
        if (sem == nullptr) {
            fail_with(ENOMEM);
            return nullptr;
        }
        int rc = pthread_mutex_init(&sem->mutex, nullptr);
        if (rc != 0) {
            delete sem;
            fail_with(rc);
            return nullptr;
        }
        pthread_cond_init(&sem->available, nullptr);
        pthread_cond_init(&sem->drained, nullptr);
    }
    pthread_mutex_lock(&sem->mutex);
    sem->count = initial;
    sem->maximum = maximum;
    sem->waiters = 0;
    sem->closed = false;
    pthread_mutex_unlock(&sem->mutex);
    return sem;
}

plc_timer *timer_create(const char * /*name*/) noexcept {
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd < 0) {
        fail_with(errno);
        return nullptr;
    }
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        int code = errno;
        close(tfd);
        fail_with(code);
        return nullptr;
    }
    auto *timer = new (std::nothrow) plc_timer{tfd, efd};
    if (timer == nullptr) {
        close(tfd);
        close(efd);
        fail_with(ENOMEM);
        return nullptr;
    }
    return timer;
}

bool timer_arm(plc_timer *timer, int64_t due_100ns, uint32_t period_ms,
               int64_t *first_due_ns) noexcept {
    if (timer == nullptr) {
        fail_with(EBADF);
        return false;
    }
    // Armed on an absolute due time, so that the caller learns exactly when
    // each expiry falls (the cycle measures its wake-up latency against it);
    // for the kernel this is the same as the relative delay read off "now".
    // "At once" is now itself: already past when the kernel looks, so the
    // timer expires at once (a zero it_value would disarm it instead).
    int64_t now = monotonic_ns();
    int64_t due_ns = due_100ns > 0 ? due_100ns * 100 : 0;
    int64_t first_due = due_ns > INT64_MAX - now ? INT64_MAX : now + due_ns;
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(first_due / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(first_due % 1000000000);
    setting.it_interval.tv_sec = static_cast<time_t>(period_ms / 1000);
    setting.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    if (timerfd_settime(timer->timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        fail_with(errno);
        return false;
    }
    if (first_due_ns != nullptr) *first_due_ns = first_due;
    return true;
}

bool timer_wait(plc_timer *timer, timer_expiry *out) noexcept {
    if (timer == nullptr) {
        fail_with(EBADF);
        return false;
    }
    pollfd fds[2] = {{timer->timer_fd, POLLIN, 0}, {timer->wake_fd, POLLIN, 0}};
    for (;;) {
        int rc = poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            fail_with(errno);
            return false;
        }
        uint64_t elapsed = 0;
        bool woke = false;
        if (fds[0].revents & POLLIN) {
            uint64_t n = 0;
            if (read(timer->timer_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
                elapsed = n;
                woke = true;
            }
        }
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            if (read(timer->wake_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) woke = true;
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
            fail_with(EBADF);
            return false;
        }
        // A timerfd re-armed between poll and read reads EAGAIN: wait again.
        if (!woke) continue;
        if (out != nullptr) {
            out->elapsed = elapsed;
            out->woke_ns = monotonic_ns();
        }
        return true;
    }
}

plc_thread *thread_create(thread_proc proc, void *arg) noexcept {
    auto *thread = new (std::nothrow) plc_thread{};
    if (thread == nullptr) {
        fail_with(ENOMEM);
        return nullptr;
    }
    thread->proc = proc;
    thread->arg = arg;
    int rc = pthread_create(&thread->id, nullptr, thread_trampoline, thread);
    if (rc != 0) {
        delete thread;
        fail_with(rc);
        return nullptr;
    }
    return thread;
}

bool thread_set_realtime(plc_thread *thread, int priority) noexcept {
    if (thread == nullptr) {
        fail_with(EINVAL);
        return false;
    }
    sched_param param{};
    param.sched_priority = priority;
    int rc = pthread_setschedparam(thread->id, SCHED_FIFO, &param);
    if (rc != 0) {
        fail_with(rc);
        return false;
    }
    return true;
}

bool lock_process_memory() noexcept {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        fail_with(errno);
        return false;
    }
    return true;
}

void *heap_alloc(std::size_t size) noexcept {
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) fail_with(ENOMEM);
    return block;
}

wall_time wall_clock() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return wall_time{static_cast<int64_t>(now.tv_sec),
                     static_cast<uint16_t>(now.tv_nsec / 1000000)};
}

}  // namespace posix

int last_error() noexcept { return tls_last_error; }

wait_status semaphore_wait(plc_semaphore *sem, bool forever) noexcept {
    if (sem == nullptr) {
        fail_with(EINVAL);
        return wait_status::failed;
    }
    pthread_mutex_lock(&sem->mutex);
    wait_status result = wait_status::acquired;
    if (sem->closed) {
        result = wait_status::failed;
    } else if (forever) {
        ++sem->waiters;
        while (sem->count == 0 && !sem->closed) pthread_cond_wait(&sem->available, &sem->mutex);
        --sem->waiters;
        // A count released before the close is still taken.
        if (sem->count == 0) result = wait_status::failed;
        if (sem->closed && sem->waiters == 0) pthread_cond_signal(&sem->drained);
    } else if (sem->count == 0) {
        result = wait_status::timed_out;
    }
    if (result == wait_status::acquired) --sem->count;
    pthread_mutex_unlock(&sem->mutex);
    if (result == wait_status::failed) fail_with(EBADF);
    return result;
}

bool semaphore_release(plc_semaphore *sem) noexcept {
    if (sem == nullptr) {
        fail_with(EINVAL);
        return false;
    }
    pthread_mutex_lock(&sem->mutex);
    bool raised = !sem->closed && sem->count < sem->maximum;
    if (raised) {
        ++sem->count;
        pthread_cond_signal(&sem->available);
    }
    pthread_mutex_unlock(&sem->mutex);
    if (!raised) fail_with(EOVERFLOW);
    return raised;
}

void semaphore_close(plc_semaphore *sem) noexcept {
    if (sem == nullptr) return;
    pthread_mutex_lock(&sem->mutex);
    if (sem->closed) {  // closed twice: the first close already recycled it
        pthread_mutex_unlock(&sem->mutex);
        return;
    }
    sem->closed = true;
    pthread_cond_broadcast(&sem->available);
    while (sem->waiters != 0) pthread_cond_wait(&sem->drained, &sem->mutex);
    pthread_mutex_unlock(&sem->mutex);
    give_free_semaphore(sem);
}

void timer_expire_now(plc_timer *timer) noexcept {
    if (timer == nullptr) return;
    uint64_t one = 1;
    // The eventfd counter can only overflow after 2^64 - 1 writes; a failed
    // write (EAGAIN) means a wake-up is pending already, which is all we need.
    ssize_t ignored = write(timer->wake_fd, &one, sizeof one);
    (void)ignored;
}

void timer_close(plc_timer *timer) noexcept {
    if (timer == nullptr) return;
    close(timer->timer_fd);
    close(timer->wake_fd);
    delete timer;
}

void request_timer_resolution_1ms() noexcept {
    // Nothing to do: timerfd expiries already have sub-millisecond resolution.
}

void thread_join(plc_thread *thread) noexcept {
    if (thread == nullptr) return;
    pthread_join(thread->id, nullptr);
}

void thread_close(plc_thread *thread) noexcept { delete thread; }

bool thread_yield() noexcept { return sched_yield() == 0; }

void critical_section_init(plc_critical_section *cs) noexcept {
    pthread_mutex_init(mutex_of(cs), nullptr);
}
void critical_section_enter(plc_critical_section *cs) noexcept {
    pthread_mutex_lock(mutex_of(cs));
}
void critical_section_leave(plc_critical_section *cs) noexcept {
    pthread_mutex_unlock(mutex_of(cs));
}
void critical_section_destroy(plc_critical_section *cs) noexcept {
    pthread_mutex_destroy(mutex_of(cs));
}

int64_t monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void heap_free(void *block) noexcept { std::free(block); }

int file_close(std::FILE *file) noexcept { return std::fclose(file); }
std::size_t file_read(void *data, std::size_t size, std::FILE *file) noexcept {
    return std::fread(data, 1, size, file);
}
std::size_t file_write(const void *data, std::size_t size, std::FILE *file) noexcept {
    return std::fwrite(data, 1, size, file);
}
int file_seek(std::FILE *file, long offset, int origin) noexcept {
    return std::fseek(file, offset, origin);
}
void file_rewind(std::FILE *file) noexcept { std::rewind(file); }
int file_flush(std::FILE *file) noexcept { return std::fflush(file); }
bool file_error(std::FILE *file) noexcept { return std::ferror(file) != 0; }
int file_rename(const char *from, const char *to) noexcept {
    int rc = std::rename(from, to);
    if (rc != 0) fail_with(errno);
    return rc;
}

void print_stdout(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void print_stderr(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

}  // namespace plc::platform
