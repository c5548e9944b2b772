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
#include <bit>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "iec_text.h"

namespace plc_host {

namespace {

// The element table, from the IEC value library's table of the 20 types.
constexpr element_type element_from(const iec::type_info &t) {
    // BOOL counts as integral too, so code that wants a truth value must test for elem_bool before
    // it tests this flag.
    const bool integral = iec::is_integer(t.index) || t.index == iec::elem::BOOL;
    const bool is_signed = t.cat == iec::category::signed_int || t.cat == iec::category::real || iec::is_time_like(t.index);
    return {t.name, t.size, is_signed, integral};
}
// Indexed by element index, so the order matters: the constants of element_index (elem_bool = 15,
// say) must name the same slots as the library's table.
constexpr element_type kElements[20] = {
    element_from(iec::types[0]),  element_from(iec::types[1]),  element_from(iec::types[2]),
    element_from(iec::types[3]),  element_from(iec::types[4]),  element_from(iec::types[5]),
    element_from(iec::types[6]),  element_from(iec::types[7]),  element_from(iec::types[8]),
    element_from(iec::types[9]),  element_from(iec::types[10]), element_from(iec::types[11]),
    element_from(iec::types[12]), element_from(iec::types[13]), element_from(iec::types[14]),
    element_from(iec::types[15]), element_from(iec::types[16]), element_from(iec::types[17]),
    element_from(iec::types[18]), element_from(iec::types[19]),
};

constexpr int64_t kNsPerSecond = iec::ns_per_s;

bool is_time_like(uint32_t e) { return e == elem_time || e == elem_date || e == elem_tod || e == elem_dt; }

// A plain cast: it holds only while the library numbers its types as element_index does.
// prefix_element relies on the same match in the other direction.
iec::elem elem_of(uint32_t e) { return static_cast<iec::elem>(e); }

std::string article(const char *name) { return iec::with_article(name); }

// The type names a typed literal may begin with, and the element each means.
std::optional<uint32_t> prefix_element(std::string_view prefix) {
    iec::elem e{};
    if (!iec::literal_prefix(prefix, &e)) return std::nullopt;
    return static_cast<uint32_t>(e);
}

std::optional<whole> parse_whole(std::string_view t) {
    iec::integer v;
    if (iec::parse_integer(t, &v) != iec::status::ok) return std::nullopt;
    return whole{v.negative, v.magnitude};
}

// The range of an integer type.
std::pair<whole, whole> type_range(uint32_t el) {
    const iec::type_info &t = iec::info(elem_of(el));
    return {whole{t.negative_min, t.min_magnitude}, whole::of_unsigned(t.max)};
}

// Makes no range check of its own; parse_value compares an integer with its bounds before it comes
// here.
uint64_t to_word(const whole &w, const element_type &e) {
    return iec::bits_of(iec::integer{w.negative, w.magnitude}, static_cast<unsigned>(e.size));
}

// Undoes two's complement at the element's width. An INT word of 0xFFFB has bit 15 set; inverted
// under the mask it is 4, plus 1 gives magnitude 5, so the result is -5.
whole from_word(uint64_t word, const element_type &e) {
    const unsigned bits = static_cast<unsigned>(e.size * 8);
    // Shifting a 64-bit value by 64 is undefined, so the full-width mask is written out
    // separately.
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    word &= mask;
    if (e.is_signed && bits < 64 && (word >> (bits - 1)) != 0) return {true, ((~word) & mask) + 1};
    // The smallest LINT works as well: its magnitude 2^63 fits the unsigned field.
    if (e.is_signed && bits == 64 && (word >> 63) != 0) return {true, ~word + 1};
    return whole::of_unsigned(word);
}

// The instant a stored pair stands for, in nanoseconds.
int64_t instant_of(uint64_t word) {
    // The nanoseconds are the high half and the seconds the low half. Each goes through int32_t so
    // that a negative half is sign-extended.
    const int64_t nsec = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
    const int64_t sec = static_cast<int32_t>(static_cast<uint32_t>(word));
    // Cannot overflow: 2^31 seconds are about 2.1 x 10^18 ns, well below the int64_t limit of
    // about 9.2 x 10^18.
    return sec * kNsPerSecond + nsec;
}

uint64_t word_of_instant(int64_t ns) {
    int64_t sec = ns / kNsPerSecond, nsec = ns % kNsPerSecond;
    // C++ division truncates towards zero, so a negative instant can leave a negative remainder;
    // borrowing one second brings it into 0..999,999,999.
    if (nsec < 0) nsec += kNsPerSecond, --sec;
    // Narrowing to uint32_t before widening keeps the sign bits of negative seconds out of the
    // nanosecond half.
    return static_cast<uint64_t>(static_cast<uint32_t>(sec)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(nsec)) << 32);
}

// Two conveniences of plc-host's own that are no literals of the language:
// ON and OFF for a BOOL, and 0x in front of a hexadecimal integer (kept from
// earlier versions). They become the literal they stand for.
std::string host_word(uint32_t el, std::string_view text) {
    const std::string u = iec::upper_case(text);
    if (el == elem_bool && (u == "ON" || u == "OFF")) return u == "ON" ? "TRUE" : "FALSE";
    // Only a leading 0x is rewritten: 0x1F becomes 16#1F, while INT#0x1F goes on unchanged. The
    // digits come from the original text; the upper-case copy is just for comparing.
    if (el != elem_bool && kElements[el].integral && u.size() > 2 && u[0] == '0' && u[1] == 'X')
        return "16#" + std::string(text.substr(2));
    return std::string(text);
}

std::string enumerator_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

}  // namespace

