// value.cpp - elementary types, widening, conversions and literal text of the
// reference interpreter.
#include "value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace plci {

namespace {

// A type and its ST spelling. The table built from these is searched in both directions: type_name
// goes from type to name, type_by_name from name to type.
struct Info {
    K k;
    const char *name;
};

const Info kTypes[] = {
    {K::BOOL, "BOOL"}, {K::SINT, "SINT"}, {K::INT, "INT"}, {K::DINT, "DINT"}, {K::LINT, "LINT"},
    {K::USINT, "USINT"}, {K::UINT, "UINT"}, {K::UDINT, "UDINT"}, {K::ULINT, "ULINT"},
    {K::REAL, "REAL"}, {K::LREAL, "LREAL"}, {K::TIME, "TIME"}, {K::DATE, "DATE"},
    {K::TOD, "TOD"}, {K::DT, "DT"}, {K::STRING, "STRING"}, {K::BYTE, "BYTE"},
    {K::WORD, "WORD"}, {K::DWORD, "DWORD"}, {K::LWORD, "LWORD"},
};

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March, so January and February belong to the year before and the
    // leap day falls at the year's end, where it shifts no month.
    y -= m <= 2;
    // The 400-year cycle, rounded down: C++ division truncates towards zero, hence the -399 for
    // negative years. It leaves yoe in 0..399, so the cast to unsigned is sound.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days from 1 March to the start of the month, plus the day. March counts as month 0 and gives
    // 0, April as 1 and gives (153 + 2) / 5 = 31. The -3 wraps in unsigned arithmetic and still
    // comes out as m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A cycle has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year and 400-year cycle; parse_ymd
// relies on the two agreeing.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of a cycle, doe 146096, this
    // is (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Reads digits from pos on and leaves pos at the first character that is neither digit nor
// underscore. Underscores are skipped and not counted, so "_" alone fails. pos may have moved even
// when the result is false.
bool parse_uint(const std::string &s, size_t &pos, int64_t *out, int *digits = nullptr) {
    int64_t v = 0;
    int n = 0;
    while (pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '_')) {
        if (s[pos] != '_') {
            v = v * 10 + (s[pos] - '0');
            ++n;
            // Eighteen digits fit in int64_t, so v cannot overflow. Leading zeros count towards
            // the limit.
            if (n > 18) return false;
        }
        ++pos;
    }
    if (digits) *digits = n;
    *out = v;
    return n > 0;
}

// hh:mm:ss[.fff] to ns since midnight.
bool parse_clock(const std::string &s, size_t &pos, int64_t *ns) {
    int64_t h, m, sec;
    // The order of the tests matters: the bound is checked before s[pos++] reads the separator and
    // steps over it.
    if (!parse_uint(s, pos, &h) || pos >= s.size() || s[pos++] != ':') return false;
    if (!parse_uint(s, pos, &m) || pos >= s.size() || s[pos++] != ':') return false;
    if (!parse_uint(s, pos, &sec)) return false;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int64_t scale = 100000000;
        int n = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits after the ninth are consumed but dropped, so the fraction is truncated to
            // nanoseconds. ".5" gives 5 * 100000000.
            if (n < 9) frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++n;
            ++pos;
        }
        if (n == 0) return false;
    }
    // 24:00:00 and a leap second such as 23:59:60 are refused. *ns is written after this test, so
    // a failure leaves it alone.
    if (h > 23 || m > 59 || sec > 59) return false;
    *ns = ((h * 60 + m) * 60 + sec) * 1000000000LL + frac;
    return true;
}

bool parse_ymd(const std::string &s, size_t &pos, int64_t *days) {
    int64_t y, m, d;
    if (!parse_uint(s, pos, &y) || pos >= s.size() || s[pos++] != '-') return false;
    if (!parse_uint(s, pos, &m) || pos >= s.size() || s[pos++] != '-') return false;
    if (!parse_uint(s, pos, &d)) return false;
    // Keeps month and day within what the day formula and the casts to unsigned can take; whether
    // the month has such a day is settled by the round trip below.
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    *days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    int64_t yy;
    unsigned mm, dd;
    // Converting back exposes days the month does not have: 2023-02-30 comes back as 2023-03-02
    // and is refused.
    civil_from_days(*days, &yy, &mm, &dd);
    return yy == y && mm == m && dd == d;
}

