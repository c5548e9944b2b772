// iec_text.h - std::string conveniences over iec_value.h for the tools
// (plc-build and plc-host): a value's text, what a type accepts with its
// range (for messages), and the nearest of a list of names. These allocate,
// so the code compiled into modules uses iec_value.h alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "iec_value.h"

namespace iec {

// "an INT", "a WORD": the type with its article, for messages.
inline std::string with_article(std::string_view name) {
    static constexpr std::string_view an[] = {"INT", "LINT", "LREAL", "LWORD", "SINT"};
    for (std::string_view a : an)
        if (a == name) return "an " + std::string(name);
    return "a " + std::string(name);
}

// The range of a type as messages state it: "-32768 to 32767",
// "D#1901-12-14 to D#2038-01-19". Empty for BOOL and STRING.
inline std::string range_text(elem e) {
    const type_info &t = info(e);
    switch (t.cat) {
        case category::signed_int: case category::unsigned_int: case category::bits:
            return (t.negative_min ? "-" + std::to_string(t.min_magnitude) : std::string("0")) + " to " + std::to_string(t.max);
        case category::real:
            return e == elem::REAL ? "-3.4028235E38 to 3.4028235E38" : "-1.7976931348623157E308 to 1.7976931348623157E308";
        case category::duration: return "T#-24855d3h14m8s to T#24855d3h14m7s999ms999us999ns";
        case category::date: return "D#1901-12-14 to D#2038-01-19";
        case category::time_of_day: return "TOD#00:00:00 to TOD#23:59:59.999999999";
        case category::date_time: return "DT#1901-12-13-20:45:52 to DT#2038-01-19-03:14:07.999999999";
        case category::boolean: case category::string: break;
    }
    return {};
}

// What a value of type e is written as, with its range: "an INT from -32768
// to 32767", "a TOD such as TOD#12:00:00.5, from ... to ...".
inline std::string expected_text(elem e) {
    const type_info &t = info(e);
    switch (t.cat) {
        case category::boolean: return "a BOOL: 0, 1, TRUE or FALSE";
        case category::signed_int: case category::unsigned_int: case category::bits:
            return with_article(t.name) + " from " + range_text(e);
        case category::real: return with_article(t.name) + " such as 1.5 or -2.0E-3, from " + range_text(e);
        case category::duration: return "a TIME such as T#1s500ms or T#-2m, from " + range_text(e);
        case category::date: return "a DATE such as D#2026-12-24, from " + range_text(e);
        case category::time_of_day: return "a TOD such as TOD#12:00:00.5, from " + range_text(e);
        case category::date_time: return "a DT such as DT#2026-12-24-12:00:00, from " + range_text(e);
        case category::string: return "a STRING such as 'text' ($' for a quote, $$ for a dollar, $N a new line, $hh a byte)";
    }
    return {};
}

inline std::string to_text(elem e, const value &v) {
    char buf[value_text_max];
    writer w{buf, sizeof buf};
    format_value(w, e, v);
    return std::string(buf, w.n);
}

inline std::string to_text(const integer &v) { return (v.negative ? "-" : "") + std::to_string(v.magnitude); }

inline std::string real_text(double v, bool single) {
    char buf[value_text_max];
    writer w{buf, sizeof buf};
    format_real(w, v, single);
    return std::string(buf, w.n);
}

inline std::string duration_text(int64_t ns) {
    char buf[value_text_max];
    writer w{buf, sizeof buf};
    format_duration(w, ns);
    return std::string(buf, w.n);
}

// A STRING value as its literal: quotes, and $$, $', $N, $R, $T, $P and $hh
// for what cannot stand in one.
inline std::string string_literal(std::string_view s) {
    std::string out = "'";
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
                    static constexpr char hex[] = "0123456789ABCDEF";
                    out += '$';
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "'";
}

// A name in one case, for comparing and looking up names as the language
// does: identifiers, keywords and type names are the same in any case.
// ASCII only, like identifiers; other bytes are kept as they are, so a
// STRING's text folded this way still holds every byte.
inline std::string fold_case(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The same in capitals, for the canonical spelling of keywords and
// locations (TRUE, %IX0.1).
inline std::string upper_case(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The candidate nearest to `wanted` (see near_name), or "" when none is
// near; the first of equally near ones.
inline std::string closest_name(std::string_view wanted, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t best_distance = 0;
    for (const std::string &c : candidates) {
        std::size_t d = 0;
        if (near_name(wanted, c, &d) && (best.empty() || d < best_distance)) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace iec
