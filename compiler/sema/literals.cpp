// literals.cpp - literal parsing with overflow checks; no exceptions escape.
#include "literals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace plcb {

namespace {
// Exclusive bound on the magnitude, tested before the sign is applied, so 18446744073709551615
// passes with either sign and 18446744073709551616 fails.
constexpr __int128 limit = (static_cast<__int128>(1) << 64);
}

// Accepts an optional sign, then an optional base prefix: "-16#FF" gives -255. `*out` is written
// only on success.
bool parse_int_literal(const std::string &text, __int128 *out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    size_t hash = text.find('#', i);
    if (hash != std::string::npos) {
        std::string b = text.substr(i, hash - i);
        if (b == "2") base = 2; else if (b == "8") base = 8; else if (b == "16") base = 16; else return false;
        i = hash + 1;
    }
    if (i >= text.size()) return false;
    __int128 v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') continue;
        // Letters map to 10 and up, so 'F' is 15 and the `d >= base` test alone rejects 'A' in
        // decimal or '8' in octal. The 99 makes any other character fail in every base.
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : std::isalpha(static_cast<unsigned char>(c)) ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                                                               : 99;
        if (d >= base) return false;
        v = v * base + d;
        // Checked after each digit: v stays below 2^64, so the next `v * base + d` stays below
        // 2^68 and cannot overflow the 128-bit type, however long the text is.
        if (v >= limit) return false;
    }
    *out = negative ? -v : v;
    return true;
}

std::string int128_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Adding 1 before negating keeps the most negative value representable; the 1 is restored in
    // unsigned arithmetic. For -5: -(-4) + 1 = 5.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    // Digits come out lowest first, so the sign is appended last and the reversal puts it in
    // front.
    while (u) { s += static_cast<char>('0' + static_cast<int>(u % 10)); u /= 10; }
    if (neg) s += '-';
    std::reverse(s.begin(), s.end());
    return s;
}

// Sums number-and-unit pairs into nanoseconds: "1h30m" is 3600e9 + 1800e9. Units may repeat or
// come in any order, and one leading sign covers the whole sum. The range test runs on the
// magnitude, before rounding to a whole nanosecond, so the conversion to int64_t fits.
bool parse_duration(const std::string &text, int64_t *ns) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long double total = 0;
    bool any = false;
    while (i < text.size()) {
        if (text[i] == '_') { ++i; continue; }
        size_t start = i;
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == '_')) ++i;
        if (i == start) return false;
        std::string num;
        for (size_t k = start; k < i; ++k)
            if (text[k] != '_') num += text[k];
        // Rejects what stold would accept in part: "1.2.3" would otherwise be read as 1.2.
        if (num.empty() || num.find('.') != num.rfind('.') || num == ".") return false;
        size_t ustart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
        std::string unit;
        // The whole run of letters is taken as the unit, so "5ms" is never read as 5m followed by
        // a stray s. Case is ignored.
        for (size_t k = ustart; k < i; ++k) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        long double factor = 0;
        if (unit == "d") factor = 86400e9L;
        else if (unit == "h") factor = 3600e9L;
        else if (unit == "m") factor = 60e9L;
        else if (unit == "s") factor = 1e9L;
        else if (unit == "ms") factor = 1e6L;
        else if (unit == "us") factor = 1e3L;
        else if (unit == "ns") factor = 1;
        else return false;
        long double value = 0;
        // stold throws when the number is out of range; that becomes an ordinary failure here.
        try { value = std::stold(num); } catch (...) { return false; }
        total += value * factor;
        any = true;
    }
    // Empty text, a lone sign or only underscores reach this point without a single pair.
    if (!any) return false;
    // Whole seconds must fit the 32-bit seconds of the representation.
    if (total > 2147483647e9L) return false;
    *ns = static_cast<int64_t>(std::llroundl(total)) * (negative ? -1 : 1);
    return true;
}

