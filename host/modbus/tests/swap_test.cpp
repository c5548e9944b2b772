// swap_test.cpp - the Modbus server of plc-host across a program swapped in
// while clients stay connected: an address of a variable that has gone is
// refused from the swap on, a new variable is served, and every request is
// answered from one program's cells, never from freed ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modbus_server.h"
#include "program_pair.h"

namespace plc_host {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using plc_host::testing::loaded_program;

// A free loopback port: the server takes whatever it is given, so one is
// picked by binding to port 0 and letting go of it.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
    close(fd);
    return ntohs(at.sin_port);
}

class client {
public:
    explicit client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~client() { close(fd_); }
    bool connected() const { return connected_; }

    // One request, one reply (empty when the connection ended or 5 s passed).
    bytes transact(const bytes &pdu) {
        bytes frame = {static_cast<uint8_t>(tid_ >> 8), static_cast<uint8_t>(tid_), 0, 0,
                       static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>(pdu.size() + 1), 1};
        ++tid_;
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return {};
        bytes head = receive(7);
        if (head.size() < 7) return {};
        bytes body = receive(((head[4] << 8) | head[5]) - 1u);
        head.insert(head.end(), body.begin(), body.end());
        return bytes(head.begin() + 7, head.end());  // the reply's PDU
    }

private:
    bytes receive(std::size_t n) {
        bytes out;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[512];
            const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    int fd_ = -1;
    bool connected_ = false;
    uint16_t tid_ = 1;
};

bytes read_holding(unsigned address) { return {0x03, 0, static_cast<uint8_t>(address), 0, 1}; }
bytes write_holding(unsigned address, unsigned value) {
    return {0x06, 0, static_cast<uint8_t>(address), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}
const bytes kIllegalAddress_read = {0x83, 0x02};
const bytes kIllegalAddress_write = {0x86, 0x02};

class ModbusSwap : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = loaded_program::open(PLC_SWAP_OLD);
        new_ = loaded_program::open(PLC_SWAP_NEW);
        ASSERT_TRUE(old_.mod && new_.mod);
        plc::modbus::options opts;
        opts.port = free_port();
        const modbus_variables vars = located_variables(*old_.map);
        std::string error;
        auto map = build_modbus_map(vars, {}, &error);
        ASSERT_TRUE(map) << error;
        server_.emplace(opts, *old_.mod, vars, std::move(*map));
        ASSERT_TRUE(server_->start(&error)) << error;
        server_->follow_swaps(events_);
        port_ = opts.port;
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    loaded_program old_, new_;
    event_stream events_;
    std::optional<modbus_server> server_;
    uint16_t port_ = 0;
};

TEST_F(ModbusSwap, AConnectedClientKeepsWorkingAndAGoneVariableIsRefusedFromTheSwapOn) {
    client c(port_);
    ASSERT_TRUE(c.connected());
    // Before: GONE (holding register 1) is served, ADDED (2) is not.
    EXPECT_EQ(c.transact(write_holding(1, 77)), write_holding(1, 77));
    EXPECT_EQ(old_.mod->read_cell(old_.var("GONE")), 77u);
    EXPECT_EQ(c.transact(read_holding(2)), kIllegalAddress_read);

    events_.publish(new_.swap_to());

    // The same connection: GONE is refused as an unmapped address, ADDED is
    // served from the new program's cell, KEEP now writes the new cell.
    EXPECT_EQ(c.transact(read_holding(1)), kIllegalAddress_read);
    EXPECT_EQ(c.transact(write_holding(1, 5)), kIllegalAddress_write);
    EXPECT_EQ(c.transact(write_holding(2, 0x1234)), write_holding(2, 0x1234));
    EXPECT_EQ(new_.mod->read_cell(new_.var("ADDED")), 0x1234u);
    EXPECT_EQ(c.transact(read_holding(2)), (bytes{0x03, 0x02, 0x12, 0x34}));
    const uint64_t old_keep = old_.mod->read_cell(old_.var("KEEP"));
    EXPECT_EQ(c.transact(write_holding(0, 321)), write_holding(0, 321));
    EXPECT_EQ(new_.mod->read_cell(new_.var("KEEP")), 321u);
    EXPECT_EQ(old_.mod->read_cell(old_.var("KEEP")), old_keep) << "a write after the swap reached the old program";
    EXPECT_EQ(old_.mod->read_cell(old_.var("GONE")), 77u);

    // A client that connects afterwards sees the new map alike.
    client later(port_);
    ASSERT_TRUE(later.connected());
    EXPECT_EQ(later.transact(read_holding(1)), kIllegalAddress_read);
    EXPECT_EQ(later.transact(read_holding(2)), (bytes{0x03, 0x02, 0x12, 0x34}));
}

// Swaps back and forth while a client reads without pause: every request is
// answered (none dropped, none refused: KEEP is in both maps) and, under the
// sanitizers, none touches the cells of a program swapped out.
TEST_F(ModbusSwap, RequestsInFlightAcrossManySwapsAreAllAnswered) {
    std::atomic<bool> done{false};
    std::atomic<unsigned> answered{0}, wrong{0};
    std::thread reader([&] {
        client c(port_);
        if (!c.connected()) {
            wrong.fetch_add(1);
            return;
        }
        while (!done.load()) {
            const bytes r = c.transact(read_holding(0));
            if (r.size() == 4 && r[0] == 0x03) answered.fetch_add(1);
            else wrong.fetch_add(1);
        }
    });
    for (int i = 0; i < 100; ++i) {
        events_.publish((i % 2 == 0 ? new_ : old_).swap_to(static_cast<uint64_t>(i) + 1));
        std::this_thread::sleep_for(1ms);
    }
    // Some requests after the last swap, then stop.
    const unsigned at_end = answered.load();
    for (int i = 0; i < 500 && answered.load() < at_end + 5; ++i) std::this_thread::sleep_for(10ms);
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(answered.load(), at_end);
}

}  // namespace
}  // namespace plc_host
