// log_format.h - the layout of the log rings: records, trailers and cursors.
//
// Each level 0..3 has a ring of LOG_BUFFER_SIZE bytes. A message is stored as
// its text (exactly the bytes the caller passed, no terminator) followed
// directly by a 20-byte log_trailer; the record starts at the write position
// current before the message, wraps at the end of the ring, and may be split
// there anywhere, inside the text or inside the trailer. Hosts that read a ring
// image rely on this layout byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plc_module.h"

namespace plc::log {

inline constexpr uint32_t level_count = LOG_LEVELS;
inline constexpr uint32_t ring_size = LOG_BUFFER_SIZE;
inline constexpr uint32_t ring_mask = ring_size - 1;
static_assert(level_count == 4);
static_assert(ring_size == 16384 && (ring_size & ring_mask) == 0, "offsets are taken with a mask");

// Follows the text of every record; five 32-bit fields in machine byte order.
struct log_trailer {
    uint32_t msg_index;  // index at its level: the count before the message was added
    uint32_t msg_size;   // text bytes before the trailer
    uint32_t msg_tick;   // __tick when the message was logged
    uint32_t msg_sec;    // wall-clock seconds since 1970, low 32 bits
    uint32_t msg_nsec;   // milliseconds within that second x 1,000,000
};
inline constexpr uint32_t trailer_size = sizeof(log_trailer);
static_assert(trailer_size == 20);
static_assert(offsetof(log_trailer, msg_index) == 0);
static_assert(offsetof(log_trailer, msg_size) == 4);
static_assert(offsetof(log_trailer, msg_tick) == 8);
static_assert(offsetof(log_trailer, msg_sec) == 12);
static_assert(offsetof(log_trailer, msg_nsec) == 16);

// A message is stored only when it is shorter than the ring less a trailer, so
// the longest record (16,383 bytes) is one byte shorter than the ring.
inline constexpr uint32_t max_message_size = ring_size - trailer_size - 1;
static_assert(max_message_size == 16363);

// What a refused message is replaced by at level 0, terminating zero counted.
inline constexpr char message_too_big[] = "Logging error : message too big";
static_assert(sizeof(message_too_big) == 32);

// A level's cursor is one 64-bit word: the count in the high half (messages
// logged since load or the last reset; also the next message's index), the
// write position in the low half.
//
// The low half is kept as a running byte count that is never reduced: its low
// 14 bits are the ring offset where the next record begins, and, because 2^32
// is a multiple of the ring size, it stays right when the count wraps. The
// running count lets a reader tell, by subtraction, how many bytes have been
// reserved after a record's start, and so whether the record has been (or is
// being) overwritten.
inline constexpr uint64_t make_cursor(uint32_t count, uint32_t position) noexcept {
    return (static_cast<uint64_t>(count) << 32) | position;
}
inline constexpr uint32_t cursor_count(uint64_t cursor) noexcept {
    return static_cast<uint32_t>(cursor >> 32);
}
inline constexpr uint32_t cursor_position(uint64_t cursor) noexcept {
    return static_cast<uint32_t>(cursor);
}
inline constexpr uint32_t ring_offset(uint32_t position) noexcept { return position & ring_mask; }

// The cursor as a host would see it with the position reduced modulo the
// ring: zero exactly when nothing was logged since load or the last reset (or
// the count has just wrapped onto offset 0).
inline constexpr bool cursor_is_empty(uint64_t cursor) noexcept {
    return cursor_count(cursor) == 0 && ring_offset(cursor_position(cursor)) == 0;
}

}  // namespace plc::log
