// iec_functions.h - the standard functions of IEC 61131-3 for generated code.
//
// One overload set per IEC name in namespace plc::stdfn: numeric, bit-shift,
// selection, comparison, conversion, time and date, and string functions,
// plus the two intrinsics the standard blocks use (cycle_time, log_message).
//
// Contracts that hold for every function here:
//   - nothing allocates, nothing blocks, nothing throws; every function runs
//     on the thread that runs the program (the cycle thread, or the host's in
//     a host-driven cycle);
//   - nothing reads or writes outside its arguments and result: positions
//     and lengths are clamped to the string they index, selectors to the
//     inputs they select from;
//   - each run-time fault has one defined result (wrap, 0, clamp, cut) and is
//     reported once per kind, at log level 0, the first time it happens after
//     the module is loaded (report_fault). The table of outcomes is in
//     docs/language.md, "Run-time faults".
//
// Value conventions:
//   - BOOL results are exactly 0 or 1; any non-zero input byte is TRUE.
//   - TIME, DATE, TOD and DT are IEC_TIME {seconds, nanoseconds}. A value is
//     seconds x 10^9 + nanoseconds whatever the split; results are written
//     with nanoseconds in 0..999,999,999 (floor form). DATE and DT count from
//     1970-01-01 00:00 UTC, TOD from midnight (0 <= TOD < 24 h).
//   - STRING is IEC_STRING: a length byte 0..126, then the text. A length
//     byte outside that range (a host may force one) reads as 0 when
//     negative and as 126 when above.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "cycle_clock.h"
#include "iec_value.h"
#include "plc_runtime.h"
#include "relaxed_bytes.h"

