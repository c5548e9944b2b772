// values.cpp - literals of the elementary types: reading, printing, comparing.
//
// TIME, DATE, TOD and DT are stored as two signed 32-bit words, seconds then
// nanoseconds. plc-host writes them with the nanoseconds in 0..999,999,999
// (the seconds rounded down, so -1.5 s is -2 s + 500,000,000 ns), as the
// generated code's time arithmetic does, and reads any pair as seconds x
// 10^9 + nanoseconds, so two pairs that stand for the same instant compare
// equal however the program normalised them. DATE and DT count from
// 1970-01-01 00:00 UTC, so the signed seconds reach from 1901-12-13 20:45:52
// to 2038-01-19 03:14:07.
#include "values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace plc_host {

namespace {

// An element code is the index into this table: prefix_element returns the loop index as the code,
// and element_of looks up by remainder. The rows must therefore keep the order of the elem_
// constants. STRING's 127 bytes are one length byte and up to 126 characters.
constexpr element_type kElements[20] = {
    {"REAL", 4, true, false},  {"LREAL", 8, true, false}, {"SINT", 1, true, true},
    {"INT", 2, true, true},    {"DINT", 4, true, true},   {"LINT", 8, true, true},
    {"USINT", 1, false, true}, {"UINT", 2, false, true},  {"UDINT", 4, false, true},
    {"ULINT", 8, false, true}, {"TIME", 8, true, false},  {"BYTE", 1, false, true},
    {"WORD", 2, false, true},  {"DWORD", 4, false, true}, {"LWORD", 8, false, true},
    {"BOOL", 1, false, true},  {"STRING", 127, false, false}, {"DATE", 8, true, false},
    {"TOD", 8, true, false},   {"DT", 8, true, false},
};

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
// The first and the last day whose midnight fits the signed 32-bit seconds.
constexpr int64_t kFirstDay = -24855;  // 1901-12-14
// Day 24855 begins at second 2,147,472,000 and leaves 11,647 seconds before INT32_MAX, which is
// 03:14:07. Midnight of the next day would no longer fit.
constexpr int64_t kLastDay = 24855;    // 2038-01-19
// These bound a DT to the second, where the day limits above are too coarse: the first and last
// days are only partly representable.
constexpr int64_t kFirstSecond = INT32_MIN, kLastSecond = INT32_MAX;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool is_time_like(uint32_t e) { return e == elem_time || e == elem_date || e == elem_tod || e == elem_dt; }

// The listed names are those of the table that are spoken with a leading vowel sound, so messages
// read "an LREAL" but "a UINT". A new element needs an entry here only if it takes "an".
std::string article(const char *name) {
    static const char *const kAn[] = {"INT", "LINT", "LREAL", "LWORD", "SINT"};
    for (const char *a : kAn)
        if (std::strcmp(a, name) == 0) return std::string("an ") + name;
    return std::string("a ") + name;
}

// The type names a typed literal may begin with, and the element each means.
std::optional<uint32_t> prefix_element(std::string_view prefix) {
    // Matching ignores case. Text that names no elementary type, such as the 16 of 16#FF or the
    // name of an enumerated type, gives nullopt, and parse_value then decides what the part before
    // '#' means.
    std::string p = upper(prefix);
    if (p == "T" || p == "TIME") return elem_time;
    if (p == "D" || p == "DATE") return elem_date;
    if (p == "TOD" || p == "TIME_OF_DAY") return elem_tod;
    if (p == "DT" || p == "DATE_AND_TIME") return elem_dt;
    for (uint32_t i = 0; i < 20; ++i)
        if (p == kElements[i].name) return i;
    return std::nullopt;
}

// ---- whole numbers ----

// Digits of `base` with single '_' between them; nullopt on anything else
// or on overflow of 64 bits.
std::optional<uint64_t> digits(std::string_view t, unsigned base) {
    // This also refuses empty text, which callers rely on: parse_whole for a bare sign or "16#",
    // parse_duration for a unit without a number.
    if (t.empty() || t.front() == '_' || t.back() == '_') return std::nullopt;
    uint64_t v = 0;
    char previous = 0;
    for (char c : t) {
        if (c == '_') {
            if (previous == '_') return std::nullopt;
            previous = c;
            continue;
        }
        previous = c;
        // Hex letters are decoded whatever the base and refused by the comparison with base below,
        // so 'A' fails in base 10 and '2' fails in base 2.
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        // Tests before multiplying whether v * base + d still fits. In base 10 with v =
        // 1844674407370955161, a final 5 passes and gives the largest 64-bit number, while a final
        // 6 lowers the quotient to ...160 and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// [+|-] digits, [+|-] 2#..., 8#..., 16#..., or 0x... (kept from earlier
// versions of plc-host).
std::optional<whole> parse_whole(std::string_view t) {
    whole w;
    // The sign comes off before the base is looked at, so -16#FF is -255, while 16#-FF fails in
    // digits on the '-'.
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        w.negative = t[0] == '-';
        t.remove_prefix(1);
    }
    std::optional<uint64_t> m;
    std::size_t hash = t.find('#');
    // A bare "0x" is too short for this branch and falls through to the decimal one, where the 'x'
    // is refused.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        m = digits(t.substr(2), 16);
    } else if (hash != std::string_view::npos) {
        std::string_view base = t.substr(0, hash);
        if (base != "2" && base != "8" && base != "16") return std::nullopt;
        m = digits(t.substr(hash + 1), base == "2" ? 2u : base == "8" ? 8u : 16u);
    } else {
        m = digits(t, 10);
    }
    if (!m) return std::nullopt;
    w.magnitude = *m;
    // Zero has a single form, without a sign. Otherwise operator< would put -0 below 0, and -0
    // would be refused for an unsigned type.
    if (w.magnitude == 0) w.negative = false;
    return w;
}

// The range of an integer type.
std::pair<whole, whole> type_range(const element_type &e) {
    // Shifting a 64-bit one by 64 is undefined, so the full width gets its own mask here and in
    // the two functions below. For SINT, bits is 8 and half is 128, which gives -128 to 127.
    const unsigned bits = static_cast<unsigned>(e.size * 8);
    if (!e.is_signed) return {whole{}, whole::of_unsigned(bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1)};
    const uint64_t half = uint64_t{1} << (bits - 1);
    return {whole{true, half}, whole::of_unsigned(half - 1)};
}

// Builds the two's complement from the magnitude and cuts it to the type's width: -1 as an INT
// becomes 16#FFFF. Nothing is checked here, so a number outside the range would be cut silently;
// parse_value compares it with the range or the enumerator count first.
uint64_t to_word(const whole &w, const element_type &e) {
    const unsigned bits = static_cast<unsigned>(e.size * 8);
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    return (w.negative ? ~w.magnitude + 1 : w.magnitude) & mask;
}

// The inverse of to_word. Bits above the type's width are ignored. An INT word of 16#FFFE has its
// top bit set, so the magnitude is (16#0001) + 1 = 2 and the result is -2. The lowest value works
// too, because the magnitude is unsigned: 16#8000 gives 32768 with a minus sign.
whole from_word(uint64_t word, const element_type &e) {
    const unsigned bits = static_cast<unsigned>(e.size * 8);
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    word &= mask;
    if (e.is_signed && bits < 64 && (word >> (bits - 1)) != 0) return {true, ((~word) & mask) + 1};
    if (e.is_signed && bits == 64 && (word >> 63) != 0) return {true, ~word + 1};
    return whole::of_unsigned(word);
}

// ---- REAL and LREAL ----

std::string real_text(double v, bool single) {
    // The three special spellings are ones parse_real accepts, since it compares without regard to
    // case.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same number of
    // the given type. A REAL has to go in as a float, or the digits of the nearest double would
    // show.
    auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                    : std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // A REAL literal has a decimal point in its mantissa: 1.0, 1.0E+20.
    std::size_t e = s.find('e');
    // Without an 'e' the position is npos, and substr(0, npos) takes the whole text as mantissa.
    // "1e+20" splits into "1" and "+20" and comes out as 1.0E+20.
    std::string mantissa = s.substr(0, e), exponent = e == std::string::npos ? "" : s.substr(e + 1);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return exponent.empty() ? mantissa : mantissa + "E" + exponent;
}

// Checks the characters and removes '_' first, then leaves the grammar of the number to
// from_chars. Returns a double even for a REAL; the caller rounds it to a float.
std::optional<double> parse_real(std::string_view t, bool single) {
    std::string u = upper(t);
    if (u == "NAN") return std::numeric_limits<double>::quiet_NaN();
    if (u == "INF" || u == "+INF") return std::numeric_limits<double>::infinity();
    if (u == "-INF") return -std::numeric_limits<double>::infinity();
    std::string clean;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        // A leading '+' is dropped instead of copied, because from_chars does not accept one.
        if (t[i] == '-') clean += '-';
        ++i;
    }
    // Requiring a digit here refuses ".5" and also keeps the i - 1 in the underscore check below
    // inside the text.
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            // Only between two digits.
            if (i + 1 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(t[i + 1])))
                return std::nullopt;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            return std::nullopt;
        clean += c;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, std::chars_format::general);
    // from_chars stops at the first character that does not fit, so the end has to be compared:
    // "1.5.2" would otherwise read as 1.5.
    if (ec != std::errc() || end != clean.data() + clean.size() || !std::isfinite(v)) return std::nullopt;
    // A number may be finite as a double and still too large for a REAL: 3.5E+38 becomes infinite
    // as a float and is refused.
    if (single && std::isinf(static_cast<float>(v))) return std::nullopt;
    return v;
}

