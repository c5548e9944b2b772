// The master's requests, and the check of each reply against its request.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace {

using namespace plc::io;
using bytes = std::vector<uint8_t>;

// A reply as a device sends it: the MBAP header (the length counted from
// the PDU unless given) and the PDU.
bytes reply(uint16_t tid, uint16_t protocol, uint8_t unit, const bytes &pdu, int length = -1) {
    // The length field counts the unit id as well as the PDU, hence the 1: a PDU of 4 bytes gives
    // 5. A negative argument asks for the true length, which leaves 0 and above free for a false
    // one.
    const auto len = static_cast<uint16_t>(length < 0 ? pdu.size() + 1 : length);
    // Seven header bytes, with the 16-bit fields sent high byte first: transaction id 0x0102
    // becomes 01 02.
    bytes out = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), static_cast<uint8_t>(protocol >> 8),
                 static_cast<uint8_t>(protocol), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), unit};
    for (uint8_t b : pdu) out.push_back(b);
    return out;
}

TEST(IoFrame, RequestsAreTheStandardFrames) {
    // The length 6 is unit, function, two bytes of address and two of quantity.
    EXPECT_EQ(read_request(0x1234, 7, 0x04, 10, 2), (bytes{0x12, 0x34, 0, 0, 0, 6, 7, 0x04, 0, 10, 0, 2}));
    const uint8_t bits[] = {1, 0, 1, 1, 0, 0, 0, 0, 1};
    // Nine coils need two bytes, and the first coil is the lowest bit: 1, 0, 1, 1 gives 1 + 4 + 8
    // = 0x0D, and the ninth coil is bit 0 of the second byte. The length is 1 + 1 + 2 + 2 + 1 + 2
    // = 9.
    EXPECT_EQ(write_coils_request(1, 1, 4, bits), (bytes{0, 1, 0, 0, 0, 9, 1, 0x0F, 0, 4, 0, 9, 2, 0x0D, 0x01}));
    const uint16_t regs[] = {0xABCD, 2};
    // Registers travel high byte first, so 0xABCD is sent as AB CD, after a byte count of 4 for
    // two registers.
    EXPECT_EQ(write_registers_request(2, 3, 100, regs),
              (bytes{0, 2, 0, 0, 0, 11, 3, 0x10, 0, 100, 0, 2, 4, 0xAB, 0xCD, 0, 2}));
}

TEST(IoFrame, AGoodReadFillsTheValues) {
    uint16_t regs[2] = {};
    const bytes req = read_request(9, 1, 0x03, 0, 2);
    // Bits and registers have separate destinations; the one that the request's function does not
    // fill is passed as null.
    reply_check c = check_reply(req, reply(9, 0, 1, {0x03, 4, 0x12, 0x34, 0xFF, 0xFE}), nullptr, regs);
    ASSERT_EQ(c.kind, reply_kind::good) << c.why;
    EXPECT_EQ(regs[0], 0x1234);
    EXPECT_EQ(regs[1], 0xFFFE);

    uint8_t bits[10] = {};
    c = check_reply(read_request(9, 1, 0x02, 0, 10), reply(9, 0, 1, {0x02, 2, 0x05, 0x02}), bits, nullptr);
    ASSERT_EQ(c.kind, reply_kind::good) << c.why;
    // Bits are unpacked to one byte each: 0x05 sets values 0 and 2, 0x02 sets value 9. The array
    // holds exactly ten, so the six padding bits of the second byte must not be unpacked.
    EXPECT_EQ((bytes(bits, bits + 10)), (bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));

    const uint16_t w[] = {5};
    // A write is answered with its address and quantity and no values, so there is nothing to fill
    // and both destinations are null.
    c = check_reply(write_registers_request(4, 1, 7, w), reply(4, 0, 1, {0x10, 0, 7, 0, 1}), nullptr, nullptr);
    EXPECT_EQ(c.kind, reply_kind::good) << c.why;
}

TEST(IoFrame, AnExceptionReplyKeepsItsCode) {
    const bytes req = read_request(3, 1, 0x04, 0, 1);
    // An exception comes back as the request's function with the high bit set, 0x04 as 0x84,
    // followed by one byte of code.
    const reply_check c = check_reply(req, reply(3, 0, 1, {0x84, 0x02}), nullptr, nullptr);
    EXPECT_EQ(c.kind, reply_kind::exception);
    EXPECT_EQ(c.exception, 2);
}

TEST(IoFrame, AReplyThatDoesNotFitItsRequestIsBadAndWritesNothing) {
    const bytes req = read_request(0x0102, 5, 0x03, 10, 1);
    const uint16_t w[] = {1, 2};
    const bytes wreq = write_registers_request(8, 5, 20, w);
    // Each row departs from a fitting reply in one respect. The request is held by reference, so
    // req and wreq must outlive the table. Protocol id 256 is there for the high byte of the
    // field, which a check of the low byte alone would miss.
    const struct {
        const char *what;
        const bytes &request;
        bytes reply;
        const char *why;
    } cases[] = {
        {"another transaction id", req, reply(0x0103, 0, 5, {0x03, 2, 0, 42}), "transaction id"},
        {"protocol id 1", req, reply(0x0102, 1, 5, {0x03, 2, 0, 42}), "protocol id 1"},
        {"protocol id 256", req, reply(0x0102, 0x100, 5, {0x03, 2, 0, 42}), "protocol id 256"},
        {"another unit", req, reply(0x0102, 0, 6, {0x03, 2, 0, 42}), "unit id 6"},
        {"another function", req, reply(0x0102, 0, 5, {0x04, 2, 0, 42}), "function code 4"},
        {"an exception of another function", req, reply(0x0102, 0, 5, {0x84, 2}), "function code 132"},
        {"a register more", req, reply(0x0102, 0, 5, {0x03, 4, 0, 42, 0, 43}), "byte count"},
        {"a byte count that lies", req, reply(0x0102, 0, 5, {0x03, 2, 0, 42, 0}), "byte count"},
        {"a length field that lies", req, reply(0x0102, 0, 5, {0x03, 2, 0, 42}, 9), "length field"},
        {"a short exception", req, reply(0x0102, 0, 5, {0x83}), "bytes"},
        {"a long exception", req, reply(0x0102, 0, 5, {0x83, 2, 0}), "exception reply"},
        {"a write echo of another address", wreq, reply(8, 0, 5, {0x10, 0, 21, 0, 2}), "echo"},
        {"a write echo of another quantity", wreq, reply(8, 0, 5, {0x10, 0, 20, 0, 1}), "echo"},
        {"a write echo cut short", wreq, reply(8, 0, 5, {0x10, 0, 20, 0}), "echo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fill pattern differs from the values in the replies, so a write would show. The
        // array has room for the reply that brings one register more than was asked.
        uint16_t regs[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        const reply_check r = check_reply(c.request, c.reply, nullptr, regs);
        EXPECT_EQ(r.kind, reply_kind::bad);
        EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
        EXPECT_EQ(regs[0], 0xAAAA) << "a bad reply wrote a value";
    }
}

}  // namespace
