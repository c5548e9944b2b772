// host_sync.cpp - the synchronisation primitives offered to the host: the two
// compare-exchanges, the host scripts' lock and wake-up (python_sem,
// python_wait_sem), the RT-to-nRT signals and the yield.
//
// Threads: every function may be called from any thread at any time. None
// takes a lock except the compare-exchanges that need Atomic64CS (a 64-bit
// word, or a misaligned 32-bit one), which are never on the cycle's path;
// the semaphores are futex-based and lock-free (platform.h).
//   python_sem, python_wait_sem   handles published by startPLC/stopPLC and
//                                 read here inside the run gate
//                                 (runtime_internal.h): a call that read a
//                                 handle has left before the stop closes it,
//                                 so it never acts on a later run's object.
//                                 Outside a start-stop run the gate is closed
//                                 and every operation on them fails at once.
//   RT-to-nRT signal blocks       owned by the caller that created them; the
//                                 semaphore handle in a block is written once,
//                                 before the block is handed out. Their
//                                 semaphores come from a pool of their own, so
//                                 a signal used after its deletion can never
//                                 reach a semaphore of a run.
//   the word of AtomicCompareExchange64   the host's; updated only under
//                                 Atomic64CS, which is held for one read,
//                                 compare and write and never while calling out.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "plc_module.h"
#include "runtime_internal.h"

namespace {

namespace platform = plc::platform;

// What the RT-to-nRT signal functions receive and return.
struct rt_to_nrt_signal {
    plc_semaphore *semaphore;
};
static_assert(sizeof(rt_to_nrt_signal) == sizeof(void *), "the block is pointer-sized");

int wait_result(plc_semaphore *sem) noexcept {
    return platform::semaphore_wait(sem, true) == platform::wait_status::acquired ? PLC_WAIT_ACQUIRED
                                                                                 : PLC_WAIT_FAILED;
}

int release_result(plc_semaphore *sem) noexcept { return platform::semaphore_release(sem) ? 1 : 0; }

plc_semaphore *semaphore_of(void *handle) noexcept {
    return handle == nullptr ? nullptr : static_cast<rt_to_nrt_signal *>(handle)->semaphore;
}

// The length snprintf reports, cut to what fit into a buffer of `capacity`.
uint32_t formatted_length(int written, std::size_t capacity) noexcept {
    if (written < 0) return 0;
    auto length = static_cast<std::size_t>(written);
    return static_cast<uint32_t>(length < capacity ? length : capacity - 1);
}

}  // namespace

extern "C" {

int32_t AtomicCompareExchange(int32_t volatile *atomicvar, int32_t compared, int32_t exchange) {
    // No word, no exchange: a result other than `compared` says so.
    if (atomicvar == nullptr) return static_cast<int32_t>(~static_cast<uint32_t>(compared));
    if (reinterpret_cast<std::uintptr_t>(atomicvar) % alignof(int32_t) != 0) {
        // No hardware exchange is defined on a misaligned word. Under
        // Atomic64CS it is still atomic for every caller of the two
        // compare-exchanges, as a misaligned 64-bit word is.
        auto *bytes = const_cast<int32_t *>(atomicvar);
        int32_t previous;
        platform::critical_section_enter(&Atomic64CS);
        std::memcpy(&previous, bytes, sizeof previous);
        if (previous == compared) std::memcpy(bytes, &exchange, sizeof exchange);
        platform::critical_section_leave(&Atomic64CS);
        return previous;
    }
    int32_t previous = compared;
    __atomic_compare_exchange_n(atomicvar, &previous, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return previous;
}

int64_t AtomicCompareExchange64(int64_t *atomicvar, int64_t compared, int64_t exchange) {
    if (atomicvar == nullptr) return static_cast<int64_t>(~static_cast<uint64_t>(compared));
    platform::critical_section_enter(&Atomic64CS);
    int64_t previous;
    if (reinterpret_cast<std::uintptr_t>(atomicvar) % alignof(int64_t) == 0) {
        // Relaxed atomic accesses, so that a host reading the word with its
        // own atomic loads outside the lock races with nothing.
        std::atomic_ref<int64_t> word(*atomicvar);
        previous = word.load(std::memory_order_relaxed);
        if (previous == compared) word.store(exchange, std::memory_order_relaxed);
    } else {
        // A misaligned word can't be accessed atomically; under the lock it is
        // still consistent for every caller of this function.
        std::memcpy(&previous, atomicvar, sizeof previous);
        if (previous == compared) std::memcpy(atomicvar, &exchange, sizeof exchange);
    }
    platform::critical_section_leave(&Atomic64CS);
    return previous;
}

int LockPython(void) {
    plc::runtime::run_call call;
    return wait_result(call.semaphore(&python_sem));
}

int TryLockPython(void) {
    plc::runtime::run_call call;
    return platform::semaphore_wait(call.semaphore(&python_sem), false) ==
                   platform::wait_status::acquired
               ? 1
               : 0;
}

int UnLockPython(void) {
    plc::runtime::run_call call;
    return release_result(call.semaphore(&python_sem));
}

int WaitPythonCommands(void) {
    plc::runtime::run_call call;
    return wait_result(call.semaphore(&python_wait_sem));
}

int UnBlockPythonCommands(void) {
    plc::runtime::run_call call;
    return release_result(call.semaphore(&python_wait_sem));
}

void *create_RT_to_nRT_signal(char *name) {
    const char *shown = name == nullptr ? "" : name;

    auto *signal = static_cast<rt_to_nrt_signal *>(platform::heap_alloc(sizeof(rt_to_nrt_signal)));
    if (signal == nullptr) {
        // 255 characters at most, logged without a terminator.
        char message[256];
        int written = std::snprintf(message, sizeof message,
                                    "Failed allocating memory for RT_to_nRT signal for %s", shown);
        LogMessage(0, message, formatted_length(written, sizeof message));
        return nullptr;
    }

    plc_semaphore *sem = platform::semaphore_create(1, 1, platform::semaphore_pool::signal);
    if (sem == nullptr) {
        int error = platform::last_error();
        platform::heap_free(signal);
        // A 255-byte buffer: 254 characters at most.
        char message[255];
        int written = std::snprintf(message, sizeof message,
                                    "startPLC CreateSemaphore %s error: %d\n", shown, error);
        LogMessage(0, message, formatted_length(written, sizeof message));
        return nullptr;
    }
    signal->semaphore = sem;
    return signal;
}

void delete_RT_to_nRT_signal(void *handle) {
    if (handle == nullptr) return;
    platform::semaphore_close(semaphore_of(handle));
    platform::heap_free(handle);
}

int wait_RT_to_nRT_signal(void *handle) { return wait_result(semaphore_of(handle)); }

int unblock_RT_to_nRT_signal(void *handle) { return release_result(semaphore_of(handle)); }

// 1 when another thread got the processor during the yield, 0 when none did
// (see platform::thread_yield for what Linux can tell).
int nRT_reschedule(void) { return platform::thread_yield() ? 1 : 0; }

}  // extern "C"
