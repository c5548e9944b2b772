// values.h - values of the 20 elementary types as plc-host holds, reads and
// writes them.
//
// A value travels between plc-host and the module as the element's bytes,
// little-endian (a STRING as its length byte and characters). People type and
// read values as literals of the language: 16#FF, INT#-5, 1.5, T#1s500ms,
// D#2026-12-24, TOD#12:00:00.5, DT#2026-12-24-12:00:00, 'text'. What
// format_value prints, parse_value reads back to the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plc_host {

// Element types by element index (type code modulo 20).
struct element_type {
    const char *name;
    std::size_t size;  // bytes as stored; STRING: its full 127 bytes
    bool is_signed;
    bool integral;     // a whole number (BOOL, the integers and the bit strings)
};

// Element indices the value code needs by name.
enum element_index : uint32_t {
    elem_real = 0, elem_lreal = 1, elem_time = 10, elem_bool = 15, elem_string = 16,
    elem_date = 17, elem_tod = 18, elem_dt = 19,
};

// The element type of a type code 0-59; nullptr for 60 (NO_TYPE) and beyond.
const element_type *element_of(uint32_t type_code) noexcept;
// The element type by its name (BOOL, INT, ...); nullptr for another name.
const element_type *element_named(std::string_view name) noexcept;

// The longest text a STRING holds.
constexpr std::size_t string_capacity = 126;

// A whole number of any of the integer types, as sign and magnitude, so that
// the full ranges of LINT and ULINT compare without overflow.
struct whole {
    bool negative = false;  // never set for zero
    uint64_t magnitude = 0;
    static whole of(int64_t v);
    static whole of_unsigned(uint64_t v) { return {false, v}; }
    std::string text() const;
    friend bool operator<(const whole &a, const whole &b);
    friend bool operator==(const whole &a, const whole &b) = default;
};

// What the text of a value must be: the element and, when the map gives
// them, the enumerators of an enumerated type (value i is the i-th) or the
// bounds of a subrange.
struct value_type {
    uint32_t element = elem_bool;
    std::vector<std::string> enumerators;
    std::optional<std::pair<whole, whole>> range;
    const element_type &info() const { return *element_of(element); }
};

// A value of some element type: up to eight bytes in a little-endian word,
// or the text of a STRING.
class raw_value {
public:
    raw_value() = default;
    raw_value(uint64_t word) : word_(word) {}  // NOLINT: any integer-sized value
    static raw_value text(std::string s);      // a STRING's characters (cut at 126)

    // From the element's bytes as the module stores or traces them (a STRING:
    // its length byte and the characters it counts); `n` bytes are there.
    static raw_value from_bytes(uint32_t element, const uint8_t *bytes, std::size_t n);
    // Into the element's full size at `out` (a STRING: 127 bytes, the unused
    // characters zero).
    void to_bytes(uint32_t element, uint8_t *out) const;

    raw_value(const raw_value &other) : word_(other.word_), text_(other.text_ ? new std::string(*other.text_) : nullptr) {}
    raw_value(raw_value &&) noexcept = default;
    raw_value &operator=(const raw_value &other) {
        if (this != &other) *this = raw_value(other);
        return *this;
    }
    raw_value &operator=(raw_value &&) noexcept = default;

    uint64_t word() const { return word_; }
    const std::string &chars() const;
    bool operator==(const raw_value &other) const { return word_ == other.word_ && chars() == other.chars(); }

private:
    uint64_t word_ = 0;
    // A STRING's characters, out of line: a sample holds one raw_value per
    // variable, and most are not STRINGs.
    std::unique_ptr<std::string> text_;
};

// Parses a literal of type t. On failure returns nullopt and sets *expected
// to what would have been accepted, with the range ("an INT from -32768 to
// 32767"). `quoted`: the text came from a "double-quoted" word with its
// quotes already taken off; for a STRING it is the text itself.
std::optional<raw_value> parse_value(const value_type &t, std::string_view text, std::string *expected,
                                     bool quoted = false);
// The literal of the value, as parse_value reads it. BOOL prints 0 or 1 (a
// BOOL byte other than 0 and 1 as it is), the integers in decimal, an
// enumerator by its name.
std::string format_value(const value_type &t, const raw_value &value);
// The value in JSON: BOOL and the integers as numbers, REAL and LREAL as
// numbers (a text for infinities and NaN), an enumerator, TIME, DATE, TOD
// and DT as their literal text, a STRING as its characters.
nlohmann::ordered_json value_json(const value_type &t, const raw_value &value);
// Signed types come back sign-extended.
int64_t signed_value(const value_type &t, const raw_value &value);
// The value as a number, for how far it moved (a dead band): the integers,
// REAL and LREAL, the time types in nanoseconds; NaN for a STRING.
double numeric_value(const value_type &t, const raw_value &value);
// As format_value, with a REAL or LREAL at `digits` significant digits
// (1 to 17), for people reading a timeline; the other types as they are.
std::string format_value_digits(const value_type &t, const raw_value &value, int digits);
// Equality as the program sees it: any non-zero BOOL byte is TRUE, REALs
// compare as numbers, times as the instant they stand for.
bool same_value(const value_type &t, const raw_value &a, const raw_value &b);

}  // namespace plc_host
