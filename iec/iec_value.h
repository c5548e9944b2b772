// iec_value.h - the elementary types of the language and the text of their
// values: one table of the 20 types, one grammar for every literal form, one
// formatter, the grammar of directly represented addresses, and the edit
// distance behind near-name suggestions.
//
// Why one header, and why like this: the same text must mean the same value
// to plc-build (literals in a program), to the code compiled into every
// module (STRING_TO_* and *_TO_STRING, which run on the cycle thread) and to
// plc-host (values typed by people and read from maps). So the core below is
// written under the module's rules, and the tools use it unchanged:
//   - header-only, so it is compiled into each module without a library to
//     link, and into plc-build and plc-host the same way;
//   - nothing allocates, throws, locks or touches global state; every
//     function works on a std::string_view and writes into caller storage;
//   - each parser says why it refused (malformed or out of range), so each
//     context reports the one refusal in its own way (a build error that
//     states the range, a run-time fault, a message to the user).
// std::string conveniences for the tools live in iec_text.h.
//
// Values: integers as sign and magnitude (the full ranges of LINT and ULINT
// compare without overflow); REAL and LREAL as double; TIME, DATE, TOD and DT
// as signed nanoseconds (DATE and DT since 1970-01-01 00:00, TOD since
// midnight). The runtime stores a time as two signed 32-bit words, seconds
// then nanoseconds, so every time value must have its whole seconds (rounded
// down) in the signed 32-bit range; a literal outside it is out of range.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace iec {

// ----------------------------------------------------------- the types ---

// Element indices, as the debugger's type codes number them.
enum class elem : uint8_t {
    REAL = 0, LREAL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT,
    TIME, BYTE, WORD, DWORD, LWORD, BOOL, STRING, DATE, TOD, DT,
};
inline constexpr unsigned elem_count = 20;

enum class category : uint8_t { boolean, signed_int, unsigned_int, bits, real, duration, date, time_of_day, date_time, string };

struct type_info {
    const char *name;
    elem index;
    uint8_t size;  // bytes of the value; a STRING: its length byte and 126 characters
    category cat;
    bool negative_min;   // integers: the minimum is -min_magnitude
    uint64_t min_magnitude;
    uint64_t max;        // integers, bit strings and BOOL: the largest value
};

inline constexpr type_info types[elem_count] = {
    {"REAL", elem::REAL, 4, category::real, false, 0, 0},
    {"LREAL", elem::LREAL, 8, category::real, false, 0, 0},
    {"SINT", elem::SINT, 1, category::signed_int, true, 128, 127},
    {"INT", elem::INT, 2, category::signed_int, true, 32768, 32767},
    {"DINT", elem::DINT, 4, category::signed_int, true, 2147483648ull, 2147483647ull},
    {"LINT", elem::LINT, 8, category::signed_int, true, 9223372036854775808ull, 9223372036854775807ull},
    {"USINT", elem::USINT, 1, category::unsigned_int, false, 0, 255},
    {"UINT", elem::UINT, 2, category::unsigned_int, false, 0, 65535},
    {"UDINT", elem::UDINT, 4, category::unsigned_int, false, 0, 4294967295ull},
    {"ULINT", elem::ULINT, 8, category::unsigned_int, false, 0, 18446744073709551615ull},
    {"TIME", elem::TIME, 8, category::duration, false, 0, 0},
    {"BYTE", elem::BYTE, 1, category::bits, false, 0, 255},
    {"WORD", elem::WORD, 2, category::bits, false, 0, 65535},
    {"DWORD", elem::DWORD, 4, category::bits, false, 0, 4294967295ull},
    {"LWORD", elem::LWORD, 8, category::bits, false, 0, 18446744073709551615ull},
    {"BOOL", elem::BOOL, 1, category::boolean, false, 0, 1},
    {"STRING", elem::STRING, 127, category::string, false, 0, 0},
    {"DATE", elem::DATE, 8, category::date, false, 0, 0},
    {"TOD", elem::TOD, 8, category::time_of_day, false, 0, 0},
    {"DT", elem::DT, 8, category::date_time, false, 0, 0},
};

constexpr const type_info &info(elem e) noexcept { return types[static_cast<unsigned>(e)]; }