std::string two(int64_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
    return b;
}

// Expects a time within one day, 0 up to but not including 24 h; callers with a full date take the
// days off first.
std::string clock_text(int64_t ns) {
    int64_t sec = ns / 1000000000, frac = ns % 1000000000;
    std::string t = two(sec / 3600) + ":" + two(sec / 60 % 60) + ":" + two(sec % 60);
    if (frac) {
        char b[16];
        // Padding to nine digits keeps the leading zeros that give the fraction its weight: 5000
        // ns is "000005000", and "000005" once the trailing zeros are cut.
        std::snprintf(b, sizeof b, "%09lld", static_cast<long long>(frac));
        std::string f = b;
        while (!f.empty() && f.back() == '0') f.pop_back();
        t += "." + f;
    }
    return t;
}

std::string date_text(int64_t days) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    return std::to_string(y) + "-" + two(m) + "-" + two(d);
}

// Division rounded down rather than towards zero, for times before 1970: one nanosecond before the
// epoch belongs to day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

const char *type_name(K k) {
    for (const auto &t : kTypes)
        if (t.k == k) return t.name;
    return k == K::FB ? "FB" : "?";
}

// Matches exactly, so the name must already be in upper case. The two long spellings are aliases
// that type_name does not give back. An unknown name yields NONE.
K type_by_name(const std::string &u) {
    if (u == "TIME_OF_DAY") return K::TOD;
    if (u == "DATE_AND_TIME") return K::DT;
    for (const auto &t : kTypes)
        if (u == t.name) return t.k;
    return K::NONE;
}

bool is_signed(K k) { return k == K::SINT || k == K::INT || k == K::DINT || k == K::LINT; }
bool is_unsigned(K k) { return k == K::USINT || k == K::UINT || k == K::UDINT || k == K::ULINT; }
bool is_int(K k) { return is_signed(k) || is_unsigned(k); }
bool is_bit(K k) { return k == K::BYTE || k == K::WORD || k == K::DWORD || k == K::LWORD; }
bool is_real(K k) { return k == K::REAL || k == K::LREAL; }
bool is_num(K k) { return is_int(k) || is_real(k); }
bool is_time_like(K k) { return k == K::TIME || k == K::DATE || k == K::TOD || k == K::DT; }

int bits(K k) {
    switch (k) {
        case K::BOOL: return 1;
        case K::SINT: case K::USINT: case K::BYTE: return 8;
        case K::INT: case K::UINT: case K::WORD: return 16;
        case K::DINT: case K::UDINT: case K::DWORD: case K::REAL: return 32;
        default: return 64;
    }
}

// The limits are 128 bits wide so that those of LINT and ULINT can be compared in one type without
// overflow. SINT gives -128 here and 127 from max_of.
__int128 min_of(K k) {
    if (is_signed(k)) return -(static_cast<__int128>(1) << (bits(k) - 1));
    return 0;
}

__int128 max_of(K k) {
    if (k == K::BOOL) return 1;
    if (is_signed(k)) return (static_cast<__int128>(1) << (bits(k) - 1)) - 1;
    return (static_cast<__int128>(1) << bits(k)) - 1;
}

