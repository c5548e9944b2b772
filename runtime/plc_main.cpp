// plc_main.cpp - the runtime core: start and stop, the cycle thread, the
// host-driven cycle, the cycle clock and the cycle timer.
//
// Threads and shared data:
//   __tick, __CURRENT_TIME   written by the thread that runs cycles (the cycle
//                            thread, or the host thread calling __run); read
//                            by any thread with one relaxed word access.
//   timetmp                  written by the cycle thread only.
//   PLC_shutdown             written by stopPLC and the cycle thread, read by
//                            the cycle thread and ForceSaveRetainReq: atomic.
//   handles                  written by startPLC/stopPLC under lifecycle_mutex
//                            (release stores), read by host threads (acquire)
//                            inside the run gate (runtime_internal.h), so no
//                            host call acts on a semaphore of a later run.
//   lifecycle_mutex          taken only by startPLC and stopPLC, never by the
//                            cycle thread, so no host can stall a cycle with it.
//   run_phase                written and read under lifecycle_mutex only.
//   end_requested            set by PLC_EndRunAfterCycle (host thread), read
//                            by the cycle thread after every cycle: atomic.
//   last_slot_ns             written by the cycle thread after every cycle,
//                            read by PLC_EndRunAfterCycle after joining it.
//   timer_mutex              held by PLC_SetTimer (any host thread, e.g. tick
//                            alignment) while it arms PLC_timer, and by the
//                            stop while it closes the timer, so an arming never
//                            touches a closed timer. Never taken by the cycle
//                            thread.
// The cycle thread takes no lock at all: its timer wait, its clock readings,
// the program and the publication (debugger/publication.cpp) are lock-free,
// so no host thread, whatever its priority and wherever it is preempted, can
// hold a cycle up.
#include <cerrno>
#include <mutex>

#include "cycle_clock.h"
#include "cycle_hooks.h"
#include "cycle_stats.h"
#include "platform.h"
#include "plc_module.h"
#include "runtime_internal.h"
#include "section.h"

extern "C" {

uint32_t __tick = 0;
alignas(8) IEC_TIME __CURRENT_TIME = {0, 0};
plc_timeb timetmp = {0, 0, 0, 0};
uint8_t __DEBUG = 0;
char *PLC_ID = nullptr;
int32_t PLC_shutdown = 0;

plc_timer *PLC_timer = nullptr;
plc_thread *PLC_thread = nullptr;
plc_semaphore *debug_sem = nullptr;
plc_semaphore *debug_wait_sem = nullptr;
plc_semaphore *python_sem = nullptr;
plc_semaphore *python_wait_sem = nullptr;
plc_critical_section Atomic64CS;

}  // extern "C"

namespace {

using namespace plc;
namespace platform = plc::platform;

static_assert(__alignof__(__CURRENT_TIME) >= std::atomic_ref<IEC_TIME>::required_alignment);
static_assert(std::atomic_ref<IEC_TIME>::is_always_lock_free);
static_assert(sizeof(IEC_TIME) == 8);

// Atomic64CS lives from load to unload, so logging works before any start.
__attribute__((constructor)) void create_atomic64_cs() {
    platform::critical_section_init(&Atomic64CS);
}
__attribute__((destructor)) void delete_atomic64_cs() {
    platform::critical_section_destroy(&Atomic64CS);
}

std::mutex lifecycle_mutex;
// A threaded run's phases. A plain start goes from stopped to cycling and
// back. A run handed over from another module (online change) is prepared
// first (objects, program and debugger initialised, no thread), begins on a
// given tick and due time, and may end after a normal cycle without the
// closing cycle of a stop (ended: the thread is joined, the objects and the
// last sample are still there until stopPLC).
enum class phase { stopped, prepared, cycling, ended };
phase run_phase = phase::stopped;  // guarded by lifecycle_mutex
std::mutex timer_mutex;

std::atomic<bool> end_requested{false};
int64_t last_slot_ns = 0;

void set_shutdown(int32_t value) noexcept {
    std::atomic_ref<int32_t>(PLC_shutdown).store(value, std::memory_order_seq_cst);
}
int32_t shutdown_requested() noexcept {
    return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_seq_cst);
}

