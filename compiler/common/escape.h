// escape.h - text from outside (source lines, file names, token spellings)
// made safe for where plc-build writes it: a terminal, or a comment in the
// generated C++.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plcb {

// The number of bytes of the well-formed UTF-8 sequence of two or more bytes
// at the start of `s`, or 0 when `s` does not start with one (ASCII,
// a stray continuation byte, an overlong form, a surrogate, past U+10FFFF
// or cut short).
size_t utf8_sequence(std::string_view s);

// `s` for a terminal: printable ASCII and well-formed UTF-8 as they are,
// every other byte (controls, DEL, bytes that are not UTF-8) as \xNN, so
// that a diagnostic can neither move the cursor nor show mojibake.
std::string printable(std::string_view s);

// `s` inside a `//` comment of generated C++: printable ASCII only, `\` as
// `\\` and every other byte as \xNN. A newline would end the comment and
// make the rest of the text code, and a backslash before the end of the line
// would join the next line to the comment.
std::string comment_text(std::string_view s);

}  // namespace plcb