// The debugger's type code: 20 x kind (0 value cell, 1 input pointer, 2
// output pointer) + element index; 60 is "no debuggable type".
inline constexpr uint32_t no_type_code = 60;
constexpr uint32_t type_code(elem e, unsigned kind) noexcept { return 20 * kind + static_cast<uint32_t>(e); }
// The element of a type code 0..59; false for 60 and beyond.
constexpr bool elem_of_code(uint32_t code, elem *out) noexcept {
    if (code >= no_type_code) return false;
    *out = static_cast<elem>(code % 20);
    return true;
}

constexpr bool is_integer(elem e) noexcept {
    category c = info(e).cat;
    return c == category::signed_int || c == category::unsigned_int || c == category::bits;
}
constexpr bool is_time_like(elem e) noexcept {
    category c = info(e).cat;
    return c == category::duration || c == category::date || c == category::time_of_day || c == category::date_time;
}

namespace detail {
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool same_word(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}
constexpr bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace detail

// A type by its name in any case, the long names of the time types too
// (TIME_OF_DAY, DATE_AND_TIME).
constexpr bool elem_named(std::string_view name, elem *out) noexcept {
    if (detail::same_word(name, "TIME_OF_DAY")) { *out = elem::TOD; return true; }
    if (detail::same_word(name, "DATE_AND_TIME")) { *out = elem::DT; return true; }
    for (const type_info &t : types)
        if (detail::same_word(name, t.name)) { *out = t.index; return true; }
    return false;
}

// The type a literal's prefix (the text before '#') names: a type name, or
// the short forms T, D, TOD and DT.
constexpr bool literal_prefix(std::string_view prefix, elem *out) noexcept {
    if (detail::same_word(prefix, "T")) { *out = elem::TIME; return true; }
    if (detail::same_word(prefix, "D")) { *out = elem::DATE; return true; }
    return elem_named(prefix, out);
}

// -------------------------------------------------------------- parsing ---

enum class status : uint8_t { ok, malformed, out_of_range };

// A whole number as sign and magnitude; zero is never negative.
struct integer {
    bool negative = false;
    uint64_t magnitude = 0;
};

// True when v lies in the range of integer type e (BOOL: 0 or 1).
constexpr bool fits(const integer &v, elem e) noexcept {
    const type_info &t = info(e);
    if (v.negative) return t.negative_min && v.magnitude <= t.min_magnitude;
    return v.magnitude <= t.max;
}

// The value's two's-complement bits, as a type of `bytes` bytes stores them.
constexpr uint64_t bits_of(const integer &v, unsigned bytes) noexcept {
    uint64_t mask = bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    return (v.negative ? ~v.magnitude + 1 : v.magnitude) & mask;
}

namespace detail {

// Digits of `base` with single '_' between two digits; false on anything
// else, on no digits and beyond 64 bits (then *overflow is set).
constexpr bool digits(std::string_view t, unsigned base, uint64_t *out, bool *overflow) noexcept {
    *overflow = false;
    if (t.empty() || t.front() == '_' || t.back() == '_') return false;
    uint64_t v = 0;
    bool big = false;
    char previous = 0;
    for (char c : t) {
        if (c == '_') {
            if (previous == '_') return false;
            previous = c;
            continue;
        }
        previous = c;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        if (v > (std::numeric_limits<uint64_t>::max() - d) / base) big = true;
        v = v * base + d;
    }
    if (big) {
        *overflow = true;
        return false;
    }
    *out = v;
    return true;
}

}  // namespace detail

// [+|-] digits, or [+|-] 2#..., 8#..., 16#...; '_' between digits. A
// magnitude beyond 64 bits is out of range.
constexpr status parse_integer(std::string_view t, integer *out) noexcept {
    integer v;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        v.negative = t[0] == '-';
        t.remove_prefix(1);
    }
    unsigned base = 10;
    std::size_t hash = t.find('#');
    if (hash != std::string_view::npos) {
        std::string_view b = t.substr(0, hash);
        if (b == "2") base = 2;
        else if (b == "8") base = 8;
        else if (b == "16") base = 16;
        else return status::malformed;
        t.remove_prefix(hash + 1);
    }
    bool overflow = false;
    if (!detail::digits(t, base, &v.magnitude, &overflow)) return overflow ? status::out_of_range : status::malformed;
    if (v.magnitude == 0) v.negative = false;
    *out = v;
    return status::ok;
}

