// relaxed_bytes.h - race-free access to memory that threads share by design.
//
// The I/O image, the variable cells, the log ring bytes and the runtime's
// counters are read and written by the cycle thread and by host threads with
// no lock between them; each access is one byte or one aligned word. Doing
// those accesses through std::atomic_ref with relaxed order gives the same
// machine code as plain moves on x86-64 while keeping the C++ program free of
// data races, so ThreadSanitizer reports only real ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The few-instruction accessors and operators generated code is made of.
// A program's body can be one function of thousands of statements, where
// the compiler's growth limits would stop inlining them and leave a call
// (and a spilled argument) for every cell access; these are always inlined.
#ifndef PLC_INLINE
#define PLC_INLINE [[gnu::always_inline]] inline
#endif

namespace plc {

template <class T>
PLC_INLINE T relaxed_load(const T *p) noexcept {
    return std::atomic_ref<T>(*const_cast<T *>(p)).load(std::memory_order_relaxed);
}

template <class T>
PLC_INLINE void relaxed_store(T *p, T value) noexcept {
    std::atomic_ref<T>(*p).store(value, std::memory_order_relaxed);
}

// Copies n bytes, one relaxed atomic byte access on each side.
inline void relaxed_copy(void *dst, const void *src, std::size_t n) noexcept {
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (std::size_t i = 0; i < n; ++i) relaxed_store(d + i, relaxed_load(s + i));
}

// Sets or clears bits of a flags byte shared with other threads. Each caller
// is the byte's only writer at that moment (the debugger under its section),
// so a load and a store suffice.
PLC_INLINE void relaxed_set_bits(uint8_t *flags, uint8_t bits) noexcept {
    relaxed_store(flags, static_cast<uint8_t>(relaxed_load(flags) | bits));
}
inline void relaxed_clear_bits(uint8_t *flags, uint8_t bits) noexcept {
    relaxed_store(flags, static_cast<uint8_t>(relaxed_load(flags) & ~bits));
}

}  // namespace plc