// Codes 0-59 run through the same 20 elements three times, so 35 gives slot 15, BOOL.
// value_type::info() dereferences the result unchecked, so a value_type's element must be below
// 60.
const element_type *element_of(uint32_t type_code) noexcept {
    if (type_code >= 60) return nullptr;
    return &kElements[type_code % 20];
}

const element_type *element_named(std::string_view name) noexcept {
    for (const element_type &e : kElements)
        if (name == e.name) return &e;
    return nullptr;
}

whole whole::of(int64_t v) {
    if (v >= 0) return {false, static_cast<uint64_t>(v)};
    // Negating the smallest int64_t would overflow. Adding 1 first gives 2^63 - 1 after the
    // negation, and the last 1 is added in unsigned arithmetic.
    return {true, static_cast<uint64_t>(-(v + 1)) + 1};
}

std::string whole::text() const { return (negative ? "-" : "") + std::to_string(magnitude); }

bool operator<(const whole &a, const whole &b) {
    // With different signs the negative one is smaller; this relies on zero never being marked
    // negative. Between two negatives the larger magnitude is smaller: -5 < -3 because 5 > 3.
    if (a.negative != b.negative) return a.negative;
    return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
}

// Returns a reference, so a value without text needs an empty string that outlives the call.
// Otherwise the reference lasts only as long as this value keeps its text.
const std::string &raw_value::chars() const {
    static const std::string kNone;
    return text_ ? *text_ : kNone;
}

raw_value raw_value::text(std::string s) {
    raw_value v;
    if (s.size() > string_capacity) s.resize(string_capacity);
    // The word of a STRING holds its length after the cut, and operator== compares it along with
    // the characters.
    v.word_ = s.size();
    v.text_ = std::make_unique<std::string>(std::move(s));
    return v;
}

