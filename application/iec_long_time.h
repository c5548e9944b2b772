// iec_long_time.h - LTIME for generated code: a signed 64-bit count of
// nanoseconds, held in an IEC_LINT cell, and the functions of its
// arithmetic and conversions.
//
// Included by iec_functions.h, whose contracts hold here too: nothing
// allocates, blocks or throws; each function runs on the thread that runs
// the program; every fault has one defined outcome, reported once per kind.
//   - ADD_LTIME, SUB_LTIME, MUL_LTIME by an integer, unary minus: wrap
//     modulo 2^64 (integer overflow).
//   - MUL_LTIME and DIV_LTIME by a real: cut to whole nanoseconds toward
//     zero; a result beyond the range, or NaN, gives LTIME#0s (integer
//     overflow), as MUL_TIME does.
//   - DIV_LTIME by zero: LTIME#0s (division by zero).
//   - LTIME_TO_TIME beyond TIME's range: clamped to its nearer end
//     (conversion out of range).
//   - STRING_TO_LTIME of a text that is no LTIME literal: LTIME#0s.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

namespace plc::stdfn {

using LTIME = LINT;

inline LTIME ADD_LTIME(LTIME a, LTIME b) noexcept { return ADD(a, b); }
inline LTIME SUB_LTIME(LTIME a, LTIME b) noexcept { return SUB(a, b); }

namespace detail {

// A real result of LTIME arithmetic, cut toward zero.
inline LTIME long_time_of_real(long double r) noexcept {
    if (!(std::fabs(r) < 9.2e18L)) {
        report_fault(fault::integer_overflow);
        return 0;
    }
    return static_cast<LTIME>(r);
}

// An exact result, wrapped to 64 bits where it does not fit.
inline LTIME long_time_wrapped(__int128 r) noexcept {
    if (r < INT64_MIN || r > INT64_MAX) report_fault(fault::integer_overflow);
    return static_cast<LTIME>(static_cast<uint64_t>(static_cast<unsigned __int128>(r)));
}

}  // namespace detail

template <number N>
inline LTIME MUL_LTIME(LTIME a, N factor) noexcept {
    if constexpr (integer<N>) return detail::long_time_wrapped(static_cast<__int128>(a) * static_cast<__int128>(factor));
    else return detail::long_time_of_real(static_cast<long double>(a) * factor);
}

template <number N>
inline LTIME DIV_LTIME(LTIME a, N divisor) noexcept {
    if (divisor == 0) {
        report_fault(fault::division_by_zero);
        return 0;
    }
    if constexpr (integer<N>) return detail::long_time_wrapped(static_cast<__int128>(a) / static_cast<__int128>(divisor));
    else return detail::long_time_of_real(static_cast<long double>(a) / divisor);
}

inline LTIME TIME_TO_LTIME(TIME t) noexcept { return detail::ns_of(t); }

inline TIME LTIME_TO_TIME(LTIME v) noexcept {
    if (v < iec::time_min_ns || v > iec::time_max_ns) {
        report_fault(fault::conversion_range);
        return detail::time_of(v < iec::time_min_ns ? iec::time_min_ns : iec::time_max_ns);
    }
    return detail::time_of(v);
}

// LTIME#1d2h3m4s5ms6us7ns, as the literal reads back.
inline STRING LTIME_TO_STRING(LTIME v) noexcept {
    char buf[iec::value_text_max];
    iec::writer w{buf, sizeof buf};
    iec::format_duration(w, v, "LTIME#");
    return make_string(buf, w.n);
}

// A literal with its prefix (LTIME# or LT#, any case), blanks around it
// ignored.
inline LTIME STRING_TO_LTIME(const STRING &s) noexcept {
    std::string_view t(reinterpret_cast<const char *>(s.body), static_cast<std::size_t>(detail::length_of(s)));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    const std::size_t hash = t.find('#');
    int64_t ns = 0;
    if (hash == std::string_view::npos ||
        !(iec::detail::same_word(t.substr(0, hash), "LTIME") || iec::detail::same_word(t.substr(0, hash), "LT")) ||
        iec::parse_long_duration(t.substr(hash + 1), &ns) != iec::status::ok) {
        report_fault(fault::string_conversion);
        return 0;
    }
    return ns;
}

}  // namespace plc::stdfn