namespace plc::stdfn {

// ------------------------------------------------------------ the types ---

using BOOL = uint8_t;
using SINT = int8_t;
using INT = int16_t;
using DINT = int32_t;
using LINT = int64_t;
using USINT = uint8_t;
using UINT = uint16_t;
using UDINT = uint32_t;
using ULINT = uint64_t;
using REAL = float;
using LREAL = double;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LWORD = uint64_t;
using TIME = IEC_TIME;
using DATE = IEC_TIME;
using TOD = IEC_TIME;
using DT = IEC_TIME;
using STRING = IEC_STRING;

template <class T>
concept integer = std::integral<T>;
template <class T>
concept real = std::floating_point<T>;
template <class T>
concept number = integer<T> || real<T>;

// ------------------------------------------------------ run-time faults ---

enum class fault : unsigned {
    integer_overflow,    // result wrapped modulo 2^bits
    division_by_zero,    // result 0
    conversion_range,    // value clamped to the target type's range
    string_too_long,     // text cut to 126 characters
    string_position,     // position or length clamped to the string
    selector_range,      // MUX selector clamped to the inputs
    string_conversion,   // text not a number/literal of the type: result 0
    array_index,         // index clamped to the array's bounds (generated code)
    date_range,          // DATE or DT result clamped to the range of its 32-bit seconds
    no_instance,         // method called through an interface that refers to no instance: result default (generated code)
    count_
};

namespace detail {

inline std::atomic<uint32_t> faults_reported{0};

inline const char *fault_text(fault f, uint32_t *size) noexcept {
    // Logged with the terminating zero counted, as the runtime's own texts are.
    static constexpr const char *texts[] = {
        "Run-time fault : integer overflow (result wrapped)",
        "Run-time fault : division by zero (result 0)",
        "Run-time fault : conversion out of range (result clamped)",
        "Run-time fault : string too long (cut to 126 characters)",
        "Run-time fault : string position out of range (clamped)",
        "Run-time fault : MUX selector out of range (clamped)",
        "Run-time fault : string is not a value of the type (result 0)",
        "Run-time fault : array index out of range (clamped)",
        "Run-time fault : date and time out of range (result clamped)",
        "Run-time fault : method called through an interface that refers to no instance (result default)",
    };
    static_assert(std::size(texts) == static_cast<std::size_t>(fault::count_));
    const char *text = texts[static_cast<unsigned>(f)];
    *size = static_cast<uint32_t>(std::strlen(text) + 1);
    return text;
}

}  // namespace detail

// Logs the fault's text at level 0 the first time this kind happens after
// the module was loaded; later faults of the kind only take their outcome,
// so a fault in every cycle cannot flood the log.
inline void report_fault(fault f) noexcept {
    uint32_t bit = 1u << static_cast<unsigned>(f);
    if ((detail::faults_reported.load(std::memory_order_relaxed) & bit) != 0) return;
    if ((detail::faults_reported.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return;
    uint32_t size = 0;
    const char *text = detail::fault_text(f, &size);
    LogMessage(0, const_cast<char *>(text), size);
}

// Which fault kinds have been reported since load (bit i: fault i).
inline uint32_t reported_faults() noexcept {
    return detail::faults_reported.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------- booleans ---

PLC_INLINE constexpr BOOL to_bool(bool b) noexcept { return b ? 1 : 0; }

// ----------------------------------------------------- time arithmetic ---

namespace detail {

inline constexpr int64_t ns_per_s = 1000000000;
inline constexpr int64_t ns_per_ms = 1000000;
inline constexpr int64_t ns_per_day = 86400 * ns_per_s;

// The time as nanoseconds. 32-bit seconds x 10^9 always fits in 64 bits.
PLC_INLINE constexpr int64_t ns_of(IEC_TIME t) noexcept {
    return static_cast<int64_t>(t.tv_sec) * ns_per_s + t.tv_nsec;
}

// Floor form; the seconds wrap modulo 2^32 like every 32-bit counter here.
PLC_INLINE constexpr IEC_TIME time_of(int64_t ns) noexcept {
    int64_t sec = ns / ns_per_s;
    int64_t rem = ns % ns_per_s;
    if (rem < 0) {
        rem += ns_per_s;
        --sec;
    }
    return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec))),
                    static_cast<int32_t>(rem)};
}

// Nanosecond sums of two 32-bit-second times never overflow 64 bits; the
// wrap of the result's seconds is the overflow of TIME.
PLC_INLINE IEC_TIME time_wrapped(int64_t ns) noexcept {
    int64_t limit = static_cast<int64_t>(INT32_MAX) * ns_per_s + (ns_per_s - 1);
    int64_t low = static_cast<int64_t>(INT32_MIN) * ns_per_s;
    if (ns > limit || ns < low) report_fault(fault::integer_overflow);
    return time_of(ns);
}

inline int64_t floor_mod(int64_t a, int64_t m) noexcept {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// A DT result: an instant outside the 32-bit seconds would wrap to a date a
// century away, so it is a fault, clamped to the nearer end of the range.
inline IEC_TIME date_time_ranged(int64_t ns) noexcept {
    if (ns < iec::time_min_ns || ns > iec::time_max_ns) {
        report_fault(fault::date_range);
        return time_of(ns < iec::time_min_ns ? iec::time_min_ns : iec::time_max_ns);
    }
    return time_of(ns);
}

}  // namespace detail

PLC_INLINE constexpr IEC_TIME time_from_ns(int64_t ns) noexcept { return detail::time_of(ns); }
PLC_INLINE constexpr int64_t time_to_ns(IEC_TIME t) noexcept { return detail::ns_of(t); }

// --------------------------------------------------------- intrinsics ---

// The monotonic time at the start of the current cycle (the timers' clock).
PLC_INLINE TIME cycle_time() noexcept { return runtime::cycle_clock_time(); }

// --------------------------------------------------- integer arithmetic ---

namespace detail {

template <integer T>
PLC_INLINE T wrap_add(T a, T b) noexcept {
    T r;
    if (__builtin_add_overflow(a, b, &r)) report_fault(fault::integer_overflow);
    return r;
}
template <integer T>
PLC_INLINE T wrap_sub(T a, T b) noexcept {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) report_fault(fault::integer_overflow);
    return r;
}
template <integer T>
PLC_INLINE T wrap_mul(T a, T b) noexcept {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) report_fault(fault::integer_overflow);
    return r;
}

template <number T>
PLC_INLINE T add2(T a, T b) noexcept {
    if constexpr (integer<T>) return wrap_add(a, b);
    else return a + b;
}
template <number T>
PLC_INLINE T mul2(T a, T b) noexcept {
    if constexpr (integer<T>) return wrap_mul(a, b);
    else return a * b;
}

}  // namespace detail

