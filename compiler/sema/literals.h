// literals.h - the values of literals: integers in any base, and the
// duration, date and time-of-day forms. The grammar and the ranges are the
// IEC value library's (iec_value.h), which the module's STRING_TO_* and
// plc-host read values with too.
#pragma once

#include <cstdint>
#include <string>

namespace plcb {

// "123", "-5", "16#FF", "2#1010". False when malformed or beyond 64 bits.
bool parse_int_literal(const std::string &text, __int128 *out);
// The decimal text of v, for diagnostics and generated code.
std::string int128_text(__int128 v);
// T#1h2m3s4ms5us6ns, T#1.5s, T#-250ms: nanoseconds. False when malformed
// or beyond TIME's range.
bool parse_duration(const std::string &text, int64_t *ns);
// The text after LTIME#: the same grammar, over 64-bit nanoseconds.
bool parse_long_duration(const std::string &text, int64_t *ns);
// 2024-01-31: nanoseconds since 1970-01-01; false outside 1901-12-14 to
// 2038-01-19.
bool parse_date(const std::string &text, int64_t *ns);
// 12:30:15.5: nanoseconds since midnight (the seconds are required).
bool parse_tod(const std::string &text, int64_t *ns);
// 2024-01-31-12:30:15.5, from 1901-12-13-20:45:52 to 2038-01-19-03:14:07.
bool parse_dt(const std::string &text, int64_t *ns);
// The message for a TIME, DATE, TOD or DT literal that the functions above
// refuse, `prefix` its type prefix as written: its form when malformed, the
// type's range when out of it.
std::string time_literal_error(const std::string &prefix, const std::string &text);
// The message for the text of a REAL (`single`) or LREAL literal that is
// malformed or beyond the type's range; "" when it is a value of the type.
std::string real_literal_error(bool single, const std::string &text);

}  // namespace plcb