// Brings a value into the form in which V::i holds it: cut to the type's width, then sign-extended
// for signed types. 200 as SINT is 0xC8 with bit 7 set and becomes -56; -1 as USINT becomes 255.
int64_t wrap(K k, __int128 v) {
    if (k == K::BOOL) return v != 0;
    if (is_time_like(k)) {
        // Held as 32-bit seconds and nanoseconds: the seconds wrap modulo 2^32.
        __int128 sec = v / 1000000000, rem = v % 1000000000;
        // Makes the remainder non-negative, so only the seconds carry the sign: -1 ns becomes -1 s
        // and 999999999 ns, which add up to -1 again.
        if (rem < 0) { rem += 1000000000; --sec; }
        int64_t s32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec)));
        return s32 * 1000000000 + static_cast<int64_t>(rem);
    }
    int b = bits(k);
    uint64_t u = static_cast<uint64_t>(v);
    if (b < 64) u &= (uint64_t{1} << b) - 1;
    if (is_signed(k) && b < 64 && (u >> (b - 1)) & 1) u |= ~((uint64_t{1} << b) - 1);
    return static_cast<int64_t>(u);
}

// Undoes the storage of 64-bit unsigned values: a ULINT of 2^64 - 1 lies in V::i as -1 and must be
// read as unsigned before it is compared, printed or computed with.
__int128 as_int(const V &v) {
    if (v.k == K::ULINT || v.k == K::LWORD) return static_cast<__int128>(static_cast<uint64_t>(v.i));
    return v.i;
}

// Tells which conversions happen implicitly. DINT and UDINT go to LREAL but not to REAL, whose
// 24-bit significand cannot hold every 32-bit integer. LINT and ULINT widen to nothing, and bit
// strings widen to longer bit strings alone.
bool widens(K from, K to) {
    if (from == to) return true;
    switch (from) {
        case K::SINT: return to == K::INT || to == K::DINT || to == K::LINT || to == K::REAL || to == K::LREAL;
        case K::INT: return to == K::DINT || to == K::LINT || to == K::REAL || to == K::LREAL;
        case K::DINT: return to == K::LINT || to == K::LREAL;
        case K::USINT: return to == K::UINT || to == K::UDINT || to == K::ULINT || to == K::INT || to == K::DINT ||
                              to == K::LINT || to == K::REAL || to == K::LREAL;
        case K::UINT: return to == K::UDINT || to == K::ULINT || to == K::DINT || to == K::LINT || to == K::REAL ||
                             to == K::LREAL;
        case K::UDINT: return to == K::ULINT || to == K::LINT || to == K::LREAL;
        case K::REAL: return to == K::LREAL;
        case K::BYTE: return to == K::WORD || to == K::DWORD || to == K::LWORD;
        case K::WORD: return to == K::DWORD || to == K::LWORD;
        case K::DWORD: return to == K::LWORD;
        default: return false;
    }
}

namespace {
// Candidates for a common type, from the narrowest.
const K kWidenOrder[] = {K::SINT, K::USINT, K::INT, K::UINT, K::DINT, K::UDINT, K::REAL, K::LINT, K::ULINT,
                         K::LREAL, K::BYTE, K::WORD, K::DWORD, K::LWORD};
}  // namespace

// One operand's own type is preferred; otherwise the first type in kWidenOrder that both widen to.
// INT with UINT gives DINT, DINT with REAL gives LREAL, and LINT with ULINT gives NONE. The order
// of that table therefore decides the result.
K common(K a, K b) {
    if (a == b) return a;
    if (widens(a, b)) return b;
    if (widens(b, a)) return a;
    for (K c : kWidenOrder)
        if (widens(a, c) && widens(b, c)) return c;
    return K::NONE;
}

// Picks the type for an operation between an operand of type c and a literal. c is kept when the
// literal fits it. A real literal turns INT into REAL but DINT into LREAL, following widens.
K literal_next_to(K c, __int128 v, bool real_literal) {
    if (real_literal) {
        if (is_real(c)) return c;
        for (K t : {K::REAL, K::LREAL})
            if (widens(c, t)) return t;
        return K::NONE;
    }
    if (is_real(c)) return c;
    if (!is_int(c) && !is_bit(c)) return K::NONE;
    if (v >= min_of(c) && v <= max_of(c)) return c;
    // The operand's own family first: an unsigned operand and a value that
    // is not negative stay unsigned (USINT and 300 give UINT, not INT).
    bool want_unsigned = (is_unsigned(c) || is_bit(c)) && v >= 0;
    // The first pass tries the preferred family, the second the rest. USINT with -1 wants a signed
    // type; SINT is passed over because USINT does not widen to it, and INT is chosen.
    for (int pass = 0; pass < 2; ++pass)
        for (K t : kWidenOrder) {
            bool family = (is_unsigned(t) || is_bit(t)) == want_unsigned;
            if ((pass == 0) != family) continue;
            if (widens(c, t) && !is_real(t) && v >= min_of(t) && v <= max_of(t)) return t;
        }
    return K::NONE;
}

