// literals.cpp - literal texts to values, over the IEC value library, so
// that plc-build reads a literal as the module and plc-host do.
#include "literals.h"

#include <algorithm>

#include "iec_text.h"

namespace plcb {

bool parse_int_literal(const std::string &text, __int128 *out) {
    iec::integer v;
    // On failure *out is left as it was, so callers must test the result before using it. The
    // magnitude is widened to 128 bits before negation, which leaves room for the sign.
    if (iec::parse_integer(text, &v) != iec::status::ok) return false;
    *out = v.negative ? -static_cast<__int128>(v.magnitude) : static_cast<__int128>(v.magnitude);
    return true;
}

std::string int128_text(__int128 v) {
    // Zero needs its own case: the digit loop below would run no times and give an empty string.
    if (v == 0) return "0";
    bool neg = v < 0;
    // Adding 1 before negating keeps the most negative value from overflowing: -5 becomes -4, then
    // 4, then 5 once unsigned.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    // Digits come out lowest first, so -120 builds "021", then "021-", and the reversal gives
    // "-120".
    while (u) { s += static_cast<char>('0' + static_cast<int>(u % 10)); u /= 10; }
    if (neg) s += '-';
    std::reverse(s.begin(), s.end());
    return s;
}

bool parse_duration(const std::string &text, int64_t *ns) { return iec::parse_duration(text, ns) == iec::status::ok; }
bool parse_long_duration(const std::string &text, int64_t *ns) { return iec::parse_long_duration(text, ns) == iec::status::ok; }
bool parse_date(const std::string &text, int64_t *ns) { return iec::parse_date(text, ns) == iec::status::ok; }
bool parse_tod(const std::string &text, int64_t *ns) { return iec::parse_tod(text, ns) == iec::status::ok; }
bool parse_dt(const std::string &text, int64_t *ns) { return iec::parse_dt(text, ns) == iec::status::ok; }

// Parses the text again to learn why it was refused, since the bool functions above drop the
// status. Call it only after a refusal: a valid text would be reported as malformed.
std::string time_literal_error(const std::string &prefix, const std::string &text) {
    iec::elem e = iec::elem::TIME;
    iec::literal_prefix(prefix, &e);
    int64_t ns = 0;
    iec::status s = iec::status::malformed;
    const char *form = "";
    switch (e) {
        case iec::elem::DATE: s = iec::parse_date(text, &ns); form = "D#YYYY-MM-DD"; break;
        case iec::elem::TOD: s = iec::parse_tod(text, &ns); form = "TOD#HH:MM:SS, the seconds with an optional fraction"; break;
        case iec::elem::DT: s = iec::parse_dt(text, &ns); form = "DT#YYYY-MM-DD-HH:MM:SS"; break;
        default:
            s = iec::parse_duration(text, &ns);
            form = "units d, h, m, s, ms, us, ns, largest first, a fraction only on the last";
            // Keeps the name and range in the message those of TIME, whose parser was used,
            // whatever type the prefix gave.
            e = iec::elem::TIME;
            break;
    }
    const char *name = iec::info(e).name;
    if (s == iec::status::out_of_range)
        return std::string(name) + " literal '" + prefix + "#" + text + "' is out of range (" + iec::range_text(e) + ")";
    return "malformed " + std::string(name) + " literal '" + text + "' (" + form + ")";
}

std::string real_literal_error(bool single, const std::string &text) {
    double v = 0;
    const iec::elem e = single ? iec::elem::REAL : iec::elem::LREAL;
    // The width matters to the outcome: 1e39 is too large for REAL but fits LREAL.
    switch (iec::parse_real(text, single, &v)) {
        case iec::status::ok: return {};
        case iec::status::out_of_range:
            return std::string(iec::info(e).name) + " literal '" + text + "' is out of range (" + iec::range_text(e) + ")";
        case iec::status::malformed: break;
    }
    return "malformed literal '" + text + "'";
}

}  // namespace plcb
