// The Modbus server at the byte level: frame checks and the address map as
// pure functions, then a server on a free loopback port driven by raw socket
// clients that send exactly the bytes a case needs, good or bad.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve.h"

namespace {

using namespace plc::modbus;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Frames

bytes be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Joins the parts in order into one buffer. Single-byte fields go in as braced one-element vectors
// such as {fc}, 16-bit fields as be16(), so a frame is written in wire order. An empty part adds
// nothing, which makes an empty write pattern legal here.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole ADU around `pdu`, with the MBAP length field computed.
bytes adu(const bytes &pdu, uint16_t tid = 0x1234, uint8_t unit = 1) {
    // The length field counts the unit byte plus the PDU, not the six bytes up to and including
    // the field itself. A five-byte read request therefore gets length 6 and makes a frame of 12
    // bytes. The protocol id is fixed at 0; tests that need a broken header build it by hand.
    return cat({be16(tid), be16(0), be16(pdu.size() + 1), {unit}, pdu});
}

// Takes the two words as they come, so a case can ask for quantity 0 or 2001. Function 6 has the
// same layout, and the tests use it for that as well: read_pdu(6, 0, 1) writes the value 1 to
// register 0.
bytes read_pdu(uint8_t fc, unsigned address, unsigned quantity) {
    return cat({{fc}, be16(address), be16(quantity)});
}

// The value is the raw wire word, 0xFF00 for on and 0x0000 for off, rather than a bool, so that
// the tests can also send words the protocol forbids, such as 0x1234.
bytes write_single_pdu(unsigned address, unsigned value) {
    return cat({{fc_write_single_coil}, be16(address), be16(value)});
}

// Builds a function 15 request in which quantity and byte count agree with the bits given;
// mismatched frames are written out byte by byte in the tests.
bytes write_multiple_pdu(unsigned address, const std::vector<int> &bits) {
    // Rounds up to whole bytes, and the zero fill leaves the spare high bits of the last byte
    // clear. Nine bits take (9 + 7) / 8 = 2 bytes: {1,1,0,0,1,0,0,0,1} becomes 0x13, 0x01, with
    // the ninth bit in bit 0 of the second byte.
    bytes packed((bits.size() + 7) / 8, 0);
    for (std::size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) packed[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    return cat({{fc_write_multiple_coils}, be16(address), be16(bits.size()),
                {static_cast<uint8_t>(packed.size())}, packed});
}

// ---------------------------------------------------------------------------
// Pure functions

// The cells of the module of this build, in map order: var0..var18.
constexpr unsigned kCells = 19;
// Hands out a reference, so the map must outlive each server and check that uses it.
const address_map &builtin() { return address_map::builtin(); }

// Probes both edges of each block and the gap between them. The last address, 0x10000, does not
// fit 16 bits: it must be found absent and not wrap round to coil 0.
TEST(Protocol, BuiltinMapTiesCoilsAndInputsToTheIoBytesAsBefore) {
    const struct {
        uint32_t address;
        int coil, input;
    } cases[] = {
        {0, 0, 10},    {1, 1, 11},    {8, 8, 18},    {9, 9, -1},   {10, -1, -1},
        {99, -1, -1},  {100, 10, -1}, {104, 14, -1}, {108, 18, -1}, {109, -1, -1},
        {65535, -1, -1}, {0x10000, -1, -1},
    };
    // Turns a missing binding into -1, so that one integer comparison covers both "bound to this
    // cell" and "not in the map".
    auto cell = [](table t, uint32_t a) {
        const binding *b = builtin().at(t, a);
        return b == nullptr ? -1 : static_cast<int>(b->cell);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(cell(table::coils, c.address), c.coil);
        EXPECT_EQ(cell(table::discrete_inputs, c.address), c.input);
        // This map has no registers, so both register tables must come back empty even at
        // addresses where coils exist.
        EXPECT_EQ(cell(table::holding_registers, c.address), -1);
        EXPECT_EQ(cell(table::input_registers, c.address), -1);
    }
}

// A total of 0 stands for a refused header. For an accepted one it is the length field plus the
// six bytes before the unit id: 6 gives 12, and 254 gives 260, the longest accepted. Length 2 is
// the shortest, a unit id and a bare function code.
TEST(Protocol, FrameLengthAcceptsOnlyModbusTcpHeaders) {
    const struct {
        unsigned protocol, length;
        std::size_t total;
    } cases[] = {
        {0, 2, 8},     {0, 6, 12},    {0, 254, 260}, {0, 0, 0},
        {0, 1, 0},     {0, 255, 0},   {0, 0xFFFF, 0}, {1, 6, 0}, {0xFFFF, 6, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "protocol " << c.protocol << " length " << c.length);
        const bytes h = cat({be16(7), be16(c.protocol), be16(c.length), {1}});
        // The span has a fixed extent, so the buffer must hold exactly mbap_length bytes: three
        // 16-bit words and the unit id make seven.
        EXPECT_EQ(frame_length(std::span<const uint8_t, mbap_length>(h.data(), mbap_length)),
                  c.total);
    }
}

// The three kinds of refusal have a fixed precedence, and a request that is wrong in two ways
// shows which one wins: function 20 at address 5000 is an illegal function, and quantity 0 at
// address 5000 is an illegal value.
TEST(Protocol, CheckRequestDecidesFunctionThenValueThenAddress) {
    const uint8_t ok = 0, fn = exception_illegal_function, val = exception_illegal_data_value,
                  addr = exception_illegal_data_address;
    // The sizes match the blocks: nine bits fill coils 100-108, ten fill coils 0-9, and two either
    // fit at 8-9 or straddle an edge when started at 9, 99 or 108.
    std::vector<int> nine(9, 1), ten(10, 0), two(2, 1);
    // Cases are built to fail for one reason. Quantity 1969 comes with the 247 bytes it really
    // needs, so only the limit on the quantity can refuse it. Reading 2000 coils from 65535 ends
    // at 67535; a sum kept in 16 bits would wrap to 1999, and the range must still be refused as
    // an address.
    const struct {
        const char *what;
        bytes pdu;
        uint8_t expected;
    } cases[] = {
        // Served.
        {"read all output coils", read_pdu(1, 0, 10), ok},
        {"read the last output coil", read_pdu(1, 9, 1), ok},
        {"read all input coils", read_pdu(1, 100, 9), ok},
        {"read the last input coil", read_pdu(1, 108, 1), ok},
        {"read all discrete inputs", read_pdu(2, 0, 9), ok},
        {"write single output coil on", write_single_pdu(3, 0xFF00), ok},
        {"write single input coil off", write_single_pdu(108, 0x0000), ok},
        {"write all input coils", write_multiple_pdu(100, nine), ok},
        {"write all output coils", write_multiple_pdu(0, ten), ok},
        {"write two output coils", write_multiple_pdu(8, two), ok},
        // Register functions are served, but this map has no registers.
        {"read holding registers", read_pdu(3, 0, 1), addr},
        {"read input registers", read_pdu(4, 0, 1), addr},
        {"write single register", read_pdu(6, 0, 1), addr},
        {"write multiple registers", {16, 0, 0, 0, 1, 2, 0, 0}, addr},
        {"read/write registers", {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, addr},
        // Function codes other than 1-6, 15, 16, 23, whatever follows them.
        {"read exception status", {7}, fn},
        {"diagnostics", {8, 0, 0, 0x12, 0x34}, fn},
        {"report server id", {17}, fn},
        {"mask write register", {22, 0, 0, 0, 0, 0, 0}, fn},
        {"read device identification", {43, 14, 1, 0}, fn},
        {"function code 0", {0, 0, 0, 0, 1}, fn},
        {"function code 0x81", {0x81, 0, 0, 0, 1}, fn},
        {"function code 0xFF", {0xFF}, fn},
        {"unsupported function with a bad address", read_pdu(20, 5000, 1), fn},
        // Wrong lengths and values.
        {"read coils without data", {1}, val},
        {"read coils one byte short", {1, 0, 0, 0}, val},
        {"read coils one byte long", {1, 0, 0, 0, 1, 0}, val},
        {"read coils quantity 0", read_pdu(1, 0, 0), val},
        {"read coils quantity 2001", read_pdu(1, 0, 2001), val},
        {"read inputs quantity 0", read_pdu(2, 0, 0), val},
        {"write single coil value 0x1234", write_single_pdu(0, 0x1234), val},
        {"write single coil value 0x00FF", write_single_pdu(0, 0x00FF), val},
        {"write single coil one byte long", {5, 0, 0, 0xFF, 0, 0}, val},
        {"write multiple without byte count", {15, 0, 0, 0, 1}, val},
        {"write multiple byte count too small", {15, 0, 0, 0, 9, 1, 0xFF}, val},
        {"write multiple byte count too large", {15, 0, 0, 0, 1, 2, 1, 0}, val},
        {"write multiple data shorter than count", {15, 0, 0, 0, 9, 2, 0xFF}, val},
        {"write multiple data longer than count", {15, 0, 0, 0, 1, 1, 1, 0}, val},
        {"write multiple quantity 0", {15, 0, 0, 0, 0, 0}, val},
        {"write multiple quantity 1969", cat({{15}, be16(0), be16(1969), {247}, bytes(247, 0)}),
         val},
        {"bad quantity wins over bad address", read_pdu(1, 5000, 0), val},
        // Addresses outside the map, or ranges that leave one block.
        {"read coil 10", read_pdu(1, 10, 1), addr},
        {"read coil 99", read_pdu(1, 99, 1), addr},
        {"read coil 109", read_pdu(1, 109, 1), addr},
        {"read coils 0..10", read_pdu(1, 0, 11), addr},
        {"read coils 9..10", read_pdu(1, 9, 2), addr},
        {"read coils 99..100", read_pdu(1, 99, 2), addr},
        {"read coils 100..109", read_pdu(1, 100, 10), addr},
        {"read coils 0..108 across the hole", read_pdu(1, 0, 109), addr},
        {"read coil 65535", read_pdu(1, 65535, 1), addr},
        {"read 2000 coils from 65535", read_pdu(1, 65535, 2000), addr},
        {"read discrete input 9", read_pdu(2, 9, 1), addr},
        {"read discrete inputs 0..9", read_pdu(2, 0, 10), addr},
        {"read discrete input 100", read_pdu(2, 100, 1), addr},
        {"write single coil 10", write_single_pdu(10, 0xFF00), addr},
        {"write single coil 109", write_single_pdu(109, 0xFF00), addr},
        {"write coils 9..10", write_multiple_pdu(9, two), addr},
        {"write coils 108..109", write_multiple_pdu(108, two), addr},
        {"write coils 99..100", write_multiple_pdu(99, two), addr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes frame = adu(c.pdu);
        // The check works on the whole frame, header included, so the PDU is wrapped first.
        const check_result r = check_request(frame, builtin());
        EXPECT_EQ(r.exception, c.expected);
        // The decoded request is examined only after success; after a refusal the tests rely on
        // nothing but the exception code.
        if (c.expected == ok) {
            EXPECT_EQ(r.req.function, c.pdu[0]);
        }
    }
}

// The reply is built from the request's bytes and the code passed in, whatever check_request would
// say. Its length of 3 covers the unit id, the function code with the top bit set (3 becomes 0x83)
// and the exception code.
TEST(Protocol, ExceptionReplyEchoesTransactionAndUnit) {
    const bytes frame = adu(read_pdu(3, 0, 1), 0xBEEF, 0x2A);
    const auto reply = exception_reply(frame, exception_illegal_function);
    EXPECT_EQ(bytes(reply.begin(), reply.end()),
              (bytes{0xBE, 0xEF, 0, 0, 0, 3, 0x2A, 0x83, 0x01}));
}

// The pattern packs to 0x0D, 0x01. Its ninth bit is what proves that the lookup moves on to the
// second data byte instead of staying in the first.
TEST(Protocol, WrittenCoilUnpacksBitsLeastSignificantFirst) {
    const std::vector<int> pattern = {1, 0, 1, 1, 0, 0, 0, 0, 1};
    const bytes frame = adu(write_multiple_pdu(100, pattern));
    const check_result r = check_request(frame, builtin());
    ASSERT_EQ(r.exception, 0);
    for (unsigned k = 0; k < pattern.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(written_coil(frame, r.req, k), pattern[k] != 0);
    }
    // A single-coil request carries a 16-bit value in place of packed bits, so the same accessor
    // must take another path here; index 0 is the one coil it has.
    const bytes on = adu(write_single_pdu(0, 0xFF00)), off = adu(write_single_pdu(0, 0));
    EXPECT_TRUE(written_coil(on, check_request(on, builtin()).req, 0));
    EXPECT_FALSE(written_coil(off, check_request(off, builtin()).req, 0));
}

TEST(Protocol, LoopbackAddressesAreRecognised) {
    const struct {
        const char *address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},   {"0.0.0.0", false},
        {"10.0.0.1", false}, {"192.168.1.1", false}, {"::1", true},
        {"::", false},       {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false},
        {"fe80::1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // sockaddr_storage is large and aligned enough for either family, and zeroing it clears
        // the fields that are not set below.
        sockaddr_storage ss{};
        // A colon occurs in the IPv6 literals of the table and not in the IPv4 ones, so it picks
        // the address family.
        if (std::strchr(c.address, ':') == nullptr) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            in->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &in->sin_addr), 1);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
        }
        EXPECT_EQ(is_loopback(reinterpret_cast<const sockaddr *>(&ss)), c.loopback);
    }
    // A null address must be answered with false and not dereferenced.
    EXPECT_FALSE(is_loopback(nullptr));
}

// An unbracketed "::1:1502" is refused because the colon before the port cannot be told from those
// of the address. Port 0 is legal and asks for a free port, while 65536 and 123456 overflow 16
// bits and must not be cut down to a valid port.
TEST(Options, ParseListenTakesHostAndPort) {
    const struct {
        const char *text;
        const char *host;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:1502", "127.0.0.1", 1502},
        {"localhost:0", "localhost", 0},
        {"0.0.0.0:502", "0.0.0.0", 502},
        {"[::1]:1502", "::1", 1502},
        {"plc.example:65535", "plc.example", 65535},
        {"127.0.0.1", nullptr, 0},
        {":1502", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:123456", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:15x", nullptr, 0},
        {"::1:1502", nullptr, 0},
        {"[::1]", nullptr, 0},
        {"[::1]1502", nullptr, 0},
        {"[::1:1502", nullptr, 0},
        {"[]:1502", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        options o;
        // Host and port start from values that are neither the defaults nor in any case, so a
        // failed parse that wrote even one of the two fields would show.
        o.host = "unchanged";
        o.port = 7;
        const std::string error = parse_listen(c.text, o);
        if (c.host != nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
        } else {
            EXPECT_NE(error, "");
            EXPECT_EQ(o.host, "unchanged");
            EXPECT_EQ(o.port, 7);
        }
    }
}

TEST(Options, DefaultsAreLoopbackPort1502AndOutOfRangeValuesAreRefused) {
    options o;
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 1502);
    EXPECT_EQ(o.max_clients, 64u);
    EXPECT_EQ(check_options(o), "");
    // Each entry spoils a single field of otherwise valid defaults, so a refusal can only come
    // from that field. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    const struct {
        const char *what;
        void (*change)(options &);
    } bad[] = {
        {"no clients", [](options &x) { x.max_clients = 0; }},
        {"too many clients", [](options &x) { x.max_clients = max_max_clients + 1; }},
        {"idle time-out 0", [](options &x) { x.idle_timeout_ms = 0; }},
        {"frame time-out 0", [](options &x) { x.frame_timeout_ms = 0; }},
        {"no host", [](options &x) { x.host.clear(); }},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        options x;
        b.change(x);
        EXPECT_NE(check_options(x), "");
    }
}

