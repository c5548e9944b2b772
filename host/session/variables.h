// variables.h - the map of the module's debug variables, and their values.
//
// The module names a variable only by its index in the debug table and a type
// code. The map (OUT.json beside a module that plc-build made,
// application/variables.json built into plc-host for the built-in one) gives
// each index its name in the program, its IEC address when it is located, its
// kind and its type, so that people can name variables the way the program
// does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values.h"

namespace plc_host {

enum class cell_kind { value, pointer, output };
cell_kind kind_of(uint32_t type_code) noexcept;

struct variable {
    uint32_t index = 0;
    // How plc-host shows and takes it: the path from the program instance
    // (QX0_1, IX0_0_OFF_EDGE.Q, A[3], P.X), with the instance in front when
    // the module has several program instances (S.RATIO_OK).
    std::string name;
    std::string path;      // the map's "name": the path alone
    std::string instance;  // the map's "instance"; empty for a configuration global or when not given
    std::string address;   // %QX0.1, %IW3, %MD10, or empty when not located
    std::string kind;      // located output, located input, internal, block input...
    std::string type;      // BOOL, INT, ...
    uint32_t type_code = 0;
    std::string symbol;    // the I/O image cell (var3) of a located variable, when the map names it
    bool retain = false;
    // Where a retained variable's bytes lie in the retained data area (the
    // map's "retain_offset"); empty for a variable the retain file doesn't hold.
    std::optional<uint32_t> retain_offset;
    value_type vtype;      // element, enumerators, subrange

    bool located() const { return !address.empty(); }
    bool input() const { return address.size() > 1 && address[1] == 'I'; }
    bool output() const { return address.size() > 1 && address[1] == 'Q'; }
    // The module's pointer variable of a located variable: %IX0.4 -> __IX0_4, %IW3 -> __IW3.
    std::string pointer_symbol() const;
    // Name and address for messages: "QX0_1 (%QX0.1)".
    std::string label() const;
    const element_type &element() const { return *element_of(type_code); }
    // Traced, read and forced by plc-host: every row with a debuggable type.
    bool traceable() const;
};

// Parses text as a value of v's type (see values.h for the literals). On
// failure returns nullopt and sets `expected` to what would have been
// accepted, with the range.
std::optional<raw_value> parse_value(const variable &v, std::string_view text, std::string *expected,
                                     bool quoted = false);
// The value as a person types it back.
std::string format_value(const variable &v, const raw_value &value);
int64_t signed_value(const variable &v, const raw_value &value);
// Equality as the program sees it.
bool same_value(const variable &v, const raw_value &a, const raw_value &b);

// One program instance of the module.
struct program_instance {
    std::string name;     // INSTANCE0
    std::string symbol;   // RES0__INSTANCE0
    std::string program;  // PROGRAM0
    std::string resource, task;
    uint64_t interval_ns = 0;
    int64_t priority = 0;
};

class variable_map {
public:
    // Parses and checks a map: indices 0..n-1 in order, unique names and
    // addresses, IEC addresses (%IX0.1, %QW3, %MD10, ...) of the size of
    // their type, kinds consistent with type codes, enumerators and subrange
    // bounds that fit the type. On failure returns nullopt with the reason in
    // *error.
    static std::optional<variable_map> parse(std::string_view json, std::string *error);
    // The map of the application built with this plc-host.
    static const variable_map &builtin();

    const std::vector<variable> &all() const { return vars_; }
    std::size_t size() const { return vars_.size(); }
    const std::string &program() const { return program_; }
    const std::string &instance_symbol() const { return instance_; }
    const std::vector<program_instance> &instances() const { return instances_; }
    // The module's base tick as the map gives it (0 when it does not).
    uint64_t tick_ns() const { return tick_ns_; }
    // Several program instances: names carry the instance in front.
    bool qualified() const { return qualified_; }
    // The module's identifier (the map's "plc_id", hexadecimal text for
    // PLC_ID), empty when the map gives none; and its retained size.
    const std::string &plc_id() const { return plc_id_; }
    std::optional<uint32_t> retain_size() const { return retain_size_; }

    // Finds a variable, case-insensitively, by its name (QX0_1,
    // IX0_0_OFF_EDGE.Q, S.RATIO_OK; also with the instance's symbol in front:
    // RES0__INSTANCE0.QX0_1), by its path alone when only one instance has
    // it, by IEC address (%QX0.1 or QX0.1, %IW3), or by index (12 or #12).
    // nullptr when none matches, or when a bare path is ambiguous.
    const variable *find(std::string_view text) const;
    // The variables whose path is `text` in more than one instance.
    std::vector<const variable *> ambiguous(std::string_view text) const;
    // Up to `limit` names close to text, closest first.
    std::vector<std::string> near_names(std::string_view text, std::size_t limit = 8) const;
    // Why find() found nothing: "unknown variable "X"; near names: A, B
    // (plc-host vars lists them all)", or for an ambiguous path "variable
    // "X" is ambiguous: S.X, T.X".
    std::string unknown_message(std::string_view text) const;

private:
    std::string program_;
    std::string instance_;
    std::vector<program_instance> instances_;
    uint64_t tick_ns_ = 0;
    bool qualified_ = false;
    std::string plc_id_;
    std::optional<uint32_t> retain_size_;
    std::vector<variable> vars_;
};

}  // namespace plc_host
