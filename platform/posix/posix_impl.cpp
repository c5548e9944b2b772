// posix_impl.cpp - the platform layer on Linux.
//
// Semaphores are one futex word (count and a shut flag) and a count of the
// threads that may sleep on it: a zero time-out wait and a release are
// compare-exchanges on the word, and a release enters the kernel only to wake
// a thread that sleeps. No call on a semaphore takes a lock, so a host thread
// preempted inside one can never hold up the cycle thread. The periodic timer is a timerfd on CLOCK_MONOTONIC (immune to wall-clock steps)
// beside an eventfd that timer_expire_now writes; one wait polls both. Reading
// a timerfd consumes every expiry that elapsed since the last read, which is
// the auto-reset behaviour the cycle relies on: an overrun is followed by one
// cycle at once, and further expiries are lost.
#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "posix/posix_creation.h"

// A semaphore's memory is never returned to the heap: a closed semaphore goes
// to the free list of its pool and is reused by a later creation from the
// same pool. A host thread that loaded a handle just before its owner closed
// it therefore never touches freed memory; keeping such a thread away from
// the reused object is the owner's part (see semaphore_close in platform.h).
//
// word: bits 0..30 the count, bit 31 set once shut. Every change of the count
// is a compare-exchange on the whole word, so a count is never raised or taken
// on a shut semaphore, and FUTEX_WAIT compares the whole word.
// waiters: threads inside a wait without limit, counted from before their
// first look at the word to after their last. A waiter raises it before its
// last look at the word and a releaser reads it after its compare-exchange,
// both sequentially consistent: either the releaser sees the waiter and wakes
// it, or the waiter sees the new count. It is also what keeps the object from
// reuse: a close never waits for the waiters; whichever of the close and the
// last waiter to leave comes last gives the memory back (closing, recycled).
struct plc_semaphore {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> waiters{0};
    std::atomic<uint32_t> maximum{0};
    std::atomic<bool> closing{false};   // set by the first close
    std::atomic<bool> recycled{false};  // set by whoever gave it back
    plc_semaphore *next_free = nullptr;  // guarded by semaphore_pool_mutex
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

constexpr uint32_t kShut = 0x80000000u;
constexpr uint32_t kCountMask = 0x7FFFFFFFu;

// Creation and close only (start, stop, RT-to-nRT signals): never the cycle.
pthread_mutex_t semaphore_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
plc_semaphore *free_semaphores[2] = {nullptr, nullptr};  // guarded by semaphore_pool_mutex

plc_semaphore *take_free_semaphore(semaphore_pool pool) noexcept {
    pthread_mutex_lock(&semaphore_pool_mutex);
    plc_semaphore *&head = free_semaphores[static_cast<int>(pool)];
    plc_semaphore *sem = head;
    if (sem != nullptr) head = sem->next_free;
    pthread_mutex_unlock(&semaphore_pool_mutex);
    return sem;
}

void give_free_semaphore(plc_semaphore *sem, semaphore_pool pool) noexcept {
    pthread_mutex_lock(&semaphore_pool_mutex);
    plc_semaphore *&head = free_semaphores[static_cast<int>(pool)];
    sem->next_free = head;
    head = sem;
    pthread_mutex_unlock(&semaphore_pool_mutex);
}

// Which pool a semaphore came from; written at creation, read at close.
// Kept beside the object rather than in it so the object stays what the
// waits and releases need.
struct pooled_semaphore {
    plc_semaphore sem;
    semaphore_pool pool;
};

// When the module is unloaded (a host that loaded a copy of it to replace
// its program) no handle of it can be used any more: the pools go back to
// the heap rather than becoming unreachable.
__attribute__((destructor)) void free_semaphore_pools() {
    pthread_mutex_lock(&semaphore_pool_mutex);
    for (plc_semaphore *&head : free_semaphores) {
        while (head != nullptr) {
            plc_semaphore *next = head->next_free;
            static_assert(offsetof(pooled_semaphore, sem) == 0);
            delete reinterpret_cast<pooled_semaphore *>(head);
            head = next;
        }
    }
    pthread_mutex_unlock(&semaphore_pool_mutex);
}

long futex(const std::atomic<uint32_t> &word, int op, uint32_t value) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    static_assert(std::atomic<uint32_t>::is_always_lock_free);
    return syscall(SYS_futex, const_cast<std::atomic<uint32_t> *>(&word), op, value, nullptr,
                   nullptr, 0);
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

plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum, semaphore_pool pool) noexcept {
    if (maximum == 0 || maximum > kCountMask || initial > maximum) {
        fail_with(EINVAL);
        return nullptr;
    }
    static_assert(offsetof(pooled_semaphore, sem) == 0);
    plc_semaphore *sem = take_free_semaphore(pool);
    if (sem == nullptr) {
        auto *pooled = new (std::nothrow) pooled_semaphore{};
        if (pooled == nullptr) {
            fail_with(ENOMEM);
            return nullptr;
        }
        pooled->pool = pool;
        sem = &pooled->sem;
    }
    sem->maximum.store(maximum, std::memory_order_relaxed);
    // waiters is left alone: it is 0 when the object is given back, and a
    // thread that comes late with a stale handle raises and lowers it in
    // pairs.
    sem->closing.store(false, std::memory_order_relaxed);
    sem->recycled.store(false, std::memory_order_relaxed);
    // Release: whoever is handed the new handle sees the maximum with it.
    sem->word.store(initial, std::memory_order_release);
    return sem;
}

}  // namespace posix

