// binding.cpp - see binding.h.
#include "binding.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace plc_host::opcua::security {

// Decides whether the server may start on a given host with the access asked for. is_loopback_host
// lowercases the text, strips the brackets of an IPv6 literal and accepts localhost, 127.x.x.x or
// ::1. It resolves no names, so any other host name counts as reachable from the network.
// judge_binding builds on that answer: refusals come first and return at once, warnings are
// gathered after them.
bool is_loopback_host(const std::string &host_text) {
    std::string host = host_text;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
        static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(addr, addr + 16, one);
    }
    return false;
}

binding_verdict judge_binding(const binding_request &r) {
    binding_verdict v;
    const bool loopback = is_loopback_host(r.host);
    // An empty host is no loopback address for is_loopback_host either, so it falls under the
    // stricter rules.
    const std::string where = r.host.empty() ? "every address" : r.host;
    // anonymous_write has no effect unless anonymous sessions are accepted too, hence both are
    // tested.
    if (r.anonymous_write && r.anonymous && !loopback) {
        v.refusal = "OPC UA on " + where +
                    " with anonymous writes: anyone who reaches the port could set the PLC's variables; "
                    "listen on a loopback address, or set opcua.anonymous_writes = false and let users with "
                    "the \"write\" role write";
        return v;
    }
    if (!r.anonymous && r.users == 0) {
        v.refusal = "OPC UA with opcua.anonymous = false and no [[opcua.user]]: no client could log in";
        return v;
    }
    if (r.security_none && !loopback)
        v.warnings.push_back("OPC UA on " + where +
                             " offers the security policy None: what such clients read and write crosses the "
                             "network unsigned and unencrypted (opcua.security_none = false turns it off)");
    if (r.anonymous_write && r.anonymous)
        v.warnings.push_back("OPC UA lets anonymous clients write and call methods (opcua.anonymous_writes)");
    // Set last: the refusals above return with start still false.
    v.start = true;
    return v;
}

}  // namespace plc_host::opcua::security