// A REAL or LREAL: [+|-] digits ['.' digits] [E [+|-] digits], '_' between
// digits. `special` also takes INF, -INF and NaN, the texts the formatter
// gives for values that have no literal. A value beyond the type's range,
// or one too small to be told from zero, is out of range.
inline status parse_real(std::string_view t, bool single, double *out, bool special = false) noexcept {
    if (special) {
        if (detail::same_word(t, "NAN")) { *out = std::numeric_limits<double>::quiet_NaN(); return status::ok; }
        if (detail::same_word(t, "INF") || detail::same_word(t, "+INF")) { *out = std::numeric_limits<double>::infinity(); return status::ok; }
        if (detail::same_word(t, "-INF")) { *out = -std::numeric_limits<double>::infinity(); return status::ok; }
    }
    char buf[400];
    std::size_t n = 0;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        if (t[i] == '-') buf[n++] = '-';
        ++i;
    }
    // mantissa: digits, an optional fraction; then an optional exponent
    enum { whole, fraction, exponent } part = whole;
    bool need_digit = true;  // the part just begun has no digit yet
    bool exponent_sign_allowed = false;
    bool any_nonzero = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (n + 1 >= sizeof buf) return status::out_of_range;
        if (detail::digit(c)) {
            if (c != '0' && part != exponent) any_nonzero = true;
            buf[n++] = c;
            need_digit = false;
            exponent_sign_allowed = false;
        } else if (c == '_') {
            if (need_digit || i + 1 >= t.size() || !detail::digit(t[i + 1])) return status::malformed;
        } else if (c == '.' && part == whole && !need_digit) {
            part = fraction;
            need_digit = true;
            buf[n++] = '.';
        } else if ((c == 'e' || c == 'E') && part != exponent && !need_digit) {
            part = exponent;
            need_digit = true;
            exponent_sign_allowed = true;
            buf[n++] = 'e';
        } else if ((c == '+' || c == '-') && exponent_sign_allowed) {
            exponent_sign_allowed = false;
            buf[n++] = c;
        } else {
            return status::malformed;
        }
    }
    if (need_digit) return status::malformed;
    if (single) {
        float f = 0;
        auto [end, ec] = std::from_chars(buf, buf + n, f);
        if (end != buf + n) return status::malformed;
        if (ec != std::errc() || !std::isfinite(f) || (any_nonzero && f == 0)) return status::out_of_range;
        *out = f;
    } else {
        double d = 0;
        auto [end, ec] = std::from_chars(buf, buf + n, d);
        if (end != buf + n) return status::malformed;
        if (ec != std::errc() || !std::isfinite(d) || (any_nonzero && d == 0)) return status::out_of_range;
        *out = d;
    }
    return status::ok;
}

inline constexpr int64_t ns_per_s = 1000000000;
inline constexpr int64_t ns_per_day = 86400 * ns_per_s;
// The range of every time value: whole seconds (rounded down) in 32 bits.
inline constexpr int64_t time_min_ns = static_cast<int64_t>(INT32_MIN) * ns_per_s;
inline constexpr int64_t time_max_ns = static_cast<int64_t>(INT32_MAX) * ns_per_s + (ns_per_s - 1);
// The first and last day whose midnight a DATE holds: 1901-12-14, 2038-01-19.
inline constexpr int64_t date_first_day = -24855;
inline constexpr int64_t date_last_day = 24855;

