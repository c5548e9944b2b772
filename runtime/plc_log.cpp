// plc_log.cpp - the four log rings: appending (LogMessage), reading
// (GetLogCount, GetLogMessage) and ResetLogCount.
//
// Threads and shared data, per level:
//   log_buffer[level]     ring bytes. Written by any thread in LogMessage, each
//                         writer only inside the range it reserved; read by any
//                         thread in GetLogMessage. Every access is atomic, of
//                         one byte or one aligned 8-byte word (copy_atomic):
//                         release stores, acquire loads (plain moves on
//                         x86-64), so a reader that sees bytes of a writer also
//                         sees that writer's reservation.
//   log_cursor[level]     count and running write position (log_format.h).
//                         Modified only by compare-exchange (reservation,
//                         reset, set_count) plus one value-preserving
//                         read-modify-write by each writer after its copy; read
//                         by anyone. No lock: LogMessage runs on the cycle
//                         thread (the LOGGER block), and a lock shared with
//                         host loggers would let a preempted host hold the
//                         cycle up. A compare-exchange fails only when another
//                         writer (or a reset) moved the cursor, so every
//                         retry means another call made progress.
//   log_copied[level]     running count of reserved bytes whose copy has
//                         finished (reset gaps included). Raised by each writer
//                         after its copy and by a reset; read by readers. It
//                         equals the cursor's position exactly when no writer
//                         of the level is still copying.
//   log_damage[level]     0, or a flag bit and the running position before
//                         which records may have been damaged by a writer that
//                         was overtaken by a full turn of the ring while still
//                         copying. Raised by such a writer before it counts its
//                         copy as finished; read by readers.
//
// A reader therefore returns a message only if, when it looked, every record
// was complete, the record lies within the last turn of the ring, no damage
// was recorded over it, and no writer reserved over it before the reader's copy
// ended. Anything else reads as "not found" (0).
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "log_format.h"
#include "platform.h"
#include "plc_log.h"
#include "plc_module.h"
#include "relaxed_bytes.h"
#include "runtime_internal.h"

namespace {

using namespace plc::log;
namespace platform = plc::platform;

alignas(64) uint8_t log_buffer[level_count][ring_size];
std::atomic<uint64_t> log_cursor[level_count];
std::atomic<uint32_t> log_copied[level_count];
std::atomic<uint64_t> log_damage[level_count];

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

bool valid_level(uint8_t level) noexcept { return level < level_count; }

// Bytes reserved from `from` up to `to`, both running positions. Differences
// are taken modulo 2^32, which is exact while fewer than 4 GiB are logged at a
// level during one read.
uint32_t distance(uint32_t from, uint32_t to) noexcept { return to - from; }

// ---- copying between the ring and the callers' memory ----
//
// Both sides of every copy are accessed atomically: the ring because readers
// copy it without a lock while writers fill it, the caller's side because a
// LOGGER's MSG (or a reader's buffer) may be a cell the debugger writes at
// the same time. Ring stores are release and ring loads acquire (plain moves
// on x86-64), so a reader that sees bytes of a writer also sees that
// writer's reservation; the caller's side is relaxed.
//
// A copy moves aligned 8-byte words where it can. The destination is brought
// to an 8-byte boundary byte by byte; from there every store is one word,
// and the source is read in words too: directly when it is aligned the same
// way, otherwise in its own aligned words, each shifted into place beside
// the rest of the one before. No access reaches outside either range: the
// source bytes before its first aligned word and the bytes left over at the
// end go byte by byte. The ring is aligned to 64 bytes, so its words lie at
// the same addresses for every writer and reader; a record's first and last
// bytes are still moved one at a time where they share a word with the
// records around them.

using word = uint64_t;
inline constexpr uint32_t word_size = sizeof(word);
static_assert(std::atomic_ref<word>::is_always_lock_free);
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <std::memory_order Order, class T>
T load_atomic(const T *p) noexcept {
    return std::atomic_ref<T>(*const_cast<T *>(p)).load(Order);
}
template <std::memory_order Order, class T>
void store_atomic(T *p, T value) noexcept {
    std::atomic_ref<T>(*p).store(value, Order);
}

// Byte k of a word as it lies in memory, moved to byte k + by (toward_end)
// or k - by (toward_start); bytes moved out are dropped, the vacated ones 0.
constexpr word toward_end(word w, uint32_t by) noexcept {
    if constexpr (std::endian::native == std::endian::little) return w << (8 * by);
    else return w >> (8 * by);
}
constexpr word toward_start(word w, uint32_t by) noexcept {
    if constexpr (std::endian::native == std::endian::little) return w >> (8 * by);
    else return w << (8 * by);
}

template <std::memory_order Load, std::memory_order Store>
void copy_atomic(uint8_t *dst, const uint8_t *src, uint32_t n) noexcept {
    auto copy_bytes = [](uint8_t *d, const uint8_t *s, uint32_t count) noexcept {
        for (uint32_t i = 0; i < count; ++i) store_atomic<Store>(d + i, load_atomic<Load>(s + i));
    };
    const auto head = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(dst) % word_size);
    if (n < head + word_size) return copy_bytes(dst, src, n);
    copy_bytes(dst, src, head);
    dst += head;
    src += head;
    n -= head;

