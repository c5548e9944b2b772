// protocol.h - the Modbus TCP frames this server accepts, checked against the
// address map (map.h) that ties Modbus addresses to the located variables.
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

#include "map.h"

struct sockaddr;

namespace plc::modbus {

inline constexpr std::size_t mbap_length = 7;
// Largest frame: MBAP header + 253-byte PDU (libmodbus's
// MODBUS_TCP_MAX_ADU_LENGTH; protocol.cpp checks that the two agree).
inline constexpr std::size_t max_adu_length = 260;

// The function codes served. Every other code gets the illegal-function
// exception without reaching libmodbus.
inline constexpr uint8_t fc_read_coils = 0x01;
inline constexpr uint8_t fc_read_discrete_inputs = 0x02;
inline constexpr uint8_t fc_read_holding_registers = 0x03;
inline constexpr uint8_t fc_read_input_registers = 0x04;
inline constexpr uint8_t fc_write_single_coil = 0x05;
inline constexpr uint8_t fc_write_single_register = 0x06;
inline constexpr uint8_t fc_write_multiple_coils = 0x0F;
inline constexpr uint8_t fc_write_multiple_registers = 0x10;
inline constexpr uint8_t fc_write_and_read_registers = 0x17;

inline constexpr uint8_t exception_illegal_function = 0x01;
inline constexpr uint8_t exception_illegal_data_address = 0x02;
inline constexpr uint8_t exception_illegal_data_value = 0x03;
// A write to a variable that the debugger forces: the server cannot carry
// it out while the force holds (the program would not see it).
inline constexpr uint8_t exception_server_device_failure = 0x04;

// The total frame length that a 7-byte MBAP header announces, or 0 when the
// header cannot start a Modbus TCP frame (protocol id not 0, or a length
// field outside 2..254). A stream that carried such a header has lost its
// framing: the connection is closed, since no later byte can be trusted to
// start a frame.
std::size_t frame_length(std::span<const uint8_t, mbap_length> header) noexcept;

// A request that passed check_request.
struct request {
    uint8_t function = 0;
    uint16_t address = 0;   // what is read, or written when nothing is read
    uint16_t quantity = 0;  // 1 for a single write
    // Function 23 only: the registers written (before `address` is read).
    uint16_t write_address = 0;
    uint16_t write_quantity = 0;
    bool reads() const;
    bool writes() const;
    // The table written and the range written.
    table written_table() const;
    uint16_t first_written() const { return function == fc_write_and_read_registers ? write_address : address; }
    uint16_t count_written() const { return function == fc_write_and_read_registers ? write_quantity : quantity; }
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
// data value; a range with an address the map does not serve, or a register
// write that would set part of a value over several registers, is an
// illegal data address; a written value outside its variable's range is an
// illegal data value again. Only a request that passes all of them is
// served (whether a written variable is forced is the server's to check).
check_result check_request(std::span<const uint8_t> adu, const address_map &map) noexcept;

// The 9-byte exception reply to `adu`: its transaction and unit id, the
// function code with the high bit set, and the exception code.
std::array<uint8_t, 9> exception_reply(std::span<const uint8_t> adu, uint8_t code) noexcept;

// The value of coil number `k` (0-based within the request) of a checked
// write request: for a single-coil write k is 0.
bool written_coil(std::span<const uint8_t> adu, const request &req, unsigned k) noexcept;
// Register number `k` (0-based within the written range) of a checked
// register write (functions 6, 16, 23).
uint16_t written_register(std::span<const uint8_t> adu, const request &req, unsigned k) noexcept;

// True when the socket address is a loopback address (127.0.0.0/8, ::1 or
// ::ffff:127.x.x.x): anything else is reachable from other machines.
bool is_loopback(const sockaddr *address) noexcept;

}  // namespace plc::modbus