// config_init__ binds every located cell again and __init_debug empties the
// debugger's lists: both inside the debug section of the new run, so that a
// control thread registering meanwhile begins after. A hold that another
// thread kept from before ends here rather than making the start wait for it
// (a thread that holds it across the start is still in the middle of a
// registration the start is about to forget). A starting thread that holds
// the section itself keeps it.
void init_application_and_debugger() noexcept {
    const bool own = debugger::section::take_for_new_run();
    config_init__();
    __init_debug();
    if (!own) debugger::section::leave_host();
}

// The stop ends the run's holds as the start does: a hold never outlives the
// run it was taken in.
void end_section_run() noexcept {
    if (!debugger::section::take_for_new_run()) debugger::section::leave_host();
}

void default_ticktime() noexcept {
    if (relaxed_load(&common_ticktime__) == 0) relaxed_store(&common_ticktime__, uint64_t{1000000});
}

// Steps 4 to 6 of a cycle: shared by the cycle thread and __run.
// `start_ns` is the cycle's start on CLOCK_MONOTONIC, the timers' time: the
// start of its slot on the timer's grid in the cycle thread, the host's
// program clock in __run.
void run_one_cycle(int64_t start_ns) noexcept {
    runtime::start_cycle_clock(start_ns);
    uint32_t tick = relaxed_load(&__tick) + 1u;
    uint32_t modulus = relaxed_load(&greatest_tick_count__);
    if (modulus != 0) tick %= modulus;
    relaxed_store(&__tick, tick);
    config_run__(tick);
    __publish_debug();
}

// Closes whatever a start created, in the order the stop closes them, and
// leaves every handle null.
void close_objects() noexcept {
    // Host calls still inside one of the run's semaphores are woken (a shut
    // semaphore ends every wait) and have left before any is closed.
    plc_semaphore *const run_semaphores[] = {
        runtime::load_handle(&debug_wait_sem), runtime::load_handle(&debug_sem),
        runtime::load_handle(&python_wait_sem), runtime::load_handle(&python_sem)};
    runtime::close_run_gate(run_semaphores, sizeof run_semaphores / sizeof run_semaphores[0]);
    {
        std::lock_guard lock(timer_mutex);
        platform::timer_close(runtime::load_handle(&PLC_timer));
        runtime::store_handle(&PLC_timer, static_cast<plc_timer *>(nullptr));
    }
    platform::semaphore_close(runtime::load_handle(&debug_wait_sem));
    runtime::store_handle(&debug_wait_sem, static_cast<plc_semaphore *>(nullptr));
    platform::semaphore_close(runtime::load_handle(&debug_sem));
    runtime::store_handle(&debug_sem, static_cast<plc_semaphore *>(nullptr));
    platform::semaphore_close(runtime::load_handle(&python_wait_sem));
    runtime::store_handle(&python_wait_sem, static_cast<plc_semaphore *>(nullptr));
    platform::semaphore_close(runtime::load_handle(&python_sem));
    runtime::store_handle(&python_sem, static_cast<plc_semaphore *>(nullptr));
    platform::thread_close(runtime::load_handle(&PLC_thread));
    runtime::store_handle(&PLC_thread, static_cast<plc_thread *>(nullptr));
}

bool create_semaphore(plc_semaphore **handle, uint32_t initial, const char *name) noexcept {
    plc_semaphore *sem = platform::semaphore_create(initial, 1);
    if (sem == nullptr) {
        platform::print_stdout("startPLC CreateSemaphore %s error: %d\n", name,
                               platform::last_error());
        return false;
    }
    runtime::store_handle(handle, sem);
    return true;
}