raw_value raw_value::from_bytes(uint32_t element, const uint8_t *bytes, std::size_t n) {
    if (n == 0) return {};
    if (element == elem_string) {
        // The length byte is not taken at its word: a count of 200 with 11 bytes present yields 10
        // characters. n - 1 cannot wrap, since n == 0 has already returned.
        std::size_t len = std::min<std::size_t>({bytes[0], string_capacity, n - 1});
        return text(std::string(reinterpret_cast<const char *>(bytes + 1), len));
    }
    uint64_t w = 0;
    // The word starts at zero, so missing or unused upper bytes stay zero. Copying to its start
    // fills the low bytes only on a little-endian host, which to_bytes assumes too.
    std::memcpy(&w, bytes, std::min<std::size_t>(n, std::min<std::size_t>(kElements[element].size, 8)));
    return w;
}

void raw_value::to_bytes(uint32_t element, uint8_t *out) const {
    if (element == elem_string) {
        // `out` must have room for the element's full size, since all of it is cleared before the
        // length and characters go in.
        std::memset(out, 0, kElements[elem_string].size);
        const std::string &text = chars();
        const std::size_t len = std::min(text.size(), string_capacity);
        out[0] = static_cast<uint8_t>(len);
        std::memcpy(out + 1, text.data(), len);
        return;
    }
    std::memcpy(out, &word_, kElements[element].size);
}

std::optional<raw_value> parse_value(const value_type &t, std::string_view text, std::string *expected,
                                     bool quoted) {
    const element_type &e = t.info();
    const uint32_t el = t.element;
    // Callers that need no explanation may pass a null `expected`.
    auto refuse = [&](const std::string &what) -> std::optional<raw_value> {
        if (expected) *expected = what;
        return std::nullopt;
    };
    // A quoted STRING is taken character for character, so neither a type prefix nor quotes inside
    // it are interpreted. For other types `quoted` changes nothing and the text is parsed as
    // usual.
    if (el == elem_string && quoted) {
        if (text.size() > string_capacity)
            return refuse("a STRING of at most 126 characters, found one of " + std::to_string(text.size()));
        return raw_value::text(std::string(text));
    }

    // TYPE#literal: the type must be the variable's own; an enumerated
    // literal carries its type's name, which the map does not give.
    std::string_view body = text;
    std::size_t hash = text.find('#');
    // Only the first '#' is looked at: INT#16#FF splits into INT and 16#FF, while in a bare 16#FF
    // the part in front is a number base.
    if (hash != std::string_view::npos && hash > 0) {
        std::string_view prefix = text.substr(0, hash);
        if (std::optional<uint32_t> pe = prefix_element(prefix)) {
            if (*pe != el)
                return refuse(article(e.name) + ", found " + article(kElements[*pe].name) + " literal");
            body = text.substr(hash + 1);
        } else if (!t.enumerators.empty() && prefix != "2" && prefix != "8" && prefix != "16") {
            // Drops the enumerated type's name without comparing it, so Color#RED is looked up as
            // RED. The bases 2, 8 and 16 are left alone so that 16#1 can still be read as a
            // number.
            body = text.substr(hash + 1);
        }
    }

    if (!t.enumerators.empty()) {
        // Names are tried first, ignoring case, and the first match wins; its position in the list
        // is the value.
        for (std::size_t i = 0; i < t.enumerators.size(); ++i)
            if (iec::upper_case(t.enumerators[i]) == iec::upper_case(body)) return raw_value(to_word(whole::of_unsigned(i), e));
        // A plain number is accepted as a position too: with three names 2 passes and 3 is
        // refused.
        std::optional<whole> w = e.integral ? parse_whole(body) : std::nullopt;
        if (w && !w->negative && w->magnitude < t.enumerators.size()) return raw_value(to_word(*w, e));
        return refuse("one of " + enumerator_list(t.enumerators));
    }
    if (el == elem_string) {
        // Room for every character the literal may hold, to say how many.
        std::string chars(body.size(), '\0');
        std::size_t n = 0;
        if (iec::parse_string(body, chars.data(), chars.size(), &n) != iec::status::ok)
            return refuse(iec::expected_text(iec::elem::STRING));
        if (n > string_capacity)
            return refuse("a STRING of at most 126 characters, found one of " + std::to_string(n));
        chars.resize(n);
        return raw_value::text(std::move(chars));
    }
    // Every other type reads the text as the module's STRING_TO_* and
    // plc-build do: the IEC value library's grammar, on the whole text
    // (its type prefix, if any, was checked above).
    iec::value v;
    iec::status st = iec::parse_value(elem_of(el), host_word(el, text), &v);
    // The status is not tested before this branch, so that even unreadable text is refused with
    // the subrange in the message when there is one.
    if (e.integral && el != elem_bool) {
        std::pair<whole, whole> r = type_range(el);
        std::string what = iec::expected_text(elem_of(el));
        if (t.range) {
            // The bounds are the overlap of the type's range and the subrange: an INT limited to
            // 0..100 gets max(-32768, 0) = 0 and min(32767, 100) = 100.
            r = {std::max(r.first, t.range->first), std::min(r.second, t.range->second)};
            what = article(e.name) + " of the subrange " + t.range->first.text() + " to " + t.range->second.text();
        }
        const whole w{v.whole.negative, v.whole.magnitude};
        // The status comes first in the test, so the number is compared only when parsing
        // succeeded.
        if (st != iec::status::ok || w < r.first || r.second < w) return refuse(what);
        return raw_value(to_word(w, e));
    }
    if (st != iec::status::ok) return refuse(iec::expected_text(elem_of(el)));
    if (el == elem_bool) return raw_value(v.whole.magnitude);
    if (el == elem_real) {
        float f = static_cast<float>(v.real);
        uint32_t bits;
        // The word carries the float's bit pattern, not its converted value: 1.0 is stored as
        // 0x3F800000.
        std::memcpy(&bits, &f, 4);
        return raw_value(bits);
    }
    if (el == elem_lreal) {
        uint64_t bits;
        std::memcpy(&bits, &v.real, 8);
        return raw_value(bits);
    }
    return raw_value(word_of_instant(v.ns));
}