    const auto phase = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src) % word_size);
    uint32_t done = 0;
    if (phase == 0) {
        for (; n - done >= word_size; done += word_size) {
            store_atomic<Store>(reinterpret_cast<word *>(dst + done),
                                load_atomic<Load>(reinterpret_cast<const word *>(src + done)));
        }
    } else if (const uint32_t lead = word_size - phase; n >= lead + word_size) {
        // Destination word k takes source bytes 8k .. 8k+lead-1 (`carry`)
        // and the first `phase` bytes of the aligned source word at
        // 8k + lead, whose other bytes become the next carry.
        uint8_t first[word_size] = {};
        for (uint32_t i = 0; i < lead; ++i) first[i] = load_atomic<Load>(src + i);
        word carry;
        std::memcpy(&carry, first, sizeof carry);
        for (; n - done >= lead + word_size; done += word_size) {
            const word next = load_atomic<Load>(reinterpret_cast<const word *>(src + done + lead));
            store_atomic<Store>(reinterpret_cast<word *>(dst + done),
                                carry | toward_end(next, lead));
            carry = toward_start(next, phase);
        }
        // The carry's bytes are read again below with the rest.
    }
    copy_bytes(dst + done, src + done, n - done);
}

// Copies n bytes into the ring from `offset` on, continuing at 0 past its end.
void copy_to_ring(uint8_t level, uint32_t offset, const void *src, uint32_t n) noexcept {
    uint8_t *ring = log_buffer[level];
    const auto *s = static_cast<const uint8_t *>(src);
    uint32_t first = n < ring_size - offset ? n : ring_size - offset;
    copy_atomic<std::memory_order_relaxed, std::memory_order_release>(ring + offset, s, first);
    copy_atomic<std::memory_order_relaxed, std::memory_order_release>(ring, s + first, n - first);
}

void copy_from_ring(uint8_t level, uint32_t offset, void *dst, uint32_t n) noexcept {
    const uint8_t *ring = log_buffer[level];
    auto *d = static_cast<uint8_t *>(dst);
    uint32_t first = n < ring_size - offset ? n : ring_size - offset;
    copy_atomic<std::memory_order_acquire, std::memory_order_relaxed>(d, ring + offset, first);
    copy_atomic<std::memory_order_acquire, std::memory_order_relaxed>(d + first, ring, n - first);
}

