// text_fields.h - the small texts a user types into plc-host's options, its
// configuration file and its I/O device URLs: HOST:PORT, NAME=VALUE and a
// number within bounds. Each has one parser here, so that the Modbus server,
// the web page, the I/O master and the configuration file accept the same
// spellings and refuse the same ones with the same words.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plc::text {

// Where a listener listens or a client connects. An IPv6 address is held
// without its brackets ("::1").
struct host_port {
    std::string host;
    uint16_t port = 0;
};

// What a HOST:PORT may leave out or ask for. A listener may ask for port 0
// (the system then picks a free one and plc-host prints it); a client needs
// a real port, and may leave it out for its protocol's default.
struct port_rule {
    bool zero_allowed = true;
    std::optional<uint16_t> default_port;  // the port when the text has none
};
inline constexpr port_rule listener{true, std::nullopt};
inline constexpr port_rule client_with_default(uint16_t port) { return {false, port}; }

// HOST:PORT, with an IPv6 address in brackets ([::1]:1502); HOST is a host
// name or an IPv4 address. Returns "" and fills *out, or why not (then *out
// is untouched). The reason quotes `text`.
std::string parse_host_port(std::string_view text, const port_rule &rule, host_port *out);

// A host name or an IPv4 address alone, as parse_host_port takes it before
// the colon (no brackets, no port).
bool is_host_name(std::string_view host);

// host:port for messages and logs, with an IPv6 address in brackets, so that
// parse_host_port reads it back.
std::string host_port_text(std::string_view host, uint16_t port);

// NAME=VALUE, cut at the first '=' (a value may hold more). Nothing when
// there is no '=' or no name before it; the value may be empty.
struct name_value {
    std::string_view name;
    std::string_view value;
};
std::optional<name_value> split_name_value(std::string_view text);

// An unsigned decimal number, digits only (no sign, no blanks), from `min`
// to `max`.
bool parse_bounded(std::string_view text, uint64_t min, uint64_t max, uint64_t *out);
// "from 1 to 1024": the bounds as messages give them.
std::string bounds_text(uint64_t min, uint64_t max);

}  // namespace plc::text
