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
//   - to a bit string (BYTE..LWORD) from an integer or bit string: the low
//     bits of the two's complement, no fault; from REAL/LREAL: rounded, then
//     clamped to the bit string's unsigned range;
//   - to REAL/LREAL: the nearest representable value;
//   - TIME with a number: milliseconds (TIME_TO_DINT(T#1.5s) = 1500;
//     DINT_TO_TIME(1500) = T#1.5s; REAL gives fractions of a millisecond);
//   - DT_TO_DATE, DT_TO_TOD: the date's midnight and the time of day
//     (in iec_functions.h);
//   - to STRING: the literal form without type prefix for numbers
//     ("-5", "1.5", "TRUE") and with it for times ("T#1s500ms",
//     "D#2024-02-29", "TOD#12:30:00.5", "DT#2024-02-29-12:30:00");
//   - from STRING: the same forms (numbers also with a 16#, 8# or 2# base
//     and '_' separators, times with or without their prefix); a text that
//     is not one gives 0 (fault string_conversion).
//   - TRUNC: REAL/LREAL toward zero, clamped as above.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

struct text {
    char bytes[IEC_STRING_CAPACITY];
    std::size_t n = 0;
    void put(const char *s) noexcept {
        while (*s && n < sizeof bytes) bytes[n++] = *s++;
    }
    void put(char c) noexcept {
        if (n < sizeof bytes) bytes[n++] = c;
    }
    template <integer I>
    void number(I v, int min_digits = 1) noexcept {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        (void)ec;
        std::size_t len = static_cast<std::size_t>(end - digits);
        for (std::size_t i = len; i < static_cast<std::size_t>(min_digits); ++i) put('0');
        for (std::size_t i = 0; i < len; ++i) put(digits[i]);
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), and back.
inline void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) noexcept {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = year + (*m <= 2 ? 1 : 0);
}
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline void put_duration(text &t, int64_t ns) noexcept {
    t.put("T#");
    if (ns < 0) {
        t.put('-');
        ns = -ns;  // |ns| of a 32-bit-second TIME fits
    }
    if (ns == 0) {
        t.put("0s");
        return;
    }
    struct unit {
        int64_t size;
        const char *name;
    };
    static constexpr unit units[] = {{86400 * detail::ns_per_s, "d"}, {3600 * detail::ns_per_s, "h"},
                                     {60 * detail::ns_per_s, "m"},    {detail::ns_per_s, "s"},
                                     {detail::ns_per_ms, "ms"},       {1000, "us"},
                                     {1, "ns"}};
    for (const unit &u : units) {
        int64_t count = ns / u.size;
        ns %= u.size;
        if (count != 0) {
            t.number(count);
            t.put(u.name);
        }
    }
}

inline void put_time_of_day(text &t, int64_t ns) noexcept {
    int64_t s = ns / detail::ns_per_s;
    int64_t frac = ns % detail::ns_per_s;
    t.number(s / 3600, 2);
    t.put(':');
    t.number(s / 60 % 60, 2);
    t.put(':');
    t.number(s % 60, 2);
    if (frac != 0) {
        t.put('.');
        char digits[10];
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        int last = 8;
        while (last > 0 && digits[last] == '0') --last;
        for (int i = 0; i <= last; ++i) t.put(digits[i]);
    }
}

inline void put_date(text &t, int64_t ns) noexcept {
    int64_t days = (ns - detail::floor_mod(ns, detail::ns_per_day)) / detail::ns_per_day;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    t.number(y, 4);
    t.put('-');
    t.number(m, 2);
    t.put('-');
    t.number(d, 2);
}

template <class From>
inline IEC_STRING to_string(typename From::type v) noexcept {
    text t;
    if constexpr (From::k == kind::boolean) {
        t.put(v ? "TRUE" : "FALSE");
    } else if constexpr (is_integer(From::k)) {
        t.number(v);
    } else if constexpr (From::k == kind::real) {
        auto [end, ec] = std::to_chars(t.bytes, t.bytes + sizeof t.bytes, v);
        t.n = ec == std::errc() ? static_cast<std::size_t>(end - t.bytes) : 0;
        // A whole number still reads as a REAL: "2.0", not "2".
        if (std::isfinite(v) && std::memchr(t.bytes, '.', t.n) == nullptr &&
            std::memchr(t.bytes, 'e', t.n) == nullptr)
            t.put(".0");
    } else if constexpr (From::k == kind::time) {
        put_duration(t, detail::ns_of(v));
    } else if constexpr (From::k == kind::date) {
        t.put("D#");
        put_date(t, detail::ns_of(v));
    } else if constexpr (From::k == kind::tod) {
        t.put("TOD#");
        put_time_of_day(t, detail::floor_mod(detail::ns_of(v), detail::ns_per_day));
    } else if constexpr (From::k == kind::dt) {
        t.put("DT#");
        put_date(t, detail::ns_of(v));
        t.put('-');
        put_time_of_day(t, detail::floor_mod(detail::ns_of(v), detail::ns_per_day));
    }
    return make_string(t.bytes, t.n);
}

