// variables.cpp - parsing and lookup of the variable map, value texts.
#include "variables.h"

#include "iec_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "embedded.h"
#include "iec_text.h"

namespace plc_host {

namespace {

// An address as the map writes it, in the IEC value library's grammar and
// its canonical spelling ("%IX0.4", "%QW3", "%MD10"): the pointer of a
// located variable is named after this text, so another spelling of the
// same address would name another pointer.
// On a refusal *problem says why ("" when only the spelling is off).
bool valid_address(std::string_view a, char *size, const char **problem) {
    iec::address parsed;
    iec::address_status s = iec::parse_address(a, &parsed);
    // The general form says enough for most refusals; these two it doesn't.
    const bool specific = s == iec::address_status::bit_out_of_range || s == iec::address_status::only_bits_have_bit;
    *problem = specific ? iec::address_problem(s) : "";
    // On this path size stays unset, so a caller may read it only after a true result.
    if (s != iec::address_status::ok) return false;
    char buf[32];
    // The round trip enforces the canonical spelling: the parsed address is written out again and
    // must equal the input character for character. A text that parses but comes back different is
    // refused with an empty problem, because its status was ok.
    iec::writer w{buf, sizeof buf};
    iec::format_address(w, parsed);
    if (std::string_view(buf, w.n) != a) return false;
    *size = parsed.size;
    return true;
}

}  // namespace

// A type code joins two facts: its band of twenty gives the cell kind and the remainder within the
// band gives the element type. So 7 is a value cell, 27 a pointer and 47 an output, all of element
// 7; parse() relies on the same split when it takes the code modulo 20.
cell_kind kind_of(uint32_t type_code) noexcept {
    if (type_code >= 40) return cell_kind::output;
    if (type_code >= 20) return cell_kind::pointer;
    return cell_kind::value;
}

// The leading percent sign is dropped and the dot replaced because neither can stand in a C
// identifier. A variable that is not located gives an empty string, which also keeps substr(1)
// away from an empty address.
std::string variable::pointer_symbol() const {
    if (!located()) return {};
    std::string s = "__" + address.substr(1);
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

std::string variable::label() const { return located() ? name + " (" + address + ")" : name; }

// parse() refuses a row whose type code has no element type, so this holds for each variable of a
// parsed map.
bool variable::traceable() const { return element_of(type_code) != nullptr; }

// Only the value type matters here, so the variable's enumerators and subrange take part in the
// parsing while its name and address do not.
std::optional<raw_value> parse_value(const variable &v, std::string_view text, std::string *expected,
                                     bool quoted) {
    return parse_value(v.vtype, text, expected, quoted);
}

std::string format_value(const variable &v, const raw_value &value) { return format_value(v.vtype, value); }

int64_t signed_value(const variable &v, const raw_value &value) { return signed_value(v.vtype, value); }

bool same_value(const variable &v, const raw_value &a, const raw_value &b) { return same_value(v.vtype, a, b); }

// The map is built in a local and handed over only at the end, so a caller gets a complete,
// checked map or nothing. The first problem ends the parse, and error may be null when the reason
// is not wanted.
std::optional<variable_map> variable_map::parse(std::string_view text, std::string *error) {
    auto fail = [&](const std::string &why) -> std::optional<variable_map> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The last argument turns exceptions off: malformed text gives a discarded value, tested on
    // the next line, instead of a throw.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail("the variable map is not valid JSON");
    // The object test has to come first, and contains() before each lookup: indexing a missing key
    // would insert it in this mutable document, and is undefined for the const rows further down.
    if (!doc.is_object() || !doc.contains("variables") || !doc["variables"].is_array())
        return fail("the variable map has no \"variables\" array");
    variable_map map;
    std::set<std::string> names, addresses;
    // The program and instance texts are optional, and a value of another type is ignored rather
    // than refused.
    if (doc.contains("program") && doc["program"].is_string()) map.program_ = doc["program"];
    if (doc.contains("instance") && doc["instance"].is_string()) map.instance_ = doc["instance"];
    if (doc.contains("tick_ns")) {
        // The unsigned test turns away negative numbers and anything written as a floating-point
        // number, such as 1e6.
        if (!doc["tick_ns"].is_number_unsigned()) return fail("\"tick_ns\" must be a whole number of nanoseconds");
        map.tick_ns_ = doc["tick_ns"].get<uint64_t>();
    }
    if (doc.contains("plc_id")) {
        // A value that is not text becomes an empty string here, so the emptiness test below
        // refuses it along with a truly empty one.
        const std::string id = doc["plc_id"].is_string() ? doc["plc_id"].get<std::string>() : std::string();
        // Two digits make one byte, hence the even length: "0a1f" passes and "0a1" does not. The
        // cast to unsigned char is needed because isxdigit is undefined for negative values.
        const bool hex = !id.empty() && id.size() % 2 == 0 && id.size() <= 128 &&
                         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        if (!hex) return fail("\"plc_id\" must be pairs of hexadecimal digits (at most 128)");
        map.plc_id_ = id;
    }
    // This has to be read before the variables, whose retain offsets are checked against it. The
    // size is compared as 64 bits before it is narrowed, so a value too large is refused instead
    // of wrapping.
    if (doc.contains("retain_size")) {
        if (!doc["retain_size"].is_number_unsigned() || doc["retain_size"].get<uint64_t>() > UINT32_MAX)
            return fail("\"retain_size\" must be a whole number of bytes");
        map.retain_size_ = doc["retain_size"].get<uint32_t>();
    }
    if (doc.contains("instances")) {
        if (!doc["instances"].is_array()) return fail("\"instances\" must be an array");
        std::set<std::string> seen;
        for (const nlohmann::json &in : doc["instances"]) {
            // The number in the message is the count of entries accepted so far, which is the
            // zero-based position of the current one.
            const std::string where = "instance " + std::to_string(map.instances_.size());
            if (!in.is_object() || !in.contains("name") || !in["name"].is_string() ||
                in["name"].get<std::string>().empty())
                return fail(where + " needs a \"name\"");
            program_instance p;
            p.name = in["name"];
            // Optional text: a missing key or a value of another type leaves the field empty and
            // is no error.
            auto text_of = [&](const char *key, std::string *out) {
                if (in.contains(key) && in[key].is_string()) *out = in[key].get<std::string>();
            };
            text_of("symbol", &p.symbol);
            text_of("program", &p.program);
            text_of("resource", &p.resource);
            text_of("task", &p.task);
            if (in.contains("interval_ns") && in["interval_ns"].is_number_unsigned())
                p.interval_ns = in["interval_ns"].get<uint64_t>();
            // Unlike the interval, a priority may be negative, so any integer is taken. Other
            // values leave it at 0.
            if (in.contains("priority") && in["priority"].is_number_integer()) p.priority = in["priority"].get<int64_t>();
            // Names are compared with their case folded, as find() does, so two instances that
            // differ only in case would be indistinguishable there. The check must precede the
            // move below, which empties p.
            if (!seen.insert(iec::fold_case(p.name)).second) return fail("instance name " + p.name + " appears twice");
            map.instances_.push_back(std::move(p));
        }
    }
    // Collects the distinct instance names that rows use, so that a map without an "instances"
    // list can still be recognised as having several.
    std::set<std::string> variable_instances;
    for (const nlohmann::json &row : doc["variables"]) {
        const std::string where = "variable " + std::to_string(map.vars_.size());
        if (!row.is_object()) return fail(where + " is not an object");
        // Three outcomes: the text itself, an empty string for a null where null is allowed, and
        // nullopt for a missing key or a wrong type.
        auto text_field = [&](const char *key, bool may_be_null) -> std::optional<std::string> {
            if (!row.contains(key)) return std::nullopt;
            if (row[key].is_null() && may_be_null) return std::string();
            if (!row[key].is_string()) return std::nullopt;
            return row[key].get<std::string>();
        };
        variable v;
        // Each row must carry its own position. That makes the index usable as a subscript into
        // vars_, which find() depends on for "12" and "#12".
        if (!row.contains("index") || !row["index"].is_number_unsigned() ||
            row["index"].get<uint64_t>() != map.vars_.size())
            return fail(where + ": \"index\" must be " + std::to_string(map.vars_.size()));
        v.index = static_cast<uint32_t>(map.vars_.size());
        auto name = text_field("name", false);
        // A null address means not located and becomes an empty string, but the key itself must be
        // there.
        auto address = text_field("address", true);
        auto kind = text_field("kind", false);
        auto type = text_field("type", false);
        if (!name || name->empty() || !address || !kind || !type)
            return fail(where + ": needs \"name\", \"address\" (text or null), \"kind\", \"type\"");
        if (!row.contains("type_code") || !row["type_code"].is_number_unsigned() ||
            row["type_code"].get<uint64_t>() > 60)
            return fail(where + ": \"type_code\" must be 0 to 60");
        // Both start as the bare path. The name may get its instance in front only after all rows
        // are read.
        v.path = v.name = *name;
        v.address = *address;
        v.kind = *kind;
        v.type = *type;
        v.type_code = row["type_code"].get<uint32_t>();
        // The limit of 60 above is only a coarse bound; this lookup decides whether the code
        // stands for a type that can be handled.
        const element_type *e = element_of(v.type_code);
        if (e == nullptr) return fail(where + " (" + v.name + ") has no debuggable type");
        if (v.type != e->name)
            return fail(where + " (" + v.name + "): type " + v.type + " does not match type code " +
                        std::to_string(v.type_code));
        // Removes the cell kind and leaves the element: 27 and 47 both give 7.
        v.vtype.element = v.type_code % 20;
        if (row.contains("instance") && !row["instance"].is_null()) {
            if (!row["instance"].is_string() || row["instance"].get<std::string>().empty())
                return fail(where + " (" + v.name + "): \"instance\" must be a name or null");
            v.instance = row["instance"];
            variable_instances.insert(iec::fold_case(v.instance));
        }
        if (row.contains("size") &&
            (!row["size"].is_number_unsigned() || row["size"].get<uint64_t>() != e->size))
            return fail(where + " (" + v.name + "): \"size\" must be " + std::to_string(e->size) + ", the size of " +
                        e->name);
        if (row.contains("retain")) {
            if (!row["retain"].is_boolean()) return fail(where + " (" + v.name + "): \"retain\" must be true or false");
            v.retain = row["retain"];
        }
        if (row.contains("retain_offset")) {
            const nlohmann::json &off = row["retain_offset"];
            // The order of the tests matters: the offset must be known to be unsigned, and the
            // retained size to be present, before either is read. With 100 retained bytes, a
            // 4-byte variable may start at 96 but not at 97.
            if (!v.retain || !off.is_number_unsigned() || !map.retain_size_ ||
                off.get<uint64_t>() + e->size > *map.retain_size_)
                return fail(where + " (" + v.name +
                            "): \"retain_offset\" must be an offset in the retained area, on a retained variable");
            v.retain_offset = off.get<uint32_t>();
        }
        if (row.contains("symbol") && !row["symbol"].is_null()) {
            if (!row["symbol"].is_string() || row["symbol"].get<std::string>().empty())
                return fail(where + " (" + v.name + "): \"symbol\" must be a name or null");
            v.symbol = row["symbol"];
        }
        if (row.contains("enum")) {
            const nlohmann::json &en = row["enum"];
            if (!e->integral || v.vtype.element == elem_bool || !en.is_array() || en.empty())
                return fail(where + " (" + v.name + "): \"enum\" must be a list of names, on an integer type");
            for (const nlohmann::json &n : en) {
                if (!n.is_string() || n.get<std::string>().empty())
                    return fail(where + " (" + v.name + "): \"enum\" must be a list of names");
                v.vtype.enumerators.push_back(n);
            }
            // Enumerators are limited to the number of non-negative values of the type, so the
            // sign bit is left out: a signed 1-byte type allows 128 names, an unsigned one 256.
            // The test for fewer than 64 bits must come first, as shifting a 64-bit one by 64 is
            // undefined.
            const unsigned bits = static_cast<unsigned>(e->size * 8) - (e->is_signed ? 1 : 0);
            if (bits < 64 && v.vtype.enumerators.size() > (uint64_t{1} << bits))
                return fail(where + " (" + v.name + "): more enumerators than " + e->name + " holds");
        }
        if (row.contains("range")) {
            const nlohmann::json &r = row["range"];
            // Unsigned is tested first because the library's integer test is true for unsigned
            // numbers too, and a bound above the int64_t maximum would not survive the signed
            // path.
            auto bound = [&](const nlohmann::json &b) -> std::optional<whole> {
                if (b.is_number_unsigned()) return whole::of_unsigned(b.get<uint64_t>());
                if (b.is_number_integer()) return whole::of(b.get<int64_t>());
                return std::nullopt;
            };
            std::optional<whole> lo, hi;
            if (r.is_array() && r.size() == 2) lo = bound(r[0]), hi = bound(r[1]);
            // Equal bounds are allowed, so [5, 5] is a valid range. Both must be present before
            // they are compared, and short-circuiting ensures that.
            bool ok = e->integral && v.vtype.element != elem_bool && lo && hi && !(*hi < *lo);
            if (ok) {
                // The bounds must be values of the type.
                std::string ignored;
                // A fresh value type with the element alone, so the bounds are judged by the
                // type's own limits and not by this variable's enumerators. For a 1-byte unsigned
                // type, [0, 300] fails here on its upper bound.
                value_type plain;
                plain.element = v.vtype.element;
                ok = parse_value(plain, lo->text(), &ignored).has_value() &&
                     parse_value(plain, hi->text(), &ignored).has_value();
            }
            if (!ok)
                return fail(where + " (" + v.name + "): \"range\" must be [low, high], values of " + e->name);
            // Both bounds can be dereferenced here, since ok is true only when both were read.
            v.vtype.range = std::make_pair(*lo, *hi);
        }
        cell_kind k = kind_of(v.type_code);
        if (k == cell_kind::value && v.located())
            return fail(where + " (" + v.name + ") has an address but a value-cell type code");
        if (k != cell_kind::value) {
            char size = 0;
            const char *problem = "";
            if (!valid_address(v.address, &size, &problem)) {
                if (*problem != '\0') return fail(where + " (" + v.name + "): address " + v.address + ": " + problem);
                return fail(where + " (" + v.name + ") needs an address like %IX0.1, %QW3 or %MD10");
            }
            // Inputs are read through the pointer kind, outputs forced through
            // the output kind; memory may be either.
            const bool memory = v.address[1] == 'M';
            if (!memory && (k == cell_kind::output) != v.output())
                return fail(where + " (" + v.name + "): address " + v.address +
                            " does not match type code " + std::to_string(v.type_code));
            // A bit address is matched by element type, since its width is not a byte count. The
            // other letters compare widths, and a string is refused whatever its size.
            const bool fits = size == 'X' ? v.vtype.element == elem_bool
                                          : iec::address_bytes(size) == e->size && v.vtype.element != elem_string;
            if (!fits)
                return fail(where + " (" + v.name + "): address " + v.address + " does not hold " +
                            std::string(e->name) + " (X for BOOL, B 1 byte, W 2, D 4, L 8)");
        }
        // Comparing plain text is enough to find a repeated address, because valid_address() has
        // admitted just one spelling of each.
        if (v.located() && !addresses.insert(v.address).second)
            return fail("address " + v.address + " appears twice");
        map.vars_.push_back(std::move(v));
    }
    // With several program instances every name carries its instance.
    map.qualified_ = map.instances_.size() > 1 || variable_instances.size() > 1;
    // A second pass is needed because whether names are qualified is known only after the last
    // row. Uniqueness is checked on the finished names, so S.X and T.X may share the path X, while
    // a variable without an instance keeps its bare name.
    for (variable &v : map.vars_) {
        if (map.qualified_ && !v.instance.empty()) v.name = v.instance + "." + v.path;
        if (!names.insert(iec::fold_case(v.name)).second) return fail("variable name " + v.name + " appears twice");
    }
    return map;
}

// The map is parsed once, on first use; initialisation of a local static is thread-safe, and the
// reference stays valid until the program exits.
const variable_map &variable_map::builtin() {
    static const variable_map map = [] {
        std::string error;
        auto parsed = parse(embedded::variable_map_json, &error);
        if (!parsed) {
            // The build embeds application/variables.json, which the tests check.
            std::fprintf(stderr, "plc-host: the built-in variable map is broken: %s\n", error.c_str());
            // The function returns a reference and has no way to report failure, so there is
            // nothing to go on with.
            std::abort();
        }
        return std::move(*parsed);
    }();
    return map;
}

// The forms are tried in a fixed order: index, full name or address, instance in front of the
// path, then the bare path. The result points into the map's own storage and must not outlive it.
const variable *variable_map::find(std::string_view text) const {
    if (text.empty()) return nullptr;
    std::string_view t = text;
    // The mark is dropped only for the index test. The key used for names further down is made
    // from the whole text.
    if (t[0] == '#') t.remove_prefix(1);
    // The emptiness test keeps a lone "#" from counting as a number, since all_of is true for an
    // empty range.
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        uint64_t index = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
        if (ec == std::errc() && end == t.data() + t.size() && index < vars_.size())
            return &vars_[index];
        // Text made of digits alone is an index and nothing else: one out of range, or too long
        // for 64 bits, ends the search without trying names.
        return nullptr;
    }
    const std::string key = iec::fold_case(text);
    for (const variable &v : vars_) {
        if (iec::fold_case(v.name) == key) return &v;
        if (v.located()) {
            std::string a = iec::fold_case(v.address);
            // An address matches with or without its percent sign, so both %QX0.1 and QX0.1 find
            // the same variable.
            if (a == key || a.substr(1) == key) return &v;
        }
    }
    // An instance's symbol (RES0__INSTANCE0.X) or, with one instance, its
    // name in front of the path.
    auto in_instance = [&](const std::string &prefix, const std::string &instance) -> const variable * {
        // The dot belongs to the prefix, so instance S does not claim a text that starts with S2.
        const std::string p = iec::fold_case(prefix) + ".";
        if (prefix.empty() || key.rfind(p, 0) != 0) return nullptr;
        const std::string rest = key.substr(p.size());
        // When names are not qualified, paths are unique and the row's instance is ignored, as it
        // may well be empty. Otherwise the row must belong to the instance whose prefix matched.
        for (const variable &v : vars_)
            if (iec::fold_case(v.path) == rest && (!qualified_ || iec::fold_case(v.instance) == iec::fold_case(instance))) return &v;
        return nullptr;
    };
    for (const program_instance &in : instances_) {
        if (const variable *v = in_instance(in.symbol, in.name)) return v;
        if (const variable *v = in_instance(in.name, in.name)) return v;
    }
    // A map without an instance list may still name a single one at its top level; that text
    // serves as the prefix here.
    if (instances_.empty())
        if (const variable *v = in_instance(instance_, std::string())) return v;
    // A path that only one instance has may be given bare.
    const variable *only = nullptr;
    for (const variable &v : vars_) {
        if (iec::fold_case(v.path) != key) continue;
        // A second hit makes the path ambiguous, and null is returned rather than the first match.
        // ambiguous() then collects the candidates.
        if (only != nullptr) return nullptr;
        only = &v;
    }
    return only;
}

std::vector<const variable *> variable_map::ambiguous(std::string_view text) const {
    std::vector<const variable *> out;
    // What find() can resolve is not ambiguous, even if the path occurs more than once: with a
    // global X beside S.X, the text X is the global's full name.
    if (find(text) != nullptr) return out;
    const std::string key = iec::fold_case(text);
    for (const variable &v : vars_)
        if (iec::fold_case(v.path) == key) out.push_back(&v);
    // The result is empty or holds at least two entries, so callers need only test for empty.
    if (out.size() < 2) out.clear();
    return out;
}

std::vector<std::string> variable_map::near_names(std::string_view text, std::size_t limit) const {
    std::string key = iec::fold_case(text);
    // The percent sign is dropped here and from the addresses below, so that it does not count
    // towards the distance.
    if (!key.empty() && key[0] == '%') key.erase(0, 1);
    struct candidate {
        std::size_t score;
        std::size_t index;
        std::string shown;
    };
    std::vector<candidate> found;
    for (const variable &v : vars_) {
        std::size_t best = std::numeric_limits<std::size_t>::max();
        std::string forms[2] = {iec::fold_case(v.name), v.located() ? iec::fold_case(v.address.substr(1)) : std::string()};
        for (const std::string &form : forms) {
            if (form.empty()) continue;
            // The containment rule below caps the distance at 1 and leaves an exact match at 0. It
            // skips an empty key, because an empty string is found within every name.
            std::size_t d = iec::name_distance(key, form);
            // A name that contains what was typed, or the other way round, is
            // near whatever the lengths.
            if (!key.empty() && (form.find(key) != std::string::npos || key.find(form) != std::string::npos))
                d = std::min<std::size_t>(d, 1);
            best = std::min(best, d);
        }
        // Longer texts may differ more: up to 8 characters allow a distance of 2, 9 allow 3 and 12
        // allow 4.
        std::size_t allowed = std::max<std::size_t>(2, key.size() / 3);
        if (best <= allowed) found.push_back({best, v.index, v.label()});
    }
    // The stable sort keeps names of equal distance in the order of the debug table.
    std::stable_sort(found.begin(), found.end(),
                     [](const candidate &a, const candidate &b) { return a.score < b.score; });
    std::vector<std::string> out;
    // The limit applies after sorting, so it is the farthest names that are cut.
    for (std::size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].shown);
    return out;
}

// Meant for a text that find() has just failed on; one that it resolves would still be reported as
// unknown. Ambiguity is checked first because the exact candidates help more than similar names.
std::string variable_map::unknown_message(std::string_view text) const {
    std::vector<const variable *> several = ambiguous(text);
    if (!several.empty()) {
        std::string msg = "variable \"" + std::string(text) + "\" is ambiguous: it is ";
        for (std::size_t i = 0; i < several.size(); ++i) msg += (i ? ", " : "") + several[i]->label();
        return msg + "; write the instance in front";
    }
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
