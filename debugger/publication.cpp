// publication.cpp - the cycle's publication step, the debug section, the
// trace buffer's hand-over and the host's side of it.
//
// The order the cycle thread keeps in one publication: try debug_sem with a
// zero time-out, compare-exchange trace_buffer_state from 0 to 1, force pass,
// trace pass, set the tick, release debug_wait_sem, release debug_sem. It
// never waits while it holds debug_sem, so it cannot deadlock with a host.
//
// The host gate. Host threads reach debug_sem and debug_wait_sem through
// handles that stopPLC closes right after __cleanup_debug. A host call that
// loaded a handle and is about to wait (or waits) on it when the handle is
// closed would touch a destroyed object. So every host call that touches a
// semaphore first passes the gate: it counts itself in host_calls_inside and
// then checks host_gate_open (both sequentially consistent). __cleanup_debug
// closes the gate, then wakes every counted caller until none is left. Each
// side sees the other's write (the counter or the closed gate), so no caller
// can be inside a semaphore once __cleanup_debug has returned. The cycle
// thread never passes the gate: it has been joined before the cleanup runs.
// Before the first __init_debug and after __cleanup_debug the gate is closed,
// and the host calls return at once with their failure result.
#include "publication.h"

#include <atomic>
#include <cstring>

#include "cell_access.h"
#include "debug_table.h"
#include "platform.h"
#include "registration.h"
#include "runtime_internal.h"
#include "type_rules.h"

extern "C" {

uint8_t trace_buffer[TRACE_BUFFER_SIZE];

}  // extern "C"

namespace plc::debugger {
namespace {

namespace platform = plc::platform;

// 0 free, 1 full (see publication.h for who changes it).
int32_t trace_buffer_state = 0;

// Bytes of the sample in trace_buffer (the trace buffer cursor) and the tick
// of its cycle. Written before debug_wait_sem is released, read after a wait.
std::atomic<uint32_t> trace_buffer_cursor{0};
std::atomic<uint32_t> __debug_tick{0};

std::atomic<bool> host_gate_open{false};
std::atomic<int32_t> host_calls_inside{0};

static_assert(TRACE_BUFFER_SIZE - 1 <= UINT32_MAX);

// One host call through the gate; admitted() tells whether the semaphore
// handles may be used for the rest of the call.
class host_call {
public:
    host_call() noexcept {
        host_calls_inside.fetch_add(1, std::memory_order_seq_cst);
        admitted_ = host_gate_open.load(std::memory_order_seq_cst);
        // A refused call leaves the count at once, so that a host calling in
        // a loop after the stop cannot keep the cleanup's drain waiting.
        if (!admitted_) host_calls_inside.fetch_sub(1, std::memory_order_seq_cst);
    }
    ~host_call() {
        if (admitted_) host_calls_inside.fetch_sub(1, std::memory_order_seq_cst);
    }
    host_call(const host_call &) = delete;
    host_call &operator=(const host_call &) = delete;