// ADD, MUL: extensible. Integer results wrap; REAL results follow IEEE 754.
template <number T, class... Rest>
PLC_INLINE T ADD(T first, Rest... rest) noexcept {
    T sum = first;
    ((sum = detail::add2(sum, static_cast<T>(rest))), ...);
    return sum;
}
template <number T, class... Rest>
PLC_INLINE T MUL(T first, Rest... rest) noexcept {
    T product = first;
    ((product = detail::mul2(product, static_cast<T>(rest))), ...);
    return product;
}

template <number T>
PLC_INLINE T SUB(T a, std::type_identity_t<T> b) noexcept {
    if constexpr (integer<T>) return detail::wrap_sub(a, b);
    else return a - b;
}

// Integer division truncates toward zero. A zero divisor gives 0; the one
// overflowing quotient (most negative / -1) wraps to itself.
template <number T>
PLC_INLINE T DIV(T a, std::type_identity_t<T> b) noexcept {
    if constexpr (integer<T>) {
        if (b == 0) {
            report_fault(fault::division_by_zero);
            return 0;
        }
        if constexpr (std::is_signed_v<T>) {
            if (a == std::numeric_limits<T>::min() && b == static_cast<T>(-1)) {
                report_fault(fault::integer_overflow);
                return a;
            }
        }
        return static_cast<T>(a / b);
    } else {
        return a / b;
    }
}

// MOD takes the sign of the dividend (a = DIV(a, b) * b + MOD(a, b)); a zero
// divisor gives 0.
template <integer T>
inline T MOD(T a, std::type_identity_t<T> b) noexcept {
    if (b == 0) {
        report_fault(fault::division_by_zero);
        return 0;
    }
    if constexpr (std::is_signed_v<T>) {
        if (b == static_cast<T>(-1)) return 0;
    }
    return static_cast<T>(a % b);
}

template <class T>
inline T MOVE(T v) noexcept {
    return v;
}

// Unary minus of ST: the most negative value wraps to itself.
template <number T>
inline T NEG(T a) noexcept {
    if constexpr (integer<T>) return detail::wrap_sub(static_cast<T>(0), a);
    else return -a;
}

template <number T>
inline T ABS(T a) noexcept {
    if constexpr (std::is_unsigned_v<T>) {
        return a;
    } else if constexpr (integer<T>) {
        return a < 0 ? NEG(a) : a;
    } else {
        return std::fabs(a);
    }
}

// --------------------------------------------------- real mathematics ---
// IEEE 754 results throughout: SQRT(-1) and LN(-1) are NaN, LN(0) is -inf.

template <real T> inline T SQRT(T a) noexcept { return std::sqrt(a); }
template <real T> inline T LN(T a) noexcept { return std::log(a); }
template <real T> inline T LOG(T a) noexcept { return std::log10(a); }
template <real T> inline T EXP(T a) noexcept { return std::exp(a); }
template <real T> inline T SIN(T a) noexcept { return std::sin(a); }
template <real T> inline T COS(T a) noexcept { return std::cos(a); }
template <real T> inline T TAN(T a) noexcept { return std::tan(a); }
template <real T> inline T ASIN(T a) noexcept { return std::asin(a); }
template <real T> inline T ACOS(T a) noexcept { return std::acos(a); }
template <real T> inline T ATAN(T a) noexcept { return std::atan(a); }

// EXPT: REAL to a REAL or integer power; integer to a non-negative integer
// power (wrapping on overflow). An integer to a negative power is the
// truncated quotient: 1 for base 1, +-1 for base -1, 0 otherwise; 0 to a
// negative power divides by zero and gives 0.
template <real T, number E>
inline T EXPT(T base, E exponent) noexcept {
    return static_cast<T>(std::pow(base, static_cast<T>(exponent)));
}
template <integer T, integer E>
inline T EXPT(T base, E exponent) noexcept {
    if (exponent < 0) {
        if (base == 0) {
            report_fault(fault::division_by_zero);
            return 0;
        }
        if (base == 1) return 1;
        if constexpr (std::is_signed_v<T>) {
            if (base == -1) return (exponent % 2 == 0) ? T{1} : static_cast<T>(-1);
        }
        return 0;
    }
    // Square and multiply; once the result has overflowed it stays wrapped.
    T result = 1;
    T factor = base;
    auto e = static_cast<std::make_unsigned_t<E>>(exponent);
    bool overflow = false;
    while (e != 0) {
        if (e & 1u) overflow |= __builtin_mul_overflow(result, factor, &result);
        e >>= 1;
        if (e != 0) overflow |= __builtin_mul_overflow(factor, factor, &factor);
    }
    if (overflow) report_fault(fault::integer_overflow);
    return result;
}