// Steps 1 to 8 of the start: semaphores, timer, program and debugger. On
// failure the step's message is printed and nothing is left behind.
bool create_run_objects() noexcept {
    if (!create_semaphore(&debug_sem, 1, "debug_sem") ||
        !create_semaphore(&debug_wait_sem, 0, "debug_wait_sem") ||
        !create_semaphore(&python_sem, 1, "python_sem") ||
        !create_semaphore(&python_wait_sem, 0, "python_wait_sem")) {
        close_objects();
        return false;
    }

    platform::request_timer_resolution_1ms();

    plc_timer *timer = platform::timer_create("WaitableTimer");
    if (timer == nullptr) {
        platform::print_stdout("CreateWaitableTimer failed (%d)\n", platform::last_error());
        close_objects();
        return false;
    }
    runtime::store_handle(&PLC_timer, timer);

    default_ticktime();
    init_application_and_debugger();
    return true;
}

// The end of a run whose thread has ended or never began (lifecycle_mutex held).
void end_run_objects() noexcept {
    __cleanup_debug();
    close_objects();
    end_section_run();
    run_phase = phase::stopped;
}

// Creates the cycle thread of a run whose objects exist and whose timer is
// armed. On failure the run is undone (its objects closed).
bool begin_thread() noexcept {
    // Cleared here rather than inside the loop, so that a stop that comes
    // before the new thread has run its first instruction is not lost.
    set_shutdown(0);
    end_requested.store(false, std::memory_order_seq_cst);
    plc_thread *thread = platform::thread_create(PlcLoop, nullptr);
    if (thread == nullptr) {
        platform::print_stdout("startPLC CreateThread error: %d\n", platform::last_error());
        __cleanup_debug();
        close_objects();
        return false;
    }
    runtime::store_handle(&PLC_thread, thread);
    platform::thread_set_name(thread, "plc-cycle");
    runtime::apply_realtime_request(thread);
    return true;
}

}  // namespace

namespace plc::runtime {

bool set_timer(int64_t due_ns, uint64_t period_ns) noexcept {
    std::lock_guard lock(timer_mutex);
    plc_timer *timer = load_handle(&PLC_timer);
    if (timer == nullptr) return true;
    uint32_t period_ms = period_in_ms(period_ns);
    bool armed = false;
    {
        // Tells the cycle's monitoring when the expiries of this setting fall.
        timer_arming arming;
        int64_t first_due_ns = 0;
        armed = platform::timer_arm(timer, due_in_100ns(due_ns), period_ms, &first_due_ns);
        if (armed) arming.armed(first_due_ns, period_ms);
    }
    if (!armed) {
        platform::print_stdout("SetWaitableTimer failed (%d)\n", platform::last_error());
        return false;
    }
    return true;
}

bool plc_running() noexcept {
    std::lock_guard lock(lifecycle_mutex);
    return run_phase != phase::stopped;
}

}  // namespace plc::runtime