// Wraps whatever it is given, so V::i stays in range for its type. Callers that need saturation
// must clamp first.
V make_int(K k, __int128 v) {
    V r;
    r.k = k;
    r.i = wrap(k, v);
    return r;
}

V make_real(K k, double d) {
    V r;
    r.k = k;
    // A REAL is kept in a double but rounded to float precision here, so that arithmetic on it
    // starts from the value a 32-bit float would have.
    r.r = k == K::REAL ? static_cast<double>(static_cast<float>(d)) : d;
    return r;
}

V make_bool(bool b) { return make_int(K::BOOL, b ? 1 : 0); }

V default_value(K k) {
    V v;
    v.k = k;
    return v;
}

V widen(const V &v, K to) {
    if (v.k == to) return v;
    if (is_real(to)) {
        if (is_real(v.k)) return make_real(to, v.r);
        // Read as unsigned first, or values from 2^63 up would turn into negative reals.
        if (v.k == K::ULINT || v.k == K::LWORD) return make_real(to, static_cast<double>(static_cast<uint64_t>(v.i)));
        return make_real(to, static_cast<double>(v.i));
    }
    return make_int(to, as_int(v));
}

namespace {

__int128 clamp128(__int128 v, K to, bool *clamped) {
    if (v < min_of(to)) { *clamped = true; return min_of(to); }
    if (v > max_of(to)) { *clamped = true; return max_of(to); }
    return v;
}

__int128 real_to_int(double d, K to) {
    if (std::isnan(d)) return 0;
    double r = std::round(d);  // halves away from zero
    // The double nearest to LINT's maximum is 2^63, one above it. Comparing with >= and returning
    // the integer limit keeps that value out of the cast below.
    double lo = static_cast<double>(min_of(to)), hi = static_cast<double>(max_of(to));
    if (r <= lo) return min_of(to);
    if (r >= hi) return max_of(to);
    return static_cast<__int128>(r);
}

std::string int_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (u) { s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10))); u /= 10; }
    return neg ? "-" + s : s;
}

std::string duration_text(int64_t ns) {
    if (ns == 0) return "T#0s";
    std::string t = "T#";
    unsigned __int128 u;
    // Negated in 128 bits, since the smallest int64_t has no positive counterpart in 64.
    if (ns < 0) { t += "-"; u = static_cast<unsigned __int128>(-static_cast<__int128>(ns)); }
    else u = static_cast<unsigned __int128>(ns);
    const struct { const char *unit; uint64_t ns; } parts[] = {
        {"d", 86400000000000ULL}, {"h", 3600000000000ULL}, {"m", 60000000000ULL}, {"s", 1000000000ULL},
        {"ms", 1000000ULL}, {"us", 1000ULL}, {"ns", 1ULL}};
    // Takes out the largest units first and leaves out those that are zero: 90061.5 s becomes
    // T#1d1h1m1s500ms.
    for (const auto &p : parts) {
        uint64_t n = static_cast<uint64_t>(u / p.ns);
        u %= p.ns;
        if (n) t += std::to_string(n) + p.unit;
    }
    return t;
}

}  // namespace