int64_t signed_value(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    whole w = from_word(value.word(), e);
    if (!e.is_signed || !w.negative) return static_cast<int64_t>(w.magnitude);
    // Rebuilds the two's complement in unsigned arithmetic, so a magnitude of 2^63 needs no
    // overflowing negation. Unsigned types leave on the line above, where a ULINT of 2^63 or more
    // would turn negative; the callers in this module ask for signed types only.
    return static_cast<int64_t>(~w.magnitude + 1);
}

// A double is exact for whole numbers up to 2^53 only. A DT in 2026 is about 1.8 x 10^18 ns, where
// neighbouring doubles lie 256 apart, so small steps of large LINT, ULINT or time values can
// vanish.
double numeric_value(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    if (t.element == elem_real) return std::bit_cast<float>(static_cast<uint32_t>(value.word()));
    if (t.element == elem_lreal) return std::bit_cast<double>(value.word());
    if (e.integral) {
        if (t.element == elem_bool) return (value.word() & 0xff) != 0 ? 1.0 : 0.0;
        if (e.is_signed) return static_cast<double>(signed_value(t, value));
        return static_cast<double>(from_word(value.word(), e).magnitude);
    }
    if (is_time_like(t.element)) return static_cast<double>(instant_of(value.word()));
    return std::nan("");
}

