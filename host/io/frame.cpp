// frame.cpp - see frame.h.
#include "frame.h"

namespace plc::io {

namespace {

// Builds Modbus TCP requests as plain byte vectors and checks one received reply against the bytes
// of the request it answers. The builders share one header helper, and check_reply reads the
// transaction id, unit, function, address and quantity back from fixed offsets in the request, so
// the layout of the builders and of the check must change together. Nothing is kept between calls.
// The builders take their counts as given, so limits on a quantity are the caller's to keep.
void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

// Big-endian, so the bytes 01 02 give 258. There is no bounds check here: the caller must know
// that at + 1 lies inside the span.
uint16_t get16(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// The MBAP header with the length of the PDU that follows.
std::vector<uint8_t> header(uint16_t tid, uint8_t unit, std::size_t pdu_bytes) {
    std::vector<uint8_t> out;
    put16(out, tid);
    put16(out, 0);
    // The length field counts the unit id as well as the PDU. A read request has a PDU of 5 bytes,
    // so the field is 6 and the whole frame 12 bytes.
    put16(out, static_cast<uint16_t>(pdu_bytes + 1));
    out.push_back(unit);
    return out;
}

reply_check bad(std::string why) { return {reply_kind::bad, 0, std::move(why)}; }

}  // namespace

std::vector<uint8_t> read_request(uint16_t tid, uint8_t unit, uint8_t function, uint16_t first, uint16_t count) {
    std::vector<uint8_t> out = header(tid, unit, 5);
    out.push_back(function);
    put16(out, first);
    put16(out, count);
    return out;
}

std::vector<uint8_t> write_coils_request(uint16_t tid, uint8_t unit, uint16_t first, std::span<const uint8_t> bits) {
    // Rounded up to whole bytes: 10 coils take 2.
    const std::size_t bytes = (bits.size() + 7) / 8;
    std::vector<uint8_t> out = header(tid, unit, 6 + bytes);
    out.push_back(0x0F);
    put16(out, first);
    put16(out, static_cast<uint16_t>(bits.size()));
    out.push_back(static_cast<uint8_t>(bytes));
    for (std::size_t i = 0; i < bytes; ++i) {
        uint8_t b = 0;
        // The lowest bit of a byte is the first coil, so the coils 1, 0, 1 pack to 0x05. Unused
        // high bits of the last byte stay 0.
        for (std::size_t k = 0; k < 8 && i * 8 + k < bits.size(); ++k)
            if (bits[i * 8 + k] != 0) b = static_cast<uint8_t>(b | (1u << k));
        out.push_back(b);
    }
    return out;
}

std::vector<uint8_t> write_registers_request(uint16_t tid, uint8_t unit, uint16_t first,
                                             std::span<const uint16_t> regs) {
    std::vector<uint8_t> out = header(tid, unit, 6 + 2 * regs.size());
    out.push_back(0x10);
    put16(out, first);
    put16(out, static_cast<uint16_t>(regs.size()));
    out.push_back(static_cast<uint8_t>(2 * regs.size()));
    for (uint16_t r : regs) put16(out, r);
    return out;
}

reply_check check_reply(std::span<const uint8_t> request, std::span<const uint8_t> reply, uint8_t *bits,
                        uint16_t *regs) {
    // Every request built above has at least 12 bytes, which keeps the reads at offsets 7, 8 and
    // 10 in bounds.
    if (request.size() < 12) return bad("no request to answer");
    // Header, function code and one more byte: from here on pdu[1] can be read.
    if (reply.size() < 9) return bad("a reply of " + std::to_string(reply.size()) + " bytes");
    if (get16(reply, 0) != get16(request, 0))
        return bad("transaction id " + std::to_string(get16(reply, 0)) + " for request " +
                   std::to_string(get16(request, 0)));
    if (get16(reply, 2) != 0) return bad("protocol id " + std::to_string(get16(reply, 2)) + ", not 0");
    // The six bytes up to and including the length field are not counted in it: a reply carrying
    // two registers is 13 bytes long and says 7.
    if (get16(reply, 4) != reply.size() - 6)
        return bad("a length field of " + std::to_string(get16(reply, 4)) + " over " +
                   std::to_string(reply.size() - 6) + " bytes");
    if (reply[6] != request[6])
        return bad("unit id " + std::to_string(reply[6]) + " for unit " + std::to_string(request[6]));
    const uint8_t function = request[7];
    const uint16_t first = get16(request, 8), count = get16(request, 10);
    const std::span<const uint8_t> pdu = reply.subspan(7);
    // An exception echoes the function with its top bit set, 0x03 as 0x83. It is tested before the
    // plain comparison, which would report it as a wrong function code.
    if (pdu[0] == (function | 0x80)) {
        if (pdu.size() != 2) return bad("an exception reply of " + std::to_string(pdu.size()) + " bytes");
        return {reply_kind::exception, pdu[1], {}};
    }
    if (pdu[0] != function)
        return bad("function code " + std::to_string(pdu[0]) + " for function " + std::to_string(function));
    switch (function) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04: {
            const bool bit_read = function <= 0x02;
            const std::size_t expected = bit_read ? (count + 7u) / 8u : 2u * count;
            // Both the stated and the real size must match before the first value is stored. This
            // keeps the loop inside the PDU and the caller's buffer untouched on a bad reply.
            if (pdu[1] != expected || pdu.size() != 2 + expected)
                return bad("a byte count of " + std::to_string(pdu[1]) + " in " + std::to_string(pdu.size() - 2) +
                           " bytes for " + std::to_string(count) + (bit_read ? " bits" : " registers"));
            for (uint16_t i = 0; i < count; ++i) {
                if (bit_read) bits[i] = (pdu[2 + i / 8] >> (i % 8)) & 1;
                else regs[i] = get16(pdu, 2 + 2u * i);
            }
            return {reply_kind::good, 0, {}};
        }
        case 0x0F:
        case 0x10:
            if (pdu.size() != 5 || get16(pdu, 1) != first || get16(pdu, 3) != count)
                return bad("a write echo that is not the request's address and quantity");
            return {reply_kind::good, 0, {}};
        default: return bad("a reply to a function this master does not send");
    }
}

}  // namespace plc::io