// ---- times and dates ----

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that the leap day is the last day of a year and the month
    // lengths follow one formula. January and February belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
    // negative years, which occur for January and February of year 0000.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 in this count. That date gives y = 1969, era 4, yoe
    // 369, doy 306 and doe 135080; 4 * 146097 + 135080 = 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same eras and years that begin in March. For z = 0 it
// finds era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the year goes up by one
// for January and February, giving 1970.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out of doe before dividing by 365. Without the three corrections the
    // last days of a year late in the era would be counted into the next one.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// C++ division rounds toward zero, but days and seconds before 1970 must round down: one second
// before the epoch lies in day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The instant a stored pair stands for, in nanoseconds.
int64_t instant_of(uint32_t e, uint64_t word) {
    (void)e;  // the four share one representation
    // Nanoseconds are in the high word and seconds in the low word. The step through int32_t
    // restores the sign of each. The sum cannot overflow, as 2^31 seconds are about 2.1 * 10^18
    // ns.
    const int64_t nsec = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
    const int64_t sec = static_cast<int32_t>(static_cast<uint32_t>(word));
    return sec * kNsPerSecond + nsec;
}

// The inverse of instant_of, in normalised form: -1 ns becomes -1 s and 999,999,999 ns. The
// seconds must fit 32 bits, because the casts drop the rest; parse_time_like ensures this for
// parsed text.
uint64_t word_of_instant(int64_t ns) {
    int64_t sec = ns / kNsPerSecond, nsec = ns % kNsPerSecond;
    if (nsec < 0) nsec += kNsPerSecond, --sec;
    // The cast to uint32_t comes before the widening, so that negative seconds do not spread one
    // bits over the nanosecond half.
    return static_cast<uint64_t>(static_cast<uint32_t>(sec)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(nsec)) << 32);
}