// The tests run from the special cases to the general ones, and later branches rely on earlier
// ones having returned: past the first few, neither side is STRING or BOOL. Integers and reals
// saturate on their way to an integer type, while conversions to or from bit strings keep the low
// bits.
V convert(const V &v, K to) {
    if (v.k == to) return v;
    bool clamped = false;
    if (to == K::STRING) {
        V r;
        r.k = K::STRING;
        r.s = to_text(v);
        return r;
    }
    if (v.k == K::STRING) return from_text(v.s, to);
    if (to == K::BOOL) {
        if (is_real(v.k)) return make_bool(v.r != 0);
        return make_bool(v.i != 0);
    }
    if (v.k == K::BOOL) {
        if (is_real(to)) return make_real(to, static_cast<double>(v.i));
        if (to == K::TIME) return make_int(to, v.i * kNsPerMs);
        return make_int(to, v.i);
    }
    if (is_real(to)) {
        if (is_real(v.k)) return make_real(to, v.r);
        if (v.k == K::TIME) return make_real(to, static_cast<double>(v.i) / kNsPerMs);
        return widen(make_int(v.k, as_int(v)), to);
    }
    if (to == K::TIME) {
        if (is_real(v.k)) return real_ms_to_time(v.r);
        // An integer counts milliseconds. The product is formed in 128 bits and make_int wraps it,
        // whereas a real count beyond the range is held at the end of the range by
        // real_ms_to_time.
        return make_int(K::TIME, as_int(v) * kNsPerMs);
    }
    if (is_int(to) || is_bit(to)) {
        if (is_real(v.k)) {
            // Goes through LINT and then keeps the low bits, so -1.0 to BYTE gives 255 and 300.0
            // gives 44. The integer branch below would give 255 for 300.0 to USINT.
            if (is_bit(to)) return make_int(to, static_cast<__int128>(real_to_int(v.r, K::LINT)));
            return make_int(to, real_to_int(v.r, to));
        }
        if (v.k == K::TIME) {
            // Whole milliseconds, with the rest cut off towards zero: 1.9 ms gives 1 and -1.9 ms
            // gives -1.
            __int128 ms = v.i / kNsPerMs;
            return make_int(to, is_bit(to) ? ms : clamp128(ms, to, &clamped));
        }
        // Between bit strings and integers: a binary transfer of the bits.
        if (is_bit(to) || is_bit(v.k)) return make_int(to, as_int(v));
        // Integer to integer saturates: DINT 300 to SINT gives 127, and -5 to UINT gives 0.
        return make_int(to, clamp128(as_int(v), to, &clamped));
    }
    // Midnight of the same day. Rounding down keeps a DT before 1970 on its own date and makes the
    // TOD taken below non-negative.
    if (v.k == K::DT && to == K::DATE) return make_int(K::DATE, floor_div(v.i, kNsPerDay) * kNsPerDay);
    if (v.k == K::DT && to == K::TOD) return make_int(K::TOD, v.i - floor_div(v.i, kNsPerDay) * kNsPerDay);
    return default_value(to);
}

bool parse_int_text(const std::string &text, __int128 *out) {
    std::string s;
    for (char c : text)
        if (c != '_') s += c;
    bool neg = false;
    size_t p = 0;
    // The sign stands before the base, as in -16#FF, which gives -255.
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) { neg = s[p] == '-'; ++p; }
    int base = 10;
    size_t hash = s.find('#', p);
    if (hash != std::string::npos) {
        std::string b = s.substr(p, hash - p);
        if (b == "16") base = 16;
        else if (b == "8") base = 8;
        else if (b == "2") base = 2;
        else return false;
        p = hash + 1;
    }
    // Refuses an empty text, a lone sign and a base with no digits after it.
    if (p >= s.size()) return false;
    unsigned __int128 v = 0;
    for (; p < s.size(); ++p) {
        int d;
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[p])));
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Checked after each digit, so v stays far below the 128-bit limit however long the text
        // is. The range of the target type is not checked here.
        if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
    }
    *out = neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
    return true;
}