// ------------------------------------------------------------ bit shifts ---
// On the bit-string (and unsigned) types. A shift by the width or more gives
// 0; a negative count shifts by nothing. Rotations take the count modulo the
// width.

template <integer T, integer N>
inline T SHL(T v, N n) noexcept {
    constexpr int bits = sizeof(T) * 8;
    if (n <= 0) return v;
    if (static_cast<uint64_t>(n) >= bits) return 0;
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(v) << n));
}
template <integer T, integer N>
inline T SHR(T v, N n) noexcept {
    constexpr int bits = sizeof(T) * 8;
    if (n <= 0) return v;
    if (static_cast<uint64_t>(n) >= bits) return 0;
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(v) >> n));
}
template <integer T, integer N>
inline T ROL(T v, N n) noexcept {
    constexpr int bits = sizeof(T) * 8;
    using U = std::make_unsigned_t<T>;
    int k = static_cast<int>(detail::floor_mod(static_cast<int64_t>(n), bits));
    if (k == 0) return v;
    U u = static_cast<U>(v);
    return static_cast<T>(static_cast<U>((u << k) | (u >> (bits - k))));
}
template <integer T, integer N>
inline T ROR(T v, N n) noexcept {
    constexpr int bits = sizeof(T) * 8;
    int k = static_cast<int>(detail::floor_mod(static_cast<int64_t>(n), bits));
    return ROL(v, bits - k);
}

// ------------------------------------------------------------- selection ---

template <class T>
inline T SEL(BOOL g, T in0, std::type_identity_t<T> in1) noexcept {
    return g ? in1 : in0;
}

namespace detail {
// Ordering of the comparable types: numbers, times, strings.
template <class T>
PLC_INLINE int compare(const T &a, const T &b) noexcept {
    if constexpr (std::is_same_v<T, IEC_TIME>) {
        int64_t x = ns_of(a), y = ns_of(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    } else if constexpr (std::is_same_v<T, IEC_STRING>) {
        int la = std::clamp<int>(a.len, 0, IEC_STRING_CAPACITY);
        int lb = std::clamp<int>(b.len, 0, IEC_STRING_CAPACITY);
        int c = std::memcmp(a.body, b.body, static_cast<std::size_t>(std::min(la, lb)));
        if (c != 0) return c < 0 ? -1 : 1;
        return la < lb ? -1 : (la > lb ? 1 : 0);
    } else {
        // NaN is neither less nor greater nor equal: every comparison with
        // it is FALSE except NE.
        return a < b ? -1 : (b < a ? 1 : (a == b ? 0 : 2));
    }
}
}  // namespace detail

namespace detail {
// True when one of the values is a floating NaN. A NaN among the inputs of
// MAX, MIN or LIMIT is the result, wherever it stands: a comparison with it
// is FALSE, so the pairwise scan alone would keep or drop it by position.
template <class T, class... Rest>
inline bool any_nan(const T &first, const Rest &...rest) noexcept {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(first) || (std::isnan(static_cast<T>(rest)) || ...);
    else return false;
}
}  // namespace detail

template <class T, class... Rest>
inline T MAX(T first, Rest... rest) noexcept {
    if (detail::any_nan(first, rest...)) return std::numeric_limits<T>::quiet_NaN();
    T best = first;
    ((best = (detail::compare(static_cast<T>(rest), best) == 1) ? static_cast<T>(rest) : best), ...);
    return best;
}
template <class T, class... Rest>
inline T MIN(T first, Rest... rest) noexcept {
    if (detail::any_nan(first, rest...)) return std::numeric_limits<T>::quiet_NaN();
    T best = first;
    ((best = (detail::compare(static_cast<T>(rest), best) == -1) ? static_cast<T>(rest) : best), ...);
    return best;
}

// LIMIT(MN, IN, MX) = MIN(MAX(IN, MN), MX): with MN above MX the result is MX.
template <class T>
inline T LIMIT(T mn, std::type_identity_t<T> in, std::type_identity_t<T> mx) noexcept {
    return MIN(MAX(in, mn), mx);
}

// MUX(K, IN0, ..., INn): a K below 0 selects IN0, above n selects INn.
template <integer K, class T, class... Rest>
inline T MUX(K k, T in0, Rest... rest) noexcept {
    constexpr int64_t count = 1 + sizeof...(Rest);
    int64_t index = static_cast<int64_t>(k);
    if constexpr (std::is_unsigned_v<K>) {
        if (static_cast<uint64_t>(k) > static_cast<uint64_t>(INT64_MAX)) index = count;
    }
    if (index < 0 || index >= count) {
        report_fault(fault::selector_range);
        index = index < 0 ? 0 : count - 1;
    }
    T inputs[count] = {in0, static_cast<T>(rest)...};
    return inputs[index];
}

// ------------------------------------------------------------ comparison ---
// Extensible: GT(a, b, c) is a > b AND b > c. NE takes exactly two inputs.

namespace detail {
template <class T, class... Rest>
PLC_INLINE bool chain(bool (*ok)(int), const T &first, const Rest &...rest) noexcept {
    const T values[] = {first, static_cast<T>(rest)...};
    for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
        if (!ok(compare(values[i], values[i + 1]))) return false;
    }
    return true;
}
}  // namespace detail