// Fraction digits after a '.', as nanoseconds of a unit of `unit_ns`.
std::optional<int64_t> fraction_ns(std::string_view f, int64_t unit_ns) {
    // A fraction needs at least one digit, so a trailing '.' is refused, and more than 18 digits
    // are refused even where the extra ones would count for nothing.
    if (f.empty() || f.size() > 18) return std::nullopt;
    int64_t ns = 0, scale = unit_ns;
    for (char c : f) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        scale /= 10;  // beyond a nanosecond the digits fall away
        // Each digit is worth a tenth of the one before. For 1.5h the unit is 3600 s, so the 5
        // adds 5 * 360 s, half an hour. The sum stays below one unit.
        ns += (c - '0') * scale;
    }
    return ns;
}

// T#-1d2h3m4s5ms6us7ns, T#1.5s, T#1h_30m: magnitude in ns, or nullopt.
std::optional<int64_t> parse_duration(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // The order from the largest unit to the smallest matters: the search below starts after the
    // last unit used. In 1h30m the m is found after h, but in 30m1h the h is no longer reachable,
    // and a unit given twice fails the same way.
    static const std::pair<const char *, int64_t> kUnits[] = {
        {"d", kNsPerDay}, {"h", 3600 * kNsPerSecond}, {"m", 60 * kNsPerSecond}, {"s", kNsPerSecond},
        {"ms", 1000000}, {"us", 1000}, {"ns", 1},
    };
    // Anything beyond this is out of TIME's range; it keeps the sums in 64 bits.
    constexpr int64_t kLimit = (int64_t{1} << 31) * kNsPerSecond;
    int64_t total = 0;
    std::size_t next_unit = 0, i = 0;
    bool any = false, fraction_seen = false;
    while (i < t.size()) {
        // One '_' may separate two parts. A leading one, a doubled one or one at the end leaves
        // digits with text it refuses.
        if (t[i] == '_' && any) ++i;
        std::size_t start = i;
        while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
        std::optional<uint64_t> n = digits(t.substr(start, i - start), 10);
        if (!n) return std::nullopt;
        std::string_view frac;
        if (i < t.size() && t[i] == '.') {
            std::size_t f = ++i;
            while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
            frac = t.substr(f, i - f);
            if (frac.empty()) return std::nullopt;
        }
        // The whole run of letters is taken as the unit, so "5ms" is not read as 5 minutes.
        std::size_t u = i;
        while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
        std::string unit = upper(t.substr(u, i - u));
        std::size_t k = next_unit;
        while (k < std::size(kUnits) && upper(kUnits[k].first) != unit) ++k;
        if (k == std::size(kUnits) || fraction_seen) return std::nullopt;  // unknown, repeated, out of order
        next_unit = k + 1;
        const int64_t unit_ns = kUnits[k].second;
        // Checked before the product is formed. With both the running total and the product at
        // most kLimit, and a fraction below one unit, the sums stay well inside 64 bits.
        if (*n > static_cast<uint64_t>(kLimit / unit_ns)) return std::nullopt;
        total += static_cast<int64_t>(*n) * unit_ns;
        if (!frac.empty()) {
            std::optional<int64_t> f = fraction_ns(frac, unit_ns);
            if (!f) return std::nullopt;
            total += *f;
            fraction_seen = true;
        }
        if (total > kLimit) return std::nullopt;
        any = true;
    }
    // Refuses an empty text and a lone sign, for which the loop never runs.
    if (!any) return std::nullopt;
    // The limit above lets exactly 2^31 seconds through, because that is valid with a minus sign.
    // parse_time_like applies the exact bounds for each sign.
    return negative ? -total : total;
}

