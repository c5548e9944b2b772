// variable_list.cpp - the listing of the variable map (see variable_list.h).
#include "variable_list.h"

#include <algorithm>
#include <cstdio>

#include "iec_text.h"

namespace plc_host {

// Both the filters and the names are folded, so the match ignores case. The rows returned point
// into `map`, which must outlive them, and `matched` is written without a check, so it may not be
// null.
std::vector<const variable *> variables_holding(const variable_map &map, const std::vector<std::string> &filters,
                                                std::vector<bool> *matched) {
    std::vector<std::string> folded;
    for (const std::string &f : filters) folded.push_back(iec::fold_case(f));
    matched->assign(filters.size(), false);
    std::vector<const variable *> rows;
    for (const variable &v : map.all()) {
        // With no filters every variable is a row, and *matched comes back empty.
        bool shown = folded.empty();
        const std::string name = iec::fold_case(v.name), address = iec::fold_case(v.address);
        // The loop goes on after a hit: stopping there would leave a later filter that picks the
        // same variable marked as having found nothing.
        for (std::size_t i = 0; i < folded.size(); ++i)
            if (name.find(folded[i]) != std::string::npos || address.find(folded[i]) != std::string::npos) {
                (*matched)[i] = true;
                shown = true;
            }
        if (shown) rows.push_back(&v);
    }
    return rows;
}

std::string variable_table(const std::vector<const variable *> &rows) {
    // The narrowest widths are those of the built-in program's names, so
    // that its listing reads as it always has.
    std::size_t name_w = 18, address_w = 8, kind_w = 15, type_w = 6;
    // First pass: the widths must be final before the header is laid out, because the header uses
    // them too.
    for (const variable *v : rows) {
        name_w = std::max(name_w, v->name.size());
        address_w = std::max(address_w, v->address.size());
        kind_w = std::max(kind_w, v->kind.size());
        type_w = std::max(type_w, v->type.size());
    }
    auto padded = [](const std::string &s, std::size_t width) {
        // The sizes are unsigned, so the comparison keeps an entry wider than its column from
        // wrapping round to a huge padding count.
        return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
    };
    auto line = [&](const std::string &index, const std::string &name, const std::string &address,
                    const std::string &kind, const std::string &type, const std::string &rest) {
        // The index is set to the right in five places, so "12" gets three blanks before it.
        return std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + "  " + padded(name, name_w) + " " +
               padded(address, address_w) + " " + padded(kind, kind_w) + " " + padded(type, type_w) + " " + rest +
               "\n";
    };
    std::string out = line("index", "name", "address", "kind", "type", "code");
    for (const variable *pv : rows) {
        const variable &v = *pv;
        // Goes after the type code in the last column, which is not padded, so its length moves
        // nothing else.
        std::string more;
        if (!v.vtype.enumerators.empty()) {
            more += "  one of";
            for (std::size_t i = 0; i < v.vtype.enumerators.size(); ++i)
                more += (i ? ", " : " ") + v.vtype.enumerators[i];
        }
        if (v.vtype.range) more += "  " + v.vtype.range->first.text() + " to " + v.vtype.range->second.text();
        if (v.retain) more += "  retained";
        out += line(std::to_string(v.index), v.name, v.address, v.kind, v.type, std::to_string(v.type_code) + more);
    }
    return out;
}

json_object variable_list_json(const variable_map &map, const std::vector<const variable *> &rows) {
    json_object list = json_object::array();
    for (const variable *pv : rows) {
        const variable &v = *pv;
        json_object row = {{"index", v.index}, {"name", v.name},
                           {"address", v.located() ? json_object(v.address) : json_object(nullptr)},
                           {"kind", v.kind}, {"type", v.type}, {"type_code", v.type_code}};
        // When the map is qualified every row has the key, null where there is no instance, so
        // scripts can rely on it; otherwise only rows with an instance carry it.
        if (map.qualified() || !v.instance.empty())
            row["instance"] = v.instance.empty() ? json_object(nullptr) : json_object(v.instance);
        if (!v.vtype.enumerators.empty()) row["enum"] = v.vtype.enumerators;
        if (v.vtype.range) {
            auto bound = [](const whole &w) {
                // One is taken off before the sign is turned and put back after, so that the
                // lowest 64-bit value does not overflow: a magnitude of 2^63 becomes -(2^63 - 1) -
                // 1. For -5 it is -4 - 1. A bound that is not negative stays unsigned and keeps
                // the full range.
                return w.negative ? json_object(-static_cast<int64_t>(w.magnitude - 1) - 1) : json_object(w.magnitude);
            };
            row["range"] = json_object::array({bound(v.vtype.range->first), bound(v.vtype.range->second)});
        }
        if (v.retain) row["retain"] = true;
        list.push_back(std::move(row));
    }
    return {{"program", map.program()}, {"variables", list}};
}

}  // namespace plc_host