// ---------------------------------------------------------------------------
// A server on a free loopback port

// The I/O image of the tests: nineteen bytes that a test thread may change
// while the server runs (relaxed atomics on both sides, as with the module),
// plus a count of writes per byte and of any access outside the image.
class recording_io final : public io_image {
public:
    // Runs on the server's thread and is noexcept, so a bad index is counted and answered with 0
    // instead of failing the test on the spot; the fixture checks the count when the test ends.
    uint64_t read(unsigned index) const noexcept override {
        if (index >= kCells) {
            outside.fetch_add(1);
            return 0;
        }
        return bytes_[index].load(std::memory_order_relaxed);
    }
    void write(unsigned index, uint64_t value) noexcept override {
        if (index >= kCells) {
            outside.fetch_add(1);
            return;
        }
        // The cells of this image are BOOLs, and a coil write should arrive as 0 or 1. Any other
        // value is counted with the out-of-range accesses, so it fails the test at tear-down
        // although it is still stored.
        if (value > 1) outside.fetch_add(1);
        bytes_[index].store(static_cast<uint8_t>(value), std::memory_order_relaxed);
        // Counted after the store, and with the default ordering: a thread that sees the new count
        // also sees the value that goes with it.
        writes[index].fetch_add(1);
    }
    // Changes a cell from the test's side without touching the write count, so preparing the image
    // does not disturb checks on what the server wrote.
    void set(unsigned index, uint8_t value) { bytes_[index].store(value); }
    uint8_t get(unsigned index) const { return bytes_[index].load(); }