namespace detail {

constexpr int64_t floor_div(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// 1 to `max_len` decimal digits at t[*i] (no '_'), advancing *i.
constexpr bool fixed_digits(std::string_view t, std::size_t *i, std::size_t min_len, std::size_t max_len, uint32_t *out) noexcept {
    uint32_t v = 0;
    std::size_t n = 0;
    while (*i < t.size() && digit(t[*i])) {
        if (++n > max_len) return false;
        v = v * 10 + static_cast<uint32_t>(t[*i] - '0');
        ++*i;
    }
    if (n < min_len) return false;
    *out = v;
    return true;
}

// Fraction digits as nanoseconds of a unit of `unit_ns`, rounded down;
// digits past the eighteenth are below a nanosecond of any unit and fall away.
constexpr int64_t fraction_ns(std::string_view f, int64_t unit_ns) noexcept {
    unsigned __int128 numerator = 0, denominator = 1;
    for (std::size_t k = 0; k < f.size() && k < 18; ++k) {
        numerator = numerator * 10 + static_cast<unsigned>(f[k] - '0');
        denominator *= 10;
    }
    return static_cast<int64_t>(numerator * static_cast<unsigned __int128>(unit_ns) / denominator);
}

}  // namespace detail

namespace detail {

// A duration's text within lo..hi nanoseconds (see parse_duration).
constexpr status parse_duration_within(std::string_view t, int64_t *out, int64_t lo, int64_t hi) noexcept {
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    struct unit {
        const char *name;
        int64_t ns;
        uint64_t span;  // how many fit in the next larger unit
    };
    constexpr unit units[] = {
        {"D", ns_per_day, 0},          {"H", 3600 * ns_per_s, 24}, {"M", 60 * ns_per_s, 60},
        {"S", ns_per_s, 60},           {"MS", 1000000, 1000},      {"US", 1000, 1000},
        {"NS", 1, 1000},
    };
    // Beyond this the value is out of range; sums stay below 2^64.
    const __int128 limit = -static_cast<__int128>(lo);
    __int128 total = 0;
    std::size_t next_unit = 0, i = 0;
    bool any = false, fraction_seen = false, big = false;
    while (i < t.size()) {
        if (t[i] == '_' && any) ++i;
        if (fraction_seen) return status::malformed;  // a fraction only on the last number
        std::size_t start = i;
        while (i < t.size() && (detail::digit(t[i]) || t[i] == '_')) ++i;
        uint64_t n = 0;
        bool overflow = false;
        if (!detail::digits(t.substr(start, i - start), 10, &n, &overflow)) {
            if (!overflow) return status::malformed;
            big = true;
        }
        std::string_view frac;
        if (i < t.size() && t[i] == '.') {
            std::size_t f = ++i;
            while (i < t.size() && detail::digit(t[i])) ++i;
            frac = t.substr(f, i - f);
            if (frac.empty()) return status::malformed;
            fraction_seen = true;
        }
        std::size_t u = i;
        while (i < t.size() && detail::letter(t[i])) ++i;
        std::string_view name = t.substr(u, i - u);
        std::size_t k = next_unit;
        while (k < std::size(units) && !detail::same_word(name, units[k].name)) ++k;
        if (k == std::size(units)) return status::malformed;  // unknown, repeated or out of order
        if (any && n >= units[k].span) return status::malformed;
        next_unit = k + 1;
        const int64_t unit_ns = units[k].ns;
        if (big || static_cast<__int128>(n) > limit / unit_ns) {
            big = true;
        } else {
            total += static_cast<__int128>(n) * unit_ns;
            if (!frac.empty()) total += detail::fraction_ns(frac, unit_ns);
            if (total > limit) big = true;
        }
        any = true;
    }
    if (!any) return status::malformed;
    if (big) return status::out_of_range;
    __int128 v = negative ? -total : total;
    if (v < lo || v > hi) return status::out_of_range;
    *out = static_cast<int64_t>(v);
    return status::ok;
}

}  // namespace detail

// The text of a TIME after its prefix: [+|-] then number-unit pairs, units
// d h m s ms us ns (any case) in that order, each at most once, '_' between
// pairs and between digits. Only the last number may have a fraction
// (T#1.5s, T#1m30.25s) and only the first may exceed its unit's span in the
// next (T#25h, T#90s are fine; T#1h75m is not). Out of range beyond TIME's
// 32-bit seconds.
constexpr status parse_duration(std::string_view t, int64_t *out) noexcept {
    return detail::parse_duration_within(t, out, time_min_ns, time_max_ns);
}

// The text of an LTIME after its prefix: the grammar of a TIME over the
// whole signed 64 bits of nanoseconds.
constexpr status parse_long_duration(std::string_view t, int64_t *out) noexcept {
    return detail::parse_duration_within(t, out, INT64_MIN, INT64_MAX);
}

namespace detail {

// YYYY-MM-DD (month and day of one or two digits): days since 1970-01-01,
// before any range check. Advances *i.
constexpr status date_days(std::string_view t, std::size_t *i, int64_t *days) noexcept {
    uint32_t y = 0, m = 0, d = 0;
    if (!fixed_digits(t, i, 4, 4, &y) || *i >= t.size() || t[*i] != '-') return status::malformed;
    ++*i;
    if (!fixed_digits(t, i, 1, 2, &m) || *i >= t.size() || t[*i] != '-') return status::malformed;
    ++*i;
    if (!fixed_digits(t, i, 1, 2, &d)) return status::malformed;
    constexpr unsigned month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || d > month_days[m - 1] + (m == 2 && leap ? 1u : 0u)) return status::malformed;
    *days = days_from_civil(y, m, d);
    return status::ok;
}

// HH:MM:SS[.fraction]: the seconds are required. Advances *i.
constexpr status daytime_ns(std::string_view t, std::size_t *i, int64_t *ns) noexcept {
    uint32_t h = 0, mi = 0, s = 0;
    if (!fixed_digits(t, i, 1, 2, &h) || *i >= t.size() || t[*i] != ':') return status::malformed;
    ++*i;
    if (!fixed_digits(t, i, 1, 2, &mi) || *i >= t.size() || t[*i] != ':') return status::malformed;
    ++*i;
    if (!fixed_digits(t, i, 1, 2, &s)) return status::malformed;
    if (h > 23 || mi > 59 || s > 59) return status::malformed;
    int64_t v = (static_cast<int64_t>(h) * 3600 + mi * 60 + s) * ns_per_s;
    if (*i < t.size() && t[*i] == '.') {
        std::size_t f = ++*i;
        while (*i < t.size() && digit(t[*i])) ++*i;
        if (*i == f) return status::malformed;
        v += fraction_ns(t.substr(f, *i - f), ns_per_s);
    }
    *ns = v;
    return status::ok;
}

}  // namespace detail

