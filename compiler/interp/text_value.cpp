// text_value.cpp - the interpreter's STRING_TO_* and its conversion of real
// milliseconds to TIME.
//
// Text is read with the value library (iec/iec_value.h), the one grammar of
// literals that plc-build, plc-host and the module share: what a text means
// is that grammar's business, and the interpreter checks the compiler's use
// of it, not the grammar itself. What happens to a text that is no value,
// and to an integer beyond its type, is worked out here.
//
// Threads: none of its own; pure functions.
#include <cmath>

#include "iec_value.h"
#include "value.h"

namespace plci {

namespace {

iec::elem elem_of(K k) {
    switch (k) {
        case K::BOOL: return iec::elem::BOOL;
        case K::SINT: return iec::elem::SINT;
        case K::INT: return iec::elem::INT;
        case K::DINT: return iec::elem::DINT;
        case K::LINT: return iec::elem::LINT;
        case K::USINT: return iec::elem::USINT;
        case K::UINT: return iec::elem::UINT;
        case K::UDINT: return iec::elem::UDINT;
        case K::ULINT: return iec::elem::ULINT;
        case K::REAL: return iec::elem::REAL;
        case K::LREAL: return iec::elem::LREAL;
        case K::TIME: return iec::elem::TIME;
        case K::DATE: return iec::elem::DATE;
        case K::TOD: return iec::elem::TOD;
        case K::DT: return iec::elem::DT;
        case K::BYTE: return iec::elem::BYTE;
        case K::WORD: return iec::elem::WORD;
        case K::DWORD: return iec::elem::DWORD;
        case K::LWORD: return iec::elem::LWORD;
        default: return iec::elem::STRING;
    }
}

}  // namespace

V from_text(const std::string &text, K to) {
    iec::elem e = elem_of(to);
    if (e == iec::elem::STRING) return default_value(to);
    iec::value v;
    iec::status st = iec::parse_value(e, text, &v);
    if (st == iec::status::out_of_range && (is_int(to) || is_bit(to))) {
        // A number beyond the type: the end of the range its sign is on.
        return make_int(to, text.find('-') != std::string::npos ? min_of(to) : max_of(to));
    }
    if (st != iec::status::ok) return is_real(to) ? make_real(to, 0) : make_int(to, 0);
    if (to == K::BOOL) return make_bool(v.whole.magnitude != 0);
    if (is_int(to) || is_bit(to)) {
        __int128 x = static_cast<__int128>(v.whole.magnitude);
        return make_int(to, v.whole.negative ? -x : x);
    }
    if (is_real(to)) return make_real(to, v.real);
    return make_int(to, v.ns);
}

V real_ms_to_time(double ms) {
    if (std::isnan(ms)) return make_int(K::TIME, 0);
    // In long double, which holds every nanosecond of the TIME range and
    // the product of a double and 10^6 to within far less than half of one.
    long double ns = static_cast<long double>(ms) * 1e6L;
    if (ns > static_cast<long double>(iec::time_max_ns)) return make_int(K::TIME, iec::time_max_ns);
    if (ns < static_cast<long double>(iec::time_min_ns)) return make_int(K::TIME, iec::time_min_ns);
    return make_int(K::TIME, static_cast<__int128>(std::llroundl(ns)));
}

}  // namespace plci