std::string duration_text(int64_t ns) {
    std::string out = "T#";
    if (ns < 0) out += '-';
    // Adding 1 before negating avoids overflow for the lowest int64_t, whose magnitude has no
    // signed form.
    uint64_t m = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    if (m == 0) return out + "0s";
    static const std::pair<const char *, uint64_t> kUnits[] = {
        {"d", 86400ull * 1000000000ull}, {"h", 3600ull * 1000000000ull}, {"m", 60ull * 1000000000ull},
        {"s", 1000000000ull}, {"ms", 1000000ull}, {"us", 1000ull}, {"ns", 1ull},
    };
    // Goes from the largest unit down and leaves out those that are zero: 1.5 s prints as
    // T#1s500ms. parse_duration requires the same descending order.
    for (const auto &[unit, size] : kUnits) {
        if (m >= size) {
            out += std::to_string(m / size) + unit;
            m %= size;
        }
    }
    return out;
}

// "12:00:00" or "12:00:00.5": nanoseconds since midnight.
std::optional<int64_t> parse_daytime(std::string_view t) {
    unsigned h = 0, mi = 0, s = 0;
    // The length is tested first, so the fixed positions read here and in the lambda exist.
    if (t.size() < 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
    auto two = [&](std::size_t at, unsigned *out) {
        if (!std::isdigit(static_cast<unsigned char>(t[at])) || !std::isdigit(static_cast<unsigned char>(t[at + 1])))
            return false;
        *out = static_cast<unsigned>((t[at] - '0') * 10 + (t[at + 1] - '0'));
        return true;
    };
    // Hours need two digits, and 24:00:00 and a 60th second are refused, so the result stays below
    // one day.
    if (!two(0, &h) || !two(3, &mi) || !two(6, &s) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    int64_t ns = (h * 3600 + mi * 60 + s) * kNsPerSecond;
    if (t.size() > 8) {
        if (t[8] != '.') return std::nullopt;
        std::optional<int64_t> f = fraction_ns(t.substr(9), kNsPerSecond);
        // At most nine digits are allowed here, down to a nanosecond, though fraction_ns itself
        // accepts eighteen.
        if (!f || t.size() - 9 > 9) return std::nullopt;
        ns += *f;
    }
    return ns;
}

// Needs ns >= 0; time_like_text sees to that. Hours are not wrapped at 24, so a stored TOD beyond
// a day shows as it is.
std::string daytime_text(int64_t ns) {
    int64_t sec = ns / kNsPerSecond, frac = ns % kNsPerSecond;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(sec / 3600),
                  static_cast<long long>(sec / 60 % 60), static_cast<long long>(sec % 60));
    std::string out = buf;
    if (frac != 0) {
        // The nine padded digits keep leading zeros, so 5,000,000 ns gives ".005000000" and then
        // ".005". The loop below stops because frac is not zero.
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

// "2026-12-24": days since 1970-01-01, from `first` to the last day DATE
// holds (a DT may start on the day before DATE's first midnight).
std::optional<int64_t> parse_date(std::string_view t, int64_t first = kFirstDay) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    const int64_t y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    const unsigned m = static_cast<unsigned>((t[5] - '0') * 10 + (t[6] - '0'));
    const unsigned d = static_cast<unsigned>((t[8] - '0') * 10 + (t[9] - '0'));
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into kDays; the || order matters.
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap(y) ? 1u : 0u)) return std::nullopt;
    const int64_t days = days_from_civil(y, m, d);
    if (days < first || days > kLastDay) return std::nullopt;
    return days;
}

