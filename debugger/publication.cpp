// publication.cpp - the cycle's publication step, the trace buffer's
// hand-over and the host's side of it.
//
// Lock-free on the cycle's path. The order the cycle thread keeps in one
// publication: try the debug section (one compare-exchange, section.h),
// compare-exchange trace_buffer_state from free to full, force pass, trace
// pass, set the tick, release debug_wait_sem (one compare-exchange, and a
// FUTEX_WAKE only when a collector sleeps), leave the section (one store, and
// a FUTEX_WAKE only when a control thread sleeps). It never waits and takes
// no lock, so no host thread, preempted wherever it is, can hold a cycle up.
//
// Host calls that touch debug_wait_sem pass the runtime's run gate
// (runtime_internal.h), which keeps them off the semaphores of a later run.
// The debug section is the module's own and outlives every run.
//
// The trace buffer's states (trace_buffer_state):
//   free     the next publication may claim it;
//   writing  a publication claimed it and is filling it;
//   full     that publication filled it and handed it over; no collector has
//            taken it yet;
//   taken    a collector's wait returned it; it is the collector's until its
//            FreeDebugData.
// A collector takes only a full buffer. Its wait may also end on a count
// that belongs to no full buffer (the stop's empty hand-over, or a sample
// that a FreeDebugData without a wait dropped while its count stayed
// pending); it then owns nothing and gets an empty sample, and never reads a
// buffer that a publication is still filling.
// A start drops a full sample nobody took (its hand-over belonged to a run
// that is over), so the new run publishes at once; a taken one stays the
// collector's, which may still be reading it, until FreeDebugData. Only the
// thread whose wait took a sample releases it: FreeDebugData from any other
// thread leaves a taken buffer alone.
#include "publication.h"

#include <atomic>
#include <cstring>

#include "cell_access.h"
#include "debug_table.h"
#include "platform.h"
#include "registration.h"
#include "runtime_internal.h"
#include "section.h"
#include "type_rules.h"

extern "C" {

uint8_t trace_buffer[TRACE_BUFFER_SIZE];

}  // extern "C"