    // Mutable because read() is const and still has to record a bad index.
    mutable std::atomic<unsigned> outside{0};
    std::array<std::atomic<unsigned>, kCells> writes{};

private:
    std::array<std::atomic<uint8_t>, kCells> bytes_{};
};

// Runs serve() on a thread of its own and gives the test its port, log and result. The thread
// holds references to the image and the map and a pointer to this object, so the first two must
// outlive it and it must stay where it was built.
class running_server {
public:
    running_server(io_image &io, options opts, const char *host = "127.0.0.1",
                   const address_map &map = address_map::builtin()) {
        // Host and port of the passed options are overwritten: the host comes from its own
        // parameter, and port 0 lets the system pick a free one, so tests running side by side do
        // not collide.
        opts.host = host;
        opts.port = 0;
        opts.listening = [this](uint16_t p) { port_.store(p); };
        // The options are copied into the thread, since the constructor's own copy is gone while
        // serve() still runs; image and map are taken by reference.
        thread_ = std::thread([this, &io, &map, opts] {
            result_.store(serve(opts, map, io, stop_, [this](const std::string &line) {
                std::lock_guard<std::mutex> lock(mutex_);
                log_ += line + "\n";
            }));
            // Set after the result, so a thread that sees done() as true also reads the final
            // result and not the initial -1.
            done_.store(true);
        });
        // Waits at most 1000 times 10 ms, about ten seconds, for the port to be reported. It also
        // ends early when serve() has already returned, as it does when it cannot listen; the port
        // is then still 0, which callers must check.
        for (int i = 0; i < 1000 && port_.load() == 0 && !done_.load(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    // The thread has to be joined before the members it uses go away; destroying a joinable
    // std::thread would also terminate the process.
    ~running_server() { stop(); }

    uint16_t port() const { return port_.load(); }
    // Stops the server; the time serve() took to return after the stop.
    std::chrono::milliseconds stop() {
        const auto before = std::chrono::steady_clock::now();
        stop_.store(true);
        // May be called again, as happens when a test stops the server itself and the fixture and
        // destructor follow: after the first join the thread is no longer joinable and the call
        // returns at once.
        if (thread_.joinable()) thread_.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - before);
    }
    int result() const { return result_.load(); }
    bool done() const { return done_.load(); }
    std::string log() const {
        // serve()'s thread appends to the string at any time, so the caller gets a copy made under
        // the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // True once the log holds `text`, within a generous bound.
    bool log_shows(const std::string &text) const {
        // Polls for up to about ten seconds. A client can see its connection close before the
        // matching line is logged, so looking at the log just once could miss it. Tests also use
        // the wait to learn that the server has dealt with an event.
        for (int i = 0; i < 1000; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<int> result_{-1};
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string log_;
    std::thread thread_;
};

// A raw TCP client. Every wait is bounded.
class raw_client {
public:
    // receive_buffer > 0 fixes the socket's receive buffer before the
    // connection is made (afterwards the kernel may already have grown it).
    explicit raw_client(uint16_t port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The outcome is kept for the test to judge: a constructor cannot use the ASSERT macros,
        // and one test expects this connection to fail.
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~raw_client() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns its descriptor, and a copy would close it a second time, perhaps after the
    // number had been given to another socket.
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send_bytes(const bytes &b) {
        std::size_t off = 0;
        while (off < b.size()) {
            // send() may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return, where SIGPIPE would otherwise end the
            // test process.
            const ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the peer closed or `limit` passed.
    bytes receive(std::size_t n, std::chrono::milliseconds limit = 10s) {
        bytes out;
        // One deadline covers the whole call, so a peer that sends single bytes cannot stretch the
        // wait beyond the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buf[4096];
            // Asks for no more than is still missing. With pipelined requests the next reply may
            // already be waiting, and its bytes must stay in the socket for the next call.
            const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // One reply frame: the header, then as many bytes as its length says.
    bytes reply(std::chrono::milliseconds limit = 10s) {
        bytes head = receive(mbap_length, limit);
        // A short header is returned as it is, so that a closed connection or a time-out shows up
        // as a wrong size in the caller's check.
        if (head.size() < mbap_length) return head;
        // The length includes the unit id, which was already read as the seventh header byte,
        // hence the minus one. A reply to ten coils says 5: four more bytes follow, 11 in total.
        // The limit applies to header and body separately.
        const std::size_t rest = ((head[4] << 8) | head[5]) - 1u;
        bytes body = receive(rest, limit);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    bytes transact(const bytes &frame) {
        // An empty result stands for a failed send and matches no expected reply.
        if (!send_bytes(frame)) return {};
        return reply();
    }
    // True when the server closes the connection within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit = 10s) {
        // Reads and drops whatever arrives until the end of the stream, so replies still wanted
        // must be fetched first. A reset counts as closing too, since TCP may report one when the
        // server closes with unread input. The poll slice is 50 ms, so even a shorter limit can
        // take that long.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[512];
            const ssize_t got = recv(fd_, buf, sizeof buf, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Gives each test a fresh image of zeros, and a server once start() is called. The image is
// declared before the server, so it is destroyed after it and outlives the thread that uses it.
class Server : public ::testing::Test {
protected:
    void start(options o = {}) {
        server_ = std::make_unique<running_server>(io_, o);
        ASSERT_NE(server_->port(), 0) << server_->log();
    }
    void TearDown() override {
        // The server is stopped first, so no access can come in after the count is read. Tests
        // that run a server of their own leave the pointer null.
        if (server_) server_->stop();
        EXPECT_EQ(io_.outside.load(), 0u) << "an access outside the I/O image";
    }
    uint16_t port() const { return server_->port(); }
    // A read of all coils through a fresh connection answers as expected.
    void expect_served(const char *when) {
        SCOPED_TRACE(when);
        raw_client c(port());
        ASSERT_TRUE(c.connected());
        // Uses a new connection on purpose: it proves that the server still accepts clients and
        // not merely that it keeps its old ones. Ten coils need two data bytes, so the reply has 7
        // + 2 + 2 = 11 bytes.
        const bytes r = c.transact(adu(read_pdu(fc_read_coils, 0, 10), 0x0101));
        ASSERT_EQ(r.size(), 11u);
        EXPECT_EQ(r[7], fc_read_coils);
    }

    recording_io io_;
    std::unique_ptr<running_server> server_;
};

TEST_F(Server, ReadCoilsReplyCarriesTransactionUnitAndPackedBits) {
    start();
    io_.set(1, 1);
    io_.set(6, 0x7F);  // any non-zero byte is TRUE
    io_.set(9, 1);
    io_.set(10, 1);    // an input: not among coils 0-9
    raw_client c(port());
    ASSERT_TRUE(c.connected());
    // Coils 1 and 6 give 0x02 + 0x40 = 0x42 in the first byte, and coil 9 is bit 1 of the second,
    // 0x02. The cell set to 0x7F must count as a single bit.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 0, 10), 0xA55A, 0x11)),
              (bytes{0xA5, 0x5A, 0, 0, 0, 5, 0x11, 0x01, 2, 0x42, 0x02}));
    // Bits are packed from the first coil requested, not by coil number: coil 6 read alone comes
    // back in bit 0.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 6, 1), 0x0002)),
              (bytes{0, 2, 0, 0, 0, 4, 1, 0x01, 1, 0x01}));
}

TEST_F(Server, DiscreteInputsAndInputCoilsShowTheInputBytes) {
    start();
    const uint8_t pattern[9] = {1, 0, 0, 1, 1, 0, 0, 0, 1};  // bits 0,3,4,8
    for (unsigned j = 0; j < 9; ++j) io_.set(10 + j, pattern[j]);
    io_.set(0, 1);  // an output: must not show
    raw_client c(port());
    ASSERT_TRUE(c.connected());
    // Inputs 0, 3 and 4 give 1 + 8 + 16 = 0x19 and input 8 opens the second byte. Coils 100-108
    // must show the same bits, as they are bound to the same cells.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_discrete_inputs, 0, 9), 7)),
              (bytes{0, 7, 0, 0, 0, 5, 1, 0x02, 2, 0x19, 0x01}));
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 100, 9), 8)),
              (bytes{0, 8, 0, 0, 0, 5, 1, 0x01, 2, 0x19, 0x01}));
    // Starts inside the first byte: inputs 3 and 4 are both on and move down to bits 0 and 1,
    // giving 0x03.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_discrete_inputs, 3, 2), 9)),
              (bytes{0, 9, 0, 0, 0, 4, 1, 0x02, 1, 0x03}));
}

TEST_F(Server, WritesChangeOnlyTheAddressedBytes) {
    start();
    raw_client c(port());
    ASSERT_TRUE(c.connected());
    const struct {
        const char *what;
        bytes pdu;
        bytes reply_pdu;
        std::vector<std::pair<unsigned, uint8_t>> changed;  // io byte, value
    } cases[] = {
        {"coil 3 on", write_single_pdu(3, 0xFF00), write_single_pdu(3, 0xFF00), {{3, 1}}},
        {"coil 104 on", write_single_pdu(104, 0xFF00), write_single_pdu(104, 0xFF00), {{14, 1}}},
        {"coil 3 off", write_single_pdu(3, 0), write_single_pdu(3, 0), {{3, 0}}},
        {"coils 100-108",
         write_multiple_pdu(100, {1, 1, 0, 0, 1, 0, 0, 0, 1}),
         cat({{15}, be16(100), be16(9)}),
         {{10, 1}, {11, 1}, {12, 0}, {13, 0}, {14, 1}, {15, 0}, {16, 0}, {17, 0}, {18, 1}}},
        {"coils 8-9", write_multiple_pdu(8, {1, 0}), cat({{15}, be16(8), be16(2)}),
         {{8, 1}, {9, 0}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        unsigned before[kCells];
        // The cases share one server and one image, so the counts are compared with a snapshot
        // taken before each request.
        for (unsigned i = 0; i < kCells; ++i) before[i] = io_.writes[i].load();
        // Function 5 echoes the request, while function 15 answers with address and quantity only.
        // The counts are read as soon as the reply is in, so the test relies on the cells being
        // written before the reply goes out.
        EXPECT_EQ(c.transact(adu(k.pdu, 0x0042)), adu(k.reply_pdu, 0x0042));
        for (unsigned i = 0; i < kCells; ++i) {
            SCOPED_TRACE(i);
            const auto hit = std::find_if(k.changed.begin(), k.changed.end(),
                                          [i](const auto &p) { return p.first == i; });
            if (hit == k.changed.end()) {
                EXPECT_EQ(io_.writes[i].load(), before[i]) << "a byte outside the request written";
            } else {
                // Exactly one write per addressed cell is expected, also where the value stays the
                // same, such as a 0 written to a cell that already holds 0.
                EXPECT_EQ(io_.writes[i].load(), before[i] + 1);
                EXPECT_EQ(io_.get(i), hit->second);
            }
        }
    }
}

TEST_F(Server, RefusedRequestsGetExceptionRepliesAndTheConnectionGoesOn) {
    start();
    raw_client c(port());
    ASSERT_TRUE(c.connected());
    // The reply is the function code with the top bit set, then the exception code: 16 becomes
    // 0x90 and 43 becomes 0xAB. Code 0x80 already has that bit and comes back unchanged.
    const struct {
        const char *what;
        bytes pdu;
        uint8_t unit;
        bytes reply_pdu;
    } cases[] = {
        {"read holding registers", read_pdu(3, 0, 1), 1, {0x83, 2}},
        {"write single register", read_pdu(6, 0, 1), 1, {0x86, 2}},
        {"write multiple registers", {16, 0, 0, 0, 1, 2, 0, 0}, 1, {0x90, 2}},
        {"diagnostics", {8, 0, 0, 0x12, 0x34}, 1, {0x88, 1}},
        {"report server id", {17}, 1, {0x91, 1}},
        {"read device identification", {43, 14, 1, 0}, 9, {0xAB, 1}},
        {"function code 0x80", {0x80, 1, 2, 3}, 1, {0x80, 1}},
        {"read coil 10", read_pdu(1, 10, 1), 1, {0x81, 2}},
        {"read coils 100-109", read_pdu(1, 100, 10), 1, {0x81, 2}},
        {"read discrete input 9", read_pdu(2, 9, 1), 1, {0x82, 2}},
        {"write coil 50", write_single_pdu(50, 0xFF00), 1, {0x85, 2}},
        {"write coils 9-10", write_multiple_pdu(9, {1, 1}), 0xFF, {0x8F, 2}},
        {"read 0 coils", read_pdu(1, 0, 0), 1, {0x81, 3}},
        {"coil value 0x1234", write_single_pdu(0, 0x1234), 1, {0x85, 3}},
        {"byte count mismatch", {15, 0, 100, 0, 9, 1, 0xFF}, 1, {0x8F, 3}},
    };
    uint16_t tid = 100;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A new transaction id per request means that a late or doubled reply to an earlier case
        // cannot pass for the right one.
        ++tid;
        EXPECT_EQ(c.transact(adu(k.pdu, tid, k.unit)), adu(k.reply_pdu, tid, k.unit));
    }
    for (unsigned i = 0; i < kCells; ++i) EXPECT_EQ(io_.writes[i].load(), 0u) << i;
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 0, 1), 1)).size(), 10u);
}

TEST_F(Server, AnyUnitIdIsAnsweredAndEchoed) {
    start();
    raw_client c(port());
    ASSERT_TRUE(c.connected());
    // Includes 0, the broadcast address on serial lines, where no device replies; over TCP this
    // server answers it like the others.
    for (unsigned unit : {0u, 1u, 17u, 247u, 255u}) {
        SCOPED_TRACE(unit);
        const bytes r = c.transact(adu(read_pdu(fc_read_discrete_inputs, 0, 1), 3,
                                       static_cast<uint8_t>(unit)));
        ASSERT_EQ(r.size(), 10u);
        EXPECT_EQ(r[6], unit);
    }
}

TEST_F(Server, BrokenHeadersCloseOnlyTheirConnection) {
    start();
    raw_client steady(port());
    ASSERT_TRUE(steady.connected());
    // Each header fails one check of the frame length. In the text case the third and fourth
    // bytes, 'T' and a space, fall where the protocol id belongs and are not 0.
    const struct {
        const char *what;
        bytes header;
    } cases[] = {
        {"protocol id 1", cat({be16(1), be16(1), be16(6), {1}})},
        {"length 0", cat({be16(1), be16(0), be16(0), {1}})},
        {"length 1", cat({be16(1), be16(0), be16(1), {1}})},
        {"length 255", cat({be16(1), be16(0), be16(255), {1}})},
        {"length 0xFFFF", cat({be16(1), be16(0), be16(0xFFFF), {1}})},
        {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        raw_client bad(port());
        ASSERT_TRUE(bad.connected());
        ASSERT_TRUE(bad.send_bytes(k.header));
        EXPECT_TRUE(bad.closed_by_server());
        // The steady client is tried after each broken one, so the case that disturbed it would be
        // named in the failure.
        EXPECT_EQ(steady.transact(adu(read_pdu(fc_read_coils, 0, 10), 5)).size(), 11u);
    }
    EXPECT_TRUE(server_->log_shows("closed: not a Modbus TCP frame header"));
}

TEST_F(Server, GarbageAfterGoodFramesIsAnsweredOrDroppedByTheProtocol) {
    // Bytes that form a well-framed request with a nonsense PDU get an
    // exception; the connection stays usable.
    start();
    raw_client c(port());
    ASSERT_TRUE(c.connected());
    const bytes junk = {0x42, 0x13, 0x37, 0x00, 0xFF, 0x10, 0x20};
    // The first byte, 0x42, is taken as the function code and comes back as 0xC2 with exception 1.
    // Because the length field was right, the server knows where the next frame starts and can
    // keep the connection.
    EXPECT_EQ(c.transact(adu(junk, 77)), adu({0xC2, 1}, 77));
    EXPECT_EQ(c.transact(adu(read_pdu(1, 0, 1), 78)).size(), 10u);
}

TEST_F(Server, SilentAndStalledClientsAreClosedWhileABusyOneIsServed) {
    options o;
    // The two time-outs differ, and so do their log lines, which lets the checks at the end tell
    // which rule closed which client: the stalled one goes at 300 ms, well before the idle limit.
    o.idle_timeout_ms = 600;
    o.frame_timeout_ms = 300;
    start(o);
    raw_client silent(port()), stalled(port()), busy(port());
    ASSERT_TRUE(silent.connected() && stalled.connected() && busy.connected());
    ASSERT_TRUE(stalled.send_bytes({0, 1, 0, 0, 0}));  // five bytes of a header
    const auto started = std::chrono::steady_clock::now();
    bool stalled_closed = false, silent_closed = false;
    // The busy client asks every 50 ms for two seconds, more than three
    // idle time-outs; it must never be cut off.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(busy.transact(adu(read_pdu(1, 0, 10), static_cast<uint16_t>(i))).size(), 11u)
            << "after " << i << " requests";
        // Only a brief look, so the busy client is kept going; once a closing has been seen it is
        // remembered. Whatever was missed here gets a full wait after the loop.
        if (!stalled_closed) stalled_closed = stalled.closed_by_server(10ms);
        if (!silent_closed) silent_closed = silent.closed_by_server(10ms);
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(stalled_closed || stalled.closed_by_server());
    EXPECT_TRUE(silent_closed || silent.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(server_->log_shows("closed: stalled in the middle of a frame for 300 ms"));
    EXPECT_TRUE(server_->log_shows("closed: silent for 600 ms"));
}

TEST_F(Server, AClientThatTricklesAFrameIsClosedAtTheFrameTimeout) {
    options o;
    o.frame_timeout_ms = 400;
    start(o);
    raw_client slow(port());
    ASSERT_TRUE(slow.connected());
    // The frame has 12 bytes and would take about 1.2 seconds at this pace, three times the 400 ms
    // allowed. The clock must therefore run from the start of the frame and not restart with each
    // byte.
    const bytes frame = adu(read_pdu(1, 0, 10));
    bool closed = false;
    // One byte every 100 ms: each byte is activity, yet the frame is never
    // whole before the frame time-out.
    for (std::size_t i = 0; i < frame.size() && !closed; ++i) {
        // The send may fail once the server has closed its end; that ends the loop, and the check
        // below settles whether the connection was closed.
        if (!slow.send_bytes({frame[i]})) break;
        closed = slow.closed_by_server(100ms);
    }
    EXPECT_TRUE(closed || slow.closed_by_server());
    expect_served("after the slow client");
}

TEST_F(Server, DisconnectInTheMiddleOfAFrameLeavesOthersServed) {
    start();
    raw_client steady(port());
    ASSERT_TRUE(steady.connected());
    {
        raw_client quitter(port());
        ASSERT_TRUE(quitter.connected());
        const bytes frame = adu(write_multiple_pdu(100, {1, 1, 1, 1, 1, 1, 1, 1, 1}));
        // Ten of the 15 bytes: the header, the function code and the address arrive, but no
        // quantity or data. Leaving the block closes the socket.
        ASSERT_TRUE(quitter.send_bytes(bytes(frame.begin(), frame.begin() + 10)));
    }
    // Waiting for this line makes sure the server has handled the disconnect before the write
    // counts are examined.
    EXPECT_TRUE(server_->log_shows("closed: disconnected in the middle of a frame"));
    EXPECT_EQ(steady.transact(adu(read_pdu(1, 100, 9), 3)).size(), 11u);
    for (unsigned i = 0; i < kCells; ++i)
        EXPECT_EQ(io_.writes[i].load(), 0u) << "half a frame was applied";
}

TEST_F(Server, ClientsThatVanishBeforeTheirRepliesDoNotHurtTheServer) {
    // Each client sends requests and resets the connection at once: the
    // server's replies then meet a reset socket (EPIPE, which must not raise
    // SIGPIPE in this process).
    start();
    // Repeated because the outcome depends on timing: the reset may arrive before, between or
    // after the server's replies.
    for (int round = 0; round < 50; ++round) {
        raw_client c(port());
        ASSERT_TRUE(c.connected());
        bytes burst;
        for (int i = 0; i < 8; ++i) {
            // Odd requests ask for registers this map lacks, so both normal and exception replies
            // run into the reset.
            const bytes f = adu(i % 2 ? read_pdu(3, 0, 1) : read_pdu(1, 0, 10),
                                static_cast<uint16_t>(i));
            burst.insert(burst.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(c.send_bytes(burst));
        // Lingering switched on with a time of 0 makes close() reset the connection at once
        // instead of ending it in the usual orderly way.
        linger hard{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    expect_served("after 50 vanished clients");
    EXPECT_FALSE(server_->done());
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrderAlongsideAnotherClient) {
    start();
    raw_client flood(port()), other(port());
    ASSERT_TRUE(flood.connected() && other.connected());
    constexpr unsigned count = 2000;
    bytes all;
    for (unsigned i = 0; i < count; ++i) {
        const bytes f = adu(read_pdu(1, 0, 10), static_cast<uint16_t>(i));
        all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(flood.send_bytes(all));
    // Asked while none of the 2000 replies has been read, so one client's backlog must not keep
    // another from being served.
    EXPECT_EQ(other.transact(adu(read_pdu(2, 0, 9), 9)).size(), 11u);
    for (unsigned i = 0; i < count; ++i) {
        const bytes r = flood.reply();
        ASSERT_EQ(r.size(), 11u) << "reply " << i;
        // The transaction id is the request's number, so a lost, doubled or swapped reply shows at
        // the first place where the order breaks.
        ASSERT_EQ((r[0] << 8) | r[1], static_cast<int>(i));
    }
}

TEST_F(Server, AClientThatNeverReadsItsRepliesIsClosed) {
    start();
    raw_client hog(port(), 4096);
    ASSERT_TRUE(hog.connected());
    // Without blocking, a full send buffer shows as EAGAIN and the loop keeps control of its time
    // limit; a blocking send could hang for as long as the server stops reading.
    fcntl(hog.fd(), F_SETFL, fcntl(hog.fd(), F_GETFL) | O_NONBLOCK);
    bytes burst;
    for (unsigned i = 0; i < 1000; ++i) {
        const bytes f = adu(read_pdu(1, 0, 10), static_cast<uint16_t>(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // Requests until the server gives up on the connection; bounded in bytes
    // and time.
    bool cut = false;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Unread replies first fill the small receive buffer, then the server's send buffer, whose
    // size the system decides. The limits of 256 MiB and 60 seconds are there to end the test if
    // the server does not give up.
    while (!cut && sent < (256u << 20) && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = send(hog.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::this_thread::sleep_for(1ms);
        } else {
            // Any other error, such as a broken pipe or a reset, means that the server has closed
            // the connection.
            cut = true;
        }
    }
    EXPECT_TRUE(cut) << sent << " bytes sent and the connection still open";
    EXPECT_TRUE(server_->log_shows("closed: reply not sent"));
    expect_served("after the client that did not read");
}

TEST_F(Server, ClientsBeyondTheLimitAreRefusedAndTheOthersServed) {
    options o;
    o.max_clients = 3;
    start(o);
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<raw_client>(port()));
        ASSERT_TRUE(clients.back()->connected());
        // A full exchange proves that the server has taken the connection in. A successful
        // connect() alone only shows that the kernel queued it, and the count could then still be
        // below the limit when the extra client arrives.
        ASSERT_EQ(clients.back()->transact(adu(read_pdu(1, 0, 1), 1)).size(), 10u);
    }
    raw_client extra(port());
    ASSERT_TRUE(extra.connected());  // the kernel accepts; the server closes
    EXPECT_TRUE(extra.closed_by_server());
    EXPECT_TRUE(server_->log_shows("refused: 3 clients already connected"));
    for (auto &c : clients) EXPECT_EQ(c->transact(adu(read_pdu(1, 0, 1), 2)).size(), 10u);
    clients.pop_back();  // frees a place
    // The place is free only once the server has noticed the disconnect. Connecting before this
    // line appears could get the next client refused.
    EXPECT_TRUE(server_->log_shows("closed: disconnected"));
    raw_client next(port());
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(next.transact(adu(read_pdu(1, 0, 1), 3)).size(), 10u);
}

TEST_F(Server, DescriptorsPastFdSetSizeAreServed) {
    // select() cannot watch descriptors from FD_SETSIZE on; poll() can.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Leaves room above the fillers, which stop at FD_SETSIZE + 8, for both ends of the test
    // connection. Only the soft limit is raised, and it stays raised for the rest of the process.
    const rlim_t wanted = FD_SETSIZE + 64;
    if (lim.rlim_cur < wanted) {
        if (lim.rlim_max < wanted) GTEST_SKIP() << "RLIMIT_NOFILE hard limit below " << wanted;
        lim.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // Started before the fillers are opened, so the server's first descriptors are low and the
    // connection it accepts later is high: both kinds end up in the same poll().
    start();
    std::vector<int> filler;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        // open() returns the lowest free descriptor, so once this number is reached the ones below
        // it are taken, and the sockets opened next must lie higher.
        if (fd >= FD_SETSIZE + 8) break;
    }
    {
        raw_client c(port());
        ASSERT_TRUE(c.connected());
        ASSERT_GT(c.fd(), FD_SETSIZE);  // so the server's end is past it as well
        io_.set(12, 1);
        // Cell 12 is discrete input 2, hence bit 2 of the first data byte, 0x04.
        EXPECT_EQ(c.transact(adu(read_pdu(2, 0, 9), 4)),
                  (bytes{0, 4, 0, 0, 0, 5, 1, 0x02, 2, 0x04, 0x00}));
        EXPECT_EQ(c.transact(adu(write_single_pdu(100, 0xFF00), 5)),
                  adu(write_single_pdu(100, 0xFF00), 5));
        EXPECT_EQ(io_.get(10), 1);
    }
    for (int fd : filler) close(fd);
}

TEST_F(Server, ReadsAndWritesRaceFreeWithAWriterThread) {
    // A thread plays the cycle, flipping outputs while clients read and
    // write: every access on both sides is a relaxed atomic byte access.
    uint8_t image[kCells] = {};
    std::vector<pointer_io::cell> cells;
    for (unsigned i = 0; i < kCells; ++i) cells.push_back({&image[i], 1});
    pointer_io io(cells);
    // A server of its own over pointer_io, because the fixture's image would bypass the atomic
    // access to plain memory that this test is about. It is declared after the image and the
    // cells, so it stops before they go.
    running_server s(io, {});
    ASSERT_NE(s.port(), 0);
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        for (unsigned n = 0; !done.load(); ++n) {
            // Touches outputs 0-9 only. Cells 10-18 are written by the client alone, so their
            // final values can be predicted.
            std::atomic_ref<uint8_t>(image[n % 10]).store(n & 1, std::memory_order_relaxed);
            std::this_thread::sleep_for(100us);
        }
    });
    raw_client c(s.port());
    ASSERT_TRUE(c.connected());
    for (unsigned i = 0; i < 200; ++i) {
        const bytes r = c.transact(adu(read_pdu(1, 0, 10), static_cast<uint16_t>(i)));
        ASSERT_EQ(r.size(), 11u);
        // Ten coils use only bits 0 and 1 of the second data byte; the other six must be zero
        // whatever the cycle thread is doing.
        EXPECT_EQ(r[10] & 0xFC, 0) << "bits past coil 9 set";
        const unsigned coil = 100 + i % 9;
        ASSERT_EQ(c.transact(adu(write_single_pdu(coil, (i & 1) ? 0xFF00 : 0), 1)).size(), 12u);
    }
    // Both the cycle thread and the server are finished before the image is examined, so the
    // values compared are final.
    done.store(true);
    cycle.join();
    s.stop();
    // The last write to each input coil is in the image.
    for (unsigned j = 0; j < 9; ++j) {
        unsigned last = 0;
        // Replays the loop above to find the last value sent to each coil. For j = 0 the last
        // request was i = 198, which wrote 0; for j = 1 it was i = 199, which wrote 1.
        for (unsigned i = 0; i < 200; ++i)
            if (i % 9 == j) last = i & 1;
        EXPECT_EQ(std::atomic_ref<uint8_t>(image[10 + j]).load(), last) << j;
    }
}

TEST_F(Server, ServesOnIpv6Loopback) {
    // Binding to ::1 on any free port shows whether the machine has an IPv6 loopback at all;
    // without one the test is skipped rather than failed. The probe is closed again before the
    // server starts.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    const bool have_ipv6 =
        probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    if (probe >= 0) close(probe);
    if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
    running_server s(io_, {}, "::1");
    ASSERT_NE(s.port(), 0) << s.log();
    EXPECT_NE(s.log().find("listening on [::1]:"), std::string::npos) << s.log();
    // Listening on loopback must not bring up a warning in the log, in IPv6 as well.
    EXPECT_EQ(s.log().find("warning"), std::string::npos) << s.log();
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Keeps family and address of the probe and adds the server's port. The socket is handled by
    // hand because raw_client speaks IPv4 only.
    sockaddr_in6 to = any;
    to.sin6_port = htons(s.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const bytes req = adu(read_pdu(fc_read_discrete_inputs, 0, 9), 6);
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    uint8_t reply[11] = {};
    std::size_t got = 0;
    // Collects the 11 bytes of the reply in up to a hundred waits of 100 ms, since TCP may deliver
    // them in pieces.
    for (int i = 0; i < 100 && got < sizeof reply; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    EXPECT_EQ(got, sizeof reply);
    EXPECT_EQ(reply[7], fc_read_discrete_inputs);
}

TEST_F(Server, StopReturnsPromptlyAndClosesEverything) {
    start();
    raw_client a(port()), b(port());
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(b.send_bytes({0, 1, 0}));  // half a header
    // The answer shows that the server is up and serving when the stop comes, with one client idle
    // and the other in the middle of a frame.
    ASSERT_EQ(a.transact(adu(read_pdu(1, 0, 1))).size(), 10u);
    // Noted before the stop, to try the same port afterwards.
    const uint16_t was = port();
    // serve() looks at its flag at least every 100 ms; the far larger bound leaves room for a slow
    // or loaded machine.
    EXPECT_LT(server_->stop(), 5000ms);
    EXPECT_EQ(server_->result(), 0);
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_TRUE(b.closed_by_server());
    // The listening socket must be gone as well, so a new connection to the old port is refused.
    raw_client late(was);
    EXPECT_FALSE(late.connected());
    EXPECT_NE(server_->log().find("modbus: stopped: "), std::string::npos);
}

TEST_F(Server, ListeningFailuresAndBadOptionsReturnOneWithTheReason) {
    start();
    const struct {
        const char *what;
        options o;
        const char *message;
    } cases[] = {
        {"port in use", [&] { options o; o.port = port(); return o; }(), "cannot listen on"},
        {"no clients", [] { options o; o.max_clients = 0; return o; }(), "invalid options"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string log;
        std::atomic<bool> stop{false};
        // Called on the test's own thread: both cases must return at once, without the stop flag
        // being set. The first one asks for the port that the fixture's server already holds.
        const int rc = serve(k.o, builtin(), io_, stop, [&](const std::string &l) { log += l + "\n"; });
        EXPECT_EQ(rc, 1);
        EXPECT_NE(log.find(k.message), std::string::npos) << log;
    }
    expect_served("after the failed second server");
}

// ---------------------------------------------------------------------------
// A module with registers: every register function, word order, refusals

// Cells as 64-bit atomics, with forces that a test sets.
class register_io final : public io_image {
public:
    // The vectors get their final size here, because atomics can be neither copied nor moved and
    // so the vectors cannot grow later. A force of -1 means that the cell is not forced.
    explicit register_io(std::size_t n) : cells_(n), forced_(n), writes(n) {
        for (auto &f : forced_) f.store(-1);
    }
    // Indexes without a check, unlike recording_io, so the cell must be one of those the
    // constructor was told of.
    uint64_t read(unsigned cell) const noexcept override { return cells_[cell].load(); }
    void write(unsigned cell, uint64_t value) noexcept override {
        cells_[cell].store(value);
        writes[cell].fetch_add(1);
    }
    bool forced(unsigned cell, uint64_t *value) const noexcept override {
        // Loaded once, so the test for a force and the value handed out belong together even if
        // the test thread releases the force in between. Forces are limited to non-negative
        // values, as a negative one means none.
        const int64_t f = forced_[cell].load();
        if (f < 0) return false;
        *value = static_cast<uint64_t>(f);
        return true;
    }
    bool writes_refused() const noexcept override { return refusing.load(); }
    void set(unsigned cell, uint64_t v) { cells_[cell].store(v); }
    void force(unsigned cell, int64_t v) { forced_[cell].store(v); }
    uint64_t get(unsigned cell) const { return cells_[cell].load(); }
    unsigned total_writes() const {
        unsigned n = 0;
        for (const auto &w : writes) n += w.load();
        return n;
    }

private:
    std::vector<std::atomic<uint64_t>> cells_;
    std::vector<std::atomic<int64_t>> forced_;

public:
    std::vector<std::atomic<unsigned>> writes;
    std::atomic<bool> refusing{false};
};

// The byte count is two per register and follows from the values, so it agrees with the quantity:
// three values give quantity 3 and byte count 6. Requests with a wrong count are put together by
// hand in the tests.
bytes regs_pdu(uint8_t fc, unsigned address, const std::vector<unsigned> &values) {
    bytes out = cat({{fc}, be16(address), be16(values.size()), {static_cast<uint8_t>(2 * values.size())}});
    for (unsigned v : values) out = cat({out, be16(v)});
    return out;
}

// The body of a successful register read: function code, byte count, then the words. It also
// serves function 23, whose reply carries only the registers read.
bytes read_reply(uint8_t fc, const std::vector<unsigned> &values) {
    bytes out = {fc, static_cast<uint8_t>(2 * values.size())};
    for (unsigned v : values) out = cat({out, be16(v)});
    return out;
}

// The position in this list is the cell index used with io_, so inserting an entry shifts the
// numbers in the tests below. The gap at holding register 1, between SETPOINT and TOTAL, is relied
// on by the test of requests that touch an unmapped address.
const std::vector<location> kRegisterModule = {
    {"LEVEL", "%IW0", "INT", {}},      // 0: input register 0, holding 100
    {"COUNT", "%ID2", "DINT", {}},     // 1: input registers 2-3, holding 102-103
    {"SETPOINT", "%QW0", "INT", {}},   // 2: holding 0
    {"TOTAL", "%QD2", "UDINT", {}},    // 3: holding 2-3
    {"SCALE", "%MD4", "REAL", {}},     // 4: holding 4-5
    {"SMALL", "%MB6", "SINT", {}},     // 5: holding 6
    {"RUN", "%MX0.0", "BOOL", {}},     // 6: coil 0
    {"BIG", "%ML8", "LREAL", {}},      // 7: holding 8-11
};

// Runs each test once with the high word first and once with the low word first. Map and image are
// declared before the server, so the server's destructor has stopped the thread before either is
// freed.
class RegisterServer : public ::testing::TestWithParam<word_order> {
protected:
    void SetUp() override {
        map_settings s;
        s.order = GetParam();
        std::string error;
        auto m = address_map::build(kRegisterModule, s, &error);
        ASSERT_TRUE(m) << error;
        // Moved to the heap, so the server can keep a reference to it for the fixture's whole
        // life.
        map_ = std::make_unique<address_map>(std::move(*m));
        server_ = std::make_unique<running_server>(io_, options{}, "127.0.0.1", *map_);
        ASSERT_NE(server_->port(), 0) << server_->log();
    }
    // Two registers of a 32-bit value in the order under test.
    std::vector<unsigned> pair(uint32_t v) const {
        // 0x00012345 is {0x0001, 0x2345} with the high word first and {0x2345, 0x0001} otherwise.
        // The bytes inside a register stay big-endian in both.
        if (GetParam() == word_order::big) return {v >> 16, v & 0xFFFF};
        return {v & 0xFFFF, v >> 16};
    }
    register_io io_{kRegisterModule.size()};
    std::unique_ptr<address_map> map_;
    std::unique_ptr<running_server> server_;
};

TEST_P(RegisterServer, EveryFunctionCodeReadsAndWritesTheCells) {
    raw_client c(server_->port());
    ASSERT_TRUE(c.connected());
    // Cells hold the variable's bytes without sign extension: the INT -2 is 0xFFFE in the low two
    // bytes and the rest is zero.
    io_.set(0, 0xFFFE);        // LEVEL = -2
    io_.set(1, 0x00012345);    // COUNT
    io_.set(3, 0xCAFEF00D);
    io_.set(6, 1);
    // 4: input registers, a DINT read whole.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_input_registers, 0, 1), 1)),
              adu(read_reply(4, {0xFFFE}), 1));
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_input_registers, 2, 2), 2)),
              adu(read_reply(4, pair(0x00012345)), 2));
    // 3: the same input through the writable input area, and an output.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_holding_registers, 102, 2), 3)),
              adu(read_reply(3, pair(0x00012345)), 3));
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_holding_registers, 2, 2), 4)),
              adu(read_reply(3, pair(0xCAFEF00D)), 4));
    // 1 on a memory bit.
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 0, 1), 5)), adu({1, 1, 1}, 5));
    // 6: a single register, here the input LEVEL through holding 100.
    EXPECT_EQ(c.transact(adu(cat({{6}, be16(100), be16(0xFFF0)}), 6)), adu(cat({{6}, be16(100), be16(0xFFF0)}), 6));
    EXPECT_EQ(io_.get(0), 0xFFF0u);
    // 16: a REAL of 1.5 and the SINT -1 in one request across a hole-free run.
    const uint32_t one_and_a_half = 0x3FC00000;
    // Registers 4-5 take the REAL in the word order under test, and register 6 the SINT, which has
    // a register to itself.
    std::vector<unsigned> values = pair(one_and_a_half);
    values.push_back(0xFFFF);
    EXPECT_EQ(c.transact(adu(regs_pdu(16, 4, values), 7)), adu(cat({{16}, be16(4), be16(3)}), 7));
    EXPECT_EQ(io_.get(4), one_and_a_half);
    // The register carries -1 as 0xFFFF, but the cell is one byte wide and must receive just 0xFF.
    EXPECT_EQ(io_.get(5), 0xFFu);
    // 23: write TOTAL, then read SETPOINT..TOTAL: the read sees the write.
    io_.set(2, 7);
    // Fields after the function code are read address 0 and quantity 4, write address 2 and
    // quantity 2, then the byte count. The write alone would be valid, so the refusal must come
    // from the read range.
    bytes rw = cat({{23}, be16(0), be16(4), be16(2), be16(2), {4}});
    for (unsigned v : pair(0x00010002)) rw = cat({rw, be16(v)});
    EXPECT_EQ(io_.get(3), 0xCAFEF00Du);
    const bytes reply = c.transact(adu(rw, 8));
    // Holding registers 0..3 are SETPOINT (0), nothing at 1: refused whole.
    EXPECT_EQ(reply, adu({0x97, exception_illegal_data_address}, 8));
    EXPECT_EQ(io_.get(3), 0xCAFEF00Du) << "a refused request wrote";
    // The same write, now reading back registers 2-3 only. The reply must show the new value, so
    // the write has to come before the read.
    bytes rw2 = cat({{23}, be16(2), be16(2), be16(2), be16(2), {4}});
    for (unsigned v : pair(0x00010002)) rw2 = cat({rw2, be16(v)});
    EXPECT_EQ(c.transact(adu(rw2, 9)), adu(read_reply(23, pair(0x00010002)), 9));
    EXPECT_EQ(io_.get(3), 0x00010002u);
    // 5 and 15 on the memory bit.
    EXPECT_EQ(c.transact(adu(write_single_pdu(0, 0), 10)), adu(write_single_pdu(0, 0), 10));
    EXPECT_EQ(io_.get(6), 0u);
    // An LREAL over four registers.
    const uint64_t minus_two = 0xC000000000000000;
    io_.set(7, minus_two);
    // The order applies to all four words of a 64-bit value: low word first reverses the whole
    // sequence and does not merely swap within pairs.
    const std::vector<unsigned> four = GetParam() == word_order::big ? std::vector<unsigned>{0xC000, 0, 0, 0}
                                                                     : std::vector<unsigned>{0, 0, 0, 0xC000};
    EXPECT_EQ(c.transact(adu(read_pdu(3, 8, 4), 11)), adu(read_reply(3, four), 11));
}

