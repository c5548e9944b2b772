// text_fields.cpp - HOST:PORT, NAME=VALUE and bounded numbers (see
// text_fields.h).
#include "text_fields.h"

#include <algorithm>
#include <charconv>

namespace plc::text {

namespace {

// Cuts short texts at their separators, tests the pieces against a character set or a range, and
// hands back a result once the whole text has passed. parse_host_port is the centre: it separates
// host from port, sends the host to ipv6_text or is_host_name and the port to parse_bounded, and
// words its own refusal for each case. The checks are about spelling alone, so a host that passes
// may still not exist.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What goes between the brackets: hex groups and colons, an IPv4 tail such
// as ::ffff:127.0.0.1, and a zone after '%' (fe80::1%eth0). getaddrinfo has
// the last word on whether it is an address; this keeps blanks, slashes and
// the like out of what is handed to it.
bool ipv6_text(std::string_view a) {
    // The first '%' ends the address; a second one falls into the zone, where name_char refuses
    // it. Without a '%', substr(0, npos) is the whole text.
    const std::size_t percent = a.find('%');
    const std::string_view address = a.substr(0, percent);
    if (address.find(':') == std::string_view::npos) return false;
    if (!std::all_of(address.begin(), address.end(), [](char c) { return hex_digit(c) || c == ':' || c == '.'; }))
        return false;
    if (percent == std::string_view::npos) return true;
    const std::string_view zone = a.substr(percent + 1);
    // all_of is true for an empty range, so "fe80::1%" needs the separate test for an empty zone.
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), name_char);
}

}  // namespace

bool is_host_name(std::string_view host) {
    // 253 characters is the longest a DNS name can be in text. A colon is not in the set, so an
    // IPv6 address is refused here.
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), name_char);
}

bool parse_bounded(std::string_view text, uint64_t min, uint64_t max, uint64_t *out) {
    // The largest uint64_t, 18446744073709551615, has 20 digits. A longer text is refused even
    // when the rest is leading zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit, so "80x" leaves `end` short of the text's end; a
    // number past 64 bits shows in `ec`. A refusal leaves *out as it was.
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    *out = v;
    return true;
}

std::string bounds_text(uint64_t min, uint64_t max) {
    return "from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string parse_host_port(std::string_view text, const port_rule &rule, host_port *out) {
    const std::string quoted = "\"" + std::string(text) + "\"";
    const std::string form = rule.default_port ? "HOST[:PORT]" : "HOST:PORT";
    std::string_view host, port;
    bool has_port = false;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return "expected [IPV6]:PORT (an IPv6 address ends with ]), got " + quoted;
        // "[]:80" has its bracket at 1 and gives an empty host, which is refused further down.
        host = text.substr(1, close - 1);
        v6 = true;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "expected :PORT after the address in " + quoted;
            port = after.substr(1);
            has_port = true;
        }
    } else {
        // Cutting at the last colon exposes an IPv6 address without brackets: "::1:1502" leaves
        // "::1" as the host, and the colon still in it gives it away.
        const std::size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            has_port = true;
            if (host.find(':') != std::string_view::npos)
                return "an IPv6 address goes in brackets, as in [::1]:1502; got " + quoted;
        } else {
            host = text;
        }
    }
    if (!has_port && !rule.default_port) return "expected " + form + ", got " + quoted;
    if (host.empty())
        return v6 ? "no address between the brackets in " + quoted
                  : "no host before the port in " + quoted +
                        (rule.zero_allowed ? " (0.0.0.0:PORT listens on every IPv4 address)" : "");
    if (v6 ? !ipv6_text(host) : !is_host_name(host))
        return (v6 ? "expected an IPv6 address between the brackets, got " : "expected a host name or an IPv4 address, got ") +
               quoted;
    // The default stands unless a port was written. "host:" counts as written, so its empty port
    // is refused and does not fall back to the default.
    uint64_t value = rule.default_port.value_or(0);
    const uint64_t lowest = rule.zero_allowed ? 0 : 1;
    if (has_port && !parse_bounded(port, lowest, 65535, &value))
        return "the port must be a number " + bounds_text(lowest, 65535) + ", got " + quoted;
    out->host = std::string(host);
    out->port = static_cast<uint16_t>(value);
    return "";
}

std::string host_port_text(std::string_view host, uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// Both views point into `text`, which must outlive them. "a=b=c" gives "a" and "b=c".
std::optional<name_value> split_name_value(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    return name_value{text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace plc::text
