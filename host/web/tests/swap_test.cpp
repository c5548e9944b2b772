// swap_test.cpp - the web page across a program swapped in online: a
// browser's WebSocket stays open and its next update carries the new
// program's variable list, /metrics and the value check follow the new map.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_pair.h"
#include "server.h"

namespace plc_host::web {
namespace {

using namespace std::chrono_literals;
using plc_host::testing::loaded_program;

// Makes a blocking TCP connection to the loopback address. On failure it closes the socket itself
// and returns -1, so a caller has to close only a descriptor that is not negative.
int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One send call; a short count is reported as failure and the rest is not retried. MSG_NOSIGNAL
// makes writing to a connection the peer has closed an error return, where SIGPIPE would end the
// whole test process.
bool send_all(int fd, const std::string &b) {
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Exactly n bytes, or fewer when the peer closed or 10 s passed.
std::string receive(int fd, std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A wait of 100 ms at most, so that the deadline is looked at again while nothing arrives.
        // poll ignores a negative fd, so receive(-1, n) returns "" once the 10 s are over.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        // Asks for no more than is still missing: with n = 2 and one byte in hand it reads 1.
        // Bytes of the next frame stay in the socket for the next call.
        const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// GET path on a connection of its own: the body, or "" on any failure.
std::string http_get(uint16_t port, const std::string &path) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Connection: close marks the end of the answer: the loop below reads until the server closes
    // and does not interpret Content-Length.
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::string all;
    // An answer under 65536 bytes comes back whole when the server closes; the call after that
    // gets nothing, which ends the loop.
    for (std::string part; !(part = receive(fd, 1 << 16)).empty();) all += part;
    close(fd);
    const auto body = all.find("\r\n\r\n");
    return body == std::string::npos ? "" : all.substr(body + 4);
}

// The page's WebSocket as a browser opens it (same origin), reading text
// messages and answering pings.
class websocket {
public:
    // Connects and performs the upgrade. A failure at any step leaves open_ false instead of
    // throwing, so a test checks open() before it reads. Host and Origin name the same address and
    // port, as they do for the page's own script.
    explicit websocket(uint16_t port) : fd_(connect_to(port)) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        send_all(fd_, "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            // One byte at a time, because the server's first frame may follow the blank line at
            // once. Bytes read beyond the header would be lost to next().
            const std::string c = receive(fd_, 1);
            if (c.empty()) return;
            head += c;
        }
        open_ = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~websocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool open() const { return open_; }

    // The next text message; nullopt when the connection ended.
    std::optional<nlohmann::ordered_json> next() {
        for (;;) {
            const std::string h = receive(fd_, 2);
            if (h.size() < 2) return std::nullopt;
            // The low four bits are the opcode: a first byte of 0x81 (final frame, text) gives
            // 0x1.
            const unsigned opcode = static_cast<uint8_t>(h[0]) & 0x0f;
            uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
            if (len >= 126) {
                const std::string ext = receive(fd_, len == 126 ? 2 : 8);
                len = 0;
                // The extended length is big-endian: the bytes 0x01 0x2C give 1 * 256 + 44 = 300.
                // The cast to uint8_t keeps a byte above 0x7f from being sign-extended into the
                // upper bits.
                for (char b : ext) len = (len << 8) | static_cast<uint8_t>(b);
            }
            const std::string payload = receive(fd_, len);
            if (payload.size() < len) return std::nullopt;
            if (opcode == 0x8) return std::nullopt;
            if (opcode == 0x9) {
                // A pong has to carry the ping's payload. The protocol limits control frames to
                // 125 bytes, so it fits the one-byte length send_frame writes.
                send_frame(0xA, payload);
                continue;
            }
            // Parsed with exceptions off: malformed JSON comes back as a discarded value, while
            // nullopt stays reserved for a connection that ended. Frames of other opcodes are
            // passed over by the loop.
            if (opcode == 0x1) return nlohmann::ordered_json::parse(payload, nullptr, false);
        }
    }
    // The page's "next": it has handled the last update.
    bool ask() { return send_frame(0x1, "next"); }

private:
    bool send_frame(unsigned opcode, const std::string &payload) {
        std::string f;
        f += static_cast<char>(0x80 | opcode);
        // The high bit announces the mask; the low seven hold the length, so the payload may have
        // 125 bytes at most, since 126 and 127 announce an extended length. "next" gives 0x84.
        f += static_cast<char>(0x80 | payload.size());  // short control and text frames only
        // The protocol requires a client to mask its frames; the four bytes may be constant here,
        // as the receiver only needs them to undo the XOR.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return send_all(fd_, f);
    }
    int fd_ = -1;
    bool open_ = false;
};

std::vector<std::string> names_of(const nlohmann::ordered_json &hello) {
    std::vector<std::string> out;
    for (const auto &v : hello["variables"]) out.push_back(v["name"].get<std::string>());
    return out;
}

bool has(const std::vector<std::string> &v, const std::string &x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Serves the old program from a running page and keeps the new one loaded beside it. A test
// publishes the swap on events_ and then looks at the page from outside, through its sockets.
class WebSwap : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = loaded_program::open(PLC_SWAP_OLD, need_lifecycle | need_logs);
        new_ = loaded_program::open(PLC_SWAP_NEW, need_lifecycle | need_logs);
        ASSERT_TRUE(old_.mod && new_.mod);
        options opts;
        // Port 0 lets the system pick a free port, so the tests ask page_->port() for the real
        // one.
        opts.port = 0;
        opts.update_ms = 10;
        page_.emplace(opts, *old_.mod, *old_.map);
        page_->follow_swaps(events_);
        std::string error;
        ASSERT_TRUE(page_->start(&error)) << error;
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then page_ may never have been
        // filled.
        if (page_) page_->stop();
    }
    // Only builds the event; the test decides when to publish it. The ids come from the two maps,
    // so the tests can compare what the page reports with the same maps.
    events::swap swap_to_new(uint64_t cycle) {
        events::swap e = new_.swap_to(cycle);
        e.report.from_id = old_.map->plc_id();
        e.report.to_id = new_.map->plc_id();
        e.report.dropped = {"GONE"};
        e.report.added = {"ADDED"};
        return e;
    }

    loaded_program old_, new_;
    event_stream events_;
    // Declared last and so destroyed first, while the programs and the event stream it was given
    // still exist.
    std::optional<server> page_;
};

TEST_F(WebSwap, AnOpenWebSocketGetsTheNewVariableListInItsNextUpdate) {
    websocket ws(page_->port());
    ASSERT_TRUE(ws.open());
    auto hello = ws.next();
    ASSERT_TRUE(hello && (*hello)["t"] == "hello");
    EXPECT_TRUE(has(names_of(*hello), "GONE"));
    EXPECT_FALSE(hello->contains("swap"));
    auto first = ws.next();
    ASSERT_TRUE(first && (*first)["t"] == "update");
    EXPECT_FALSE(first->contains("hello"));

    // Published after the first update was read but before ask(), so the update that ask() brings
    // is the one that must carry the new hello.
    events_.publish(swap_to_new(42));

    // The same connection: the next update opens with the new hello.
    ASSERT_TRUE(ws.ask());
    auto u = ws.next();
    ASSERT_TRUE(u) << "the WebSocket was closed by the swap";
    ASSERT_EQ((*u)["t"], "update");
    ASSERT_TRUE(u->contains("hello")) << u->dump();
    const auto &h = (*u)["hello"];
    EXPECT_TRUE(has(names_of(h), "ADDED"));
    EXPECT_FALSE(has(names_of(h), "GONE"));
    EXPECT_EQ(h["swap"]["cycle"], 42);
    EXPECT_EQ(h["swap"]["to"], new_.map->plc_id());
    // The page gets the number of dropped variables, not their names: the report's {"GONE"}
    // arrives as 1.
    EXPECT_EQ(h["swap"]["dropped"], 1);
    // Only once: the update after is a plain one.
    ASSERT_TRUE(ws.ask());
    auto after = ws.next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->contains("hello"));