// Reserves `record` bytes at a level: one compare-and-exchange of the 64-bit
// cursor (the operation AtomicCompareExchange64 offers, done lock-free),
// retried from the value it found whenever another writer (or a reset)
// changed the cursor in between. Returns the cursor before this message: its
// count is the message's index, its position the record's start.
uint64_t reserve(uint8_t level, uint32_t record) noexcept {
    std::atomic<uint64_t> &cursor = log_cursor[level];
    // Acquire on every load of the cursor: it may read the value a writer's
    // after-copy read-modify-write left (see append_record), and must then
    // order that writer's bytes before ours.
    uint64_t seen = cursor.load(std::memory_order_acquire);
    for (;;) {
        uint64_t next = make_cursor(cursor_count(seen) + 1u, cursor_position(seen) + record);
        if (cursor.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            return seen;
        }
    }
}

// A damage mark: a flag in the high half, so that "none" (0) is never
// mistaken for a position, and the running position in the low half.
constexpr uint64_t damage_mark(uint32_t position) noexcept { return make_cursor(1, position); }

// Called by a writer that finds, after its copy, that other writers have
// reserved more than a full turn of the ring past its record's start: its late
// bytes may have landed in their records. Every record that starts before
// `position` (the cursor the writer saw) is then treated as damaged.
void record_damage(uint8_t level, uint32_t position) noexcept {
    std::atomic<uint64_t> &damage = log_damage[level];
    uint64_t current = damage.load(std::memory_order_relaxed);
    while ((current == 0 || static_cast<int32_t>(position - cursor_position(current)) > 0) &&
           !damage.compare_exchange_weak(current, damage_mark(position), std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
}

// True when a damage mark lies after the record's start and not after the
// head: the record started before the damaged stretch ended. (A mark left
// from long ago lines up with a record again only after another 4 GiB have
// been logged at the level; such a record then reads as not found.)
bool damaged(uint64_t mark, uint32_t start, uint32_t head) noexcept {
    if (mark == 0) return false;
    uint32_t to_mark = distance(start, cursor_position(mark));
    return to_mark != 0 && to_mark <= distance(start, head);
}

int append_record(uint8_t level, const void *text, uint32_t size) noexcept {
    log_trailer trailer{};
    trailer.msg_size = size;
    trailer.msg_tick = plc::runtime::current_tick();
    IEC_TIME now = plc::runtime::to_iec_time(platform::wall_clock());
    trailer.msg_sec = static_cast<uint32_t>(now.tv_sec);
    trailer.msg_nsec = static_cast<uint32_t>(now.tv_nsec);

    uint32_t record = size + trailer_size;
    uint64_t before = reserve(level, record);
    trailer.msg_index = cursor_count(before);
    uint32_t start = cursor_position(before);

    copy_to_ring(level, ring_offset(start), text, size);
    copy_to_ring(level, ring_offset(start + size), &trailer, trailer_size);

    // A read-modify-write returns the latest cursor. If it shows no
    // reservation reaching a full turn past our start, every later writer that
    // could overwrite our bytes reserves after this operation, so its bytes
    // land after ours; otherwise ours may have landed in its record.
    uint64_t latest = log_cursor[level].fetch_add(0, std::memory_order_acq_rel);
    if (distance(start, cursor_position(latest)) > ring_size) {
        record_damage(level, cursor_position(latest));
    }
    log_copied[level].fetch_add(record, std::memory_order_release);
    return 1;
}

}  // namespace

namespace plc::log {

int append(uint8_t level, const void *text, uint32_t size) noexcept {
    if (!valid_level(level)) return 0;
    if (size > max_message_size) {
        append_record(0, message_too_big, sizeof(message_too_big));
        return 0;
    }
    if (text == nullptr && size != 0) return 0;
    return append_record(level, text, size);
}

bool set_count(uint8_t level, uint32_t count) noexcept {
    if (!valid_level(level)) return false;
    std::atomic<uint64_t> &cursor = log_cursor[level];
    uint64_t now = cursor.load(std::memory_order_acquire);
    while (!cursor.compare_exchange_weak(now, make_cursor(count, cursor_position(now)),
                                         std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return true;
}

bool copy_ring(uint8_t level, uint32_t offset, void *dst, uint32_t n) noexcept {
    if (!valid_level(level) || offset >= ring_size || n > ring_size) return false;
    if (dst == nullptr && n != 0) return false;
    copy_from_ring(level, offset, dst, n);
    return true;
}

}  // namespace plc::log

extern "C" {

int LogMessage(uint8_t level, char *buf, uint32_t size) { return plc::log::append(level, buf, size); }

uint32_t GetLogCount(uint8_t level) {
    if (!valid_level(level)) return 0;
    return cursor_count(log_cursor[level].load(std::memory_order_acquire));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size,
                       uint32_t *tick, uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (!valid_level(level)) return 0;

    // The copied count first, the cursor second: equal means that when the
    // cursor was read every reserved record had been completely written (and
    // the acquire makes those bytes visible here).
    uint32_t copied = log_copied[level].load(std::memory_order_acquire);
    uint64_t cursor = log_cursor[level].load(std::memory_order_acquire);
    if (cursor_is_empty(cursor)) return 0;
    uint32_t head = cursor_position(cursor);
    if (copied != head) return 0;  // a writer is still copying a record
    uint64_t damage = log_damage[level].load(std::memory_order_relaxed);

    // Walk back from the newest record; each trailer must carry the index one
    // below the one after it.
    uint32_t expected = cursor_count(cursor);
    uint32_t end = head;
    uint32_t start = 0;
    log_trailer trailer{};
    for (;;) {
        // A trailer or text more than a turn of the ring behind the head has
        // been overwritten by newer records.
        if (distance(end, head) > ring_size - trailer_size) return 0;
        copy_from_ring(level, ring_offset(end - trailer_size), &trailer, trailer_size);
        --expected;
        if (trailer.msg_index != expected) return 0;
        // LogMessage never writes a longer one; refuse it rather than walk or
        // copy by it.
        if (trailer.msg_size > max_message_size) return 0;
        start = end - trailer_size - trailer.msg_size;
        if (distance(start, head) > ring_size) return 0;
        if (msgidx >= trailer.msg_index) break;
        end = start;
    }
    if (trailer.msg_index != msgidx) return 0;
    if (damaged(damage, start, head)) return 0;

    uint32_t n = trailer.msg_size < max_size ? trailer.msg_size : max_size;
    if (buf == nullptr) n = 0;
    copy_from_ring(level, ring_offset(start), buf, n);

    // Any writer whose bytes this copy saw has its reservation visible now; if
    // some reservation reaches a full turn past the record, parts of the copy
    // may be newer text.
    uint64_t after = log_cursor[level].load(std::memory_order_acquire);
    if (distance(start, cursor_position(after)) > ring_size) return 0;

    if (tick != nullptr) *tick = trailer.msg_tick;
    if (tv_sec != nullptr) *tv_sec = trailer.msg_sec;
    if (tv_nsec != nullptr) *tv_nsec = trailer.msg_nsec;
    return trailer.msg_size;
}

void ResetLogCount(void) {
    // A compare-exchange, like a writer's reservation, so that a writer that
    // read the cursor before the reset fails its exchange and retries from
    // the reset cursor, and can't put back a count from before it. The
    // position moves on to the next turn of the ring (offset 0) instead of
    // back to 0, keeping it a running count; the skipped bytes count as
    // copied.
    for (uint32_t level = 0; level < level_count; ++level) {
        std::atomic<uint64_t> &cursor = log_cursor[level];
        uint64_t seen = cursor.load(std::memory_order_acquire);
        uint32_t position = 0, next_turn = 0;
        do {
            position = cursor_position(seen);
            next_turn = (position + ring_mask) & ~ring_mask;
        } while (!cursor.compare_exchange_weak(seen, make_cursor(0, next_turn),
                                               std::memory_order_acq_rel,
                                               std::memory_order_acquire));
        log_copied[level].fetch_add(next_turn - position, std::memory_order_release);
    }
}

}  // extern "C"