    bool admitted() const noexcept { return admitted_; }
    plc_semaphore *section() const noexcept {
        return admitted_ ? runtime::load_handle(&debug_sem) : nullptr;
    }
    plc_semaphore *sample_ready() const noexcept {
        return admitted_ ? runtime::load_handle(&debug_wait_sem) : nullptr;
    }

private:
    bool admitted_ = false;
};

bool debug_on() noexcept { return relaxed_load(&__DEBUG) != 0; }

void release(plc_semaphore *sem) noexcept {
    // A release at the maximum count fails without effect; nothing to do.
    if (sem != nullptr) platform::semaphore_release(sem);
}

bool try_enter_section(plc_semaphore *sem) noexcept {
    if (sem == nullptr) return debug_on();  // host-driven cycles
    if (platform::semaphore_wait(sem, false) != platform::wait_status::acquired) return false;
    if (debug_on()) return true;
    release(sem);
    return false;
}

void leave_section(plc_semaphore *sem) noexcept { release(sem); }

void hand_over(plc_semaphore *sample_ready) noexcept {
    __debug_tick.store(runtime::current_tick(), std::memory_order_relaxed);
    release(sample_ready);
}

int32_t claim_buffer() noexcept { return AtomicCompareExchange(&trace_buffer_state, 0, 1); }

}  // namespace

void force_pass(std::span<const dbgvardsc_row> table) noexcept {
    uint32_t slot = 0;  // where the next located entry's slot begins
    for (uint32_t force_list_apply_cursor = 0;
         force_list_apply_cursor < force_list_addvar_cursor &&
         force_list_apply_cursor < FORCE_LIST_SIZE;
         ++force_list_apply_cursor) {
        const force_entry &entry = force_list[force_list_apply_cursor];
        if (entry.index >= table.size()) continue;
        const dbgvardsc_row &row = table[entry.index];
        const std::size_t size = element_size(row.type_code);
        const uint8_t *value = registered_value(force_list_apply_cursor);
        switch (kind_of(row.type_code)) {
            case cell_kind::value:
                store_shared(row.cell, value, size);
                break;
            case cell_kind::pointer:
            case cell_kind::output:
                if (std::size_t{slot} + size > FORCE_BUFFER_SIZE) return;
                store_shared(force_buffer + slot, value, size);
                if (kind_of(row.type_code) == cell_kind::output && entry.saved_pointer != nullptr)
                    store_shared(entry.saved_pointer, value, size);
                slot += static_cast<uint32_t>(size);
                break;
            case cell_kind::none:
                break;
        }
    }
}

namespace {

// An element of 1, 2, 4 or 8 bytes into the sample: one access when it is
// aligned (load_shared's rule), then one store. A located cell bound to
// nothing (never initialised) gives zeros, which keep the positions of the
// values behind it.
template <class Word>
inline void trace_element(uint8_t *dst, const void *location) noexcept {
    Word v{};
    if (location == nullptr) {
    } else if (sizeof(Word) == 1 || reinterpret_cast<uintptr_t>(location) % sizeof(Word) == 0) {
        v = relaxed_load(static_cast<const Word *>(location));
    } else {
        const auto *src = static_cast<const uint8_t *>(location);
        auto *b = reinterpret_cast<uint8_t *>(&v);
        for (std::size_t i = 0; i < sizeof(Word); ++i) b[i] = relaxed_load(src + i);
    }
    std::memcpy(dst, &v, sizeof v);
}

// A STRING: its length byte as counted, so the sample always parses even if
// the program changes the string meanwhile, then that many characters; an
// empty STRING for a located cell bound to nothing. Returns the bytes
// written, 0 when they would not fit below `room`.
inline uint32_t trace_string(uint8_t *dst, const void *location, uint32_t room) noexcept {
    const auto *src = static_cast<const uint8_t *>(location);
    const uint8_t length_byte = src != nullptr ? relaxed_load(src) : uint8_t{0};
    const auto count = static_cast<uint32_t>(string_traced_size(length_byte));
    if (count >= room) return 0;
    if (src == nullptr) {
        dst[0] = 0;
    } else {
        dst[0] = static_cast<uint8_t>(count - 1);
        load_shared(dst + 1, src + 1, count - 1);
    }
    return count;
}

}  // namespace

void trace_pass(std::span<const dbgvardsc_row> table) noexcept {
    // The loop keeps what it needs in locals: the sample is a byte array, and
    // a store through a byte pointer may alias any global, which would make
    // every list, plan and cursor read after it a reload from memory.
    const std::span<const trace_step> plan = trace_plan(table);
    const trace_step *const steps = plan.data();
    const std::size_t planned = plan.size();
    const uint32_t entries = trace_list_addvar_cursor < TRACE_LIST_SIZE
                                 ? trace_list_addvar_cursor
                                 : uint32_t{TRACE_LIST_SIZE};
    const uint32_t *const list = trace_list;
    uint8_t *const sample = trace_buffer;
    uint32_t cursor = 0;
    trace_step decoded;  // an entry without its registered step
    // A value is left out, and so is everything behind it, when it would
    // bring the sample to TRACE_BUFFER_SIZE bytes.
#define PLC_TRACE_ELEMENT(Word)                                       \
    if (cursor + sizeof(Word) >= TRACE_BUFFER_SIZE) goto full;        \
    trace_element<Word>(sample + cursor, location);                   \
    cursor += sizeof(Word);                                           \
    break
    for (uint32_t entry = 0; entry < entries; ++entry) {
        // trace_list is exported: an entry a host changed since it was
        // registered no longer matches its step and is decoded afresh.
        const uint32_t index = list[entry];
        const trace_step *step = steps + entry;
        if (entry >= planned || step->index != index) [[unlikely]] {
            make_trace_step(table, index, decoded);
            step = &decoded;
        }
        const trace_read read = step->read;
        if (read == trace_read::skip) continue;  // no value, no bytes
        const void *location = relaxed_load(step->address);
        switch (read) {
            case trace_read::element_1: PLC_TRACE_ELEMENT(uint8_t);
            case trace_read::element_2: PLC_TRACE_ELEMENT(uint16_t);
            case trace_read::element_4: PLC_TRACE_ELEMENT(uint32_t);
            case trace_read::element_8: PLC_TRACE_ELEMENT(uint64_t);
            case trace_read::string: {
                const uint32_t count =
                    trace_string(sample + cursor, location, TRACE_BUFFER_SIZE - cursor);
                if (count == 0) goto full;
                cursor += count;
                break;
            }
            case trace_read::skip:
                break;
        }
    }
#undef PLC_TRACE_ELEMENT
full:
    trace_buffer_cursor.store(cursor, std::memory_order_relaxed);
}

void publish(std::span<const dbgvardsc_row> table) noexcept {
    InValidateRetainBuffer();
    plc_semaphore *section = runtime::load_handle(&debug_sem);
    if (try_enter_section(section)) {
        if (claim_buffer() == 0) {
            force_pass(table);
            trace_pass(table);
            hand_over(runtime::load_handle(&debug_wait_sem));
        }
        leave_section(section);
    }
    save_retained();
    ValidateRetainBuffer();
}

void start_publication() noexcept {
    // A sample still held from the previous run (state 1) stays held until its
    // collector calls FreeDebugData: marking it free here would let the new
    // run's first cycle overwrite it while the collector may still be reading
    // it. At load the state is 0 already, so a fresh module starts free.
    trace_buffer_cursor.store(0, std::memory_order_relaxed);
    host_gate_open.store(true, std::memory_order_seq_cst);
}

void stop_publication() noexcept {
    host_gate_open.store(false, std::memory_order_seq_cst);
    trace_buffer_cursor.store(0, std::memory_order_relaxed);
    plc_semaphore *sample_ready = runtime::load_handle(&debug_wait_sem);
    plc_semaphore *section = runtime::load_handle(&debug_sem);
    hand_over(sample_ready);
    // Callers admitted before the gate closed may still wait: a collector on
    // debug_wait_sem (a second collector, or one that arrived after the empty
    // sample was taken), a control thread on debug_sem while another holds
    // it. Each release wakes one of them; the loop ends when all have left.
    while (host_calls_inside.load(std::memory_order_seq_cst) != 0) {
        release(sample_ready);
        release(section);
        platform::thread_yield();
    }
}

uint32_t sample_size() noexcept { return trace_buffer_cursor.load(std::memory_order_relaxed); }
uint32_t sample_tick() noexcept { return __debug_tick.load(std::memory_order_relaxed); }
int32_t buffer_state() noexcept {
    return std::atomic_ref<int32_t>(trace_buffer_state).load(std::memory_order_seq_cst);
}
int32_t host_calls_in_progress() noexcept {
    return host_calls_inside.load(std::memory_order_seq_cst);
}

}  // namespace plc::debugger

