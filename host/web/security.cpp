// security.cpp - the token and the origin check of the web page.
#include "security.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "iec_text.h"

namespace plc_host::web {

std::string new_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

bool token_matches(std::string_view expected, std::string_view given) noexcept {
    if (expected.empty()) return false;
    // Every byte of `given` is looked at whatever matched before, and the
    // length difference joins the result instead of ending the loop early.
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    return diff == 0;
}

bool is_loopback(std::string_view host) {
    const std::string h = iec::fold_case(host);
    return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" || h == "[::1]";
}

bool is_wildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]"; }

bool host_allowed(std::string_view host_header, const listen_address &at) {
    std::string h = iec::fold_case(host_header);
    if (h.empty()) return false;
    // Split NAME[:PORT] and [V6][:PORT].
    std::string name, port;
    if (h.front() == '[') {
        const std::size_t close = h.find(']');
        if (close == std::string::npos) return false;
        name = h.substr(0, close + 1);
        if (close + 1 < h.size()) {
            if (h[close + 1] != ':') return false;
            port = h.substr(close + 2);
        }
    } else {
        const std::size_t colon = h.find(':');
        name = h.substr(0, colon);
        if (colon != std::string::npos) port = h.substr(colon + 1);
    }
    if (name.empty()) return false;
    if (port.empty() ? at.port != 80 : port != std::to_string(at.port)) return false;
    auto ip_literal = [](const std::string &n) {
        unsigned char buf[16];
        if (n.front() == '[' && n.back() == ']') return inet_pton(AF_INET6, n.substr(1, n.size() - 2).c_str(), buf) == 1;
        return inet_pton(AF_INET, n.c_str(), buf) == 1;
    };
    const std::string listened = iec::fold_case(at.host);
    if (name == listened) return true;
    for (const std::string &n : at.names)
        if (name == iec::fold_case(n)) return true;
    if (is_wildcard(listened)) return name == "localhost" || ip_literal(name);
    if (is_loopback(listened)) return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
    return false;
}

bool same_origin(std::string_view origin, std::string_view host_header, const listen_address &at) {
    if (origin.empty()) return false;
    const std::string o = iec::fold_case(origin);
    const std::string port = std::to_string(at.port);
    if (is_wildcard(at.host)) {
        // Any name may lead here; the origin must be the one the request
        // itself was sent to. The Host header of a browser's request is the
        // name in its address bar.
        std::string host = iec::fold_case(host_header);
        if (host.empty()) return false;
        if (host.find(':') == std::string::npos || host.back() == ']') host += ":" + port;
        return o == "http://" + host || (at.port == 80 && o + ":80" == "http://" + host);
    }
    // A browser leaves the default port out of an origin.
    auto is = [&](const std::string &name) {
        return o == "http://" + name + ":" + port || (at.port == 80 && o == "http://" + name);
    };
    if (is(iec::fold_case(at.host))) return true;
    return is_loopback(at.host) && (is("localhost") || is("127.0.0.1"));
}

}  // namespace plc_host::web