namespace {

// Gives a closed semaphore back to its pool, once: the close and the last
// waiter to leave may both get here.
void recycle(plc_semaphore *sem) noexcept {
    if (sem->recycled.exchange(true, std::memory_order_acq_rel)) return;
    sem->word.store(kShut, std::memory_order_seq_cst);
    give_free_semaphore(sem, reinterpret_cast<pooled_semaphore *>(sem)->pool);
}

// A waiter without limit leaves: the last one out of a closed semaphore
// gives it back. Nothing of `sem` is touched after this.
wait_status leave_wait(plc_semaphore *sem, wait_status status) noexcept {
    if (sem->waiters.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        sem->closing.load(std::memory_order_seq_cst)) {
        recycle(sem);
    }
    return status;
}

}  // namespace

namespace posix {

wait_status semaphore_wait(plc_semaphore *sem, bool forever) noexcept {
    if (sem == nullptr) {
        fail_with(EINVAL);
        return wait_status::failed;
    }
    // A wait without limit counts itself for its whole length, so the object
    // is not given back while it still reads it.
    if (forever) sem->waiters.fetch_add(1, std::memory_order_seq_cst);
    auto done = [&](wait_status status) {
        if (status == wait_status::failed) fail_with(EBADF);
        return forever ? leave_wait(sem, status) : status;
    };
    uint32_t w = sem->word.load(std::memory_order_seq_cst);
    if ((w & kShut) != 0) return done(wait_status::failed);
    for (;;) {
        if ((w & kCountMask) != 0) {
            // Acquire: what the releaser wrote before its release is seen.
            if (sem->word.compare_exchange_weak(w, w - 1, std::memory_order_acquire,
                                                std::memory_order_acquire)) {
                return done(wait_status::acquired);
            }
            continue;  // w holds the new value
        }
        if ((w & kShut) != 0) return done(wait_status::failed);
        if (!forever) return wait_status::timed_out;
        if (w == 0) futex(sem->word, FUTEX_WAIT_PRIVATE, 0);
        w = sem->word.load(std::memory_order_seq_cst);
    }
}

bool semaphore_release(plc_semaphore *sem) noexcept {
    if (sem == nullptr) {
        fail_with(EINVAL);
        return false;
    }
    const uint32_t maximum = sem->maximum.load(std::memory_order_relaxed);
    uint32_t w = sem->word.load(std::memory_order_relaxed);
    do {
        if ((w & kShut) != 0 || (w & kCountMask) >= maximum) {
            fail_with(EOVERFLOW);
            return false;
        }
    } while (!sem->word.compare_exchange_weak(w, w + 1, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    if (sem->waiters.load(std::memory_order_seq_cst) != 0) futex(sem->word, FUTEX_WAKE_PRIVATE, 1);
    return true;
}

void semaphore_shut(plc_semaphore *sem) noexcept {
    if (sem == nullptr) return;
    sem->word.fetch_or(kShut, std::memory_order_seq_cst);
    if (sem->waiters.load(std::memory_order_seq_cst) != 0)
        futex(sem->word, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

void semaphore_close(plc_semaphore *sem) noexcept {
    if (sem == nullptr) return;
    // Only the first close of a handle gives it back.
    if (sem->closing.exchange(true, std::memory_order_seq_cst)) return;
    sem->word.fetch_or(kShut, std::memory_order_seq_cst);
    // A waiter about to sleep finds the word changed (FUTEX_WAIT compares it)
    // and leaves; those asleep are woken here. None sleeps again. The close
    // does not wait for them to leave (a waiter of lower priority on the same
    // processor might never get to run while it waited): the last one out
    // gives the object back, or this close when there is none.
    futex(sem->word, FUTEX_WAKE_PRIVATE, INT32_MAX);
    if (sem->waiters.load(std::memory_order_seq_cst) == 0) recycle(sem);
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

bool timer_arm_at(plc_timer *timer, int64_t first_due_ns, uint32_t period_ms) noexcept {
    if (timer == nullptr) {
        fail_with(EBADF);
        return false;
    }
    if (period_ms == 0) period_ms = 1;
    // A due time of zero would disarm the timer: one in the past expires at once.
    if (first_due_ns <= 0) first_due_ns = 1;
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(first_due_ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(first_due_ns % 1000000000);
    setting.it_interval.tv_sec = static_cast<time_t>(period_ms / 1000);
    setting.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    if (timerfd_settime(timer->timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        fail_with(errno);
        return false;
    }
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

void thread_set_name(plc_thread *thread, const char *name) noexcept {
    if (thread == nullptr || name == nullptr) return;
    char shortened[16] = {};
    std::strncpy(shortened, name, sizeof shortened - 1);
    pthread_setname_np(thread->id, shortened);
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

plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum) noexcept {
    return posix::semaphore_create(initial, maximum, semaphore_pool::run);
}

bool save_file_write(int fd, const void *data, std::size_t size) noexcept {
    const auto *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_with(errno);
            return false;
        }
        if (n == 0) {
            fail_with(EIO);
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace posix

// Defaults for every platform; see posix_creation.h.
__attribute__((weak)) plc_semaphore *semaphore_create(uint32_t initial, uint32_t maximum,
                                                      semaphore_pool pool) noexcept {
    return posix::semaphore_create(initial, maximum, pool);
}
__attribute__((weak)) wait_status semaphore_wait(plc_semaphore *sem, bool forever) noexcept {
    return posix::semaphore_wait(sem, forever);
}
__attribute__((weak)) bool semaphore_release(plc_semaphore *sem) noexcept {
    return posix::semaphore_release(sem);
}
__attribute__((weak)) void semaphore_shut(plc_semaphore *sem) noexcept {
    posix::semaphore_shut(sem);
}
__attribute__((weak)) void semaphore_close(plc_semaphore *sem) noexcept {
    posix::semaphore_close(sem);
}
__attribute__((weak)) int save_file_create(const char *path) noexcept {
    return posix::save_file_create(path);
}
__attribute__((weak)) bool save_file_write(int fd, const void *data, std::size_t size) noexcept {
    return posix::save_file_write(fd, data, size);
}

void word_wait(const std::atomic<uint32_t> &word, uint32_t expected) noexcept {
    futex(word, FUTEX_WAIT_PRIVATE, expected);
}

void word_wake(const std::atomic<uint32_t> &word, int count) noexcept {
    futex(word, FUTEX_WAKE_PRIVATE, count <= 0 ? INT32_MAX : static_cast<uint32_t>(count));
}


int last_error() noexcept { return tls_last_error; }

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

bool thread_yield() noexcept {
    // sched_yield always succeeds and says nothing about what ran. A yield
    // that handed the processor to another thread is an involuntary context
    // switch of this one (the kernel counts a switch away from a thread that
    // stays runnable as involuntary), so compare the thread's count around it.
    rusage before{}, after{};
    if (getrusage(RUSAGE_THREAD, &before) != 0) {
        sched_yield();
        return false;
    }
    sched_yield();
    if (getrusage(RUSAGE_THREAD, &after) != 0) return false;
    return after.ru_nivcsw != before.ru_nivcsw;
}

void thread_relax() noexcept { sched_yield(); }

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

bool save_file_seek(int fd, uint64_t offset) noexcept {
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail_with(offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    return true;
}

bool save_file_sync(int fd) noexcept {
    // The data and the size, which is what a later start reads; the file's
    // other metadata (times) need not be durable.
    if (fdatasync(fd) != 0) {
        fail_with(errno);
        return false;
    }
    return true;
}

bool save_file_close(int fd) noexcept {
    // Linux releases the descriptor even when close reports an error: it is
    // never retried.
    if (close(fd) != 0) {
        fail_with(errno);
        return false;
    }
    return true;
}

void write_stderr(const char *text, std::size_t size) noexcept {
    if (text == nullptr || size == 0) return;
    ssize_t n;
    do {
        n = write(STDERR_FILENO, text, size);
    } while (n < 0 && errno == EINTR);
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