extern "C" {

int startPLC(void) {
    std::lock_guard lock(lifecycle_mutex);
    if (run_phase != phase::stopped) return 1;
    if (!create_run_objects()) return 1;

    uint64_t tick_ns = relaxed_load(&common_ticktime__);
    // A timer that can't be armed would never run a cycle: report the start
    // as failed instead of leaving a thread that waits for ever.
    if (!runtime::set_timer(static_cast<int64_t>(tick_ns > INT64_MAX ? INT64_MAX : tick_ns),
                            tick_ns)) {
        __cleanup_debug();
        close_objects();
        return 1;
    }
    if (!begin_thread()) return 1;
    runtime::open_run_gate();
    run_phase = phase::cycling;
    return 0;
}

int PLC_PrepareRun(void) {
    std::lock_guard lock(lifecycle_mutex);
    if (run_phase != phase::stopped) return 1;
    if (!create_run_objects()) return 1;
    runtime::open_run_gate();
    run_phase = phase::prepared;
    return 0;
}

int PLC_BeginRunAt(uint32_t tick, int64_t first_due_ns) {
    std::lock_guard lock(lifecycle_mutex);
    if (run_phase != phase::prepared && run_phase != phase::ended) return 1;
    if (run_phase == phase::ended) {
        // The joined thread's handle; begin_thread makes a new one.
        platform::thread_close(runtime::load_handle(&PLC_thread));
        runtime::store_handle(&PLC_thread, static_cast<plc_thread *>(nullptr));
    }
    relaxed_store(&__tick, tick);
    uint64_t tick_ns = relaxed_load(&common_ticktime__);
    bool armed = false;
    {
        std::lock_guard timer_lock(timer_mutex);
        uint32_t period_ms = runtime::period_in_ms(tick_ns);
        runtime::timer_arming arming;
        armed = platform::timer_arm_at(runtime::load_handle(&PLC_timer), first_due_ns, period_ms);
        if (armed) arming.armed(first_due_ns, period_ms);
    }
    if (!armed) {
        platform::print_stdout("SetWaitableTimer failed (%d)\n", platform::last_error());
        end_run_objects();
        return 1;
    }
    if (!begin_thread()) {
        end_section_run();
        run_phase = phase::stopped;
        return 1;
    }
    run_phase = phase::cycling;
    return 0;
}

int PLC_EndRunAfterCycle(uint32_t *last_tick, int64_t *next_due_ns) {
    std::lock_guard lock(lifecycle_mutex);
    if (run_phase != phase::cycling) return 1;
    end_requested.store(true, std::memory_order_seq_cst);
    platform::thread_join(runtime::load_handle(&PLC_thread));
    run_phase = phase::ended;
    if (last_tick != nullptr) *last_tick = relaxed_load(&__tick);
    if (next_due_ns != nullptr) {
        int64_t period = runtime::cycle_grid_period_ns();
        if (period <= 0) period = static_cast<int64_t>(runtime::period_in_ms(relaxed_load(&common_ticktime__))) * 1000000;
        *next_due_ns = last_slot_ns + period;
    }
    return 0;
}

void stopPLC(void) {
    std::lock_guard lock(lifecycle_mutex);
    if (run_phase == phase::stopped) return;
    if (run_phase == phase::cycling) {
        set_shutdown(1);
        // Wake a waiting cycle thread at once: it runs one more complete cycle,
        // sees the flag and ends. A thread inside a cycle ends after that cycle.
        platform::timer_expire_now(runtime::load_handle(&PLC_timer));
        platform::thread_join(runtime::load_handle(&PLC_thread));
    }
    // Prepared or ended: no thread runs, and no closing cycle is owed.
    end_run_objects();
}

uint32_t PlcLoop(void * /*unused*/) {
    plc_timer *timer = runtime::load_handle(&PLC_timer);
    runtime::cycle_thread_begins();
    for (;;) {
        platform::timer_expiry expiry{};
        if (!platform::timer_wait(timer, &expiry)) {
            set_shutdown(1);
            return 0;
        }
        runtime::cycle_woke(expiry);

        platform::wall_time now = platform::wall_clock();
        timetmp.time = now.seconds;
        timetmp.millitm = now.milliseconds;
        runtime::store_current_time(runtime::to_iec_time(now));

        const int64_t slot = runtime::cycle_scheduled_start(expiry);
        run_one_cycle(slot);
        runtime::cycle_done();
        last_slot_ns = slot;
        // A run handed over ends after a normal cycle: no closing cycle, no
        // forced save, nothing written after it.
        if (end_requested.load(std::memory_order_seq_cst)) return 0;

        if (shutdown_requested() != 0 && runtime::publication_saw_shutdown()) return 0;
    }
}

int __init(void) {
    default_ticktime();
    init_application_and_debugger();
    return 0;
}

void __run(void) { run_one_cycle(platform::program_clock_ns()); }

void __cleanup(void) { __cleanup_debug(); }

void PLC_GetTime(IEC_TIME *now) {
    if (now == nullptr) return;
    *now = runtime::to_iec_time(platform::wall_clock());
}

void PLC_SetTimer(int64_t due_ns, uint64_t period_ns) { runtime::set_timer(due_ns, period_ns); }

}  // extern "C"
