// value.h - the interpreter's elementary types and values, and the
// operations on them that the language defines: widening, the conversion
// functions, arithmetic with its run-time outcomes, literal text.
//
// Integers, bit strings, BOOL and the times are held in one int64: signed
// types sign-extended, unsigned ones and bit strings zero-extended (ULINT and
// LWORD as their bit pattern); TIME as nanoseconds, DATE and DT as
// nanoseconds since 1970-01-01, TOD as nanoseconds since midnight. REAL is
// held as a double that is always a float value: every REAL operation rounds
// to float, as a 32-bit REAL computes.
#pragma once

#include <cstdint>
#include <string>

namespace plci {

enum class K : uint8_t {
    BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, REAL, LREAL,
    TIME, DATE, TOD, DT, STRING, BYTE, WORD, DWORD, LWORD,
    FB,        // a block instance
    LIT_INT,   // an integer literal (or an expression of literals only) not yet typed by its context
    LIT_REAL,  // the same for real literals
    NONE,
};

constexpr int kMaxString = 126;

struct V {
    K k = K::NONE;
    int64_t i = 0;
    double r = 0;
    std::string s;
};

const char *type_name(K k);
K type_by_name(const std::string &upper);  // NONE when not elementary
bool is_signed(K k);
bool is_unsigned(K k);
bool is_int(K k);   // signed or unsigned integer
bool is_bit(K k);   // BYTE..LWORD (not BOOL)
bool is_real(K k);
bool is_num(K k);   // integer or real
bool is_time_like(K k);  // TIME, DATE, TOD, DT
int bits(K k);
// Smallest and largest value of an integer or bit-string type.
__int128 min_of(K k);
__int128 max_of(K k);

// Wraps an integer modulo 2^bits into the representation of k.
int64_t wrap(K k, __int128 v);
// The exact integer held (ULINT/LWORD as unsigned).
__int128 as_int(const V &v);

// Implicit widening: every value of `from` is a value of `to`.
bool widens(K from, K to);
// The type both operands widen to, or NONE.
K common(K a, K b);
// The type an integer literal of value v takes next to an operand of type
// c: c itself when v fits, else the smallest widening of c that holds it.
K literal_next_to(K c, __int128 v, bool real_literal);

V make_int(K k, __int128 v);
V make_real(K k, double d);
V make_bool(bool b);
V default_value(K k);

// Widening of a value to a wider type (exact).
V widen(const V &v, K to);
// The conversion function FROM_TO_TO.
V convert(const V &v, K to);

// STRING_TO_<to>: the text read as a literal of `to` by the value
// library's grammar, its prefix optional; an integer beyond the type clamps
// to the end its sign points to, any other text that is no value of `to`
// gives 0 (FALSE, T#0s, the empty date). STRING itself is not a target.
V from_text(const std::string &text, K to);
// A number of milliseconds as a TIME: rounded to the nearest nanosecond
// (halves away from zero), clamped to the TIME range beyond it, 0 for NaN.
V real_ms_to_time(double ms);

// Literal texts: integers in any base, durations, dates, times of day.
bool parse_int_text(const std::string &text, __int128 *out);
bool parse_duration_text(const std::string &text, int64_t *ns);
bool parse_date_text(const std::string &text, int64_t *ns);
bool parse_tod_text(const std::string &text, int64_t *ns);
bool parse_dt_text(const std::string &text, int64_t *ns);

// The text of a value as *_TO_STRING gives it.
std::string to_text(const V &v);

}  // namespace plci