std::string format_value_digits(const value_type &t, const raw_value &value, int digits) {
    if ((t.element != elem_real && t.element != elem_lreal) || digits < 1 || digits > 17)
        return format_value(t, value);
    const double d = numeric_value(t, value);
    // printf would write inf or nan here, so those values take format_value's spelling.
    if (!std::isfinite(d)) return format_value(t, value);
    char buf[64];
    // %g may switch to an exponent: 1234.5 at 3 digits gives 1.23e+03, which already counts as a
    // REAL and gets no .0 added.
    std::snprintf(buf, sizeof buf, "%.*g", digits, d);
    std::string out = buf;
    // Still a REAL literal: 2 is written 2.0, as format_value writes it.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

std::string format_value(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    const uint32_t el = t.element;
    if (!t.enumerators.empty() && e.integral) {
        whole w = from_word(value.word(), e);
        // The program can hold a number that has no name; with three names a stored 7 prints as 7
        // instead of indexing past the list.
        if (!w.negative && w.magnitude < t.enumerators.size()) return t.enumerators[w.magnitude];
        return w.text();
    }
    if (el == elem_bool) return std::to_string(value.word() & 0xff);
    if (e.integral) return from_word(value.word(), e).text();
    if (el == elem_real) {
        float f;
        uint32_t bits = static_cast<uint32_t>(value.word());
        std::memcpy(&f, &bits, 4);
        return iec::real_text(f, true);
    }
    if (el == elem_lreal) {
        double d;
        uint64_t bits = value.word();
        std::memcpy(&d, &bits, 8);
        return iec::real_text(d, false);
    }
    if (is_time_like(el)) {
        iec::value v;
        v.ns = instant_of(value.word());
        // A TOD outside its day (a host may force any pair) prints as midnight.
        if (el == elem_tod && v.ns < 0) v.ns = 0;
        return iec::to_text(elem_of(el), v);
    }
    return iec::string_literal(value.chars());
}

nlohmann::ordered_json value_json(const value_type &t, const raw_value &value) {
    const element_type &e = t.info();
    const uint32_t el = t.element;
    // A value beyond the last name falls through to the integer case and goes out as a JSON
    // number.
    if (!t.enumerators.empty() && e.integral) {
        whole w = from_word(value.word(), e);
        if (!w.negative && w.magnitude < t.enumerators.size()) return t.enumerators[w.magnitude];
    }
    if (el == elem_bool) return value.word() & 0xff;
    if (e.integral) {
        // The two returns have different C++ types, so the JSON number keeps the signedness: a
        // LINT stays negative and the largest ULINT stays 2^64 - 1.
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
        // JSON has no numbers for infinity and NaN, and the library would write null, so they go
        // out as text.
        if (!std::isfinite(d)) return format_value(t, value);
        // A REAL as the shortest decimal that reads back to it (-12.3, not
        // the double nearest to the float, -12.300000190734863).
        if (el == elem_real) {
            const std::string text = iec::real_text(d, true);
            // Reading the short text back as a double makes the JSON writer print those same
            // digits. If the read failed, d would keep the widened float.
            std::from_chars(text.data(), text.data() + text.size(), d);
        }
        return d;
    }
    if (is_time_like(el)) return format_value(t, value);
    return value.chars();
}

bool same_value(const value_type &t, const raw_value &a, const raw_value &b) {
    const uint32_t el = t.element;
    const element_type &e = t.info();
    if (el == elem_bool) return ((a.word() & 0xff) != 0) == ((b.word() & 0xff) != 0);
    // from_word masks to the element's width, so leftover bits above it do not count, as they
    // would in raw_value's operator==.
    if (e.integral) return from_word(a.word(), e) == from_word(b.word(), e);
    if (el == elem_real) {
        float x, y;
        uint32_t bx = static_cast<uint32_t>(a.word()), by = static_cast<uint32_t>(b.word());
        std::memcpy(&x, &bx, 4);
        std::memcpy(&y, &by, 4);
        // Float comparison, not bit comparison: 0.0 equals -0.0 although the words differ, and NaN
        // is unequal even to itself.
        return x == y;
    }
    if (el == elem_lreal) {
        double x, y;
        uint64_t bx = a.word(), by = b.word();
        std::memcpy(&x, &bx, 8);
        std::memcpy(&y, &by, 8);
        return x == y;
    }
    // 1 s + 500,000,000 ns and 2 s - 500,000,000 ns are different words, but both come to
    // 1,500,000,000 ns and compare equal.
    if (is_time_like(el)) return instant_of(a.word()) == instant_of(b.word());
    return a.chars() == b.chars();
}

}  // namespace plc_host