std::string date_text(int64_t days) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

std::optional<int64_t> parse_time_like(uint32_t e, std::string_view body) {
    switch (e) {
        case elem_time: {
            std::optional<int64_t> ns = parse_duration(body);
            // Seconds are a signed 32-bit word.
            const int64_t lo = -(int64_t{1} << 31) * kNsPerSecond;
            // The upper bound is nearly a second further from zero than 2^31 - 1 seconds, while
            // the lower is exactly -2^31 seconds: stored nanoseconds only add to the seconds, so
            // nothing below that whole second can be written.
            const int64_t hi = ((int64_t{1} << 31) - 1) * kNsPerSecond + (kNsPerSecond - 1);
            if (!ns || *ns < lo || *ns > hi) return std::nullopt;
            return ns;
        }
        case elem_date: {
            std::optional<int64_t> days = parse_date(body);
            if (!days) return std::nullopt;
            return *days * kNsPerDay;
        }
        case elem_tod: return parse_daytime(body);
        case elem_dt: {
            // The date takes the first ten characters, then comes a '-', and the time of day
            // begins at position 11.
            if (body.size() < 11 || body[10] != '-') return std::nullopt;
            // 1901-12-13 is allowed here although its midnight does not fit, because its last
            // hours from 20:45:52 do. The check on the seconds below refuses the earlier part of
            // that day.
            std::optional<int64_t> days = parse_date(body.substr(0, 10), kFirstDay - 1);
            std::optional<int64_t> ns = parse_daytime(body.substr(11));
            if (!days || !ns) return std::nullopt;
            const int64_t at = *days * kNsPerDay + *ns;
            const int64_t sec = floor_div(at, kNsPerSecond);
            if (sec < kFirstSecond || sec > kLastSecond) return std::nullopt;
            return at;
        }
    }
    return std::nullopt;
}

std::string time_like_text(uint32_t e, int64_t ns) {
    switch (e) {
        case elem_time: return duration_text(ns);
        // Only the day is shown: an instant within a day prints as the date it falls on, also
        // before 1970, because the division rounds down.
        case elem_date: return "D#" + date_text(floor_div(ns, kNsPerDay));
        case elem_tod: return "TOD#" + daytime_text(ns < 0 ? 0 : ns);
        case elem_dt: {
            const int64_t days = floor_div(ns, kNsPerDay);
            // With days rounded down, the rest lies between 0 and one day, as daytime_text needs.
            // One second before the epoch is day -1 and 23:59:59.
            return "DT#" + date_text(days) + "-" + daytime_text(ns - days * kNsPerDay);
        }
    }
    return "?";
}

// The limits in these texts restate those that parse_time_like, parse_date and parse_daytime
// enforce, so both have to change together.
const char *time_like_expected(uint32_t e) {
    switch (e) {
        case elem_time:
            return "a TIME such as T#1s500ms or T#-2m, from T#-24855d3h14m8s to T#24855d3h14m7s999ms999us999ns";
        case elem_date: return "a DATE such as D#2026-12-24, from D#1901-12-14 to D#2038-01-19";
        case elem_tod: return "a TOD such as TOD#12:00:00.5, from TOD#00:00:00 to TOD#23:59:59.999999999";
        case elem_dt:
            return "a DT such as DT#2026-12-24-12:00:00, from DT#1901-12-13-20:45:52 to "
                   "DT#2038-01-19-03:14:07.999999999";
    }
    return "?";
}

// ---- STRING ----

// 'text' with $$, $', $L, $N, $P, $R, $T and $hh.
std::optional<std::string> parse_string_literal(std::string_view t) {
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return std::nullopt;
    t = t.substr(1, t.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\'') return std::nullopt;  // a quote inside is written $'
        if (c != '$') {
            out += c;
            continue;
        }
        // A '$' with nothing after it is refused. This catches 'abc$', where the last quote was
        // meant as an escaped one and the literal is not closed.
        if (++i >= t.size()) return std::nullopt;
        // The letter after '$' may be of either case. $L and $N both give a line feed, so a $L is
        // printed back as $N.
        char n = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
        switch (n) {
            case '$': out += '$'; break;
            case '\'': out += '\''; break;
            case 'L': case 'N': out += '\n'; break;
            case 'P': out += '\f'; break;
            case 'R': out += '\r'; break;
            case 'T': out += '\t'; break;
            default: {
                if (i + 1 >= t.size()) return std::nullopt;
                // Two hex digits give one byte, so the code is at most 255: $41 is 'A'. The extra
                // step of i below passes the second digit.
                std::optional<uint64_t> code = digits(t.substr(i, 2), 16);
                if (!code || t[i + 1] == '_') return std::nullopt;
                out += static_cast<char>(*code);
                ++i;
            }
        }
    }
    return out;
}

