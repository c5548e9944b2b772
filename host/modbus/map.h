// map.h - the Modbus address map of a module's located variables.
//
// The map is derived from the IEC addresses alone, so that a client can work
// out where a variable is without asking:
//   %IX b.n              -> discrete input 8*b+n (read only)
//                           and coil input_offset + 8*b+n (writes the input)
//   %QX b.n, %MX b.n     -> coil 8*b+n
//   %IB/%IW/%ID/%IL w    -> input registers w.. (read only)
//                           and holding registers input_offset + w.. (write the input)
//   %QB/%QW/%QD/%QL w, %MB/%MW/%MD/%ML w -> holding registers w..
// B and W take one register, D two, L four. A value narrower than its registers is
// widened with its sign; REAL travels as the IEEE 754 single over two
// registers, LREAL as the double over four. The word order of a value over
// several registers is big-endian (most significant register first) unless
// the map is built with word_order::little; the bytes inside a register are
// always big-endian, as the protocol has them.
//
// A location the map cannot express (a bit past .7, a type
// that does not fit its location, an address past 65535) or two locations
// that share a Modbus address are refused when the map is built, with a
// message naming them, so that nothing is served ambiguously.
//
// Everything here is pure: it works on the list of locations it is given and
// on request bytes, never on the I/O image itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plc::modbus {

enum class table : uint8_t { coils, discrete_inputs, input_registers, holding_registers };
inline constexpr std::size_t table_count = 4;
const char *table_name(table t) noexcept;  // "coil", "discrete input", ...

enum class word_order : uint8_t { big, little };

// What kind of number the variable holds, which decides how its bits travel.
enum class value_kind : uint8_t { boolean, signed_int, unsigned_int, real32, real64 };

// One located variable, as the map is given it.
struct location {
    std::string name;     // as in the program: QX0_1, SPEED
    std::string address;  // %IW3
    std::string type;     // elementary type name: INT
    // Inclusive bounds of a subrange type; a write outside them is refused.
    std::optional<std::pair<int64_t, int64_t>> range;
};

// A located variable the map serves. `cell` indexes the location list the
// map was built from (and so the I/O image's cells).
struct cell_info {
    unsigned cell = 0;
    value_kind kind = value_kind::boolean;
    unsigned size = 1;    // bytes of the value in the image: 1, 2, 4 or 8
    char area = 'I';      // I, Q or M
};

// One row of the map: `count` consecutive addresses of `space` from `first`.
struct binding {
    table space = table::coils;
    uint32_t first = 0;
    uint32_t count = 1;        // 1 for a bit; 1, 2 or 4 registers
    unsigned cell = 0;         // index into the location list
    bool writable = false;
    bool writes_input = false; // the writable input area at input_offset
};

inline constexpr unsigned default_input_offset = 100;

struct map_settings {
    unsigned input_offset = default_input_offset;
    word_order order = word_order::big;
};

// A parsed IEC location: %IX1.2 -> area I, size X, number 1, bit 2.
struct iec_address {
    char area = 'I';   // I, Q, M
    char size = 'X';   // X, B, W, D, L
    uint32_t number = 0;
    uint32_t bit = 0;  // for X only
};
// Parses %IX1.2, %I1.2 (bit), %QW3, %MD10, %IL2 (the % may be left out).
// nullopt when the text is not of that form.
std::optional<iec_address> parse_iec_address(std::string_view text) noexcept;

// The element type of a location's value: nullopt for a type with no
// Modbus form (TIME, the dates, STRING).
struct value_type {
    value_kind kind;
    unsigned size;  // bytes
};
std::optional<value_type> value_type_of(std::string_view type_name) noexcept;

// Register `k` of `count` registers that carry the value `raw` (its bytes,
// little-endian, in the low bytes) of type `t`, widened with its sign.
uint16_t encode_register(value_type t, unsigned count, word_order order, uint64_t raw,
                         unsigned k) noexcept;
// The raw value that `regs` carry for type `t`, or nullopt when it lies
// outside the type's range or `range` (inclusive bounds of a subrange).
std::optional<uint64_t> decode_registers(value_type t, word_order order,
                                         std::span<const uint16_t> regs,
                                         const std::optional<std::pair<int64_t, int64_t>> &range = {}) noexcept;

class address_map {
public:
    // Builds the map of `locs`. On a location that cannot be mapped, or two
    // that overlap, returns nullopt with every such problem in *error, one
    // per line.
    static std::optional<address_map> build(const std::vector<location> &locs,
                                            const map_settings &settings, std::string *error);
    // The map of the module of this build: coils 0-9 are %QX0.0-%QX1.1,
    // discrete inputs 0-8 and coils 100-108 are %IX0.0-%IX1.0, in the cell
    // order var0..var18.
    static const address_map &builtin();
    static std::vector<location> builtin_locations();

    const std::vector<binding> &bindings() const { return bindings_; }  // by table, address
    const std::vector<cell_info> &cells() const { return cells_; }
    const std::vector<location> &locations() const { return locations_; }
    const map_settings &settings() const { return settings_; }

    // The binding that serves `address` of `t`, or nullptr.
    const binding *at(table t, uint32_t address) const noexcept;
    // True when every address of [first, first + count) is served.
    bool covered(table t, uint32_t first, uint32_t count) const noexcept;
    // True when [first, first + count) is covered and starts and ends on the
    // bounds of variables, so that a write sets whole values only.
    bool whole(table t, uint32_t first, uint32_t count) const noexcept;
    // One past the highest address served in `t` (0 when none).
    uint32_t extent(table t) const noexcept { return extent_[static_cast<std::size_t>(t)]; }

    // Register `k` (0-based within the binding) of the value `raw` of the
    // binding's cell (the value's bytes, little-endian, in the low bytes).
    uint16_t register_of(const binding &b, uint64_t raw, unsigned k) const noexcept;
    // The raw cell value that the binding's registers `regs` (b.count of
    // them) write, or nullopt when it lies outside the variable's range.
    std::optional<uint64_t> value_of(const binding &b, std::span<const uint16_t> regs) const noexcept;

    // The table as people read it, and as JSON (an array of rows).
    std::string text() const;
    std::string json() const;

private:
    map_settings settings_;
    std::vector<location> locations_;
    std::vector<cell_info> cells_;         // by location index
    std::vector<binding> bindings_;
    // address -> index into bindings_ (or -1), per table, dense up to extent_.
    std::array<std::vector<int32_t>, table_count> index_;
    std::array<uint32_t, table_count> extent_{};
};

}  // namespace plc::modbus
