// retain_format.h - the layout of the retain file and of retain_info, in one
// place.
//
// A retain file, every integer unsigned 32-bit little-endian:
//
//   offset 0                 retained size of the program that wrote it
//   offset 4                 identifier length n (bytes parsed from PLC_ID)
//   offset 8                 n identifier bytes
//   offset 8 + n             the retained data area, each retained value at
//                            its offset within the area
//   after the last data byte the CRC-32 of every byte before it
//
// The first 8 + n bytes are the header. A file is valid when its last four
// bytes are the CRC-32 of all the bytes before them; equivalently, when the
// CRC-32 of the whole file is the residue below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "plc_module.h"

namespace plc::retain {

inline constexpr uint32_t retained_size_offset = 0;
inline constexpr uint32_t identifier_length_offset = 4;
inline constexpr uint32_t identifier_offset = 8;
// Bytes of the header before the identifier bytes.
inline constexpr uint32_t fixed_header_size = 8;
// Bytes of the CRC that closes a file.
inline constexpr uint32_t crc_size = 4;

static_assert(identifier_length_offset == retained_size_offset + 4);
static_assert(identifier_offset == identifier_length_offset + 4);
static_assert(fixed_header_size == identifier_offset);

// The CRC-32 of any data followed by that data's CRC-32 in little-endian
// order. The residue test accepts a file whose CRC-32 is this value.
inline constexpr uint32_t crc32_residue = 0x2144DF1Cu;

// Reflected polynomial of the standard CRC-32 (ISO 3309, IEEE 802.3).
inline constexpr uint32_t crc32_polynomial = 0xEDB88320u;

// Entry i: i shifted right eight times, XOR-ed with the polynomial after each
// shift whose outgoing bit was 1.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t entry = i;
        for (int bit = 0; bit < 8; ++bit) {
            entry = (entry & 1u) != 0 ? (entry >> 1) ^ crc32_polynomial : entry >> 1;
        }
        table[i] = entry;
    }
    return table;
}

inline void store_le32(uint8_t *out, uint32_t value) noexcept {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t load_le32(const uint8_t *in) noexcept {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Offset of the retained data area for an identifier of hash_size bytes.
constexpr uint64_t header_size(uint32_t hash_size) noexcept {
    return uint64_t{fixed_header_size} + hash_size;
}

// Length of the file that a complete save writes.
constexpr uint64_t complete_file_size(uint32_t hash_size, uint32_t retain_size) noexcept {
    return header_size(hash_size) + retain_size + crc_size;
}

// The largest identifier the module accepts: header_offset must fit its
// 32-bit field with room for the CRC behind it.
inline constexpr uint32_t max_hash_size = UINT32_MAX - fixed_header_size - crc_size;

// retain_info as a host sees it (plc_module.h). The layout is part of the
// interface: a host reads the fields by offset.
static_assert(offsetof(retain_info_t, retain_size) == 0);
static_assert(offsetof(retain_info_t, hash_size) == 4);
static_assert(offsetof(retain_info_t, hash) == 8);
static_assert(offsetof(retain_info_t, header_offset) == 16);
static_assert(offsetof(retain_info_t, header_crc) == 20);
static_assert(sizeof(retain_info_t) == 24);

}  // namespace plc::retain
