// protocol.cpp - frame checks and the address map (see protocol.h).
#include "protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>

namespace plc::modbus {

static_assert(max_adu_length == MODBUS_TCP_MAX_ADU_LENGTH);
static_assert(io_output_count + io_input_count == io_image_size);

namespace {

// Largest value of the MBAP length field: unit id + the largest PDU.
constexpr std::size_t max_mbap_length_field = max_adu_length - (mbap_length - 1);
// Smallest: unit id + function code.
constexpr std::size_t min_mbap_length_field = 2;

uint16_t be16(std::span<const uint8_t> b, std::size_t at) noexcept {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// One contiguous block of the map: `count` Modbus addresses from `base`
// land on I/O bytes from `io_first`.
struct block {
    uint32_t base;
    uint32_t count;
    int io_first;
};

constexpr block coil_blocks[] = {
    {output_coil_base, io_output_count, 0},
    {input_coil_base, io_input_count, static_cast<int>(io_output_count)},
};
constexpr block discrete_input_blocks[] = {
    {discrete_input_base, io_input_count, static_cast<int>(io_output_count)},
};

template <std::size_t N>
int lookup(const block (&blocks)[N], uint32_t address) noexcept {
    for (const block &b : blocks)
        if (address >= b.base && address - b.base < b.count)
            return b.io_first + static_cast<int>(address - b.base);
    return -1;
}

// True when [first, first + count) lies wholly inside one block: a range that
// straddles a hole of the map is refused whole rather than served in part.
template <std::size_t N>
bool range_mapped(const block (&blocks)[N], uint32_t first, uint32_t count) noexcept {
    for (const block &b : blocks)
        if (first >= b.base && first - b.base < b.count && count <= b.count - (first - b.base))
            return true;
    return false;
}

}  // namespace

int coil_to_io(uint32_t coil) noexcept { return lookup(coil_blocks, coil); }

int discrete_input_to_io(uint32_t input) noexcept { return lookup(discrete_input_blocks, input); }

std::size_t frame_length(std::span<const uint8_t, mbap_length> header) noexcept {
    const std::size_t protocol = be16(header, 2);
    const std::size_t length = be16(header, 4);
    if (protocol != 0) return 0;
    if (length < min_mbap_length_field || length > max_mbap_length_field) return 0;
    return mbap_length - 1 + length;
}

check_result check_request(std::span<const uint8_t> adu) noexcept {
    check_result r;
    if (adu.size() <= mbap_length || adu.size() > max_adu_length) {
        // Cannot come from the server's own framing; refuse it all the same.
        r.exception = exception_illegal_data_value;
        return r;
    }
    const uint8_t function = adu[mbap_length];
    r.req.function = function;
    // The function's data: everything after the function code.
    const std::span<const uint8_t> data = adu.subspan(mbap_length + 1);

    bool mapped = false;
    switch (function) {
    case fc_read_coils:
    case fc_read_discrete_inputs: {
        if (data.size() != 4) {
            r.exception = exception_illegal_data_value;
            return r;
        }
        r.req.address = be16(data, 0);
        r.req.quantity = be16(data, 2);
        if (r.req.quantity < 1 || r.req.quantity > MODBUS_MAX_READ_BITS) {
            r.exception = exception_illegal_data_value;
            return r;
        }
        mapped = function == fc_read_coils
                     ? range_mapped(coil_blocks, r.req.address, r.req.quantity)
                     : range_mapped(discrete_input_blocks, r.req.address, r.req.quantity);
        break;
    }
    case fc_write_single_coil: {
        if (data.size() != 4) {
            r.exception = exception_illegal_data_value;
            return r;
        }
        r.req.address = be16(data, 0);
        r.req.quantity = 1;
        const uint16_t value = be16(data, 2);
        if (value != 0xFF00 && value != 0x0000) {
            r.exception = exception_illegal_data_value;
            return r;
        }
        mapped = range_mapped(coil_blocks, r.req.address, 1);
        break;
    }
    case fc_write_multiple_coils: {
        if (data.size() < 5) {
            r.exception = exception_illegal_data_value;
            return r;
        }
        r.req.address = be16(data, 0);
        r.req.quantity = be16(data, 2);
        const std::size_t byte_count = data[4];
        if (r.req.quantity < 1 || r.req.quantity > MODBUS_MAX_WRITE_BITS ||
            byte_count != (r.req.quantity + 7u) / 8u || data.size() != 5 + byte_count) {
            r.exception = exception_illegal_data_value;
            return r;
        }
        mapped = range_mapped(coil_blocks, r.req.address, r.req.quantity);
        break;
    }
    default:
        r.exception = exception_illegal_function;
        return r;
    }
    if (!mapped) r.exception = exception_illegal_data_address;
    return r;
}

std::array<uint8_t, 9> exception_reply(std::span<const uint8_t> adu, uint8_t code) noexcept {
    std::array<uint8_t, 9> out{};
    // Transaction id, protocol 0, length 3 (unit id, function, code).
    out[0] = adu.size() > 0 ? adu[0] : 0;
    out[1] = adu.size() > 1 ? adu[1] : 0;
    out[5] = 3;
    out[6] = adu.size() > 6 ? adu[6] : 0;
    out[7] = static_cast<uint8_t>((adu.size() > 7 ? adu[7] : 0) | 0x80);
    out[8] = code;
    return out;
}

bool written_coil(std::span<const uint8_t> adu, const request &req, unsigned k) noexcept {
    if (req.function == fc_write_single_coil) return be16(adu, mbap_length + 3) == 0xFF00;
    // Write multiple coils: the packed bits start after function, address,
    // quantity and byte count; bit k is bit k % 8 of byte k / 8, LSB first.
    const std::size_t bits = mbap_length + 6;
    return ((adu[bits + k / 8] >> (k % 8)) & 1u) != 0;
}

bool is_loopback(const sockaddr *address) noexcept {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace plc::modbus
