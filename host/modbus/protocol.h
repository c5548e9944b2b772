// protocol.h - the Modbus TCP frames this server accepts and the address map
// that ties coils and discrete inputs to the PLC's I/O image.
//
// Everything here is pure: it looks only at the bytes it is given, so every
// rule about what a request may be is decided (and tested) before a request
// reaches libmodbus or the I/O image.
//
// A Modbus TCP frame (ADU) is the 7-byte MBAP header followed by the PDU:
//   bytes 0-1 transaction id, 2-3 protocol id (0), 4-5 length (unit id + PDU),
//   byte 6 unit id, byte 7 function code, then the function's data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct sockaddr;

namespace plc::modbus {

inline constexpr std::size_t mbap_length = 7;
// Largest frame: MBAP header + 253-byte PDU (libmodbus's
// MODBUS_TCP_MAX_ADU_LENGTH; protocol.cpp checks that the two agree).
inline constexpr std::size_t max_adu_length = 260;

inline constexpr unsigned io_image_size = 19;  // var0..var18
inline constexpr unsigned io_output_count = 10; // var0..var9: %QX0.0..%QX1.1
inline constexpr unsigned io_input_count = 9;   // var10..var18: %IX0.0..%IX1.0

// The address map.
//   coils 0-9          -> var0..var9   (%QX0.0..%QX1.1), read and write
//   coils 100-108      -> var10..var18 (%IX0.0..%IX1.0), read and write
//   discrete inputs 0-8 -> var10..var18 (%IX0.0..%IX1.0), read only
inline constexpr unsigned output_coil_base = 0;
inline constexpr unsigned input_coil_base = 100;
inline constexpr unsigned discrete_input_base = 0;
// One past the highest coil, the size of libmodbus's coil table.
inline constexpr unsigned coil_table_size = input_coil_base + io_input_count;

// The I/O byte behind a coil / discrete input, or -1 where the map has none.
int coil_to_io(uint32_t coil) noexcept;
int discrete_input_to_io(uint32_t input) noexcept;

// The function codes served. Every other code gets the illegal-function
// exception without reaching libmodbus.
inline constexpr uint8_t fc_read_coils = 0x01;
inline constexpr uint8_t fc_read_discrete_inputs = 0x02;
inline constexpr uint8_t fc_write_single_coil = 0x05;
inline constexpr uint8_t fc_write_multiple_coils = 0x0F;

inline constexpr uint8_t exception_illegal_function = 0x01;
inline constexpr uint8_t exception_illegal_data_address = 0x02;
inline constexpr uint8_t exception_illegal_data_value = 0x03;

// The total frame length that a 7-byte MBAP header announces, or 0 when the
// header cannot start a Modbus TCP frame (protocol id not 0, or a length
// field outside 2..254). A stream that carried such a header has lost its
// framing: the connection is closed, since no later byte can be trusted to
// start a frame.
std::size_t frame_length(std::span<const uint8_t, mbap_length> header) noexcept;

// A request that passed check_request.
struct request {
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t quantity = 0;  // 1 for a single-coil write
};

struct check_result {
    // 0: serve `req`; otherwise the exception code to answer with.
    uint8_t exception = 0;
    request req;
};

// Decides what to answer to one whole frame (`adu`, as long as frame_length
// said, at most max_adu_length bytes), in the order the protocol sets: an
// unknown function code is an illegal function; a data part of the wrong
// length, a quantity out of range, a byte count that does not match the
// quantity or a single-coil value other than 0xFF00/0x0000 is an illegal
// data value; a range that is not wholly inside one block of the map is an
// illegal data address. Only a request that passes all three is served.
check_result check_request(std::span<const uint8_t> adu) noexcept;

// The 9-byte exception reply to `adu`: its transaction and unit id, the
// function code with the high bit set, and the exception code.
std::array<uint8_t, 9> exception_reply(std::span<const uint8_t> adu, uint8_t code) noexcept;

// The value of coil number `k` (0-based within the request) of a checked
// write request: for a single-coil write k is 0.
bool written_coil(std::span<const uint8_t> adu, const request &req, unsigned k) noexcept;

// True when the socket address is a loopback address (127.0.0.0/8, ::1 or
// ::ffff:127.x.x.x): anything else is reachable from other machines.
bool is_loopback(const sockaddr *address) noexcept;

}  // namespace plc::modbus