template <class T, class... Rest>
PLC_INLINE BOOL GT(const T &a, const Rest &...rest) noexcept {
    return to_bool(detail::chain(+[](int c) { return c == 1; }, a, rest...));
}
template <class T, class... Rest>
PLC_INLINE BOOL GE(const T &a, const Rest &...rest) noexcept {
    return to_bool(detail::chain(+[](int c) { return c == 1 || c == 0; }, a, rest...));
}
template <class T, class... Rest>
PLC_INLINE BOOL EQ(const T &a, const Rest &...rest) noexcept {
    return to_bool(detail::chain(+[](int c) { return c == 0; }, a, rest...));
}
template <class T, class... Rest>
PLC_INLINE BOOL LE(const T &a, const Rest &...rest) noexcept {
    return to_bool(detail::chain(+[](int c) { return c == -1 || c == 0; }, a, rest...));
}
template <class T, class... Rest>
PLC_INLINE BOOL LT(const T &a, const Rest &...rest) noexcept {
    return to_bool(detail::chain(+[](int c) { return c == -1; }, a, rest...));
}
template <class T>
PLC_INLINE BOOL NE(const T &a, const std::type_identity_t<T> &b) noexcept {
    return to_bool(detail::compare(a, b) != 0);
}

// -------------------------------------------------------- time and date ---

namespace detail {
// Sum or difference of two times whose nanoseconds are in floor form (as
// every result here is), worked on the split form: the same value and fault
// as time_wrapped of the nanosecond sum, without its division. A time in any
// other split (a host may force one) takes the general way.
PLC_INLINE TIME time_split_sum(TIME a, TIME b, bool subtract) noexcept {
    const auto normal = [](TIME t) { return static_cast<uint32_t>(t.tv_nsec) < static_cast<uint32_t>(ns_per_s); };
    if (!normal(a) || !normal(b)) [[unlikely]]
        return time_wrapped(subtract ? ns_of(a) - ns_of(b) : ns_of(a) + ns_of(b));
    int64_t sec = subtract ? int64_t{a.tv_sec} - b.tv_sec : int64_t{a.tv_sec} + b.tv_sec;
    int32_t nsec = subtract ? a.tv_nsec - b.tv_nsec : a.tv_nsec + b.tv_nsec;
    if (nsec < 0) {
        nsec += static_cast<int32_t>(ns_per_s);
        --sec;
    } else if (nsec >= ns_per_s) {
        nsec -= static_cast<int32_t>(ns_per_s);
        ++sec;
    }
    if (sec > INT32_MAX || sec < INT32_MIN) report_fault(fault::integer_overflow);
    return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec))), nsec};
}
}  // namespace detail

PLC_INLINE TIME ADD(TIME a, TIME b) noexcept { return detail::time_split_sum(a, b, false); }
PLC_INLINE TIME SUB(TIME a, TIME b) noexcept { return detail::time_split_sum(a, b, true); }
inline TIME ADD_TIME(TIME a, TIME b) noexcept { return ADD(a, b); }
inline TIME SUB_TIME(TIME a, TIME b) noexcept { return SUB(a, b); }

