// plc_generated.h - what the C++ that plc-build generates is made of: the
// access rules of the cells for every elementary type, logical operators
// with 0/1 results, clamped array indices and subranges, literals, and the
// retain copy of one cell.
//
// Cells are shared with the debugger on host threads and the I/O image with
// the host, without a lock: every access is a relaxed atomic access of the
// element's width (TIME-like values as two 32-bit words, STRING byte by
// byte), the same machine code as plain moves on x86-64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "iec_functions.h"
#include "plc_runtime.h"
#include "relaxed_bytes.h"

namespace plc::gen {

// Acquire: whoever set the flag stored the forced value first.
PLC_INLINE bool is_forced(const uint8_t &flags) noexcept {
    return (std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_acquire) & FORCE_FLAG) != 0;
}

PLC_INLINE uint8_t retain_bits(IEC_BOOL retain) noexcept { return retain ? RETAIN_FLAG : 0; }

// ---- one element, loaded and stored without tearing a word ----

template <class T>
PLC_INLINE T load(const T *p) noexcept {
    return relaxed_load(p);
}
PLC_INLINE IEC_TIME load(const IEC_TIME *p) noexcept {
    return IEC_TIME{relaxed_load(&p->tv_sec), relaxed_load(&p->tv_nsec)};
}
PLC_INLINE IEC_STRING load(const IEC_STRING *p) noexcept {
    IEC_STRING s;
    relaxed_copy(&s, p, sizeof s);
    return s;
}
template <class T>
PLC_INLINE void store(T *p, T v) noexcept {
    relaxed_store(p, v);
}
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLC_CELLS_UNDER_TSAN 1
#endif
#endif
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(PLC_CELLS_UNDER_TSAN)
// GCC moves a relaxed atomic float through an integer register, which puts
// two register-file crossings into every chain of REAL arithmetic. An aligned
// movss/movsd is the same single atomic access; volatile keeps each one where
// the program has it, as an atomic access would be. ThreadSanitizer builds
// keep the atomics it can see.
PLC_INLINE float load(const float *p) noexcept {
    float v;
    asm volatile("movss %1, %0" : "=x"(v) : "m"(*p));
    return v;
}
PLC_INLINE double load(const double *p) noexcept {
    double v;
    asm volatile("movsd %1, %0" : "=x"(v) : "m"(*p));
    return v;
}
PLC_INLINE void store(float *p, float v) noexcept { asm volatile("movss %1, %0" : "=m"(*p) : "x"(v)); }
PLC_INLINE void store(double *p, double v) noexcept { asm volatile("movsd %1, %0" : "=m"(*p) : "x"(v)); }
#endif
PLC_INLINE void store(IEC_TIME *p, IEC_TIME v) noexcept {
    relaxed_store(&p->tv_sec, v.tv_sec);
    relaxed_store(&p->tv_nsec, v.tv_nsec);
}
PLC_INLINE void store(IEC_STRING *p, const IEC_STRING &v) noexcept { relaxed_copy(p, &v, sizeof v); }

template <class Cell>
concept located_cell = requires(Cell &c) { c.pointer; c.forced_value; };

// ---- the access rules ----

template <class Cell>
PLC_INLINE auto read(const Cell &cell) noexcept -> std::remove_cvref_t<decltype(cell.value)>
    requires(!located_cell<Cell>)
{
    return load(&cell.value);
}

template <class Cell, class V>
PLC_INLINE void write(Cell &cell, const V &v) noexcept
    requires(!located_cell<Cell>)
{
    using T = std::remove_cvref_t<decltype(cell.value)>;
    if (!is_forced(cell.flags)) [[likely]]
        store(&cell.value, static_cast<T>(v));
}

template <class Cell, class V>
PLC_INLINE void init(Cell &cell, const V &initial, IEC_BOOL retain) noexcept {
    using T = std::remove_cvref_t<decltype(cell.value)>;
    store(&cell.value, static_cast<T>(initial));
    relaxed_set_bits(&cell.flags, retain_bits(retain));
}

// A located cell reads its forced value while forced, else its bound
// element; before it is bound (pointer null) it reads as zero and a write
// changes nothing.
template <located_cell Cell>
PLC_INLINE auto read(const Cell &cell) noexcept -> std::remove_cvref_t<decltype(cell.forced_value)> {
    using T = std::remove_cvref_t<decltype(cell.forced_value)>;
    if (is_forced(cell.flags)) return load(&cell.forced_value);
    T *bound = relaxed_load(&cell.pointer);
    if (bound == nullptr) return T{};
    return load(bound);
}

template <located_cell Cell, class V>
PLC_INLINE void write(Cell &cell, const V &v) noexcept {
    using T = std::remove_cvref_t<decltype(cell.forced_value)>;
    if (is_forced(cell.flags)) return;
    T *bound = relaxed_load(&cell.pointer);
    if (bound != nullptr) store(bound, static_cast<T>(v));
}