namespace plc::debugger {
namespace {

namespace platform = plc::platform;

constexpr int32_t kFree = 0;
constexpr int32_t kFull = 1;
constexpr int32_t kTaken = 2;
constexpr int32_t kWriting = 3;

// See the file head for the states; every change is a compare-exchange.
std::atomic<int32_t> trace_buffer_state{kFree};

// Bytes of the sample in trace_buffer (the trace buffer cursor) and the tick
// of the latest hand-over. Written before debug_wait_sem is released, read
// after a wait.
std::atomic<uint32_t> trace_buffer_cursor{0};
std::atomic<uint32_t> __debug_tick{0};
// The tick of the cycle whose values trace_buffer holds: written by the
// publication before the buffer becomes full, read by the collector after it
// has claimed the buffer, so a sample always carries its own cycle's tick,
// even when the wait ended on a count of another hand-over.
std::atomic<uint32_t> buffer_tick{0};

// Which take of the buffer a collector holds: every claim (full to taken)
// gets the next serial, and the claiming thread keeps it until its
// FreeDebugData. A free releases only the take of the calling thread, so a
// late or second free (a collector of an ended run that freed an empty
// sample) never hands the buffer of another collector back to the cycle.
std::atomic<uint32_t> take_serial{0};
thread_local uint32_t this_thread_take = 0;  // 0: this thread holds no take

static_assert(TRACE_BUFFER_SIZE - 1 <= UINT32_MAX);

bool change_state(int32_t from, int32_t to) noexcept {
    return trace_buffer_state.compare_exchange_strong(from, to, std::memory_order_seq_cst);
}

bool debug_on() noexcept { return relaxed_load(&__DEBUG) != 0; }

void release(plc_semaphore *sem) noexcept {
    // A release at the maximum count fails without effect; nothing to do.
    if (sem != nullptr) platform::semaphore_release(sem);
}

// Enters the section for a publication when the debugger is on. The flag is
// read inside the section, so a suspendDebug(1) that has returned is never
// followed by a publication.
bool enter_for_publication() noexcept {
    if (!section::try_enter_publication()) return false;
    if (debug_on()) return true;
    section::leave_publication();
    return false;
}

void hand_over(plc_semaphore *sample_ready) noexcept {
    __debug_tick.store(runtime::current_tick(), std::memory_order_relaxed);
    release(sample_ready);
}

// What a collector's wait got.
struct collected {
    bool ready;     // the wait took a hand-over
    uint32_t tick;  // the tick of that hand-over (read after the wait in any case)
    uint32_t size;  // bytes of the sample the collector now owns; 0 when it owns none
};

// The wait of WaitDebugData and GetDebugData. Everything is read inside the
// run gate, so a stop (which waits for the gate) can't end and a start can't
// reset the sample or the tick in between. A hand-over finds the buffer full
// and the collector takes it. A wake-up that finds no full buffer (the stop's
// empty hand-over while the buffer was free, or a count left pending after a
// FreeDebugData that came before any wait) gives an empty sample: the buffer
// is not the collector's, and a cycle may be filling it (writing).
collected collect() noexcept {
    collected got{false, 0, 0};
    {
        runtime::run_call call;
        plc_semaphore *sample_ready = call.semaphore(&debug_wait_sem);
        got.ready = sample_ready != nullptr && platform::semaphore_wait(sample_ready, true) ==
                                                  platform::wait_status::acquired;
        if (got.ready) {
            if (change_state(kFull, kTaken)) {
                // Claimed: the buffer's tick and size are those its
                // publication wrote before it made the buffer full.
                uint32_t serial = take_serial.fetch_add(1, std::memory_order_relaxed) + 1;
                if (serial == 0) serial = take_serial.fetch_add(1, std::memory_order_relaxed) + 1;
                this_thread_take = serial;
                got.tick = buffer_tick.load(std::memory_order_relaxed);
                got.size = trace_buffer_cursor.load(std::memory_order_relaxed);
            } else {
                got.tick = __debug_tick.load(std::memory_order_relaxed);
            }
            return got;
        }
    }
    got.tick = __debug_tick.load(std::memory_order_relaxed);
    return got;
}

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
    if (enter_for_publication()) {
        if (change_state(kFree, kWriting)) {
            force_pass(table);
            trace_pass(table);
            buffer_tick.store(runtime::current_tick(), std::memory_order_relaxed);
            // Only this publication leaves the writing state.
            trace_buffer_state.store(kFull, std::memory_order_seq_cst);
            hand_over(runtime::load_handle(&debug_wait_sem));
        }
        section::leave_publication();
    }
    save_retained();
    ValidateRetainBuffer();
}

void start_publication() noexcept {
    // The previous run's hand-over is over with it: a sample no collector
    // took is dropped. A taken one may still be being read and stays held.
    change_state(kFull, kFree);
    trace_buffer_cursor.store(0, std::memory_order_relaxed);
}

void stop_publication() noexcept {
    trace_buffer_cursor.store(0, std::memory_order_relaxed);
    hand_over(runtime::load_handle(&debug_wait_sem));
}

uint32_t sample_size() noexcept { return trace_buffer_cursor.load(std::memory_order_relaxed); }
uint32_t sample_tick() noexcept { return __debug_tick.load(std::memory_order_relaxed); }
int32_t buffer_state() noexcept { return trace_buffer_state.load(std::memory_order_seq_cst); }

}  // namespace plc::debugger

namespace dbg = plc::debugger;

extern "C" {

int32_t TryEnterDebugSection(void) { return dbg::enter_for_publication() ? 1 : 0; }

void LeaveDebugSection(void) { dbg::section::leave_publication(); }

void InitiateDebugTransfer(void) {
    plc::runtime::run_call call;
    dbg::hand_over(call.semaphore(&debug_wait_sem));
}

int32_t suspendDebug(int32_t disable) {
    dbg::section::enter_host();
    plc::relaxed_store(&__DEBUG, static_cast<uint8_t>(disable == 0 ? 1 : 0));
    if (disable != 0) dbg::section::leave_host();
    return 0;
}

void resumeDebug(void) {
    plc::relaxed_store(&__DEBUG, uint8_t{1});
    dbg::section::leave_host();
}

int32_t WaitDebugData(uint32_t *tick) {
    dbg::collected got = dbg::collect();
    if (tick != nullptr) *tick = got.tick;
    return got.ready ? 0 : 1;
}

int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    dbg::collected got = dbg::collect();
    if (tick != nullptr) *tick = got.tick;
    if (!got.ready) return 1;
    if (size != nullptr) *size = got.size;
    if (buffer != nullptr) *buffer = trace_buffer;
    return 0;
}

void FreeDebugData(void) {
    const uint32_t mine = dbg::this_thread_take;
    dbg::this_thread_take = 0;
    if (mine != 0) {
        // Still this thread's take: no other claim can have come while it
        // held the buffer.
        if (dbg::take_serial.load(std::memory_order_relaxed) == mine)
            dbg::change_state(dbg::kTaken, dbg::kFree);
        return;
    }
    // A thread that holds no take may drop a sample nobody took; a taken one
    // is its collector's.
    dbg::change_state(dbg::kFull, dbg::kFree);
}

}  // extern "C"