    // A page opened afterwards starts from the new program.
    websocket later(page_->port());
    ASSERT_TRUE(later.open());
    auto later_hello = later.next();
    ASSERT_TRUE(later_hello);
    EXPECT_TRUE(has(names_of(*later_hello), "ADDED"));
    EXPECT_EQ((*later_hello)["swap"]["cycle"], 42);
}

TEST_F(WebSwap, MetricsAndTheValueCheckFollowTheNewMap) {
    const std::string before = http_get(page_->port(), "/metrics");
    EXPECT_NE(before.find("plc_program_changes_total 0\n"), std::string::npos) << before;
    EXPECT_NE(before.find("id=\"" + old_.map->plc_id() + "\""), std::string::npos) << before;
    // GONE is accepted before the swap, so its refusal further down must come from the new map and
    // not from a faulty request.
    EXPECT_NE(http_get(page_->port(), "/api/check?name=GONE&value=1").find("\"ok\":true"), std::string::npos);

    events_.publish(swap_to_new(7));

    // Asked for right after publish, without waiting or retrying: the swap must be visible to the
    // very next request.
    const std::string after = http_get(page_->port(), "/metrics");
    EXPECT_NE(after.find("plc_program_changes_total 1\n"), std::string::npos) << after;
    EXPECT_NE(after.find("id=\"" + new_.map->plc_id() + "\""), std::string::npos) << after;
    EXPECT_NE(http_get(page_->port(), "/api/check?name=GONE&value=1").find("\"ok\":false"), std::string::npos);
    EXPECT_NE(http_get(page_->port(), "/api/check?name=ADDED&value=1").find("\"ok\":true"), std::string::npos);
}

}  // namespace
}  // namespace plc_host::web
