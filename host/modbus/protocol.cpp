// protocol.cpp - frame checks against the address map (see protocol.h).
#include "protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>

namespace plc::modbus {

// Turns the raw bytes of one Modbus TCP frame into either a checked request or an exception code,
// and supplies the readers that later pull the written values out of the same bytes. The 7-byte
// header gives the frame's length first; the whole frame then goes through check_request, which
// tests its shape, then its addresses against the map, then its register values. The written_coil
// and written_register readers do no bounds checks of their own, so they rely on those shape
// checks having passed. No state is kept between calls.
static_assert(max_adu_length == MODBUS_TCP_MAX_ADU_LENGTH);

namespace {

// Largest value of the MBAP length field: unit id + the largest PDU.
constexpr std::size_t max_mbap_length_field = max_adu_length - (mbap_length - 1);
// Smallest: unit id + function code.
constexpr std::size_t min_mbap_length_field = 2;

// Big-endian read with no bounds check: the caller must know that b holds at least at + 2 bytes.
uint16_t be16(std::span<const uint8_t> b, std::size_t at) noexcept {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Where the written registers' bytes start in the ADU.
std::size_t register_data_offset(uint8_t function) noexcept {
    // Counted from the function code at byte 7. Function 6 has code and address before its value
    // (1 + 2, so byte 10); function 16 adds quantity and byte count (1 + 2 + 2 + 1, byte 13);
    // function 23 has two addresses, two quantities and a byte count (1 + 8 + 1, byte 17).
    switch (function) {
    case fc_write_single_register: return mbap_length + 3;
    case fc_write_multiple_registers: return mbap_length + 6;
    default: return mbap_length + 10;  // function 23
    }
}

// Every written value within its variable's range.
bool values_in_range(std::span<const uint8_t> adu, const request &req, const address_map &map) noexcept {
    // Must run only after map.whole() has accepted the range: that makes at() non-null below and
    // puts each step on the first register of a variable. The 32-bit arithmetic keeps a range
    // ending at address 65535 from wrapping to 0.
    const uint32_t first = req.first_written(), count = req.count_written();
    // Four registers are enough for the widest binding, an L value.
    uint16_t regs[4];
    for (uint32_t a = first; a < first + count;) {
        const binding *b = map.at(table::holding_registers, a);
        for (unsigned k = 0; k < b->count; ++k) regs[k] = written_register(adu, req, a - first + k);
        if (!map.value_of(*b, std::span<const uint16_t>(regs, b->count))) return false;
        // Steps by variable, not by register: a two-register value at 10 is followed by the one at
        // 12.
        a += b->count;
    }
    return true;
}

}  // namespace

bool request::reads() const {
    return function == fc_read_coils || function == fc_read_discrete_inputs ||
           function == fc_read_holding_registers || function == fc_read_input_registers ||
           function == fc_write_and_read_registers;
}

bool request::writes() const {
    return function == fc_write_single_coil || function == fc_write_multiple_coils ||
           function == fc_write_single_register || function == fc_write_multiple_registers ||
           function == fc_write_and_read_registers;
}

// Meaningful only when writes() is true; a pure read also yields holding_registers here.
table request::written_table() const {
    return function == fc_write_single_coil || function == fc_write_multiple_coils
               ? table::coils
               : table::holding_registers;
}

std::size_t frame_length(std::span<const uint8_t, mbap_length> header) noexcept {
    const std::size_t protocol = be16(header, 2);
    const std::size_t length = be16(header, 4);
    if (protocol != 0) return 0;
    if (length < min_mbap_length_field || length > max_mbap_length_field) return 0;
    // The length field counts from the unit id, so the 6 bytes before it are added: a field of 6
    // gives a 12-byte frame.
    return mbap_length - 1 + length;
}

check_result check_request(std::span<const uint8_t> adu, const address_map &map) noexcept {
    check_result r;
    // Also guarantees that the function code at byte 7 exists before it is read.
    if (adu.size() <= mbap_length || adu.size() > max_adu_length) {
        // Cannot come from the server's own framing; refuse it all the same.
        r.exception = exception_illegal_data_value;
        return r;
    }
    const uint8_t function = adu[mbap_length];
    r.req.function = function;
    // The function's data: everything after the function code.
    const std::span<const uint8_t> data = adu.subspan(mbap_length + 1);
    auto bad_value = [&r] {
        r.exception = exception_illegal_data_value;
        return r;
    };

    bool mapped = false;
    switch (function) {
    case fc_read_coils:
    case fc_read_discrete_inputs:
    case fc_read_holding_registers:
    case fc_read_input_registers: {
        if (data.size() != 4) return bad_value();
        r.req.address = be16(data, 0);
        r.req.quantity = be16(data, 2);
        const bool bits = function == fc_read_coils || function == fc_read_discrete_inputs;
        const unsigned most = bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
        if (r.req.quantity < 1 || r.req.quantity > most) return bad_value();
        const table t = function == fc_read_coils             ? table::coils
                        : function == fc_read_discrete_inputs ? table::discrete_inputs
                        : function == fc_read_holding_registers ? table::holding_registers
                                                                : table::input_registers;
        // A read needs only served addresses, so it may begin or end inside a value that spans
        // several registers.
        mapped = map.covered(t, r.req.address, r.req.quantity);
        break;
    }
    case fc_write_single_coil: {
        if (data.size() != 4) return bad_value();
        r.req.address = be16(data, 0);
        r.req.quantity = 1;
        const uint16_t value = be16(data, 2);
        if (value != 0xFF00 && value != 0x0000) return bad_value();
        mapped = map.covered(table::coils, r.req.address, 1);
        break;
    }
    case fc_write_single_register: {
        if (data.size() != 4) return bad_value();
        r.req.address = be16(data, 0);
        r.req.quantity = 1;
        // A single register passes only if it is a whole variable; function 6 on half of a
        // two-register value gets an illegal data address.
        mapped = map.whole(table::holding_registers, r.req.address, 1);
        break;
    }
    case fc_write_multiple_coils: {
        // Address, quantity and byte count take 5 bytes and must be present before data[4] is
        // read.
        if (data.size() < 5) return bad_value();
        r.req.address = be16(data, 0);
        r.req.quantity = be16(data, 2);
        const std::size_t byte_count = data[4];
        // Rounds up to whole bytes: 10 coils need (10 + 7) / 8 = 2 bytes, so the data part must be
        // 7 bytes long.
        if (r.req.quantity < 1 || r.req.quantity > MODBUS_MAX_WRITE_BITS ||
            byte_count != (r.req.quantity + 7u) / 8u || data.size() != 5 + byte_count)
            return bad_value();
        mapped = map.covered(table::coils, r.req.address, r.req.quantity);
        break;
    }
    case fc_write_multiple_registers: {
        if (data.size() < 5) return bad_value();
        r.req.address = be16(data, 0);
        r.req.quantity = be16(data, 2);
        const std::size_t byte_count = data[4];
        if (r.req.quantity < 1 || r.req.quantity > MODBUS_MAX_WRITE_REGISTERS ||
            byte_count != 2u * r.req.quantity || data.size() != 5 + byte_count)
            return bad_value();
        mapped = map.whole(table::holding_registers, r.req.address, r.req.quantity);
        break;
    }
    case fc_write_and_read_registers: {
        if (data.size() < 9) return bad_value();
        r.req.address = be16(data, 0);
        r.req.quantity = be16(data, 2);
        r.req.write_address = be16(data, 4);
        r.req.write_quantity = be16(data, 6);
        const std::size_t byte_count = data[8];
        if (r.req.quantity < 1 || r.req.quantity > MODBUS_MAX_WR_READ_REGISTERS ||
            r.req.write_quantity < 1 || r.req.write_quantity > MODBUS_MAX_WR_WRITE_REGISTERS ||
            byte_count != 2u * r.req.write_quantity || data.size() != 9 + byte_count)
            return bad_value();
        // The two ranges are judged differently: the read part may split a value, the written part
        // may not.
        mapped = map.covered(table::holding_registers, r.req.address, r.req.quantity) &&
                 map.whole(table::holding_registers, r.req.write_address, r.req.write_quantity);
        break;
    }
    default:
        r.exception = exception_illegal_function;
        return r;
    }
    if (!mapped) {
        r.exception = exception_illegal_data_address;
        return r;
    }
    // Comes after the mapped test because values_in_range dereferences the bindings it looks up.
    // Coils need no such test, as a bit has no range to exceed.
    if (r.req.writes() && r.req.written_table() == table::holding_registers &&
        !values_in_range(adu, r.req, map))
        r.exception = exception_illegal_data_value;
    return r;
}

std::array<uint8_t, 9> exception_reply(std::span<const uint8_t> adu, uint8_t code) noexcept {
    // Zero-filled, which already sets the protocol id and the high byte of the length. The size
    // tests below let a truncated frame still get a well-formed reply, with 0 for each byte it
    // lacks.
    std::array<uint8_t, 9> out{};
    // Transaction id, protocol 0, length 3 (unit id, function, code).
    out[0] = adu.size() > 0 ? adu[0] : 0;
    out[1] = adu.size() > 1 ? adu[1] : 0;
    out[5] = 3;
    out[6] = adu.size() > 6 ? adu[6] : 0;
    // Function 0x03, for example, is answered as 0x83.
    out[7] = static_cast<uint8_t>((adu.size() > 7 ? adu[7] : 0) | 0x80);
    out[8] = code;
    return out;
}

bool written_coil(std::span<const uint8_t> adu, const request &req, unsigned k) noexcept {
    if (req.function == fc_write_single_coil) return be16(adu, mbap_length + 3) == 0xFF00;
    // Write multiple coils: the packed bits start after function, address,
    // quantity and byte count; bit k is bit k % 8 of byte k / 8, LSB first.
    const std::size_t bits = mbap_length + 6;
    // Coil 10 of the request is bit 2 of the second data byte, at offset 13 + 1 = 14.
    return ((adu[bits + k / 8] >> (k % 8)) & 1u) != 0;
}

uint16_t written_register(std::span<const uint8_t> adu, const request &req, unsigned k) noexcept {
    // Each register is two bytes, so register 1 of a function 23 write is read at 17 + 2 = 19.
    return be16(adu, register_data_offset(req.function) + 2 * k);
}

bool is_loopback(const sockaddr *address) noexcept {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied into a properly typed object rather than read through a cast pointer; the
        // caller's storage must be as long as its address family implies.
        std::memcpy(&in, address, sizeof in);
        // The address is in network order, so ntohl is needed to bring the first octet to the top
        // byte.
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        // In an IPv4-mapped address the IPv4 octets are bytes 12 to 15, so byte 12 is the 127 of
        // 127.x.x.x.
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace plc::modbus
