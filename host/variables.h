// variables.h - the map of the module's debug variables, and their values.
//
// The module names a variable only by its index in the debug table and a type
// code. The map (application/variables.json, built into plc-host) gives each
// index its name in the program, its IEC address when it is located, its kind
// and its type, so that people can name variables the way the program does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

// Element types by element index (type code modulo 20).
struct element_type {
    const char *name;
    std::size_t size;  // bytes as stored and traced; STRING: its full 127 bytes
    bool is_signed;
    bool integral;     // parsed and shown as a whole number (BOOL included)
};

// The element type of a type code 0-59; nullptr for 60 (NO_TYPE) and beyond.
const element_type *element_of(uint32_t type_code) noexcept;

enum class cell_kind { value, pointer, output };
cell_kind kind_of(uint32_t type_code) noexcept;

struct variable {
    uint32_t index = 0;
    std::string name;     // as in the program: QX0_1, IX0_0_OFF_EDGE.Q
    std::string address;  // %QX0.1, or empty when not located
    std::string kind;     // located output, located input, internal, block input...
    std::string type;     // BOOL
    uint32_t type_code = 0;

    bool located() const { return !address.empty(); }
    bool input() const { return address.size() > 1 && address[1] == 'I'; }
    bool output() const { return address.size() > 1 && address[1] == 'Q'; }
    // The module's pointer variable of a located variable: %IX0.4 -> __IX0_4.
    std::string pointer_symbol() const;
    // Name and address for messages: "QX0_1 (%QX0.1)".
    std::string label() const;
    const element_type &element() const { return *element_of(type_code); }
    // Traced by plc-host: a fixed-size type that a sample carries as is.
    bool traceable() const;
};

// A value as plc-host holds it: the element's bytes, little-endian, in the
// low bytes of a 64-bit word.
using raw_value = uint64_t;

// Parses text as a value of v's type. BOOL takes 0, 1, TRUE, FALSE, ON, OFF
// (any case); the integer types take decimal or 0x-hexadecimal numbers in
// range. On failure returns nullopt and sets `expected` to what would have
// been accepted.
std::optional<raw_value> parse_value(const variable &v, std::string_view text,
                                     std::string *expected);
// The value as a person reads it: a number (BOOL 0 or 1; a BOOL byte other
// than 0 and 1 is shown as it is).
std::string format_value(const variable &v, raw_value value);
// Signed types come back sign-extended, so a JSON writer can use the number.
int64_t signed_value(const variable &v, raw_value value);
// Equality as the program sees it: any non-zero BOOL byte is TRUE.
bool same_value(const variable &v, raw_value a, raw_value b);

class variable_map {
public:
    // Parses and checks a map: indices 0..n-1 in order, unique names and
    // addresses, addresses of the form %IXa.b / %QXa.b, kinds consistent
    // with type codes. On failure returns nullopt with the reason in *error.
    static std::optional<variable_map> parse(std::string_view json, std::string *error);
    // The map of the application built with this plc-host.
    static const variable_map &builtin();

    const std::vector<variable> &all() const { return vars_; }
    std::size_t size() const { return vars_.size(); }
    const std::string &program() const { return program_; }

    // Finds a variable by program name (QX0_1, IX0_0_OFF_EDGE.Q, optionally
    // prefixed by the instance name), by IEC address (%QX0.1 or QX0.1), or by
    // index (12 or #12); case-insensitive. nullptr when none matches.
    const variable *find(std::string_view text) const;
    // Up to `limit` names close to text, closest first.
    std::vector<std::string> near_names(std::string_view text, std::size_t limit = 8) const;
    // "unknown variable "X"; near names: A, B (plc-host vars lists them all)"
    std::string unknown_message(std::string_view text) const;

private:
    std::string program_;
    std::string instance_;
    std::vector<variable> vars_;
};

}  // namespace plc_host