TEST_P(RegisterServer, RefusalsWriteNothing) {
    raw_client c(server_->port());
    ASSERT_TRUE(c.connected());
    // Covers variables cut in half, holes, values out of range and wrong sizes. 0xFF7F is -129 as
    // a signed word, one below the SINT range. In the case of a good REAL and a bad SINT, every
    // value must be checked before the first is stored.
    const struct {
        const char *what;
        bytes pdu;
        uint8_t exception;
    } cases[] = {
        {"half of a DINT by function 6", cat({{6}, be16(2), be16(1)}), exception_illegal_data_address},
        {"half of a DINT by function 16", regs_pdu(16, 3, {1}), exception_illegal_data_address},
        {"a DINT and a hole", regs_pdu(16, 102, {0, 1, 2}), exception_illegal_data_address},
        {"SINT 128", cat({{6}, be16(6), be16(128)}), exception_illegal_data_value},
        {"SINT -129", cat({{6}, be16(6), be16(0xFF7F)}), exception_illegal_data_value},
        {"a good REAL then a bad SINT", regs_pdu(16, 4, {0, 0, 0x1000}), exception_illegal_data_value},
        {"too many registers to read", read_pdu(3, 0, 126), exception_illegal_data_value},
        {"too many registers to write", cat({{16}, be16(0), be16(124), {2}, be16(0)}), exception_illegal_data_value},
        {"byte count off", cat({{16}, be16(0), be16(1), {3}, be16(0), {0}}), exception_illegal_data_value},
        {"23 with a short write", cat({{23}, be16(0), be16(1), be16(0), be16(1), {2}, {0}}), exception_illegal_data_value},
        {"read past the map", read_pdu(3, 12, 1), exception_illegal_data_address},
    };
    uint16_t tid = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const bytes reply = c.transact(adu(k.pdu, ++tid));
        EXPECT_EQ(reply, adu({static_cast<uint8_t>(k.pdu[0] | 0x80), k.exception}, tid));
    }
    // One check for the whole table: no case may have written anything, not even the valid first
    // part of a bad request.
    EXPECT_EQ(io_.total_writes(), 0u);
}

