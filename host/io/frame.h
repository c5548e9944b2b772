// frame.h - the I/O master's side of Modbus TCP frames: the requests it
// sends and the check of each reply against the request it answers.
//
// Pure: it looks only at the bytes it is given, so that every rule about
// what a reply may be is decided (and tested) apart from any socket. A reply
// is taken only when everything in it fits the request: the transaction id,
// protocol id 0, a length field that counts the bytes that came, the unit
// id, the function code, and for a read the byte count of the quantity
// asked for, for a write the echo of its address and quantity. Anything else
// is a bad reply: the stream it came on can no longer be trusted to be in
// step with the requests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plc::io {

// A read of `count` coils (function 1), discrete inputs (2), holding
// registers (3) or input registers (4) from address `first`.
std::vector<uint8_t> read_request(uint16_t tid, uint8_t unit, uint8_t function, uint16_t first, uint16_t count);
// A write of coils (function 15), one byte per bit (0 or not).
std::vector<uint8_t> write_coils_request(uint16_t tid, uint8_t unit, uint16_t first, std::span<const uint8_t> bits);
// A write of holding registers (function 16).
std::vector<uint8_t> write_registers_request(uint16_t tid, uint8_t unit, uint16_t first,
                                             std::span<const uint16_t> regs);

enum class reply_kind : uint8_t { good, exception, bad };

struct reply_check {
    reply_kind kind = reply_kind::bad;
    uint8_t exception = 0;  // the exception code of an exception reply
    std::string why;        // what does not fit, for a bad reply
};

// Checks a whole reply (its MBAP header and PDU) against `request`, one of
// the requests above. For a good read, the values go to `bits` (one byte per
// coil or input, 0 or 1) or `regs`, each with room for the quantity read;
// nothing is written there otherwise.
reply_check check_reply(std::span<const uint8_t> request, std::span<const uint8_t> reply, uint8_t *bits,
                        uint16_t *regs);

}  // namespace plc::io