std::string string_literal(const std::string &s) {
    std::string out = "'";
    // Reading as unsigned char keeps bytes from 0x80 up out of the control character test; they
    // are copied unchanged. Other control characters become $hh, such as $1B.
    for (unsigned char c : s) {
        switch (c) {
            case '$': out += "$$"; break;
            case '\'': out += "$'"; break;
            case '\n': out += "$N"; break;
            case '\f': out += "$P"; break;
            case '\r': out += "$R"; break;
            case '\t': out += "$T"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[4];
                    std::snprintf(buf, sizeof buf, "$%02X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "'";
}

std::string enumerator_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

}  // namespace

// Codes repeat the twenty elements three times: 5, 25 and 45 all mean LINT. From 60 up there is no
// elementary type, and callers get a null pointer.
const element_type *element_of(uint32_t type_code) noexcept {
    if (type_code >= 60) return nullptr;
    return &kElements[type_code % 20];
}

// An exact, case-sensitive match on the table's names, without the short forms such as T or D that
// prefix_element takes.
const element_type *element_named(std::string_view name) noexcept {
    for (const element_type &e : kElements)
        if (name == e.name) return &e;
    return nullptr;
}

whole whole::of(int64_t v) {
    // Negating v + 1 instead of v keeps the lowest int64_t from overflowing: its magnitude comes
    // out as 2^63.
    if (v >= 0) return {false, static_cast<uint64_t>(v)};
    return {true, static_cast<uint64_t>(-(v + 1)) + 1};
}

std::string whole::text() const { return (negative ? "-" : "") + std::to_string(magnitude); }

// A negative number is below a non-negative one; of two negatives the one with the larger
// magnitude is smaller, so -5 < -3. This relies on zero never being marked negative. parse_value
// also uses it through std::max and std::min.
bool operator<(const whole &a, const whole &b) {
    if (a.negative != b.negative) return a.negative;
    return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
}

// A value without text yields a shared empty string, so the reference is valid for numbers too.
// For a value with text it refers to that value's own string and must not outlive it.
const std::string &raw_value::chars() const {
    static const std::string kNone;
    return text_ ? *text_ : kNone;
}

raw_value raw_value::text(std::string s) {
    raw_value v;
    // Longer text is cut without notice. parse_value checks the length first, so that a user gets
    // a refusal instead.
    if (s.size() > string_capacity) s.resize(string_capacity);
    v.word_ = s.size();
    v.text_ = std::make_unique<std::string>(std::move(s));
    return v;
}

raw_value raw_value::from_bytes(uint32_t element, const uint8_t *bytes, std::size_t n) {
    // Must come first: the string branch reads bytes[0] and computes n - 1, which would wrap for n
    // = 0.
    if (n == 0) return {};
    if (element == elem_string) {
        // The length byte comes from memory and may exceed what is there. With a length byte of
        // 200 and n = 127, the smallest of 200, 126 and 126 is taken.
        std::size_t len = std::min<std::size_t>({bytes[0], string_capacity, n - 1});
        return text(std::string(reinterpret_cast<const char *>(bytes + 1), len));
    }
    uint64_t w = 0;
    // Copies into the low bytes of w, which relies on a little-endian machine. When fewer bytes
    // are given than the type has, the upper ones stay zero.
    std::memcpy(&w, bytes, std::min<std::size_t>(n, std::min<std::size_t>(kElements[element].size, 8)));
    return w;
}

// The caller must provide room for the element's full size, 127 bytes for a STRING however short
// its text is.
void raw_value::to_bytes(uint32_t element, uint8_t *out) const {
    if (element == elem_string) {
        // Clears the whole field so that no remains of a longer earlier text follow the new one.
        // The length byte marks the end; there is no terminator.
        std::memset(out, 0, kElements[elem_string].size);
        const std::string &text = chars();
        const std::size_t len = std::min(text.size(), string_capacity);
        out[0] = static_cast<uint8_t>(len);
        std::memcpy(out + 1, text.data(), len);
        return;
    }
    std::memcpy(out, &word_, kElements[element].size);
}

// Removes a type prefix, then tries enumerators, BOOL, integers, reals, times and STRING in that
// order. Enumerated types and BOOL must come before the general integer case, since their elements
// are integral too. On refusal the reason goes to expected, which may be null; on success it is
// left alone.
std::optional<raw_value> parse_value(const value_type &t, std::string_view text, std::string *expected,
                                     bool quoted) {
    const element_type &e = t.info();
    const uint32_t el = t.element;
    auto refuse = [&](const std::string &what) -> std::optional<raw_value> {
        if (expected) *expected = what;
        return std::nullopt;
    };
    // Quoted means the text is already the plain string: '$' and quotes in it are ordinary
    // characters, and a '#' starts no prefix.
    if (el == elem_string && quoted) {
        if (text.size() > string_capacity)
            return refuse("a STRING of at most 126 characters, found one of " + std::to_string(text.size()));
        return raw_value::text(std::string(text));
    }

    // TYPE#literal: the type must be the variable's own; an enumerated
    // literal carries its type's name, which the map does not give.
    std::string_view body = text;
    // A '#' inside a string literal does no harm: the part before it begins with a quote and so
    // matches no type name. For 16#FF the text stays whole, and parse_whole reads the base.
    std::size_t hash = text.find('#');
    if (hash != std::string_view::npos && hash > 0) {
        std::string_view prefix = text.substr(0, hash);
        if (std::optional<uint32_t> pe = prefix_element(prefix)) {
            if (*pe != el)
                return refuse(article(e.name) + ", found " + article(kElements[*pe].name) + " literal");
            body = text.substr(hash + 1);
        } else if (!t.enumerators.empty() && prefix != "2" && prefix != "8" && prefix != "16") {
            body = text.substr(hash + 1);
        }
    }

    if (!t.enumerators.empty()) {
        for (std::size_t i = 0; i < t.enumerators.size(); ++i)
            if (upper(t.enumerators[i]) == upper(body)) return raw_value(to_word(whole::of_unsigned(i), e));
        // A number is accepted in place of a name if it is a position in the list: with three
        // enumerators, 0 to 2.
        std::optional<whole> w = e.integral ? parse_whole(body) : std::nullopt;
        if (w && !w->negative && w->magnitude < t.enumerators.size()) return raw_value(to_word(*w, e));
        return refuse("one of " + enumerator_list(t.enumerators));
    }
    if (el == elem_bool) {
        static const char *const kTrue[] = {"1", "TRUE", "ON"};
        static const char *const kFalse[] = {"0", "FALSE", "OFF"};
        const std::string u = upper(body);
        for (const char *x : kTrue)
            if (u == x) return raw_value(1);
        for (const char *x : kFalse)
            if (u == x) return raw_value(0);
        return refuse("a BOOL: 0, 1, TRUE or FALSE");
    }
    if (e.integral) {
        std::pair<whole, whole> r = type_range(e);
        std::string what = article(e.name) + " from " + r.first.text() + " to " + r.second.text();
        if (t.range) {
            // The subrange is intersected with the type's own range, so a declared bound outside
            // the type cannot let through a number that to_word would cut.
            r = {std::max(r.first, t.range->first), std::min(r.second, t.range->second)};
            what = article(e.name) + " of the subrange " + t.range->first.text() + " to " + t.range->second.text();
        }
        std::optional<whole> w = parse_whole(body);
        if (!w || *w < r.first || r.second < *w) return refuse(what);
        return raw_value(to_word(*w, e));
    }
    if (el == elem_real || el == elem_lreal) {
        const bool single = el == elem_real;
        std::optional<double> v = parse_real(body, single);
        if (!v)
            return refuse(article(e.name) + " such as 1.5 or -2.0E-3, from " +
                          (single ? "-3.4028235E+38 to 3.4028235E+38" : "-1.7976931348623157E+308 to 1.7976931348623157E+308"));
        if (single) {
            // Rounds to the nearest REAL. Its 32 bits go into the low half of the word, where
            // format_value and same_value read them.
            float f = static_cast<float>(*v);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            return raw_value(bits);
        }
        uint64_t bits;
        std::memcpy(&bits, &*v, 8);
        return raw_value(bits);
    }
    if (is_time_like(el)) {
        // Without a prefix the text must still be one of the type's: T#... etc.
        if (body.data() == text.data()) return refuse(time_like_expected(el));
        std::optional<int64_t> ns = parse_time_like(el, body);
        if (!ns) return refuse(time_like_expected(el));
        return raw_value(word_of_instant(*ns));
    }
    // STRING
    std::optional<std::string> s = parse_string_literal(body);
    if (!s) return refuse("a STRING such as 'text' ($' for a quote, $$ for a dollar, $N a new line, $hh a byte)");
    // Counted after the escapes are resolved, so $41 counts as one character.
    if (s->size() > string_capacity)
        return refuse("a STRING of at most 126 characters, found one of " + std::to_string(s->size()));
    return raw_value::text(std::move(*s));
}

// For a signed type every value fits, down to -2^63, whose magnitude is turned back into two's
// complement below. A ULINT above 2^63 - 1 does not fit; value_json therefore uses this for signed
// types only.
int64_t signed_value(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    whole w = from_word(value.word(), e);
    if (!e.is_signed || !w.negative) return static_cast<int64_t>(w.magnitude);
    return static_cast<int64_t>(~w.magnitude + 1);
}

std::string format_value(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    const uint32_t el = t.element;
    if (!t.enumerators.empty() && e.integral) {
        whole w = from_word(value.word(), e);
        // A number outside the list has no name and is shown as a plain number.
        if (!w.negative && w.magnitude < t.enumerators.size()) return t.enumerators[w.magnitude];
        return w.text();
    }
    // Shows the stored byte itself, so a BOOL holding 2 prints as 2, although same_value counts it
    // as equal to 1.
    if (el == elem_bool) return std::to_string(value.word() & 0xff);
    if (e.integral) return from_word(value.word(), e).text();
    if (el == elem_real) {
        float f;
        uint32_t bits = static_cast<uint32_t>(value.word());
        std::memcpy(&f, &bits, 4);
        return real_text(f, true);
    }
    if (el == elem_lreal) {
        double d;
        uint64_t bits = value.word();
        std::memcpy(&d, &bits, 8);
        return real_text(d, false);
    }
    if (is_time_like(el)) return time_like_text(el, instant_of(el, value.word()));
    return string_literal(value.chars());
}

nlohmann::ordered_json value_json(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    const uint32_t el = t.element;
    if (!t.enumerators.empty() && e.integral) {
        whole w = from_word(value.word(), e);
        // A number without a name falls through to the integer case below and becomes a JSON
        // number.
        if (!w.negative && w.magnitude < t.enumerators.size()) return t.enumerators[w.magnitude];
    }
    if (el == elem_bool) return value.word() & 0xff;
    if (e.integral) {
        // Signed and unsigned values take separate paths so that a ULINT above 2^63 - 1 stays
        // positive in the JSON.
        if (e.is_signed) return signed_value(t, value);
        return from_word(value.word(), e).magnitude;
    }
    if (el == elem_real || el == elem_lreal) {
        double d;
        if (el == elem_real) {
            float f;
            uint32_t bits = static_cast<uint32_t>(value.word());
            std::memcpy(&f, &bits, 4);
            d = f;
        } else {
            uint64_t bits = value.word();
            std::memcpy(&d, &bits, 8);
        }
        // JSON has no numbers for NaN and the infinities, so these go out as the strings NaN, INF
        // and -INF.
        if (!std::isfinite(d)) return format_value(t, value);
        // A REAL as the shortest decimal that reads back to it (-12.3, not
        // the double nearest to the float, -12.300000190734863).
        if (el == elem_real) {
            const std::string text = real_text(d, true);
            std::from_chars(text.data(), text.data() + text.size(), d);
        }
        return d;
    }
    if (is_time_like(el)) return format_value(t, value);
    // The characters themselves, without the quotes and $ escapes that format_value adds.
    return value.chars();
}

// Compares by meaning, not by stored bits: BOOLs by whether they are zero, integers within their
// width, times by the instant. Enumerated values compare by number.
bool same_value(const value_type &t, const raw_value &a, const raw_value &b) {
    const uint32_t el = t.element;
    const element_type &e = t.info();
    if (el == elem_bool) return ((a.word() & 0xff) != 0) == ((b.word() & 0xff) != 0);
    if (e.integral) return from_word(a.word(), e) == from_word(b.word(), e);
    if (el == elem_real) {
        float x, y;
        uint32_t bx = static_cast<uint32_t>(a.word()), by = static_cast<uint32_t>(b.word());
        std::memcpy(&x, &bx, 4);
        std::memcpy(&y, &by, 4);
        // Floating-point equality: 0.0 equals -0.0 although their bits differ, and a NaN equals
        // nothing, not even itself. The same holds for LREAL below.
        return x == y;
    }
    if (el == elem_lreal) {
        double x, y;
        uint64_t bx = a.word(), by = b.word();
        std::memcpy(&x, &bx, 8);
        std::memcpy(&y, &by, 8);
        return x == y;
    }
    if (is_time_like(el)) return instant_of(el, a.word()) == instant_of(el, b.word());
    return a.chars() == b.chars();
}

}  // namespace plc_host