namespace {

// Reads a run of digits at `*i` and leaves `*i` on the first non-digit. A tenth digit fails, which
// bounds the value well inside int64_t. After a failure `*i` may have moved, so callers give up
// instead of retrying.
bool digits(const std::string &s, size_t *i, int count_min, int64_t *out) {
    int64_t v = 0;
    int n = 0;
    while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) {
        v = v * 10 + (s[*i] - '0');
        ++*i;
        if (++n > 9) return false;
    }
    if (n < count_min) return false;
    *out = v;
    return true;
}

// Days since 1970-01-01, negative before it. Years are counted from March, which puts the leap day
// at the end of the year, where it shifts no later month.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: March is month 0, and (153 * month + 2) / 5 gives the days
    // before it, such as 31 for April. 1970-01-01 becomes year 1969, day 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years; 719468 moves the origin from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + doe - 719468;
}

// Leaves `*i` just past the day, so parse_dt can go on from there.
bool date_part(const std::string &s, size_t *i, int64_t *ns) {
    int64_t y, m, d;
    if (!digits(s, i, 4, &y) || *i >= s.size() || s[*i] != '-') return false;
    ++*i;
    if (!digits(s, i, 1, &m) || *i >= s.size() || s[*i] != '-') return false;
    ++*i;
    if (!digits(s, i, 1, &d)) return false;
    // The month must be checked before it indexes `mdays`. The year range also keeps the
    // nanosecond product within int64_t.
    if (y < 1970 || y > 2106 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // 2024-02-29 passes; 2100-02-29 fails, as 2100 is not a leap year.
    if (d > mdays[m - 1] + ((m == 2 && leap) ? 1 : 0)) return false;
    *ns = days_from_civil(y, m, d) * 86400LL * 1000000000LL;
    return true;
}

// Seconds are optional, and a fraction may follow only seconds: "12:30" and "12:30:05.25" both
// parse.
bool tod_part(const std::string &s, size_t *i, int64_t *ns) {
    int64_t h, mi, sec = 0;
    if (!digits(s, i, 1, &h) || *i >= s.size() || s[*i] != ':') return false;
    ++*i;
    if (!digits(s, i, 1, &mi)) return false;
    int64_t frac_ns = 0;
    if (*i < s.size() && s[*i] == ':') {
        ++*i;
        if (!digits(s, i, 1, &sec)) return false;
        if (*i < s.size() && s[*i] == '.') {
            ++*i;
            int64_t scale = 100000000;
            int n = 0;
            while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) {
                // ".25" adds 2 * 100000000 + 5 * 10000000 = 250000000. Digits past the ninth are
                // consumed but dropped, not rounded.
                if (n < 9) frac_ns += (s[*i] - '0') * scale;
                scale /= 10;
                ++n;
                ++*i;
            }
            if (n == 0) return false;
        }
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    *ns = ((h * 60 + mi) * 60 + sec) * 1000000000LL + frac_ns;
    return true;
}

}  // namespace

// Trailing text fails the parse, but `*ns` has already been written by then, so use it only when
// the result is true.
bool parse_date(const std::string &s, int64_t *ns) {
    size_t i = 0;
    return date_part(s, &i, ns) && i == s.size();
}

bool parse_tod(const std::string &s, int64_t *ns) {
    size_t i = 0;
    return tod_part(s, &i, ns) && i == s.size();
}

// The day's digits stop at the third '-', which separates date from time: "1970-01-02-00:00:01"
// gives 86401 seconds in nanoseconds. Both parts go to locals, so `*ns` changes only on success.
bool parse_dt(const std::string &s, int64_t *ns) {
    size_t i = 0;
    int64_t d = 0, t = 0;
    if (!date_part(s, &i, &d) || i >= s.size() || s[i] != '-') return false;
    ++i;
    if (!tod_part(s, &i, &t) || i != s.size()) return false;
    *ns = d + t;
    return true;
}

}  // namespace plcb
