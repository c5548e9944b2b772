// literals.h - the values of literals: integers in any base, and the
// duration, date and time-of-day forms.
#pragma once

#include <cstdint>
#include <string>

namespace plcb {

// "123", "-5", "16#FF", "2#1010". False when malformed or beyond 64 bits.
bool parse_int_literal(const std::string &text, __int128 *out);
// The decimal text of v, for diagnostics and generated code.
std::string int128_text(__int128 v);
// T#1h2m3s4ms5us6ns, T#1.5s, T#-250ms: nanoseconds.
bool parse_duration(const std::string &text, int64_t *ns);
// 2024-01-31: nanoseconds since 1970-01-01.
bool parse_date(const std::string &text, int64_t *ns);
// 12:30:15.5: nanoseconds since midnight.
bool parse_tod(const std::string &text, int64_t *ns);
// 2024-01-31-12:30:15.5
bool parse_dt(const std::string &text, int64_t *ns);

}  // namespace plcb