// The text of a DATE after its prefix: YYYY-MM-DD, from 1901-12-14 to
// 2038-01-19 (the midnights in 32-bit seconds).
constexpr status parse_date(std::string_view t, int64_t *ns) noexcept {
    std::size_t i = 0;
    int64_t days = 0;
    status s = detail::date_days(t, &i, &days);
    if (s != status::ok || i != t.size()) return status::malformed;
    if (days < date_first_day || days > date_last_day) return status::out_of_range;
    *ns = days * ns_per_day;
    return status::ok;
}

// The text of a TOD after its prefix: HH:MM:SS with an optional fraction.
constexpr status parse_tod(std::string_view t, int64_t *ns) noexcept {
    std::size_t i = 0;
    status s = detail::daytime_ns(t, &i, ns);
    return s == status::ok && i == t.size() ? status::ok : status::malformed;
}

// The text of a DT after its prefix: YYYY-MM-DD-HH:MM:SS[.fraction], from
// 1901-12-13-20:45:52 to 2038-01-19-03:14:07.999999999.
constexpr status parse_dt(std::string_view t, int64_t *ns) noexcept {
    std::size_t i = 0;
    int64_t days = 0, tod = 0;
    if (detail::date_days(t, &i, &days) != status::ok || i >= t.size() || t[i] != '-') return status::malformed;
    ++i;
    if (detail::daytime_ns(t, &i, &tod) != status::ok || i != t.size()) return status::malformed;
    // The day before DATE's first midnight still holds DTs; days beyond
    // these would overflow the nanoseconds.
    if (days < date_first_day - 1 || days > date_last_day) return status::out_of_range;
    const int64_t at = days * ns_per_day + tod;
    if (at < time_min_ns || at > time_max_ns) return status::out_of_range;
    *ns = at;
    return status::ok;
}

// The inside of a STRING literal 'text', quotes included in `t`, with the
// escapes $$ $' $L $N $P $R $T (any case) and $hh. The characters go to
// out[0..cap); more than cap of them is out of range. *len is the count.
constexpr status parse_string(std::string_view t, char *out, std::size_t cap, std::size_t *len) noexcept {
    if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return status::malformed;
    t = t.substr(1, t.size() - 2);
    std::size_t n = 0;
    bool too_long = false;
    auto put = [&](char c) {
        if (n < cap) out[n++] = c;
        else too_long = true;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\'') return status::malformed;  // a quote inside is written $'
        if (c != '$') {
            put(c);
            continue;
        }
        if (++i >= t.size()) return status::malformed;
        switch (detail::upper(t[i])) {
            case '$': put('$'); break;
            case '\'': put('\''); break;
            case 'L': case 'N': put('\n'); break;
            case 'P': put('\f'); break;
            case 'R': put('\r'); break;
            case 'T': put('\t'); break;
            default: {
                uint64_t code = 0;
                bool overflow = false;
                if (i + 1 >= t.size() || t[i + 1] == '_' || t[i] == '_' ||
                    !detail::digits(t.substr(i, 2), 16, &code, &overflow))
                    return status::malformed;
                put(static_cast<char>(code));
                ++i;
            }
        }
    }
    if (too_long) return status::out_of_range;
    *len = n;
    return status::ok;
}