namespace dbg = plc::debugger;

extern "C" {

int32_t TryEnterDebugSection(void) {
    dbg::host_call call;
    if (!call.admitted()) return 0;
    return dbg::try_enter_section(call.section()) ? 1 : 0;
}

void LeaveDebugSection(void) {
    dbg::host_call call;
    dbg::leave_section(call.section());
}

void InitiateDebugTransfer(void) {
    dbg::host_call call;
    dbg::hand_over(call.sample_ready());
}

int32_t suspendDebug(int32_t disable) {
    dbg::host_call call;
    plc_semaphore *section = call.section();
    bool held = section != nullptr &&
                plc::platform::semaphore_wait(section, true) == plc::platform::wait_status::acquired;
    plc::relaxed_store(&__DEBUG, static_cast<uint8_t>(disable == 0 ? 1 : 0));
    if (disable != 0 && held) dbg::release(section);
    return 0;
}

void resumeDebug(void) {
    dbg::host_call call;
    plc::relaxed_store(&__DEBUG, uint8_t{1});
    dbg::release(call.section());
}

int32_t WaitDebugData(uint32_t *tick) {
    bool ready = false;
    {
        dbg::host_call call;
        plc_semaphore *sample_ready = call.sample_ready();
        ready = sample_ready != nullptr && plc::platform::semaphore_wait(sample_ready, true) ==
                                               plc::platform::wait_status::acquired;
    }
    if (tick != nullptr) *tick = dbg::sample_tick();
    return ready ? 0 : 1;
}

int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    int32_t result = WaitDebugData(tick);
    if (result == 0) {
        if (size != nullptr) *size = dbg::sample_size();
        if (buffer != nullptr) *buffer = trace_buffer;
    }
    return result;
}

void FreeDebugData(void) { AtomicCompareExchange(&dbg::trace_buffer_state, 1, 0); }

}  // extern "C"
