// iec_conversions.h - the type conversions *_TO_* and TRUNC, part of
// iec_functions.h (include that one).
//
// Rules, for every pair that exists:
//   - to BOOL: non-zero (or a non-empty "TRUE"/"1" text) is TRUE;
//   - from BOOL: 0 or 1;
//   - to a signed or unsigned integer: the value, clamped to the target's
//     range when it lies outside (fault conversion_range); REAL and LREAL
//     are rounded to the nearest integer, halves away from zero, and NaN
//     gives 0;
//   - between a bit string (BYTE..LWORD) and an integer or another bit
//     string, either way: a binary transfer, the two's-complement bits cut
//     or zero-extended to the target's width, no fault (WORD_TO_INT(16#FFFF)
//     = -1, BYTE_TO_SINT(16#80) = -128, INT_TO_WORD(-1) = 16#FFFF); to a bit
//     string from REAL/LREAL: rounded, then clamped to its unsigned range;
//   - to REAL/LREAL: the nearest representable value;
//   - TIME with a number: milliseconds (TIME_TO_DINT(T#1.5s) = 1500;
//     DINT_TO_TIME(1500) = T#1.5s; REAL gives fractions of a millisecond,
//     rounded to the nanosecond, and clamps to the TIME range beyond it);
//   - DT_TO_DATE, DT_TO_TOD: the date's midnight and the time of day
//     (in iec_functions.h);
//   - to STRING: the literal form without type prefix for numbers
//     ("-5", "1.5", "1.0E20", "TRUE") and with it for times ("T#1s500ms",
//     "D#2024-02-29", "TOD#12:30:00.5", "DT#2024-02-29-12:30:00"); it reads
//     back to the same value;
//   - from STRING: a literal of the target type, its prefix optional (the
//     grammar of iec_value.h's parse_value, the one plc-build and plc-host
//     use); an integer beyond the type clamps (fault conversion_range), any
//     other text that is not one gives 0 (fault string_conversion).
//   - TRUNC: REAL/LREAL toward zero, clamped as above.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "iec_value.h"

