// variables.cpp - parsing and lookup of the variable map, value texts.
#include "variables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "embedded.h"

namespace plc_host {

namespace {

// Indexed by the element index of a type code.
constexpr element_type kElements[20] = {
    {"REAL", 4, true, false},  {"LREAL", 8, true, false}, {"SINT", 1, true, true},
    {"INT", 2, true, true},    {"DINT", 4, true, true},   {"LINT", 8, true, true},
    {"USINT", 1, false, true}, {"UINT", 2, false, true},  {"UDINT", 4, false, true},
    {"ULINT", 8, false, true}, {"TIME", 8, true, false},  {"BYTE", 1, false, true},
    {"WORD", 2, false, true},  {"DWORD", 4, false, true}, {"LWORD", 8, false, true},
    {"BOOL", 1, false, true},  {"STRING", 127, false, false}, {"DATE", 8, true, false},
    {"TOD", 8, true, false},   {"DT", 8, true, false},
};
// Position of the BOOL row in kElements. BOOL is recognised by comparing an element's address with
// this row, so the number must follow the row if the table is reordered. Codes 15, 35 and 55 all
// reduce to it.
constexpr uint32_t kBoolElement = 15;

// The cast to unsigned char matters because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// "%IX0.4", "%QW3", "%MD10": %, the area I, Q or M, then a bit location
// (X, digits, '.', digits) or a B, W, D or L location (digits).
bool valid_address(std::string_view a) {
    // The length test comes first so that the indexing here and substr(3) below stay within the
    // text; the shortest address that passes has one digit, as in %QW3. Letters must be upper
    // case.
    if (a.size() < 4 || a[0] != '%' || (a[1] != 'I' && a[1] != 'Q' && a[1] != 'M')) return false;
    auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    const std::string_view rest = a.substr(3);
    if (a[2] == 'X') {
        // Splits at the first dot. A second dot lands in the right-hand part and fails the digits
        // test, so %IX0.1.2 is refused.
        std::size_t dot = rest.find('.');
        return dot != std::string_view::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
    }
    return (a[2] == 'B' || a[2] == 'W' || a[2] == 'D' || a[2] == 'L') && digits(rest);
}

// Levenshtein distance: the fewest insertions, deletions and replacements that turn a into b. One
// row of the table is kept and overwritten for each character of a, so memory grows with b alone.
// From "lamps" to "lamp" the result is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the value from the previous row. It is saved before being
            // overwritten because the next column needs it as its diagonal.
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Reads a whole text as an unsigned number, decimal or with a 0x prefix. Signs and blanks are not
// accepted, so a caller must strip a minus itself.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    int base = 10;
    // A bare "0x" is too short to count as a prefix; it is read as decimal, stops at the x and is
    // refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // Besides overflow and non-digits, this refuses trailing text: "12a" converts to 12 but ends
    // before the text does.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

// The null result for codes from 60 up matters to variable::element(), which dereferences it
// unchecked. variable_map::parse refuses such codes, so entries of a parsed map always have an
// element.
const element_type *element_of(uint32_t type_code) noexcept {
    if (type_code >= 60) return nullptr;
    return &kElements[type_code % 20];
}

// Codes come in three runs of 20 over the same element types: 3 is an INT value cell, 23 an INT
// pointer cell and 43 an INT output cell. Code 60 would also come out as output, so parse checks
// element_of first.
cell_kind kind_of(uint32_t type_code) noexcept {
    if (type_code >= 40) return cell_kind::output;
    if (type_code >= 20) return cell_kind::pointer;
    return cell_kind::value;
}

std::string variable::pointer_symbol() const {
    if (!located()) return {};
    std::string s = "__" + address.substr(1);
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

std::string variable::label() const { return located() ? name + " (" + address + ")" : name; }

// The size limit is that of raw_value, 8 bytes, which leaves out STRING with its 127.
bool variable::traceable() const {
    const element_type *e = element_of(type_code);
    return e != nullptr && e->size <= 8;
}

// Tries the BOOL words first, then refuses non-integral types, then range-checks a number and
// returns its bits cut to the element's width. `expected` may be null and is left untouched on
// success.
std::optional<raw_value> parse_value(const variable &v, std::string_view text,
                                     std::string *expected) {
    const element_type &e = v.element();
    if (&e == &kElements[kBoolElement]) {
        static const char *const kTrue[] = {"1", "true", "on"};
        static const char *const kFalse[] = {"0", "false", "off"};
        for (const char *t : kTrue)
            if (iequals(text, t)) return 1;
        for (const char *f : kFalse)
            if (iequals(text, f)) return 0;
        if (expected) *expected = "a BOOL: 0, 1, TRUE or FALSE";
        return std::nullopt;
    }
    // Must come before the width arithmetic: past this point sizes are 1, 2, 4 or 8 bytes, so the
    // shifts below stay within 64 bits.
    if (!e.integral) {
        if (expected) *expected = std::string("nothing: plc-host cannot write values of type ") + e.name;
        return std::nullopt;
    }
    const unsigned bits = static_cast<unsigned>(e.size * 8);
    // Shifting a 64-bit word by 64 is undefined, so the 8-byte types get their mask separately.
    // For 2 bytes the mask is 0xFFFF.
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    auto say = [&] {
        if (expected) *expected = std::string("a whole number that fits ") + e.name;
        return std::nullopt;
    };
    // The sign is taken off here and the magnitude parsed without it, so "--5" fails on its second
    // minus.
    bool negative = !text.empty() && text[0] == '-';
    std::optional<uint64_t> magnitude = parse_unsigned(negative ? text.substr(1) : text);
    if (!magnitude) return say();
    if (!e.is_signed) {
        // Any minus is refused for an unsigned type, even "-0". Bits outside the mask mean the
        // number is too large: 256 for a BYTE.
        if (negative || (*magnitude & ~mask) != 0) return say();
        return *magnitude;
    }
    // The negative side reaches one further than the positive. For INT the limit is 32768, so
    // -32768 passes while 32768 is refused.
    const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
    if (negative ? *magnitude > limit : *magnitude >= limit) return say();
    // Negates in unsigned arithmetic, which cannot overflow even for the smallest LINT. The mask
    // then drops the upper bits: -1 as an INT becomes 0xFFFF.
    uint64_t two = negative ? (~*magnitude + 1) : *magnitude;
    return two & mask;
}

int64_t signed_value(const variable &v, raw_value value) {
    const element_type &e = v.element();
    // Eight-byte values already fill the word and need no extension. Unsigned ones are only cast,
    // so a ULINT above the int64_t maximum comes back negative; format_value therefore prints
    // unsigned types without calling this.
    if (!e.is_signed || e.size >= 8) return static_cast<int64_t>(value);
    const unsigned bits = static_cast<unsigned>(e.size * 8);
    const uint64_t sign = uint64_t{1} << (bits - 1);
    // Flipping the sign bit and subtracting it again copies it into the upper bits. For INT
    // 0xFFFF: 0x7FFF minus 0x8000 wraps to -1; for 5 the two steps cancel out.
    return static_cast<int64_t>((value ^ sign) - sign);
}

std::string format_value(const variable &v, raw_value value) {
    const element_type &e = v.element();
    if (e.integral) {
        if (e.is_signed) return std::to_string(signed_value(v, value));
        return std::to_string(value);
    }
    char buf[32];
    // Non-integral types are shown as raw bits, padded to two hex digits per byte: a REAL holding
    // 1.0 reads 0x3f800000.
    std::snprintf(buf, sizeof buf, "0x%0*llx", static_cast<int>(e.size * 2),
                  static_cast<unsigned long long>(value));
    return buf;
}

bool same_value(const variable &v, raw_value a, raw_value b) {
    if (&v.element() == &kElements[kBoolElement]) return (a != 0) == (b != 0);
    return a == b;
}

// Checks the rows in order and gives up at the first fault, so a caller gets either a complete map
// or none. The checks on a row build on each other: the type code is known to be valid before its
// element and cell kind are used.
std::optional<variable_map> variable_map::parse(std::string_view text, std::string *error) {
    auto fail = [&](const std::string &why) -> std::optional<variable_map> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The false argument turns off exceptions; bad JSON yields a discarded value, tested on the
    // next line.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail("the variable map is not valid JSON");
    if (!doc.is_object() || !doc.contains("variables") || !doc["variables"].is_array())
        return fail("the variable map has no \"variables\" array");
    variable_map map;
    if (doc.contains("program") && doc["program"].is_string()) map.program_ = doc["program"];
    if (doc.contains("instance") && doc["instance"].is_string()) map.instance_ = doc["instance"];
    std::set<std::string> names, addresses;
    for (const nlohmann::json &row : doc["variables"]) {
        const std::string where = "variable " + std::to_string(map.vars_.size());
        if (!row.is_object()) return fail(where + " is not an object");
        // Gives nullopt for a missing key or a wrong type, but an empty string for a permitted
        // null. That is how a null address becomes a variable that is not located.
        auto text_field = [&](const char *key, bool may_be_null) -> std::optional<std::string> {
            if (!row.contains(key)) return std::nullopt;
            if (row[key].is_null() && may_be_null) return std::string();
            if (!row[key].is_string()) return std::nullopt;
            return row[key].get<std::string>();
        };
        variable v;
        // The index must equal the row's position, because find uses a typed index directly as a
        // subscript into vars_. Negative numbers and fractions are refused before the value is
        // read.
        if (!row.contains("index") || !row["index"].is_number_unsigned() ||
            row["index"].get<uint64_t>() != map.vars_.size())
            return fail(where + ": \"index\" must be " + std::to_string(map.vars_.size()));
        v.index = static_cast<uint32_t>(map.vars_.size());
        auto name = text_field("name", false);
        auto address = text_field("address", true);
        auto kind = text_field("kind", false);
        auto type = text_field("type", false);
        if (!name || name->empty() || !address || !kind || !type)
            return fail(where + ": needs \"name\", \"address\" (text or null), \"kind\", \"type\"");
        // Compared as 64 bits before narrowing, so a huge code cannot wrap into range. Code 60
        // passes here and gets its own message below.
        if (!row.contains("type_code") || !row["type_code"].is_number_unsigned() ||
            row["type_code"].get<uint64_t>() > 60)
            return fail(where + ": \"type_code\" must be 0 to 60");
        v.name = *name;
        v.address = *address;
        v.kind = *kind;
        v.type = *type;
        v.type_code = row["type_code"].get<uint32_t>();
        const element_type *e = element_of(v.type_code);
        if (e == nullptr) return fail(where + " (" + v.name + ") has no debuggable type");
        if (v.type != e->name)
            return fail(where + " (" + v.name + "): type " + v.type + " does not match type code " +
                        std::to_string(v.type_code));
        cell_kind k = kind_of(v.type_code);
        if (k == cell_kind::value && v.located())
            return fail(where + " (" + v.name + ") has an address but a value-cell type code");
        // Pointer and output cells need an address, and an empty one fails the form check.
        // Together with the check above, a variable is located exactly when its code is 20 or
        // more.
        if (k != cell_kind::value) {
            if (!valid_address(v.address))
                return fail(where + " (" + v.name + ") needs an address like %IX0.1, %QW2 or %MD4");
            // A memory location may be bound either way; an input is never
            // an output cell, an output always is.
            if (v.address[1] != 'M' && (k == cell_kind::output) != v.output())
                return fail(where + " (" + v.name + "): address " + v.address +
                            " does not match type code " + std::to_string(v.type_code));
        }
        // Names are compared in lower case because find ignores case; "Lamp" and "LAMP" could not
        // be told apart there. Addresses need no folding, as their form allows capitals only.
        if (!names.insert(lower(v.name)).second) return fail("variable name " + v.name + " appears twice");
        if (v.located() && !addresses.insert(v.address).second)
            return fail("address " + v.address + " appears twice");
        map.vars_.push_back(std::move(v));
    }
    return map;
}

// The static is built on the first call and then shared, so references and pointers into it hold
// until the program ends. A broken embedded map aborts, leaving callers no error to handle.
const variable_map &variable_map::builtin() {
    static const variable_map map = [] {
        std::string error;
        auto parsed = parse(embedded::variable_map_json, &error);
        if (!parsed) {
            // The build embeds application/variables.json, which the tests check.
            std::fprintf(stderr, "plc-host: the built-in variable map is broken: %s\n", error.c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return map;
}

// Returns a pointer into vars_, which is good only as long as the map is. Text is tried as an
// index first, then row by row as a name or address, and the first matching row wins.
const variable *variable_map::find(std::string_view text) const {
    if (text.empty()) return nullptr;
    std::string_view t = text;
    if (t[0] == '#') t.remove_prefix(1);
    // All-digit text is settled here, with or without '#': an index that is too large or overflows
    // gives nullptr and is not tried as a name.
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        uint64_t index = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
        if (ec == std::errc() && end == t.data() + t.size() && index < vars_.size())
            return &vars_[index];
        return nullptr;
    }
    std::string key = lower(text);
    std::string instance = lower(instance_) + ".";
    // The instance prefix is removed only at the very start, and the dot is part of it, so a name
    // that merely begins with the same letters stays whole.
    if (!instance_.empty() && key.rfind(instance, 0) == 0) key.erase(0, instance.size());
    for (const variable &v : vars_) {
        if (lower(v.name) == key) return &v;
        if (v.located()) {
            std::string a = lower(v.address);
            if (a == key || a.substr(1) == key) return &v;
        }
    }
    return nullptr;
}

// Scores each variable by the better of its name and its address without '%', keeps those within a
// tolerance, and returns labels rather than bare names.
std::vector<std::string> variable_map::near_names(std::string_view text, std::size_t limit) const {
    std::string key = lower(text);
    if (!key.empty() && key[0] == '%') key.erase(0, 1);
    struct candidate {
        std::size_t score;
        std::size_t index;
        std::string shown;
    };
    std::vector<candidate> found;
    for (const variable &v : vars_) {
        std::size_t best = std::numeric_limits<std::size_t>::max();
        std::string forms[2] = {lower(v.name), v.located() ? lower(v.address.substr(1)) : std::string()};
        for (const std::string &form : forms) {
            if (form.empty()) continue;
            std::size_t d = edit_distance(key, form);
            // A name that contains what was typed, or the other way round, is
            // near whatever the lengths.
            if (!key.empty() && (form.find(key) != std::string::npos || key.find(form) != std::string::npos))
                d = std::min<std::size_t>(d, 1);
            best = std::min(best, d);
        }
        // Two edits are allowed for short texts and a third of the length for longer ones: 4
        // characters allow 2, 12 allow 4.
        std::size_t allowed = std::max<std::size_t>(2, key.size() / 3);
        if (best <= allowed) found.push_back({best, v.index, v.label()});
    }
    // A stable sort keeps map order among equal scores, so the list cut off at limit is the same
    // on each run.
    std::stable_sort(found.begin(), found.end(),
                     [](const candidate &a, const candidate &b) { return a.score < b.score; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].shown);
    return out;
}

std::string variable_map::unknown_message(std::string_view text) const {
    std::string msg = "unknown variable \"" + std::string(text) + "\"";
    std::vector<std::string> near = near_names(text);
    if (!near.empty()) {
        msg += "; near names: ";
        for (std::size_t i = 0; i < near.size(); ++i) msg += (i ? ", " : "") + near[i];
    }
    msg += " (plc-host vars lists them all)";
    return msg;
}

}  // namespace plc_host
