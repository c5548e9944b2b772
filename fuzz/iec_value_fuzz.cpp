// iec_value_fuzz.cpp - the IEC value library's parsers on arbitrary text.
//
// The first byte picks the type (and which parser), the rest is the text.
// Every parser must return without reading outside the text, and what it
// accepts must print as a text that reads back to the same value: the
// round trip STRING_TO_*(*_TO_STRING(x)) and plc-host's print-then-type rely
// on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "iec_text.h"
#include "iec_value.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void value_round_trip(iec::elem e, std::string_view text) {
    iec::value v;
    if (iec::parse_value(e, text, &v) != iec::status::ok) return;
    const std::string printed = iec::to_text(e, v);
    iec::value back;
    check(iec::parse_value(e, printed, &back) == iec::status::ok);
    check(iec::to_text(e, back) == printed);
    if (iec::info(e).cat == iec::category::real && v.real == v.real) check(back.real == v.real);
    if (iec::is_time_like(e)) check(back.ns == v.ns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned pick = data[0];
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    const unsigned e = pick % 23;
    if (e < iec::elem_count && e != static_cast<unsigned>(iec::elem::STRING)) {
        value_round_trip(static_cast<iec::elem>(e), text);
    } else if (e == static_cast<unsigned>(iec::elem::STRING) || e == 20) {
        char out[126];
        std::size_t n = 0;
        if (iec::parse_string(text, out, sizeof out, &n) == iec::status::ok) {
            const std::string lit = iec::string_literal(std::string_view(out, n));
            char back[126];
            std::size_t m = 0;
            check(iec::parse_string(lit, back, sizeof back, &m) == iec::status::ok);
            check(m == n && std::memcmp(out, back, n) == 0);
        }
    } else if (e == 21) {
        iec::address a;
        if (iec::parse_address(text, &a) == iec::address_status::ok) {
            char buf[32];
            iec::writer w{buf, sizeof buf};
            iec::format_address(w, a);
            iec::address b;
            check(iec::parse_address(std::string_view(buf, w.n), &b) == iec::address_status::ok);
            check(a.area == b.area && a.size == b.size && a.byte == b.byte && a.bit == b.bit);
        }
    } else {
        const std::size_t half = text.size() / 2;
        const std::string_view a = text.substr(0, half), b = text.substr(half);
        check(iec::name_distance(a, b) == iec::name_distance(b, a));
    }
    return 0;
}