// A time of day is clock time: sums and differences wrap at midnight.
inline TOD ADD_TOD_TIME(TOD a, TIME b) noexcept {
    return detail::time_of(detail::floor_mod(detail::ns_of(a) + detail::ns_of(b), detail::ns_per_day));
}
inline TOD SUB_TOD_TIME(TOD a, TIME b) noexcept {
    return detail::time_of(detail::floor_mod(detail::ns_of(a) - detail::ns_of(b), detail::ns_per_day));
}
inline TIME SUB_TOD_TOD(TOD a, TOD b) noexcept {
    return detail::time_wrapped(detail::ns_of(a) - detail::ns_of(b));
}
inline DT ADD_DT_TIME(DT a, TIME b) noexcept {
    return detail::date_time_ranged(detail::ns_of(a) + detail::ns_of(b));
}
inline DT SUB_DT_TIME(DT a, TIME b) noexcept {
    return detail::date_time_ranged(detail::ns_of(a) - detail::ns_of(b));
}
inline TIME SUB_DT_DT(DT a, DT b) noexcept {
    return detail::time_wrapped(detail::ns_of(a) - detail::ns_of(b));
}
inline TIME SUB_DATE_DATE(DATE a, DATE b) noexcept {
    return detail::time_wrapped(detail::ns_of(a) - detail::ns_of(b));
}
// The date's midnight plus the time of day (taken modulo a day).
inline DT CONCAT_DATE_TOD(DATE d, TOD t) noexcept {
    int64_t midnight = detail::ns_of(d) - detail::floor_mod(detail::ns_of(d), detail::ns_per_day);
    return detail::date_time_ranged(midnight + detail::floor_mod(detail::ns_of(t), detail::ns_per_day));
}
// The midnight of a DT's day; a DT on the day before DATE's first midnight
// has no DATE, and clamps to that first one.
inline DATE DT_TO_DATE(DT v) noexcept {
    int64_t ns = detail::ns_of(v);
    int64_t midnight = ns - detail::floor_mod(ns, detail::ns_per_day);
    if (midnight < iec::date_first_day * iec::ns_per_day) {
        report_fault(fault::date_range);
        midnight = iec::date_first_day * iec::ns_per_day;
    }
    return detail::time_of(midnight);
}
inline TOD DT_TO_TOD(DT v) noexcept {
    return detail::time_of(detail::floor_mod(detail::ns_of(v), detail::ns_per_day));
}

// MUL_TIME and DIV_TIME: a duration scaled by a number; the result is cut to
// whole nanoseconds toward zero. DIV_TIME by zero gives T#0s.
template <number N>
inline TIME MUL_TIME(TIME a, N factor) noexcept {
    if constexpr (integer<N>) {
        // The exact product (a ULINT factor may exceed int64), its seconds
        // wrapped modulo 2^32 like any TIME beyond the range.
        __int128 p = static_cast<__int128>(detail::ns_of(a)) * static_cast<__int128>(factor);
        if (p > INT64_MAX || p < INT64_MIN) {
            report_fault(fault::integer_overflow);
            __int128 sec = p / detail::ns_per_s, rem = p % detail::ns_per_s;
            if (rem < 0) {
                rem += detail::ns_per_s;
                --sec;
            }
            return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned __int128>(sec))),
                            static_cast<int32_t>(rem)};
        }
        return detail::time_wrapped(static_cast<int64_t>(p));
    } else {
        long double r = static_cast<long double>(detail::ns_of(a)) * factor;
        if (!(std::fabs(r) < 9.2e18L)) {
            report_fault(fault::integer_overflow);
            return IEC_TIME{0, 0};
        }
        return detail::time_wrapped(static_cast<int64_t>(r));
    }
}
template <number N>
inline TIME DIV_TIME(TIME a, N divisor) noexcept {
    if (divisor == 0) {
        report_fault(fault::division_by_zero);
        return IEC_TIME{0, 0};
    }
    if constexpr (integer<N>) {
        if constexpr (std::is_unsigned_v<N>) {
            if (static_cast<uint64_t>(divisor) > static_cast<uint64_t>(INT64_MAX)) return IEC_TIME{0, 0};
        }
        return detail::time_of(detail::ns_of(a) / static_cast<int64_t>(divisor));
    } else {
        long double r = static_cast<long double>(detail::ns_of(a)) / divisor;
        if (!(std::fabs(r) < 9.2e18L)) {
            report_fault(fault::integer_overflow);
            return IEC_TIME{0, 0};
        }
        return detail::time_wrapped(static_cast<int64_t>(r));
    }
}
template <number N>
PLC_INLINE TIME MUL(TIME a, N factor) noexcept { return MUL_TIME(a, factor); }
template <number N>
PLC_INLINE TIME DIV(TIME a, N divisor) noexcept { return DIV_TIME(a, divisor); }