// ---- parsing ----

struct cursor {
    const char *p;
    const char *end;
    bool done() const noexcept { return p == end; }
    bool eat(char c) noexcept {
        if (p != end && (*p == c || (c >= 'A' && c <= 'Z' && *p == c - 'A' + 'a'))) {
            ++p;
            return true;
        }
        return false;
    }
    bool eat_word(const char *w) noexcept {
        const char *save = p;
        for (; *w; ++w) {
            if (!eat(*w)) {
                p = save;
                return false;
            }
        }
        return true;
    }
};

// Unsigned digits in `base`, '_' between digits allowed; false if none or
// too large for 64 bits.
inline bool parse_digits(cursor &c, unsigned base, uint64_t *out) noexcept {
    uint64_t v = 0;
    bool any = false;
    while (!c.done()) {
        char ch = *c.p;
        unsigned digit;
        if (ch == '_' && any) {
            ++c.p;
            continue;
        }
        if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
        else if (ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
        else break;
        if (digit >= base) break;
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, digit, &v)) return false;
        any = true;
        ++c.p;
    }
    *out = v;
    return any;
}

// An integer literal: [sign] digits, or base#digits (16#FF, 2#1010, 8#17).
inline bool parse_integer(cursor &c, bool *negative, uint64_t *magnitude) noexcept {
    *negative = false;
    if (c.eat('-')) *negative = true;
    else c.eat('+');
    cursor save = c;
    uint64_t v = 0;
    if (!parse_digits(c, 10, &v)) return false;
    if (c.eat('#')) {
        if (v != 2 && v != 8 && v != 16) return false;
        unsigned base = static_cast<unsigned>(v);
        if (!parse_digits(c, base, &v)) return false;
    } else {
        (void)save;
    }
    *magnitude = v;
    return true;
}