// A value of any elementary type but STRING, as parse_value gives it.
struct value {
    integer whole;     // BOOL (0 or 1), the integers and the bit strings
    double real = 0;   // REAL, LREAL
    int64_t ns = 0;    // TIME, DATE, TOD, DT
};

// The text of a value of type e, as a person or a program writes it: the
// literal of the language. A number's type prefix is optional (`INT#-5` or
// `-5`); TIME, DATE, TOD and DT keep theirs (`T#1s`, not `1s`), as their
// literals always have one; a prefix must name e itself. Blanks around the
// text are not part of it. BOOL also takes 1 and 0; REAL and LREAL also INF, -INF
// and NaN; integers out of their type's range are out of range. STRING is
// not handled here (its text is its characters).
inline status parse_value(elem e, std::string_view t, value *out) noexcept {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    std::size_t hash = t.find('#');
    if (hash != std::string_view::npos && hash > 0 && detail::letter(t[0])) {
        elem p{};
        if (!literal_prefix(t.substr(0, hash), &p) || p != e) return status::malformed;
        t.remove_prefix(hash + 1);
    } else if (is_time_like(e)) {
        return status::malformed;
    }
    value v;
    status s = status::malformed;
    switch (info(e).cat) {
        case category::boolean:
            if (detail::same_word(t, "TRUE") || t == "1") { v.whole.magnitude = 1; s = status::ok; }
            else if (detail::same_word(t, "FALSE") || t == "0") { s = status::ok; }
            break;
        case category::signed_int: case category::unsigned_int: case category::bits:
            s = parse_integer(t, &v.whole);
            if (s == status::ok && !fits(v.whole, e)) s = status::out_of_range;
            break;
        case category::real:
            s = parse_real(t, e == elem::REAL, &v.real, true);
            break;
        case category::duration: s = parse_duration(t, &v.ns); break;
        case category::date: s = parse_date(t, &v.ns); break;
        case category::time_of_day: s = parse_tod(t, &v.ns); break;
        case category::date_time: s = parse_dt(t, &v.ns); break;
        case category::string: s = status::malformed; break;
    }
    if (s == status::ok) *out = v;
    return s;
}

// ----------------------------------------------------------- formatting ---

// Text written into caller storage, cut at its capacity.
struct writer {
    char *out;
    std::size_t cap;
    std::size_t n = 0;
    constexpr void put(char c) noexcept {
        if (n < cap) out[n++] = c;
    }
    constexpr void put(std::string_view s) noexcept {
        for (char c : s) put(c);
    }
    constexpr void number(uint64_t v, int min_digits = 1) noexcept {
        char d[20];
        int k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = k; i < min_digits; ++i) put('0');
        while (k > 0) put(d[--k]);
    }
};

// The space every formatted value but a STRING fits in.
inline constexpr std::size_t value_text_max = 48;

constexpr void format_integer(writer &w, const integer &v) noexcept {
    if (v.negative) w.put('-');
    w.number(v.magnitude);
}

// A REAL or LREAL as a literal of the language that reads back to the same
// value: the shortest digits, a decimal point in the mantissa, E for the
// exponent (1.0, -12.5, 1.0E20, 2.5E-7). INF, -INF and NaN have no literal
// and are written so.
inline void format_real(writer &w, double v, bool single) noexcept {
    if (std::isnan(v)) { w.put("NaN"); return; }
    if (std::isinf(v)) { w.put(v < 0 ? "-INF" : "INF"); return; }
    char buf[64];
    auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                    : std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e = s.find('e');
    std::string_view mantissa = s.substr(0, e);
    w.put(mantissa);
    if (mantissa.find('.') == std::string_view::npos) w.put(".0");
    if (e == std::string_view::npos) return;
    std::string_view exponent = s.substr(e + 1);
    w.put('E');
    if (!exponent.empty() && exponent[0] == '-') { w.put('-'); exponent.remove_prefix(1); }
    else if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
    w.put(exponent);
}