// --------------------------------------------------------------- strings ---
// Positions count from 1. Every result longer than 126 characters is cut to
// 126 (fault string_too_long); a position or length outside the string is
// clamped to it (fault string_position).

namespace detail {

inline int length_of(const IEC_STRING &s) noexcept {
    return std::clamp<int>(s.len, 0, IEC_STRING_CAPACITY);
}

// Appends n bytes to out, cutting at the capacity; true when all fitted.
inline bool append(IEC_STRING &out, const uint8_t *bytes, int n) noexcept {
    int have = length_of(out);
    int room = IEC_STRING_CAPACITY - have;
    int take = std::min(std::max(n, 0), room);
    if (take > 0) std::memcpy(out.body + have, bytes, static_cast<std::size_t>(take));
    out.len = static_cast<int8_t>(have + take);
    return take == n;
}

inline IEC_STRING empty_string() noexcept {
    IEC_STRING s;
    std::memset(&s, 0, sizeof s);
    return s;
}

// A length argument of any integer type as a count 0..126; negative ones and
// ones beyond `available` are clamped (and reported).
template <integer L>
inline int clamp_count(L l, int available) noexcept {
    if (l < 0) {
        report_fault(fault::string_position);
        return 0;
    }
    if (static_cast<uint64_t>(l) > static_cast<uint64_t>(available)) {
        report_fault(fault::string_position);
        return available;
    }
    return static_cast<int>(l);
}

// A 1-based position within 1..limit, clamped (and reported) when outside.
template <integer P>
inline int clamp_position(P p, int limit) noexcept {
    if (p < 1) {
        report_fault(fault::string_position);
        return 1;
    }
    if (static_cast<uint64_t>(p) > static_cast<uint64_t>(limit)) {
        report_fault(fault::string_position);
        return limit;
    }
    return static_cast<int>(p);
}

// The characters that MID, DELETE and REPLACE address: L from position P,
// P clamped to 1..LEN + 1 and L to what is left from there. `first` is
// 0-based.
struct span {
    int first;
    int count;
};
template <integer L, integer P>
inline span clamp_span(int len, L l, P p) noexcept {
    int start = clamp_position(p, len + 1);
    return span{start - 1, clamp_count(l, len - start + 1)};
}

}  // namespace detail

// A STRING from C++ text; cut to 126 characters (reported).
inline IEC_STRING make_string(const char *text, std::size_t n) noexcept {
    IEC_STRING s = detail::empty_string();
    if (n > IEC_STRING_CAPACITY) {
        report_fault(fault::string_too_long);
        n = IEC_STRING_CAPACITY;
    }
    std::memcpy(s.body, text, n);
    s.len = static_cast<int8_t>(n);
    return s;
}
inline IEC_STRING make_string(const char *text) noexcept {
    return make_string(text, std::strlen(text));
}

template <integer R = INT>
inline R LEN(const IEC_STRING &s) noexcept {
    return static_cast<R>(detail::length_of(s));
}

template <integer L>
inline IEC_STRING LEFT(const IEC_STRING &in, L l) noexcept {
    IEC_STRING out = detail::empty_string();
    int n = detail::clamp_count(l, detail::length_of(in));
    detail::append(out, in.body, n);
    return out;
}

template <integer L>
inline IEC_STRING RIGHT(const IEC_STRING &in, L l) noexcept {
    IEC_STRING out = detail::empty_string();
    int len = detail::length_of(in);
    int n = detail::clamp_count(l, len);
    detail::append(out, in.body + (len - n), n);
    return out;
}

