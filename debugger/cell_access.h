// cell_access.h - how the debugger reaches into a cell named by a table row.
//
// Cells and the I/O bytes they are bound to are shared without a lock: the
// program reads and writes them on the cycle thread while a host thread
// registers or resets forces, and host threads read outputs and write inputs
// at any time. Every access here is therefore atomic with relaxed order (see
// relaxed_bytes.h). An element of 2, 4 or 8 bytes at an address aligned to
// its size is moved in one access, so a concurrent reader of the same width
// never sees half of an old and half of a new value; anything else (STRING,
// the unaligned slots of force_buffer) is moved byte by byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plc_module.h"
#include "relaxed_bytes.h"
#include "type_rules.h"

namespace plc::debugger {

namespace detail {

template <class Word>
inline bool aligned_for(const void *p) noexcept {
    return reinterpret_cast<uintptr_t>(p) % sizeof(Word) == 0;
}

// One access of the whole word when `src` is aligned for it.
template <class Word>
inline bool load_word(void *dst, const void *src) noexcept {
    if (!aligned_for<Word>(src)) return false;
    Word v = relaxed_load(static_cast<const Word *>(src));
    std::memcpy(dst, &v, sizeof v);
    return true;
}

template <class Word>
inline bool store_word(void *dst, const void *src) noexcept {
    if (!aligned_for<Word>(dst)) return false;
    Word v;
    std::memcpy(&v, src, sizeof v);
    relaxed_store(static_cast<Word *>(dst), v);
    return true;
}

}  // namespace detail

// Reads `size` bytes of shared memory at `src` into private memory at `dst`.
inline void load_shared(void *dst, const void *src, std::size_t size) noexcept {
    bool done = (size == 2 && detail::load_word<uint16_t>(dst, src)) ||
                (size == 4 && detail::load_word<uint32_t>(dst, src)) ||
                (size == 8 && detail::load_word<uint64_t>(dst, src));
    if (done) return;
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (std::size_t i = 0; i < size; ++i) d[i] = relaxed_load(s + i);
}

// Writes `size` bytes from private memory at `src` into shared memory at `dst`.
inline void store_shared(void *dst, const void *src, std::size_t size) noexcept {
    bool done = (size == 2 && detail::store_word<uint16_t>(dst, src)) ||
                (size == 4 && detail::store_word<uint32_t>(dst, src)) ||
                (size == 8 && detail::store_word<uint64_t>(dst, src));
    if (done) return;
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (std::size_t i = 0; i < size; ++i) relaxed_store(d + i, s[i]);
}

// ---- the parts of a cell, located by the row's code ----

inline uint8_t *flags_of(const dbgvardsc_row &row) noexcept {
    return static_cast<uint8_t *>(row.cell) + flags_offset(row.type_code);
}

// pointer_cell.pointer, whatever the element type it points to: every
// pointer_cell begins with one 64-bit address.
inline void *const *pointer_field_of(const dbgvardsc_row &row) noexcept {
    return static_cast<void *const *>(row.cell);
}

inline void *bound_pointer(const dbgvardsc_row &row) noexcept {
    return relaxed_load(pointer_field_of(row));
}

inline void set_bound_pointer(const dbgvardsc_row &row, void *target) noexcept {
    relaxed_store(static_cast<void **>(row.cell), target);
}

inline uint8_t *forced_value_of(const dbgvardsc_row &row) noexcept {
    return static_cast<uint8_t *>(row.cell) + forced_value_offset(row.type_code);
}

// Where the current value lies: the cell itself for the value kind, the
// address in `pointer` for the located kinds (a forced one's slot); null for
// no type.
inline const void *current_value_of(const dbgvardsc_row &row) noexcept {
    switch (kind_of(row.type_code)) {
        case cell_kind::value:
            return row.cell;
        case cell_kind::pointer:
        case cell_kind::output:
            return bound_pointer(row);
        case cell_kind::none:
            break;
    }
    return nullptr;
}

// FORCE_FLAG on and off. The debugger is the flags byte's only writer while
// it holds the debug section; the program only reads it. Setting the flag is
// a release store, so the forced value written before it is in place no
// later than the flag; clearing it is one too, so the restored pointer is.
inline void set_force_flag(uint8_t *flags) noexcept {
    std::atomic_ref<uint8_t> ref(*flags);
    ref.store(static_cast<uint8_t>(ref.load(std::memory_order_relaxed) | FORCE_FLAG),
              std::memory_order_release);
}

inline void clear_force_flag(uint8_t *flags) noexcept {
    std::atomic_ref<uint8_t> ref(*flags);
    ref.store(static_cast<uint8_t>(ref.load(std::memory_order_relaxed) & ~FORCE_FLAG),
              std::memory_order_release);
}

}  // namespace plc::debugger