// T#1d2h3m4s5ms6us7ns, T#-1s500ms, T#0s; an LTIME with its own prefix.
constexpr void format_duration(writer &w, int64_t ns, const char *prefix = "T#") noexcept {
    w.put(prefix);
    if (ns < 0) w.put('-');
    uint64_t m = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    if (m == 0) { w.put("0s"); return; }
    struct unit { const char *name; uint64_t ns; };
    constexpr unit units[] = {{"d", 86400ull * 1000000000ull}, {"h", 3600ull * 1000000000ull},
                              {"m", 60ull * 1000000000ull},    {"s", 1000000000ull},
                              {"ms", 1000000ull},               {"us", 1000ull},
                              {"ns", 1ull}};
    for (const unit &u : units) {
        if (m >= u.ns) {
            w.number(m / u.ns);
            w.put(u.name);
            m %= u.ns;
        }
    }
}

namespace detail {
constexpr void put_date(writer &w, int64_t ns) noexcept {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(floor_div(ns, ns_per_day), &y, &m, &d);
    w.number(static_cast<uint64_t>(y < 0 ? 0 : y), 4);
    w.put('-');
    w.number(m, 2);
    w.put('-');
    w.number(d, 2);
}
constexpr void put_daytime(writer &w, int64_t ns) noexcept {
    ns -= floor_div(ns, ns_per_day) * ns_per_day;
    const uint64_t s = static_cast<uint64_t>(ns / ns_per_s);
    uint64_t frac = static_cast<uint64_t>(ns % ns_per_s);
    w.number(s / 3600, 2);
    w.put(':');
    w.number(s / 60 % 60, 2);
    w.put(':');
    w.number(s % 60, 2);
    if (frac == 0) return;
    w.put('.');
    char digits[9];
    for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    int last = 8;
    while (last > 0 && digits[last] == '0') --last;
    for (int i = 0; i <= last; ++i) w.put(digits[i]);
}
}  // namespace detail

// D#2024-02-29 (the day the instant falls in).
constexpr void format_date(writer &w, int64_t ns) noexcept {
    w.put("D#");
    detail::put_date(w, ns);
}
// TOD#12:30:00.5 (the time of day of the instant).
constexpr void format_tod(writer &w, int64_t ns) noexcept {
    w.put("TOD#");
    detail::put_daytime(w, ns);
}
// DT#2024-02-29-12:30:00.5
constexpr void format_dt(writer &w, int64_t ns) noexcept {
    w.put("DT#");
    detail::put_date(w, ns);
    w.put('-');
    detail::put_daytime(w, ns);
}

// A value of type e (not STRING) as parse_value reads it back: BOOL as
// TRUE or FALSE, integers in decimal, reals as format_real, times with
// their prefix.
inline void format_value(writer &w, elem e, const value &v) noexcept {
    switch (info(e).cat) {
        case category::boolean: w.put(v.whole.magnitude != 0 ? "TRUE" : "FALSE"); break;
        case category::signed_int: case category::unsigned_int: case category::bits: format_integer(w, v.whole); break;
        case category::real: format_real(w, v.real, e == elem::REAL); break;
        case category::duration: format_duration(w, v.ns); break;
        case category::date: format_date(w, v.ns); break;
        case category::time_of_day: format_tod(w, v.ns); break;
        case category::date_time: format_dt(w, v.ns); break;
        case category::string: break;
    }
}

// ------------------------------------------------------------ addresses ---

// A directly represented address: %IX0.4, %QW3, %MD10. The area is I, Q
// or M; the size X (bit, also when left out), B, W, D or L; a bit address
// has a byte and a bit number 0..7, any other one number. Numbers have at
// most 9 digits.
struct address {
    char area = 'I';
    char size = 'X';
    uint32_t byte = 0;
    uint32_t bit = 0;  // X only
};

enum class address_status : uint8_t {
    ok,
    malformed,
    no_area,           // not %I, %Q or %M
    incomplete,        // %I*, %Q: no number
    bit_needs_byte,    // %IX3: a bit address needs byte.bit
    only_bits_have_bit,  // %IW0.1
    bit_out_of_range,  // %IX0.8
};

// Why an address was refused, for messages.
constexpr const char *address_problem(address_status s) noexcept {
    switch (s) {
        case address_status::ok: return "";
        case address_status::malformed: break;
        case address_status::no_area: return "an address begins with %I, %Q or %M";
        case address_status::incomplete: return "the address has no number";
        case address_status::bit_needs_byte: return "a bit address has a byte and a bit number, as %IX0.0";
        case address_status::only_bits_have_bit: return "only a bit address (X) has a bit number";
        case address_status::bit_out_of_range: return "a bit number goes from 0 to 7";
    }
    return "an address is %I, %Q or %M, a size X, B, W, D or L, and a number (X: byte.bit)";
}