TEST_P(RegisterServer, AForcedVariableReadsAsForcedAndRefusesWrites) {
    raw_client c(server_->port());
    ASSERT_TRUE(c.connected());
    io_.set(0, 5);
    io_.force(0, 42);  // LEVEL forced to 42; the image still holds 5
    io_.force(6, 1);   // RUN forced TRUE
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_input_registers, 0, 1), 1)), adu(read_reply(4, {42}), 1));
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_holding_registers, 100, 1), 2)), adu(read_reply(3, {42}), 2));
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 0, 1), 3)), adu({1, 1, 1}, 3));
    const unsigned before = io_.total_writes();
    // The request itself is valid; only the force makes it fail. The same write is repeated after
    // the release and then succeeds.
    EXPECT_EQ(c.transact(adu(cat({{6}, be16(100), be16(9)}), 4)),
              adu({0x86, exception_server_device_failure}, 4));
    // A forced coil must refuse the write just as a register does, here although RUN reads as TRUE
    // from the force while its cell is 0.
    EXPECT_EQ(c.transact(adu(write_single_pdu(0, 0), 5)), adu({0x85, exception_server_device_failure}, 5));
    EXPECT_EQ(c.transact(adu(regs_pdu(16, 100, {1}), 6)), adu({0x90, exception_server_device_failure}, 6));
    EXPECT_EQ(io_.total_writes(), before);
    EXPECT_EQ(io_.get(0), 5u);
    // Released: the image again, and writes go through.
    io_.force(0, -1);
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_input_registers, 0, 1), 7)), adu(read_reply(4, {5}), 7));
    EXPECT_EQ(c.transact(adu(cat({{6}, be16(100), be16(9)}), 8)), adu(cat({{6}, be16(100), be16(9)}), 8));
    EXPECT_EQ(io_.get(0), 9u);
}