template <located_cell Cell, class V>
PLC_INLINE void init_located(Cell &cell, decltype(cell.pointer) const &pointer_variable, const V &initial,
                         IEC_BOOL retain) noexcept {
    using T = std::remove_cvref_t<decltype(cell.forced_value)>;
    T *bound = relaxed_load(&pointer_variable);
    relaxed_store(&cell.pointer, bound);
    relaxed_set_bits(&cell.flags, retain_bits(retain));
    if (bound != nullptr) store(bound, static_cast<T>(initial));
}

// ---- operators: logical results are exactly 0 or 1 ----

PLC_INLINE IEC_BOOL NOT(IEC_BOOL a) noexcept { return a ? 0 : 1; }
PLC_INLINE IEC_BOOL AND(IEC_BOOL a, IEC_BOOL b) noexcept { return (a && b) ? 1 : 0; }
PLC_INLINE IEC_BOOL OR(IEC_BOOL a, IEC_BOOL b) noexcept { return (a || b) ? 1 : 0; }
PLC_INLINE IEC_BOOL XOR(IEC_BOOL a, IEC_BOOL b) noexcept { return ((a != 0) != (b != 0)) ? 1 : 0; }
template <class T>
PLC_INLINE T band(T a, T b) noexcept { return static_cast<T>(a & b); }
template <class T>
PLC_INLINE T bor(T a, T b) noexcept { return static_cast<T>(a | b); }
template <class T>
PLC_INLINE T bxor(T a, T b) noexcept { return static_cast<T>(a ^ b); }
template <class T>
PLC_INLINE T bnot(T a) noexcept { return static_cast<T>(~a); }

// v with bit `bit` (below v's width) set to `on`, the other bits as they
// are; in the unsigned type, so a signed v's sign bit is a bit like any other.
template <class T>
PLC_INLINE T with_bit(T v, unsigned bit, IEC_BOOL on) noexcept {
    using U = std::make_unsigned_t<T>;
    const U mask = static_cast<U>(U{1} << bit);
    return static_cast<T>(on ? static_cast<U>(static_cast<U>(v) | mask) : static_cast<U>(static_cast<U>(v) & static_cast<U>(~mask)));
}

// ---- faults with a defined outcome ----

// An array index outside lo..hi is clamped to the nearest bound. The index
// keeps its own type: a ULINT above the int64 range is above every bound,
// not a negative number.
template <class I>
PLC_INLINE std::size_t index(I index_value, int64_t lo, int64_t hi) noexcept {
    if constexpr (std::is_unsigned_v<I>) {
        if (static_cast<uint64_t>(index_value) > static_cast<uint64_t>(INT64_MAX)) {
            plc::stdfn::report_fault(plc::stdfn::fault::array_index);
            return static_cast<std::size_t>(hi - lo);
        }
    }
    const int64_t i = static_cast<int64_t>(index_value);
    if (i < lo) {
        plc::stdfn::report_fault(plc::stdfn::fault::array_index);
        return 0;
    }
    if (i > hi) {
        plc::stdfn::report_fault(plc::stdfn::fault::array_index);
        return static_cast<std::size_t>(hi - lo);
    }
    return static_cast<std::size_t>(i - lo);
}

// A value stored into a subrange variable is clamped to the subrange.
template <class T>
inline T clamp_range(T v, int64_t lo, int64_t hi) noexcept {
    if (static_cast<__int128>(v) < lo) {
        plc::stdfn::report_fault(plc::stdfn::fault::conversion_range);
        return static_cast<T>(lo);
    }
    if (static_cast<__int128>(v) > hi) {
        plc::stdfn::report_fault(plc::stdfn::fault::conversion_range);
        return static_cast<T>(hi);
    }
    return v;
}

// ---- literals ----

constexpr IEC_TIME time_of(int64_t ns) noexcept {
    int64_t sec = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        sec -= 1;
    }
    return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec))), static_cast<int32_t>(rem)};
}

inline IEC_STRING string_of(const char *text, std::size_t n) noexcept {
    IEC_STRING s{};
    if (n > IEC_STRING_CAPACITY) n = IEC_STRING_CAPACITY;
    s.len = static_cast<int8_t>(n);
    std::memcpy(s.body, text, n);
    return s;
}

// ---- structures and arrays through functions ----

// A function's result of a structure or an array type: C++ returns no
// array, so the cells travel in this wrapper. Its cells belong to the
// calling thread alone until they are copied out through the access rules.
template <class T>
struct aggregate {
    T value;
};

// Spells an array type in a declaration: `const cells_of<value_cell_INT[4]> &in`.
template <class T>
using cells_of = T;

// ---- retained cells ----

template <class Cell>
inline void retain_save(uint32_t offset, const Cell &cell) noexcept {
    auto v = load(&cell.value);
    Retain(offset, sizeof v, &v);
}

template <class Cell>
inline void retain_restore(uint32_t offset, Cell &cell) noexcept {
    std::remove_cvref_t<decltype(cell.value)> v{};
    if (Remind(offset, sizeof v, &v) == 1) store(&cell.value, v);
}

}  // namespace plc::gen