// `t` with or without its leading '%', letters in any case. On ok, and on
// bit_out_of_range (so that a caller can name the bit), *out is the address
// as read.
constexpr address_status parse_address(std::string_view t, address *out) noexcept {
    if (!t.empty() && t[0] == '%') t.remove_prefix(1);
    if (t.empty()) return address_status::no_area;
    address a;
    a.area = detail::upper(t[0]);
    if (a.area != 'I' && a.area != 'Q' && a.area != 'M') return address_status::no_area;
    std::size_t i = 1;
    bool explicit_size = false;
    if (i < t.size() && detail::letter(t[i])) {
        char s = detail::upper(t[i]);
        if (s != 'X' && s != 'B' && s != 'W' && s != 'D' && s != 'L') return address_status::malformed;
        a.size = s;
        explicit_size = true;
        ++i;
    }
    if (i >= t.size() || t[i] == '*') return address_status::incomplete;
    uint32_t parts[2] = {0, 0};
    std::size_t count = 0;
    while (true) {
        uint32_t v = 0;
        if (count == 2 || !detail::fixed_digits(t, &i, 1, 9, &v)) return address_status::malformed;
        parts[count++] = v;
        if (i == t.size()) break;
        if (t[i] != '.') return address_status::malformed;
        ++i;
    }
    if (!explicit_size && count == 2) a.size = 'X';
    if (a.size == 'X' && count != 2) return address_status::bit_needs_byte;
    if (a.size != 'X' && count != 1) return address_status::only_bits_have_bit;
    a.byte = parts[0];
    a.bit = parts[1];
    *out = a;
    return a.size == 'X' && a.bit > 7 ? address_status::bit_out_of_range : address_status::ok;
}

// Bytes of a value at an address of this size letter.
constexpr unsigned address_bytes(char size) noexcept {
    switch (size) {
        case 'B': return 1;
        case 'W': return 2;
        case 'D': return 4;
        case 'L': return 8;
    }
    return 1;
}

// %IX0.4, %QW3.
constexpr void format_address(writer &w, const address &a) noexcept {
    w.put('%');
    w.put(a.area);
    w.put(a.size);
    w.number(a.byte);
    if (a.size == 'X') {
        w.put('.');
        w.number(a.bit);
    }
}

// ----------------------------------------------------------- near names ---

// The longest name near-name suggestions compare.
inline constexpr std::size_t near_name_max = 64;

// Edit distance of two names, ignoring case, with a swapped pair of
// neighbours counted as one edit; SIZE_MAX when either is longer than
// near_name_max.
constexpr std::size_t name_distance(std::string_view a, std::string_view b) noexcept {
    if (a.size() > near_name_max || b.size() > near_name_max) return SIZE_MAX;
    // Three rows of the distance matrix are all the transposition needs.
    std::size_t prev2[near_name_max + 1] = {}, prev[near_name_max + 1] = {}, cur[near_name_max + 1] = {};
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = detail::upper(a[i - 1]) == detail::upper(b[j - 1]);
            std::size_t d = prev[j] + 1;
            if (cur[j - 1] + 1 < d) d = cur[j - 1] + 1;
            if (prev[j - 1] + (same ? 0 : 1) < d) d = prev[j - 1] + (same ? 0 : 1);
            if (i > 1 && j > 1 && detail::upper(a[i - 1]) == detail::upper(b[j - 2]) &&
                detail::upper(a[i - 2]) == detail::upper(b[j - 1]) && prev2[j - 2] + 1 < d)
                d = prev2[j - 2] + 1;
            cur[j] = d;
        }
        for (std::size_t j = 0; j <= b.size(); ++j) {
            prev2[j] = prev[j];
            prev[j] = cur[j];
        }
    }
    return prev[b.size()];
}

// Whether `candidate` is near enough to `wanted` to be suggested for it:
// one edit for names up to three letters, otherwise a third of the length
// (at least two); never the same name.
constexpr bool near_name(std::string_view wanted, std::string_view candidate, std::size_t *distance) noexcept {
    if (detail::same_word(wanted, candidate)) return false;
    std::size_t d = name_distance(wanted, candidate);
    if (d == SIZE_MAX) return false;
    std::size_t limit = wanted.size() <= 3 ? 1 : (wanted.size() / 3 > 2 ? wanted.size() / 3 : 2);
    *distance = d;
    return d <= limit;
}

}  // namespace iec