// Sums pairs of number and unit, such as 1h30m, into nanoseconds. Case does not matter, units may
// come in any order, and a number without a unit is refused. The text starts after any T# prefix.
bool parse_duration_text(const std::string &text, int64_t *ns) {
    std::string s;
    for (char c : text)
        if (c != '_') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = 0;
    bool neg = false;
    if (p < s.size() && s[p] == '-') { neg = true; ++p; }
    if (p >= s.size()) return false;
    long double total = 0;
    while (p < s.size()) {
        size_t start = p;
        while (p < s.size() && (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == '.')) ++p;
        if (p == start) return false;
        long double n = std::strtold(s.substr(start, p - start).c_str(), nullptr);
        std::string unit;
        while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) unit += s[p++];
        long double scale;
        if (unit == "d") scale = 86400e9L;
        else if (unit == "h") scale = 3600e9L;
        else if (unit == "m") scale = 60e9L;
        else if (unit == "s") scale = 1e9L;
        else if (unit == "ms") scale = 1e6L;
        else if (unit == "us") scale = 1e3L;
        else if (unit == "ns") scale = 1;
        else return false;
        total += n * scale;
    }
    int64_t v = static_cast<int64_t>(std::llroundl(total));
    *ns = neg ? -v : v;
    return true;
}

bool parse_date_text(const std::string &text, int64_t *ns) {
    size_t p = 0;
    int64_t days;
    // The text must be used up: anything after the day makes it invalid, and so does a D# prefix.
    if (!parse_ymd(text, p, &days) || p != text.size()) return false;
    *ns = days * kNsPerDay;
    return true;
}

bool parse_tod_text(const std::string &text, int64_t *ns) {
    size_t p = 0;
    return parse_clock(text, p, ns) && p == text.size();
}

bool parse_dt_text(const std::string &text, int64_t *ns) {
    size_t p = 0;
    int64_t days, clock;
    // The third hyphen parts the date from the clock, as in 2024-05-01-12:30:00.
    if (!parse_ymd(text, p, &days) || p >= text.size() || text[p++] != '-') return false;
    if (!parse_clock(text, p, &clock) || p != text.size()) return false;
    *ns = days * kNsPerDay + clock;
    return true;
}

std::string to_text(const V &v) {
    switch (v.k) {
        case K::BOOL: return v.i ? "TRUE" : "FALSE";
        case K::STRING: return v.s;
        case K::TIME: return duration_text(v.i);
        case K::DATE: return "D#" + date_text(floor_div(v.i, kNsPerDay));
        case K::TOD: return "TOD#" + clock_text(v.i);
        case K::DT: {
            int64_t days = floor_div(v.i, kNsPerDay);
            return "DT#" + date_text(days) + "-" + clock_text(v.i - days * kNsPerDay);
        }
        case K::REAL: case K::LREAL: {
            // The shortest digits that read back as the same value, written
            // plain or with an exponent, whichever is shorter (plain on a
            // tie), then made an ST literal: a fraction always, the exponent
            // as E20. Infinities and NaN have no literal and are named.
            if (std::isnan(v.r)) return "NaN";
            if (std::isinf(v.r)) return v.r < 0 ? "-INF" : "INF";
            char b[64];
            // A REAL is printed as a float; as a double, 0.1 would show the digits of its
            // rounding, 0.10000000149011612.
            auto r = v.k == K::REAL ? std::to_chars(b, b + sizeof b, static_cast<float>(v.r)) : std::to_chars(b, b + sizeof b, v.r);
            std::string t(b, r.ptr);
            std::string mant = t, exp;
            size_t e = t.find('e');
            if (e != std::string::npos) {
                mant = t.substr(0, e);
                // Reading the exponent as a number drops the plus sign and leading zeros: 1e+20
                // becomes 1.0E20 and 1e-05 becomes 1.0E-5.
                int x = std::atoi(t.c_str() + e + 1);
                exp = "E" + std::to_string(x);
            }
            if (mant.find('.') == std::string::npos) mant += ".0";
            return mant + exp;
        }
        default: return int_text(as_int(v));
    }
}

}  // namespace plci