TEST_P(RegisterServer, WhileWritesAreRefusedEveryWriteGetsException4AndReadsGoOn) {
    raw_client c(server_->port());
    ASSERT_TRUE(c.connected());
    io_.set(0, 5);
    io_.set(6, 1);
    io_.refusing = true;
    // Each request would be accepted otherwise, with a mapped address and a value in range, so the
    // refusal is the only possible cause of the exception. Function 23 must fail as a whole and
    // not return its read part.
    const struct {
        const char *what;
        bytes pdu;
    } writes[] = {
        {"5 on a coil", write_single_pdu(0, 0)},
        {"6 on an input register", cat({{6}, be16(100), be16(9)})},
        {"16 on a REAL", regs_pdu(16, 4, {0, 0})},
        {"15 on a coil", cat({{15}, be16(0), be16(1), {1}, {0}})},
        {"23, writing and reading", cat({{23}, be16(2), be16(2), be16(2), be16(2), {4}, be16(0), be16(1)})},
    };
    uint16_t tid = 1;
    for (const auto &w : writes) {
        SCOPED_TRACE(w.what);
        ++tid;
        EXPECT_EQ(c.transact(adu(w.pdu, tid)),
                  adu({static_cast<uint8_t>(w.pdu[0] | 0x80), exception_server_device_failure}, tid));
    }
    EXPECT_EQ(io_.total_writes(), 0u);
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_input_registers, 0, 1), 20)), adu(read_reply(4, {5}), 20));
    EXPECT_EQ(c.transact(adu(read_pdu(fc_read_coils, 0, 1), 21)), adu({1, 1, 1}, 21));
    // Served again once the hold ends.
    io_.refusing = false;
    EXPECT_EQ(c.transact(adu(write_single_pdu(0, 0), 22)), adu(write_single_pdu(0, 0), 22));
    EXPECT_EQ(io_.get(6), 0u);
}

// The generator turns the parameter into a readable suffix, so a failure names the word order, Big
// or Little, instead of an index.
INSTANTIATE_TEST_SUITE_P(WordOrder, RegisterServer, ::testing::Values(word_order::big, word_order::little),
                         [](const auto &p) { return p.param == word_order::big ? "Big" : "Little"; });

}  // namespace
