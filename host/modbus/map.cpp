// map.cpp - building the address map and coding values into registers (map.h).
#include "map.h"

#include "iec_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace plc::modbus {

namespace {

// One served type: its IEC name, how its bits are to be read, and its size in bytes as a value,
// which may be less than the width of the registers that carry it.
struct type_row {
    const char *name;
    value_kind kind;
    unsigned size;
};

// The elementary types a location may have on the wire. TIME, the dates and
// STRING have no agreed register form, so they are not served.
constexpr type_row kTypes[] = {
    {"BOOL", value_kind::boolean, 1},        {"SINT", value_kind::signed_int, 1},
    {"INT", value_kind::signed_int, 2},      {"DINT", value_kind::signed_int, 4},
    {"LINT", value_kind::signed_int, 8},     {"USINT", value_kind::unsigned_int, 1},
    {"UINT", value_kind::unsigned_int, 2},   {"UDINT", value_kind::unsigned_int, 4},
    {"ULINT", value_kind::unsigned_int, 8},  {"BYTE", value_kind::unsigned_int, 1},
    {"WORD", value_kind::unsigned_int, 2},   {"DWORD", value_kind::unsigned_int, 4},
    {"LWORD", value_kind::unsigned_int, 8},  {"REAL", value_kind::real32, 4},
    {"LREAL", value_kind::real64, 8},
};

// Matches the name exactly, case included. Null means the type is not served; otherwise the row is
// in a static table, so the pointer stays valid.
const type_row *type_of(std::string_view name) {
    for (const type_row &t : kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// Addresses per table, so the last one is 65535.
constexpr uint32_t kAddressSpace = 65536;

// A byte location still takes a whole register. The 0 covers X, which build() handles before it
// asks here.
unsigned registers_of(char size) {
    switch (size) {
    case 'B':
    case 'W': return 1;
    case 'D': return 2;
    case 'L': return 4;
    default: return 0;
    }
}

std::string describe(const location &l) { return l.address + " (" + l.name + ")"; }

std::string range_text(const binding &b) {
    if (b.count == 1) return std::to_string(b.first);
    // The last address is included: first 4 with count 2 reads 4-5.
    return std::to_string(b.first) + "-" + std::to_string(b.first + b.count - 1);
}

const char *access_text(const binding &b) {
    if (!b.writable) return "read only";
    return b.writes_input ? "read / write (writes the input)" : "read / write";
}

}  // namespace

const char *table_name(table t) noexcept {
    switch (t) {
    case table::coils: return "coil";
    case table::discrete_inputs: return "discrete input";
    case table::input_registers: return "input register";
    case table::holding_registers: return "holding register";
    }
    return "?";
}

std::optional<iec_address> parse_iec_address(std::string_view text) noexcept {
    // The grammar is the IEC value library's; a bit number beyond 7 still
    // comes back, so that the map can say which location has it.
    iec::address parsed;
    const iec::address_status s = iec::parse_address(text, &parsed);
    if (s != iec::address_status::ok && s != iec::address_status::bit_out_of_range) return std::nullopt;
    return iec_address{parsed.area, parsed.size, parsed.byte, parsed.bit};
}

// Works in passes: each location is checked and turned into bindings, the bindings are sorted,
// neighbours are checked for overlap, and the address index is filled. Problems are collected
// rather than returned at the first one, so the caller sees them together, and one problem is
// enough for no map to be returned.
std::optional<address_map> address_map::build(const std::vector<location> &locs,
                                              const map_settings &settings, std::string *error) {
    address_map m;
    m.settings_ = settings;
    m.locations_ = locs;
    std::vector<std::string> problems;
    auto refuse = [&](const location &l, const std::string &why) {
        problems.push_back(describe(l) + ": " + why);
    };
    auto add = [&](table t, uint32_t first, uint32_t count, unsigned cell, bool writable,
                   bool writes_input, const location &l) {
        // The sum is one past the last address, so it may equal 65536. Register 65535 with count 1
        // passes; a D location numbered 65535 needs 65536 as well and is refused.
        if (first + count > kAddressSpace) {
            refuse(l, std::string("its ") + table_name(t) +
                          (count == 1 ? " " + std::to_string(first) + " lies"
                                      : "s " + std::to_string(first) + "-" +
                                            std::to_string(first + count - 1) + " lie") +
                          " past " + std::to_string(kAddressSpace - 1));
            return;
        }
        m.bindings_.push_back({t, first, count, cell, writable, writes_input});
    };
    for (unsigned i = 0; i < locs.size(); ++i) {
        const location &l = locs[i];
        const std::optional<iec_address> a = parse_iec_address(l.address);
        if (!a) {
            refuse(l, "not an IEC location of the form %IX0.0, %QW1, %MD2, %IL3");
            m.cells_.push_back({i});
            continue;
        }
        const type_row *t = type_of(l.type);
        cell_info c{i, t != nullptr ? t->kind : value_kind::boolean, t != nullptr ? t->size : 1,
                    a->area};
        // Added for refused locations too, as in the branch above, so cells_[i] and locations_[i]
        // describe the same variable, and the cell number in a binding serves for both.
        m.cells_.push_back(c);
        if (t == nullptr) {
            refuse(l, "values of type " + l.type + " have no Modbus form");
            continue;
        }
        if (a->size == 'X') {
            if (a->bit > 7) {
                refuse(l, "a bit number goes from 0 to 7");
                continue;
            }
            if (t->kind != value_kind::boolean) {
                refuse(l, "a bit location holds a BOOL, not a " + l.type);
                continue;
            }
            // Bits are numbered through the bytes: %QX1.1 is 1 * 8 + 1 = 9. The product is taken
            // in 64 bits so that a large byte number cannot wrap to a small address before the
            // check.
            const uint64_t bit = uint64_t{a->number} * 8 + a->bit;
            if (bit >= kAddressSpace) {
                refuse(l, "its bit number " + std::to_string(bit) + " lies past 65535");
                continue;
            }
            const auto n = static_cast<uint32_t>(bit);
            if (a->area == 'I') {
                // An input bit appears twice, read only among the discrete inputs and writable
                // among the coils, moved up by the input offset. With an offset of 1000, %IX0.3 is
                // discrete input 3 and coil 1003.
                add(table::discrete_inputs, n, 1, i, false, false, l);
                add(table::coils, n + settings.input_offset, 1, i, true, true, l);
            } else {
                // The area is not part of the address: %QX0.0 and %MX0.0 both ask for coil 0, and
                // having both is refused by the overlap check.
                add(table::coils, n, 1, i, true, false, l);
            }
            continue;
        }
        const unsigned regs = registers_of(a->size);
        // The width must match exactly, not just suffice. decode_registers returns the wire bits
        // of a floating-point value as they are, and unlike an integer it cannot be widened by
        // repeating its sign.
        if (t->kind == value_kind::real32 && regs != 2) {
            refuse(l, "a REAL travels over two registers: it needs a D location");
            continue;
        }
        if (t->kind == value_kind::real64 && regs != 4) {
            refuse(l, "an LREAL travels over four registers: it needs an L location");
            continue;
        }
        const unsigned location_bytes = a->size == 'B' ? 1 : regs * 2;
        // Integers and BOOL may be narrower than their location: an INT in a D location is widened
        // to two registers. A DINT in a W location needs 4 bytes where there are 2. A B location
        // holds one byte although it occupies a full register, so an INT is refused there.
        if (t->size > location_bytes) {
            refuse(l, "a " + l.type + " does not fit a " + std::string(1, a->size) + " location");
            continue;
        }
        if (a->area == 'I') {
            // The location's number is the register address itself, not scaled by the size: %ID2
            // takes input registers 2 and 3, so %IW3 beside it would overlap.
            add(table::input_registers, a->number, regs, i, false, false, l);
            add(table::holding_registers, a->number + settings.input_offset, regs, i, true, true, l);
        } else {
            add(table::holding_registers, a->number, regs, i, true, false, l);
        }
    }
    // Groups the tables and orders each by address, which the overlap check needs. Being stable,
    // it keeps locations with the same address in the order given. The listings print in this
    // order too.
    std::stable_sort(m.bindings_.begin(), m.bindings_.end(), [](const binding &x, const binding &y) {
        return x.space != y.space ? x.space < y.space : x.first < y.first;
    });
    // Overlaps: neighbours in address order within one table.
    for (std::size_t k = 1; k < m.bindings_.size(); ++k) {
        const binding &p = m.bindings_[k - 1], &q = m.bindings_[k];
        // Comparing neighbours is enough to notice that an overlap exists: if a binding reaches
        // into a later one, it also reaches into the next, which starts no later. Registers 2-3
        // followed by 3 give 2 + 2 = 4 > 3, a clash. With several bindings under one wide one, not
        // every pair is necessarily listed.
        if (p.space != q.space || p.first + p.count <= q.first) continue;
        problems.push_back(describe(locs[p.cell]) + " and " + describe(locs[q.cell]) +
                           " both map to " + table_name(q.space) + " " + std::to_string(q.first) +
                           (q.writes_input || p.writes_input
                                ? " (the writable input area starts at " +
                                      std::to_string(settings.input_offset) + ": --input-offset moves it)"
                                : ""));
    }
    // One problem per line, in the order found. The error pointer may be null, as builtin() passes
    // it.
    if (!problems.empty()) {
        if (error) {
            error->clear();
            for (const std::string &p : problems) *error += (error->empty() ? "" : "\n") + p;
        }
        return std::nullopt;
    }
    for (std::size_t k = 0; k < m.bindings_.size(); ++k) {
        const binding &b = m.bindings_[k];
        const auto t = static_cast<std::size_t>(b.space);
        std::vector<int32_t> &idx = m.index_[t];
        // The index gives, for each address, the position of its binding, or -1 for a gap. It
        // stores positions, so it can only be filled once the sorting is done. If binding 4 covers
        // registers 10 and 11, the index grows to 12 entries and the last two hold 4.
        if (idx.size() < b.first + b.count) idx.resize(b.first + b.count, -1);
        for (uint32_t a = 0; a < b.count; ++a) idx[b.first + a] = static_cast<int32_t>(k);
        m.extent_[t] = std::max(m.extent_[t], b.first + b.count);
    }
    return m;
}

// Ten output bits, %QX0.0 to %QX1.1, then nine input bits, %IX0.0 to %IX1.0. The order matters,
// since a location's position here becomes its cell number in the map.
std::vector<location> address_map::builtin_locations() {
    std::vector<location> l;
    for (unsigned i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i / 8) + "." + std::to_string(i % 8);
        l.push_back({"QX" + std::to_string(i / 8) + "_" + std::to_string(i % 8), "%QX" + n, "BOOL", {}});
    }
    for (unsigned i = 0; i < 9; ++i) {
        const std::string n = std::to_string(i / 8) + "." + std::to_string(i % 8);
        l.push_back({"IX" + std::to_string(i / 8) + "_" + std::to_string(i % 8), "%IX" + n, "BOOL", {}});
    }
    return l;
}

const address_map &address_map::builtin() {
    // Built once, on the first call, and shared from then on. The result is dereferenced without a
    // check, so the built-in list must stay one that build() accepts with default settings, which
    // includes an input offset that keeps the input coils clear of the output coils.
    static const address_map m = *build(builtin_locations(), {}, nullptr);
    return m;
}

const binding *address_map::at(table t, uint32_t address) const noexcept {
    const std::vector<int32_t> &idx = index_[static_cast<std::size_t>(t)];
    // Null for an address past the end of the index and for a gap within it. The pointer refers
    // into this map and is valid no longer than the map is.
    if (address >= idx.size() || idx[address] < 0) return nullptr;
    return &bindings_[static_cast<std::size_t>(idx[address])];
}

bool address_map::covered(table t, uint32_t first, uint32_t count) const noexcept {
    const std::vector<int32_t> &idx = index_[static_cast<std::size_t>(t)];
    // Written as a subtraction after first is known to be inside, so that a large count cannot
    // wrap the sum around. An empty range counts as not covered.
    if (count == 0 || first >= idx.size() || count > idx.size() - first) return false;
    for (uint32_t a = first; a < first + count; ++a)
        if (idx[a] < 0) return false;
    return true;
}

// Stricter than covered(): no value may be cut at either end. If %QD2 takes registers 2 and 3,
// register 3 alone is covered but not whole. Checking the two ends suffices, because a binding
// between them lies inside entirely; covered() has to come first, as it guarantees that both
// lookups find a binding.
bool address_map::whole(table t, uint32_t first, uint32_t count) const noexcept {
    if (!covered(t, first, count)) return false;
    const binding *b0 = at(t, first), *b1 = at(t, first + count - 1);
    return b0->first == first && b1->first + b1->count == first + count;
}

std::optional<value_type> value_type_of(std::string_view type_name) noexcept {
    const type_row *t = type_of(type_name);
    if (t == nullptr) return std::nullopt;
    return value_type{t->kind, t->size};
}

uint16_t encode_register(value_type t, unsigned count, word_order order, uint64_t raw,
                         unsigned k) noexcept {
    const unsigned bits = t.size * 8;
    // Drops bits above the type's size. The test for 64 is needed because shifting a 64-bit value
    // by 64 is undefined.
    if (bits < 64) raw &= (uint64_t{1} << bits) - 1;
    uint64_t wide = raw;
    if (t.kind == value_kind::boolean) {
        wide = raw != 0 ? 1 : 0;
    } else if (t.kind == value_kind::signed_int && bits < 64) {
        const uint64_t sign = uint64_t{1} << (bits - 1);
        // Flipping the sign bit and subtracting it extends the sign. INT -2 is 0xFFFE; flipped it
        // is 0x7FFE, and less 0x8000 it is -2 in 64 bits. Over two registers this gives 0xFFFF and
        // 0xFFFE, where plain zero extension would read as 65534.
        wide = (raw ^ sign) - sign;  // sign-extended to 64 bits
    }
    // Register 0 is the most significant with the big word order.
    const unsigned from_low = order == word_order::big ? count - 1 - k : k;
    // With two registers and 0x12345678, the big order sends 0x1234 and then 0x5678, the little
    // order the reverse. The bytes inside a register are not affected.
    return static_cast<uint16_t>(wide >> (16 * from_low));
}

// The reverse of encode_register, but strict: a number that the type or the given range cannot
// hold yields nothing instead of being cut. The result is the raw bits at the type's own size.
std::optional<uint64_t> decode_registers(value_type t, word_order order,
                                         std::span<const uint16_t> regs,
                                         const std::optional<std::pair<int64_t, int64_t>> &range) noexcept {
    const auto count = static_cast<unsigned>(regs.size());
    // More than four registers would not fit the 64 bits they are gathered in.
    if (count == 0 || count > 4) return std::nullopt;
    uint64_t wide = 0;
    for (unsigned k = 0; k < count; ++k) {
        const unsigned from_low = order == word_order::big ? count - 1 - k : k;
        wide |= uint64_t{regs[k]} << (16 * from_low);
    }
    const unsigned wire_bits = 16 * count;
    const unsigned bits = t.size * 8;
    int64_t as_signed = 0;
    uint64_t raw = 0;
    switch (t.kind) {
    case value_kind::real32:
    case value_kind::real64:
        // Leaves before the range check at the end, so a range has no effect on floating-point
        // values.
        return wide;  // the bits as they are
    case value_kind::boolean:
        if (wide > 1) return std::nullopt;
        raw = wide;
        as_signed = static_cast<int64_t>(wide);
        break;
    case value_kind::unsigned_int:
        // The bits above the type must be 0: a USINT in one register accepts 0x00FF and refuses
        // 0x0100.
        if (bits < 64 && wide >> bits != 0) return std::nullopt;
        raw = wide;
        if (wide > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            // Only a 64-bit unsigned value gets here; a subrange bound is signed.
            if (range) return std::nullopt;
            return raw;
        }
        as_signed = static_cast<int64_t>(wide);
        break;
    case value_kind::signed_int: {
        // The registers carry the value sign-extended to their width.
        if (wire_bits < 64) {
            const uint64_t sign = uint64_t{1} << (wire_bits - 1);
            as_signed = static_cast<int64_t>((wide ^ sign) - sign);
        } else {
            as_signed = static_cast<int64_t>(wide);
        }
        if (bits < 64) {
            const int64_t lo = -(int64_t{1} << (bits - 1)), hi = (int64_t{1} << (bits - 1)) - 1;
            // The check is made on the widened value. For a SINT in one register, 0xFF80 is -128
            // and is accepted, with 0x80 as raw bits; 0x0080 is 128, above 127, and is refused
            // although its low byte is the same.
            if (as_signed < lo || as_signed > hi) return std::nullopt;
            raw = static_cast<uint64_t>(as_signed) & ((uint64_t{1} << bits) - 1);
        } else {
            raw = static_cast<uint64_t>(as_signed);
        }
        break;
    }
    }
    // Both bounds belong to the range. Booleans and integers get here, with as_signed holding
    // their numeric value.
    if (range && (as_signed < range->first || as_signed > range->second)) return std::nullopt;
    return raw;
}

uint16_t address_map::register_of(const binding &b, uint64_t raw, unsigned k) const noexcept {
    const cell_info &c = cells_[b.cell];
    return encode_register({c.kind, c.size}, b.count, settings_.order, raw, k);
}

std::optional<uint64_t> address_map::value_of(const binding &b,
                                              std::span<const uint16_t> regs) const noexcept {
    // A value is decoded from all its registers or not at all; a part of one is refused.
    if (regs.size() != b.count) return std::nullopt;
    const cell_info &c = cells_[b.cell];
    return decode_registers({c.kind, c.size}, settings_.order, regs, locations_[b.cell].range);
}

std::string address_map::text() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-16s  %-11s  %-20s  %-9s  %-6s  %s\n", "Modbus table", "address",
                  "variable", "IEC", "type", "access");
    out += line;
    // Rows follow the sorted bindings, by table and then by address, so an input variable has two
    // rows: its read-only place and its writable one.
    for (const binding &b : bindings_) {
        const location &l = locations_[b.cell];
        std::snprintf(line, sizeof line, "%-16s  %-11s  %-20s  %-9s  %-6s  %s\n", table_name(b.space),
                      range_text(b).c_str(), l.name.c_str(), l.address.c_str(), l.type.c_str(),
                      access_text(b));
        out += line;
    }
    return out;
}

std::string address_map::json() const {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const binding &b : bindings_) {
        const location &l = locations_[b.cell];
        // The last address is included, so a single register has first equal to last. The ordered
        // JSON type keeps the keys in the order written here.
        rows.push_back({{"table", table_name(b.space)},
                        {"first", b.first},
                        {"last", b.first + b.count - 1},
                        {"variable", l.name},
                        {"address", l.address},
                        {"type", l.type},
                        {"access", b.writable ? (b.writes_input ? "write input" : "read/write") : "read"}});
    }
    nlohmann::ordered_json doc = {
        {"word_order", settings_.order == word_order::big ? "big" : "little"},
        {"input_offset", settings_.input_offset},
        {"map", rows}};
    return doc.dump(2);
}

}  // namespace plc::modbus