// MID(IN, L, P): L characters from position P. P is clamped to 1..LEN + 1
// (LEN + 1 gives an empty result), L to what is left from P.
template <integer L, integer P>
inline IEC_STRING MID(const IEC_STRING &in, L l, P p) noexcept {
    IEC_STRING out = detail::empty_string();
    detail::span s = detail::clamp_span(detail::length_of(in), l, p);
    detail::append(out, in.body + s.first, s.count);
    return out;
}

// CONCAT: extensible; the result is cut at 126 characters.
template <class... More>
inline IEC_STRING CONCAT(const IEC_STRING &first, const More &...more) noexcept {
    IEC_STRING out = detail::empty_string();
    bool whole = detail::append(out, first.body, detail::length_of(first));
    ((whole = detail::append(out, more.body, detail::length_of(more)) && whole), ...);
    if (!whole) report_fault(fault::string_too_long);
    return out;
}

// INSERT(IN1, IN2, P): IN2 after the first P characters of IN1; P is clamped
// to 0..LEN(IN1).
template <integer P>
inline IEC_STRING INSERT(const IEC_STRING &in1, const IEC_STRING &in2, P p) noexcept {
    int len = detail::length_of(in1);
    int at = detail::clamp_count(p, len);
    IEC_STRING out = detail::empty_string();
    bool whole = detail::append(out, in1.body, at);
    whole = detail::append(out, in2.body, detail::length_of(in2)) && whole;
    whole = detail::append(out, in1.body + at, len - at) && whole;
    if (!whole) report_fault(fault::string_too_long);
    return out;
}

// DELETE(IN, L, P): removes L characters from position P (both clamped as
// in MID).
template <integer L, integer P>
inline IEC_STRING DELETE(const IEC_STRING &in, L l, P p) noexcept {
    int len = detail::length_of(in);
    detail::span s = detail::clamp_span(len, l, p);
    IEC_STRING out = detail::empty_string();
    detail::append(out, in.body, s.first);
    detail::append(out, in.body + s.first + s.count, len - s.first - s.count);
    return out;
}

// REPLACE(IN1, IN2, L, P): L characters of IN1 from position P replaced by
// IN2 (P and L clamped as in MID; the result cut at 126).
template <integer L, integer P>
inline IEC_STRING REPLACE(const IEC_STRING &in1, const IEC_STRING &in2, L l, P p) noexcept {
    int len = detail::length_of(in1);
    detail::span s = detail::clamp_span(len, l, p);
    IEC_STRING out = detail::empty_string();
    bool whole = detail::append(out, in1.body, s.first);
    whole = detail::append(out, in2.body, detail::length_of(in2)) && whole;
    whole = detail::append(out, in1.body + s.first + s.count, len - s.first - s.count) && whole;
    if (!whole) report_fault(fault::string_too_long);
    return out;
}

// FIND(IN1, IN2): position of the first occurrence of IN2 in IN1, 0 when
// there is none (also for an empty IN2).
template <integer R = INT>
inline R FIND(const IEC_STRING &in1, const IEC_STRING &in2) noexcept {
    int l1 = detail::length_of(in1);
    int l2 = detail::length_of(in2);
    if (l2 == 0 || l2 > l1) return 0;
    for (int i = 0; i + l2 <= l1; ++i) {
        if (std::memcmp(in1.body + i, in2.body, static_cast<std::size_t>(l2)) == 0) {
            return static_cast<R>(i + 1);
        }
    }
    return 0;
}

// -------------------------------------------------------- the intrinsic ---

// LOGGER's call: LogMessage with the low 8 bits of the level and the text.
// A negative length byte is passed on sign-extended, so that LogMessage
// refuses it as too big and says so at level 0; a length above 126 is cut to
// the text the string holds.
inline BOOL log_message(DINT level, const IEC_STRING &msg) noexcept {
    int32_t length = msg.len;
    if (length > IEC_STRING_CAPACITY) length = IEC_STRING_CAPACITY;
    return to_bool(LogMessage(static_cast<uint8_t>(level),
                              reinterpret_cast<char *>(const_cast<uint8_t *>(msg.body)),
                              static_cast<uint32_t>(length)) != 0);
}

}  // namespace plc::stdfn

#include "iec_conversions.h"
#include "iec_long_time.h"
