// escape.cpp - see escape.h.
#include "escape.h"

namespace plcb {

namespace {

void hex_escape(unsigned char b, std::string &out) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    // The parameter is unsigned, so both halves index 0 to 15 even for bytes from 0x80 up: 0x1B
    // gives \x1b and 0xFF gives \xff.
    out += digits[b >> 4];
    out += digits[b & 15];
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

size_t utf8_sequence(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; like stray
    // continuation bytes, they fall through to the 0.
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut short is refused before b(1) or the loop can
    // read past the end.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (!continuation(b(i))) return 0;
    return n;
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (size_t n = utf8_sequence(s.substr(i))) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // Only this one byte is escaped and the scan resumes right after it, so text behind a
        // broken sequence survives: bytes E2 82 41 come out as \xe2\x82A.
        hex_escape(c, out);
        ++i;
    }
    return out;
}

std::string comment_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7F) out += ch;
        else hex_escape(c, out);
    }
    return out;
}

}  // namespace plcb