// A duration: [T#|TIME#][-]{number unit}, units d h m s ms us ns, with a
// fraction allowed on each number.
inline bool parse_duration(cursor &c, int64_t *ns) noexcept {
    if (!c.eat_word("TIME#")) c.eat_word("T#");
    bool negative = c.eat('-');
    long double total = 0;
    bool any = false;
    while (!c.done()) {
        const char *start = c.p;
        while (!c.done() && ((*c.p >= '0' && *c.p <= '9') || *c.p == '.' || *c.p == '_')) ++c.p;
        if (c.p == start) return false;
        char buf[40];
        std::size_t n = 0;
        for (const char *q = start; q != c.p && n < sizeof buf; ++q) {
            if (*q != '_') buf[n++] = *q;
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(buf, buf + n, value);
        if (ec != std::errc() || ptr != buf + n) return false;
        long double unit;
        if (c.eat_word("MS")) unit = 1e6L;
        else if (c.eat_word("US")) unit = 1e3L;
        else if (c.eat_word("NS")) unit = 1;
        else if (c.eat('D')) unit = 86400e9L;
        else if (c.eat('H')) unit = 3600e9L;
        else if (c.eat('M')) unit = 60e9L;
        else if (c.eat('S')) unit = 1e9L;
        else return false;
        total += value * unit;
        any = true;
        c.eat('_');
    }
    if (!any) return false;
    if (negative) total = -total;
    if (!(std::fabs(total) < 2.1e18L)) return false;
    *ns = static_cast<int64_t>(std::llroundl(total));
    return true;
}

inline bool parse_date(cursor &c, int64_t *ns) noexcept {
    uint64_t y, m, d;
    if (!parse_digits(c, 10, &y) || !c.eat('-') || !parse_digits(c, 10, &m) || !c.eat('-') ||
        !parse_digits(c, 10, &d))
        return false;
    if (m < 1 || m > 12 || d < 1 || d > 31 || y > 9999) return false;
    int64_t days = days_from_civil(static_cast<int64_t>(y), static_cast<unsigned>(m),
                                   static_cast<unsigned>(d));
    // Reject dates that the civil calendar moved (2023-02-30).
    int64_t y2;
    unsigned m2, d2;
    civil_from_days(days, &y2, &m2, &d2);
    if (m2 != m || d2 != d) return false;
    *ns = days * detail::ns_per_day;
    return true;
}

inline bool parse_time_of_day(cursor &c, int64_t *ns) noexcept {
    uint64_t h, m, s;
    if (!parse_digits(c, 10, &h) || !c.eat(':') || !parse_digits(c, 10, &m) || !c.eat(':') ||
        !parse_digits(c, 10, &s))
        return false;
    if (h > 23 || m > 59 || s > 59) return false;
    int64_t frac = 0;
    if (c.eat('.')) {
        int64_t scale = detail::ns_per_s / 10;
        bool any = false;
        while (!c.done() && *c.p >= '0' && *c.p <= '9') {
            frac += (*c.p - '0') * scale;
            scale /= 10;
            ++c.p;
            any = true;
        }
        if (!any) return false;
    }
    *ns = static_cast<int64_t>(h * 3600 + m * 60 + s) * detail::ns_per_s + frac;
    return true;
}

template <class To>
inline typename To::type from_string(const IEC_STRING &s) noexcept {
    using T = typename To::type;
    int len = detail::length_of(s);
    const char *b = reinterpret_cast<const char *>(s.body);
    // Leading and trailing blanks are not part of the value.
    int first = 0, last = len;
    while (first < last && (b[first] == ' ' || b[first] == '\t')) ++first;
    while (last > first && (b[last - 1] == ' ' || b[last - 1] == '\t')) --last;
    cursor c{b + first, b + last};
    bool ok = false;
    T result{};
    if constexpr (To::k == kind::boolean) {
        if (c.eat_word("TRUE") || c.eat_word("1")) {
            result = 1;
            ok = c.done();
        } else if (c.eat_word("FALSE") || c.eat_word("0")) {
            result = 0;
            ok = c.done();
        }
    } else if constexpr (is_integer(To::k)) {
        bool negative = false;
        uint64_t magnitude = 0;
        if (parse_integer(c, &negative, &magnitude) && c.done()) {
            ok = true;
            if (!negative) {
                result = clamp_integer<T>(magnitude);
            } else if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1u) {
                int64_t v = magnitude == static_cast<uint64_t>(INT64_MAX) + 1u
                                ? INT64_MIN
                                : -static_cast<int64_t>(magnitude);
                if constexpr (To::k == kind::bits) result = static_cast<T>(v);
                else result = clamp_integer<T>(v);
            } else {
                result = clamp_integer<T>(INT64_MIN);
            }
        }
    } else if constexpr (To::k == kind::real) {
        char buf[80];
        std::size_t n = 0;
        for (const char *q = c.p; q != c.end && n < sizeof buf; ++q) {
            if (*q != '_') buf[n++] = *q;
        }
        const char *start = buf;
        if (n > 0 && buf[0] == '+') ++start;
        auto [ptr, ec] = std::from_chars(start, buf + n, result);
        ok = (ec == std::errc() || ec == std::errc::result_out_of_range) && ptr == buf + n && n > 0;
    } else if constexpr (To::k == kind::time) {
        int64_t ns = 0;
        ok = parse_duration(c, &ns) && c.done();
        if (ok) result = detail::time_wrapped(ns);
    } else if constexpr (To::k == kind::date) {
        int64_t ns = 0;
        if (!c.eat_word("DATE#")) c.eat_word("D#");
        ok = parse_date(c, &ns) && c.done();
        if (ok) result = detail::time_wrapped(ns);
    } else if constexpr (To::k == kind::tod) {
        int64_t ns = 0;
        if (!c.eat_word("TIME_OF_DAY#") && !c.eat_word("TOD#")) c.eat_word("T#");
        ok = parse_time_of_day(c, &ns) && c.done();
        if (ok) result = detail::time_of(ns);
    } else if constexpr (To::k == kind::dt) {
        int64_t day = 0, tod = 0;
        if (!c.eat_word("DATE_AND_TIME#")) c.eat_word("DT#");
        ok = parse_date(c, &day) && c.eat('-') && parse_time_of_day(c, &tod) && c.done();
        if (ok) result = detail::time_wrapped(day + tod);
    }
    if (!ok) {
        report_fault(fault::string_conversion);
        return T{};
    }
    return result;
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
            long double ns = static_cast<long double>(v) * 1e6L;
            if (std::isnan(v) || !(std::fabs(ns) < 2.1e18L)) {
                report_fault(fault::conversion_range);
                if (std::isnan(v)) return IEC_TIME{0, 0};
                return detail::time_wrapped(ns < 0 ? INT64_MIN / 4 : INT64_MAX / 4);
            }
            return detail::time_wrapped(static_cast<int64_t>(std::llroundl(ns)));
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
    } else if constexpr (kt == kind::bits) {
        return static_cast<T>(v);  // the low bits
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
