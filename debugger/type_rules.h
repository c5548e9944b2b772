// type_rules.h - what the debugger knows about each var_type_code.
//
// A code names two things at once: the elementary type of the value (code
// modulo 20, which fixes its size) and the kind of cell that holds it (code
// divided by 20):
//
//   value kind    0-19  value_cell:   value at the start of the cell, flags
//                                     the byte right behind the value.
//   pointer kind 20-39  pointer_cell: the current value lies where `pointer`
//   output kind  40-59                aims; flags right behind `pointer`;
//                                     forced_value after flags, at the
//                                     element's natural alignment.
//   no type         60  nothing: never read, written or forced.
//
// Codes above 60 cannot occur in this build's table; they are treated as 60 so
// that no code, whatever its value, ever leads to an access.
//
// Pure functions of the code only: no state, no thread concerns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "iec_value.h"
#include "plc_module.h"

namespace plc::debugger {

enum class cell_kind : uint8_t { value, pointer, output, none };

// The per-element facts: size as stored and traced, and the alignment the
// element has inside a pointer_cell (which places forced_value).
struct element_rule {
    uint8_t size;
    uint8_t alignment;
};

inline constexpr std::size_t string_size = sizeof(IEC_STRING);  // 127
inline constexpr uint8_t string_max_length = IEC_STRING_CAPACITY;  // 126
inline constexpr uint32_t element_types = 20;
inline constexpr uint32_t string_element = 16;

// Indexed by element index (code % 20). Alignments are those of the C types
// of this ABI (checked below).
inline constexpr std::array<element_rule, element_types> element_rules = {{
    {4, 4},    //  0 REAL
    {8, 8},    //  1 LREAL
    {1, 1},    //  2 SINT
    {2, 2},    //  3 INT
    {4, 4},    //  4 DINT
    {8, 8},    //  5 LINT
    {1, 1},    //  6 USINT
    {2, 2},    //  7 UINT
    {4, 4},    //  8 UDINT
    {8, 8},    //  9 ULINT
    {8, 4},    // 10 TIME: two int32
    {1, 1},    // 11 BYTE
    {2, 2},    // 12 WORD
    {4, 4},    // 13 DWORD
    {8, 8},    // 14 LWORD
    {1, 1},    // 15 BOOL
    {127, 1},  // 16 STRING: length byte + 126 characters
    {8, 4},    // 17 DATE: as TIME
    {8, 4},    // 18 TOD: as TIME
    {8, 4},    // 19 DT: as TIME
}};

// The sizes and the numbering are those of the value library's table of
// the elementary types, which plc-build lays variables out by.
constexpr bool agrees_with_value_library() noexcept {
    if (element_types != iec::elem_count || string_element != static_cast<uint32_t>(iec::elem::STRING)) return false;
    for (std::size_t i = 0; i < element_types; ++i)
        if (element_rules[i].size != iec::types[i].size || static_cast<std::size_t>(iec::types[i].index) != i) return false;
    return true;
}
static_assert(agrees_with_value_library());

static_assert(sizeof(float) == 4 && alignof(float) == 4);
static_assert(sizeof(double) == 8 && alignof(double) == 8);
static_assert(alignof(int64_t) == 8 && alignof(uint64_t) == 8);
static_assert(sizeof(IEC_TIME) == 8 && alignof(IEC_TIME) == 4);
static_assert(sizeof(IEC_STRING) == 127 && alignof(IEC_STRING) == 1);
static_assert(sizeof(IEC_BOOL) == 1);
static_assert(sizeof(void *) == 8, "pointer_cell.pointer is a 64-bit address");

constexpr cell_kind kind_of(uint32_t code) noexcept {
    if (code < 20) return cell_kind::value;
    if (code < 40) return cell_kind::pointer;
    if (code < 60) return cell_kind::output;
    return cell_kind::none;
}

constexpr bool is_located(uint32_t code) noexcept {
    cell_kind k = kind_of(code);
    return k == cell_kind::pointer || k == cell_kind::output;
}

constexpr bool is_string(uint32_t code) noexcept {
    return kind_of(code) != cell_kind::none && code % element_types == string_element;
}

// Element size in bytes; 0 for no type.
constexpr std::size_t element_size(uint32_t code) noexcept {
    if (kind_of(code) == cell_kind::none) return 0;
    return element_rules[code % element_types].size;
}

constexpr std::size_t element_alignment(uint32_t code) noexcept {
    if (kind_of(code) == cell_kind::none) return 1;
    return element_rules[code % element_types].alignment;
}

// Offset of the flags byte inside the cell.
constexpr std::size_t flags_offset(uint32_t code) noexcept {
    return kind_of(code) == cell_kind::value ? element_size(code) : sizeof(void *);
}

// Offset of forced_value inside a pointer_cell: declared after the flags
// byte, so it starts at the first multiple of the element's alignment.
constexpr std::size_t forced_value_offset(uint32_t code) noexcept {
    std::size_t after_flags = sizeof(void *) + 1;
    std::size_t a = element_alignment(code);
    return (after_flags + a - 1) / a * a;
}

// Bytes a value contributes to a trace sample. For a STRING that is its
// length byte plus one; a length byte above 126 lies outside the data model
// and counts as 126, so the count never runs past the 127-byte value.
constexpr std::size_t string_traced_size(uint8_t string_length_byte) noexcept {
    uint8_t len = string_length_byte > string_max_length ? string_max_length : string_length_byte;
    return std::size_t{len} + 1;
}

constexpr std::size_t traced_size(uint32_t code, uint8_t string_length_byte) noexcept {
    if (is_string(code)) return string_traced_size(string_length_byte);
    return element_size(code);
}

}  // namespace plc::debugger
