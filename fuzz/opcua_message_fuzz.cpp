// opcua_message_fuzz.cpp - what a client sends to plc-host's OPC UA server,
// as the bytes of one connection.
//
// The server is the vendored stack under the configuration plc-host gives
// it (stack_config.h), listening on a loopback port of its own; each input
// is sent over a fresh connection, the server runs until it has answered or
// closed it, and the connection is closed. The stack's binary decoding, its
// secure channel and session handling and its services see the input as
// they would a client's (see LLVMFuzzerTestOneInput for the one change
// made to the input). The seeds (fuzz/corpus/opcua_message_fuzz/) are
// the requests of a node-opcua session, captured: hello, channel, session,
// browse, read, write, subscription, call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <open62541/server.h>

#include "stack_config.h"

namespace {

UA_Server *server = nullptr;
uint16_t port = 0;

void silent(void *, UA_LogLevel, UA_LogCategory, const char *, va_list) {}
UA_Logger quiet_logger{&silent, nullptr, nullptr};

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

void iterate(int rounds) {
    for (int i = 0; i < rounds; ++i) UA_Server_run_iterate(server, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    port = free_port();
    UA_ServerConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.logging = &quiet_logger;
    if (!plc_host::opcua::configure_stack(&cfg, "127.0.0.1", port, 10000000).empty()) std::abort();
    server = UA_Server_newWithConfig(&cfg);
    if (server == nullptr || UA_Server_run_startup(server) != UA_STATUSCODE_GOOD) std::abort();
    return 0;
}

// What the server sent on the connection is read here: the channel id of
// its answer to an OpenSecureChannel is kept for the chunks that follow.
struct connection {
    int fd = -1;
    uint32_t channel = 0;
    uint8_t head[12] = {};
    size_t have = 0;  // bytes of head[] of the current answer chunk
    size_t left = 0;  // bytes of the current answer chunk still to come

    void drain() {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (left == 0 && have < sizeof head) {
                    head[have++] = buf[i];
                    if (have == sizeof head) {
                        uint32_t size = 0;
                        std::memcpy(&size, head + 4, 4);
                        if (std::memcmp(head, "OPN", 3) == 0) std::memcpy(&channel, head + 8, 4);
                        left = size > sizeof head ? size - sizeof head : 0;
                        have = 0;
                    }
                } else if (left > 0) {
                    --left;
                }
            }
        }
    }
    // Sends all of `bytes`, running the server meanwhile; false when the
    // connection broke.
    bool send_all(const uint8_t *bytes, size_t n) {
        size_t sent = 0;
        for (int rounds = 0; sent < n && rounds < 1000; ++rounds) {
            const ssize_t k = send(fd, bytes + sent, n - sent, MSG_NOSIGNAL);
            if (k > 0) sent += static_cast<size_t>(k);
            else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) return false;
            iterate(1);
            drain();
        }
        return sent == n;
    }
};

// The input is taken chunk by chunk (as its headers' sizes cut it); in a
// MSG or CLO chunk the secure channel id is made the one the server gave
// this connection, so that a captured session gets past the channel check
// to the decoding of its requests. Whatever does not parse as a chunk is
// sent as it is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    connection c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    iterate(2);  // the server accepts
    size_t at = 0;
    bool open = true;
    while (open && at < size) {
        uint32_t chunk = 0;
        if (size - at >= 8) std::memcpy(&chunk, data + at + 4, 4);
        if (chunk < 8 || chunk > size - at) {
            open = c.send_all(data + at, size - at);
            break;
        }
        uint8_t buf[65536];
        const uint8_t *bytes = data + at;
        if (chunk >= 12 && chunk <= sizeof buf &&
            (std::memcmp(bytes, "MSG", 3) == 0 || std::memcmp(bytes, "CLO", 3) == 0)) {
            std::memcpy(buf, bytes, chunk);
            std::memcpy(buf + 8, &c.channel, 4);
            bytes = buf;
        }
        open = c.send_all(bytes, chunk);
        for (int i = 0; i < 3; ++i) {
            iterate(1);
            c.drain();
        }
        at += chunk;
    }
    // Let the server answer what it has, or close the connection on a bad
    // message.
    for (int i = 0; i < 3; ++i) {
        iterate(1);
        c.drain();
    }
    close(c.fd);
    iterate(2);  // the server sees the close and frees the connection
    return 0;
}
