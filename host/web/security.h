// security.h - who may change the PLC through the web page.
//
// A write (set, force, release, a statistics reset) is accepted only when
// the server is not read-only, the request comes from the page's own origin
// (a page of another site that a browser runs cannot post to us: the CSRF
// hole) and it carries the token plc-host printed at its start. The token is
// compared in constant time and is never written to any log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host::web {

// 32 random bytes from the system's generator, as 64 hexadecimal digits.
// Empty when the generator fails (the caller refuses to start).
std::string new_token();

// True when `given` equals `expected`; the time taken depends only on the
// lengths, not on where the texts differ. An empty `expected` matches nothing.
bool token_matches(std::string_view expected, std::string_view given) noexcept;

// Where the server listens, for the Host and origin checks.
struct listen_address {
    std::string host;  // as given: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.5
    uint16_t port = 0; // the port listened on (the real one when 0 was asked)
    // Other names the server is reached under: those configured (--http-name),
    // and on a wildcard address the machine's own host name.
    std::vector<std::string> names;
};

// True when the request's Host header names this server: the address
// listened on, its loopback names on loopback (localhost, 127.0.0.1, [::1]),
// on a wildcard address any IP address literal and localhost, and the
// extra `names`; with the port listened on (left out only for port 80). A
// name of somebody else's that resolves to us (DNS rebinding) is none of
// them, so a page served under it never reaches the PLC. A missing Host is
// refused.
bool host_allowed(std::string_view host_header, const listen_address &at);

bool is_loopback(std::string_view host);
bool is_wildcard(std::string_view host);

// True when `origin` (the request's Origin header) is the page's own. The
// page's own origins are http://HOST:PORT of the address listened on and,
// on loopback, the other loopback names of it (localhost, 127.0.0.1). On a
// wildcard address the page may be reached under any name: then the origin
// must name the same host and port as the request's Host header. A missing
// or empty Origin is not the page's own.
bool same_origin(std::string_view origin, std::string_view host_header, const listen_address &at);

}  // namespace plc_host::web