namespace plc::stdfn {
namespace conv {

enum class kind { boolean, sint, uint, bits, real, time, date, tod, dt, string };

template <class T, kind K>
struct tag {
    using type = T;
    static constexpr kind k = K;
};

using BOOL_t = tag<BOOL, kind::boolean>;
using SINT_t = tag<SINT, kind::sint>;
using INT_t = tag<INT, kind::sint>;
using DINT_t = tag<DINT, kind::sint>;
using LINT_t = tag<LINT, kind::sint>;
using USINT_t = tag<USINT, kind::uint>;
using UINT_t = tag<UINT, kind::uint>;
using UDINT_t = tag<UDINT, kind::uint>;
using ULINT_t = tag<ULINT, kind::uint>;
using BYTE_t = tag<BYTE, kind::bits>;
using WORD_t = tag<WORD, kind::bits>;
using DWORD_t = tag<DWORD, kind::bits>;
using LWORD_t = tag<LWORD, kind::bits>;
using REAL_t = tag<REAL, kind::real>;
using LREAL_t = tag<LREAL, kind::real>;
using TIME_t = tag<TIME, kind::time>;
using DATE_t = tag<DATE, kind::date>;
using TOD_t = tag<TOD, kind::tod>;
using DT_t = tag<DT, kind::dt>;
using STRING_t = tag<STRING, kind::string>;

constexpr bool is_integer(kind k) { return k == kind::sint || k == kind::uint || k == kind::bits; }

// An integer value clamped into T's range (reported when it had to be).
template <integer T, integer S>
inline T clamp_integer(S v) noexcept {
    if (std::in_range<T>(v)) return static_cast<T>(v);
    report_fault(fault::conversion_range);
    if constexpr (std::is_signed_v<S>) {
        if (v < 0) return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

// A real rounded (halves away from zero) and clamped into T's range; NaN 0.
template <integer T, real S>
inline T clamp_real(S v, bool truncate) noexcept {
    if (std::isnan(v)) {
        report_fault(fault::conversion_range);
        return 0;
    }
    long double r = truncate ? std::trunc(static_cast<long double>(v))
                             : std::round(static_cast<long double>(v));
    if (r < static_cast<long double>(std::numeric_limits<T>::min())) {
        report_fault(fault::conversion_range);
        return std::numeric_limits<T>::min();
    }
    // max() + 1 is a power of two, so exact in long double.
    if (r >= static_cast<long double>(std::numeric_limits<T>::max()) + 1.0L) {
        report_fault(fault::conversion_range);
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r);
}

// ---- text forms ----
//
// Both directions go through the IEC value library, so a text means at run
// time what it means to plc-build and to plc-host, and what *_TO_STRING
// writes reads back.

template <class T>
constexpr iec::elem elem_of() noexcept;
#define PLC_STDFN_ELEM(NAME)                                                              \
    template <>                                                                           \
    constexpr iec::elem elem_of<NAME##_t>() noexcept {                                    \
        return iec::elem::NAME;                                                           \
    }
PLC_STDFN_ELEM(BOOL) PLC_STDFN_ELEM(SINT) PLC_STDFN_ELEM(INT) PLC_STDFN_ELEM(DINT) PLC_STDFN_ELEM(LINT)
PLC_STDFN_ELEM(USINT) PLC_STDFN_ELEM(UINT) PLC_STDFN_ELEM(UDINT) PLC_STDFN_ELEM(ULINT) PLC_STDFN_ELEM(BYTE)
PLC_STDFN_ELEM(WORD) PLC_STDFN_ELEM(DWORD) PLC_STDFN_ELEM(LWORD) PLC_STDFN_ELEM(REAL) PLC_STDFN_ELEM(LREAL)
PLC_STDFN_ELEM(TIME) PLC_STDFN_ELEM(DATE) PLC_STDFN_ELEM(TOD) PLC_STDFN_ELEM(DT)
#undef PLC_STDFN_ELEM

template <integer I>
constexpr iec::integer integer_of(I v) noexcept {
    if constexpr (std::is_signed_v<I>) {
        if (v < 0) return {true, static_cast<uint64_t>(-(static_cast<int64_t>(v) + 1)) + 1};
    }
    return {false, static_cast<uint64_t>(v)};
}

template <class From>
inline IEC_STRING to_string(typename From::type v) noexcept {
    char buf[iec::value_text_max];
    iec::writer w{buf, sizeof buf};
    iec::value value;
    if constexpr (From::k == kind::boolean) {
        value.whole.magnitude = v != 0;
    } else if constexpr (is_integer(From::k)) {
        value.whole = integer_of(v);
    } else if constexpr (From::k == kind::real) {
        value.real = v;
    } else {
        value.ns = detail::ns_of(v);
    }
    iec::format_value(w, elem_of<From>(), value);
    return make_string(buf, w.n);
}

template <class To>
inline typename To::type from_string(const IEC_STRING &s) noexcept {
    using T = typename To::type;
    std::string_view t(reinterpret_cast<const char *>(s.body), static_cast<std::size_t>(detail::length_of(s)));
    iec::value v;
    iec::status st = iec::parse_value(elem_of<To>(), t, &v);
    if constexpr (is_integer(To::k)) {
        // A number beyond the type clamps, as the other conversions do.
        if (st == iec::status::out_of_range) {
            report_fault(fault::conversion_range);
            return t.find('-') != std::string_view::npos ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        }
    }
    if (st != iec::status::ok) {
        report_fault(fault::string_conversion);
        return T{};
    }
    if constexpr (To::k == kind::boolean) {
        return to_bool(v.whole.magnitude != 0);
    } else if constexpr (is_integer(To::k)) {
        return static_cast<T>(iec::bits_of(v.whole, sizeof(T)));
    } else if constexpr (To::k == kind::real) {
        return static_cast<T>(v.real);
    } else {
        return detail::time_of(v.ns);
    }
}

// ---- the conversion of one value ----

template <class To, class From>
inline typename To::type convert(typename From::type v) noexcept {
    using T = typename To::type;
    constexpr kind kt = To::k;
    constexpr kind kf = From::k;
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (kt == kind::string) {
        return to_string<From>(v);
    } else if constexpr (kf == kind::string) {
        return from_string<To>(v);
    } else if constexpr (kt == kind::boolean) {
        if constexpr (kf == kind::time) return to_bool(detail::ns_of(v) != 0);
        else return to_bool(v != 0);
    } else if constexpr (kf == kind::boolean) {
        if constexpr (kt == kind::time) return detail::time_of(v ? detail::ns_per_ms : 0);
        else return static_cast<T>(v ? 1 : 0);
    } else if constexpr (kt == kind::time) {
        // Milliseconds to a TIME.
        if constexpr (kf == kind::real) {
            // Rounded to the nearest nanosecond, halves away from zero; a
            // value beyond the TIME range clamps to its nearer end, as a
            // conversion to an integer type clamps, and NaN gives T#0s.
            long double ns = static_cast<long double>(v) * 1e6L;
            if (std::isnan(v)) {
                report_fault(fault::conversion_range);
                return IEC_TIME{0, 0};
            }
            if (ns > static_cast<long double>(iec::time_max_ns) || ns < static_cast<long double>(iec::time_min_ns)) {
                report_fault(fault::conversion_range);
                return detail::time_of(ns < 0 ? iec::time_min_ns : iec::time_max_ns);
            }
            return detail::time_of(static_cast<int64_t>(std::llroundl(ns)));
        } else {
            int64_t ms = 0;
            if constexpr (std::is_unsigned_v<typename From::type>) {
                ms = v > static_cast<uint64_t>(INT64_MAX / detail::ns_per_ms)
                         ? INT64_MAX / detail::ns_per_ms
                         : static_cast<int64_t>(v);
            } else {
                ms = static_cast<int64_t>(v);
            }
            int64_t ns;
            if (__builtin_mul_overflow(ms, detail::ns_per_ms, &ns)) {
                report_fault(fault::conversion_range);
                ns = ms < 0 ? INT64_MIN / 4 : INT64_MAX / 4;
            }
            return detail::time_wrapped(ns);
        }
    } else if constexpr (kf == kind::time) {
        // A TIME to milliseconds.
        int64_t ns = detail::ns_of(v);
        if constexpr (kt == kind::real) {
            return static_cast<T>(static_cast<long double>(ns) / 1e6L);
        } else {
            int64_t ms = ns / detail::ns_per_ms;
            if constexpr (kt == kind::bits) return static_cast<T>(ms);
            else return clamp_integer<T>(ms);
        }
    } else if constexpr (kt == kind::real) {
        return static_cast<T>(v);
    } else if constexpr (kf == kind::real) {
        if constexpr (kt == kind::bits) return clamp_real<T>(v, false);
        else return clamp_real<T>(v, false);
    } else if constexpr (kt == kind::bits || kf == kind::bits) {
        // Between a bit string and an integer the bits are carried over as
        // they are (two's complement), cut or zero-extended to the target's
        // width: WORD_TO_INT(16#FFFF) is -1, INT_TO_WORD(-1) is 16#FFFF.
        return static_cast<T>(v);
    } else {
        return clamp_integer<T>(v);
    }
}

}  // namespace conv

// The typed names. A name is defined for each pair below; pairs that mean
// nothing (TIME_TO_DATE, DATE_TO_INT, ...) don't exist, so using one is a
// C++ error that the compiler's checks keep from reaching generated code.
#define PLC_STDFN_CONVERSION(FROM, TO)                                                    \
    inline TO FROM##_TO_##TO(const FROM &v) noexcept {                                   \
        return conv::convert<conv::TO##_t, conv::FROM##_t>(v);                            \
    }

// Between the numeric, bit-string and BOOL types, and TIME, each to each.
#define PLC_STDFN_NUMERIC_TARGETS(FROM)                                                   \
    PLC_STDFN_CONVERSION(FROM, BOOL)                                                      \
    PLC_STDFN_CONVERSION(FROM, SINT)                                                      \
    PLC_STDFN_CONVERSION(FROM, INT)                                                       \
    PLC_STDFN_CONVERSION(FROM, DINT)                                                      \
    PLC_STDFN_CONVERSION(FROM, LINT)                                                      \
    PLC_STDFN_CONVERSION(FROM, USINT)                                                     \
    PLC_STDFN_CONVERSION(FROM, UINT)                                                      \
    PLC_STDFN_CONVERSION(FROM, UDINT)                                                     \
    PLC_STDFN_CONVERSION(FROM, ULINT)                                                     \
    PLC_STDFN_CONVERSION(FROM, BYTE)                                                      \
    PLC_STDFN_CONVERSION(FROM, WORD)                                                      \
    PLC_STDFN_CONVERSION(FROM, DWORD)                                                     \
    PLC_STDFN_CONVERSION(FROM, LWORD)                                                     \
    PLC_STDFN_CONVERSION(FROM, REAL)                                                      \
    PLC_STDFN_CONVERSION(FROM, LREAL)                                                     \
    PLC_STDFN_CONVERSION(FROM, TIME)                                                      \
    PLC_STDFN_CONVERSION(FROM, STRING)                                                    \
    PLC_STDFN_CONVERSION(STRING, FROM)

PLC_STDFN_NUMERIC_TARGETS(BOOL)
PLC_STDFN_NUMERIC_TARGETS(SINT)
PLC_STDFN_NUMERIC_TARGETS(INT)
PLC_STDFN_NUMERIC_TARGETS(DINT)
PLC_STDFN_NUMERIC_TARGETS(LINT)
PLC_STDFN_NUMERIC_TARGETS(USINT)
PLC_STDFN_NUMERIC_TARGETS(UINT)
PLC_STDFN_NUMERIC_TARGETS(UDINT)
PLC_STDFN_NUMERIC_TARGETS(ULINT)
PLC_STDFN_NUMERIC_TARGETS(BYTE)
PLC_STDFN_NUMERIC_TARGETS(WORD)
PLC_STDFN_NUMERIC_TARGETS(DWORD)
PLC_STDFN_NUMERIC_TARGETS(LWORD)
PLC_STDFN_NUMERIC_TARGETS(REAL)
PLC_STDFN_NUMERIC_TARGETS(LREAL)
PLC_STDFN_NUMERIC_TARGETS(TIME)
PLC_STDFN_CONVERSION(DATE, STRING)
PLC_STDFN_CONVERSION(STRING, DATE)
PLC_STDFN_CONVERSION(TOD, STRING)
PLC_STDFN_CONVERSION(STRING, TOD)
PLC_STDFN_CONVERSION(DT, STRING)
PLC_STDFN_CONVERSION(STRING, DT)

#undef PLC_STDFN_NUMERIC_TARGETS
#undef PLC_STDFN_CONVERSION

// TRUNC: toward zero. The generic TRUNC gives DINT for REAL and LINT for
// LREAL; the typed REAL_TRUNC_INT etc. give the named type.
inline DINT TRUNC(REAL v) noexcept { return conv::clamp_real<DINT>(v, true); }
inline LINT TRUNC(LREAL v) noexcept { return conv::clamp_real<LINT>(v, true); }

#define PLC_STDFN_TRUNC(FROM, TO)                                                         \
    inline TO FROM##_TRUNC_##TO(FROM v) noexcept { return conv::clamp_real<TO>(v, true); }
#define PLC_STDFN_TRUNC_ALL(FROM)                                                         \
    PLC_STDFN_TRUNC(FROM, SINT)                                                           \
    PLC_STDFN_TRUNC(FROM, INT)                                                            \
    PLC_STDFN_TRUNC(FROM, DINT)                                                           \
    PLC_STDFN_TRUNC(FROM, LINT)                                                           \
    PLC_STDFN_TRUNC(FROM, USINT)                                                          \
    PLC_STDFN_TRUNC(FROM, UINT)                                                           \
    PLC_STDFN_TRUNC(FROM, UDINT)                                                          \
    PLC_STDFN_TRUNC(FROM, ULINT)
PLC_STDFN_TRUNC_ALL(REAL)
PLC_STDFN_TRUNC_ALL(LREAL)
#undef PLC_STDFN_TRUNC_ALL
#undef PLC_STDFN_TRUNC

}  // namespace plc::stdfn
