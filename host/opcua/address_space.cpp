// address_space.cpp - the server's tree worked out from the variable map
// (see address_space.h).
#include "address_space.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace plc_host::opcua {

namespace {

// Turns a flat variable map into a plan of folders and variable nodes, folding runs of array
// elements into single array nodes. The constructor sets up the configuration folder and the
// program instances, then run() groups the arrays and walks the variables in map order, creating
// folders as paths need them. The nodes keep pointers to the map's variables, so those must still
// exist when places_by_index reads their indexes to build the reverse lookup.
constexpr const char *default_configuration = "Config0";
constexpr const char *default_resource = "RES0";

// "P.X" -> P, X; "PTS[1].X" -> PTS[1], X. Dots inside brackets stay. Empty
// when the name has an empty part or unbalanced brackets.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    int depth = 0;
    for (char c : path) {
        if (c == '[') ++depth;
        // A closing bracket with none open fails at once; one left open is caught after the loop.
        if (c == ']' && --depth < 0) return {};
        if (c == '.' && depth == 0) {
            if (part.empty()) return {};
            parts.push_back(std::move(part));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            part.clear();
            continue;
        }
        part += c;
    }
    if (depth != 0 || part.empty()) return {};
    parts.push_back(std::move(part));
    return parts;
}

// A[12] -> A and 12; nullopt for anything else (B[1,2], C, D[x]).
std::optional<std::pair<std::string, int64_t>> array_element(const std::string &part) {
    // The first '[' is taken and all up to the final ']' must be one number, so A[1][2] leaves
    // "1][2" and is refused. A negative index such as A[-1] is accepted, and one too large for
    // int64_t gives nullopt.
    const std::size_t open = part.find('[');
    if (open == std::string::npos || open == 0 || part.back() != ']') return std::nullopt;
    const std::string_view digits(part.data() + open + 1, part.size() - open - 2);
    int64_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::make_pair(part.substr(0, open), index);
}

struct instance_place {
    std::string resource, name;
};

class planner {
public:
    explicit planner(const variable_map &map) : map_(map) {
        space_.configuration = default_configuration;
        config_id_ = std::string(plc_object_id) + "/" + space_.configuration;
        add_folder(config_id_, plc_object_id, space_.configuration, false);
        for (const program_instance &p : map.instances())
            instances_[p.name] = {p.resource.empty() ? default_resource : p.resource, p.name};
        if (!map.instances().empty()) {
            // Variables that name no instance and are not globals go under the first instance
            // listed.
            fallback_ = instances_[map.instances().front().name];
        } else {
            // The built-in map names its one instance by symbol: RES0__INSTANCE0.
            const std::string &sym = map.instance_symbol();
            const std::size_t cut = sym.find("__");
            // Both sides of the "__" must be non-empty; otherwise the whole symbol becomes the
            // instance name under the default resource.
            fallback_ = cut == std::string::npos || cut == 0 || cut + 2 >= sym.size()
                            ? instance_place{default_resource, sym.empty() ? "INSTANCE0" : sym}
                            : instance_place{sym.substr(0, cut), sym.substr(cut + 2)};
        }
    }

    // Good for one call only, since the plan is moved out at the end.
    address_space run() {
        // Must come first: the loop below relies on in_array_ and first_of_array_ to tell array
        // elements from single variables.
        group_arrays();
        for (const variable &v : map_.all()) {
            if (in_array_.count(v.index) != 0) {
                // The whole array is added where its first element stands in the map; its other
                // elements are passed over.
                if (first_of_array_.count(v.index) != 0) add_array(arrays_[first_of_array_[v.index]]);
                continue;
            }
            const std::string parent = owner_of(v);
            std::vector<std::string> parts = split_path(v.path);
            variable_node n;
            n.elements = {&v};
            n.iec_type = v.type;
            n.address = v.address;
            // A path that cannot be split still gets a node, directly under its owner with the raw
            // path as its name.
            if (parts.empty()) {
                n.parent = parent;
                n.name = v.path;
                n.id = join(parent_prefix(parent), v.path);
            } else {
                n.parent = folders_for(parent, parts);
                n.name = parts.back();
                n.id = join(parent_prefix(n.parent), parts.back());
            }
            space_.variables.push_back(std::move(n));
        }
        return std::move(space_);
    }

private:
    struct array_group {
        std::string owner;                    // the instance's folder id
        std::vector<std::string> parts;       // the path up to the array, its last part the array's name
        std::vector<std::pair<int64_t, const variable *>> elements;
    };

    static std::string join(const std::string &prefix, const std::string &name) {
        return prefix.empty() ? name : prefix + "." + name;
    }
    // The NodeId text under which a folder's children are named: the
    // instance path of a program instance or a structure; nothing for the
    // configuration (its globals are named by themselves).
    std::string parent_prefix(const std::string &folder_id) const {
        return folder_id == config_id_ ? std::string() : folder_id;
    }

    void add_folder(const std::string &id, const std::string &parent, const std::string &name, bool instance) {
        // Many variables ask for the same folder; the first request creates it and later ones
        // change nothing.
        if (!known_.insert(id).second) return;
        space_.folders.push_back({id, parent, name, instance});
    }

    // The folder a variable's path starts from: its program instance's, or
    // the configuration's for a global.
    std::string owner_of(const variable &v) {
        if (v.instance.empty() && v.kind == "global") return config_id_;
        instance_place p = fallback_;
        if (!v.instance.empty()) {
            auto it = instances_.find(v.instance);
            // An instance the map does not list keeps its own name but is placed under the
            // fallback's resource.
            p = it != instances_.end() ? it->second : instance_place{fallback_.resource, v.instance};
        }
        const std::string resource_id = config_id_ + "/" + p.resource;
        // The resource goes in before the instance, so a parent always precedes its children in
        // the folder list. The instance's id is its bare name, which makes variable ids read like
        // INSTANCE0.X, without configuration or resource.
        add_folder(resource_id, config_id_, p.resource, false);
        add_folder(p.name, resource_id, p.name, true);
        return p.name;
    }

    // Makes the folders of every part but the last; the last folder's id.
    std::string folders_for(const std::string &owner, const std::vector<std::string> &parts) {
        std::string parent = owner;
        // For owner INSTANCE0 and parts P, Q, X this makes INSTANCE0.P and INSTANCE0.P.Q and
        // returns the latter. With a single part the owner itself is returned.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string id = join(parent_prefix(parent), parts[i]);
            add_folder(id, parent, parts[i], false);
            parent = id;
        }
        return parent;
    }

    void group_arrays() {
        std::map<std::string, array_group> groups;
        std::vector<std::string> order;
        for (const variable &v : map_.all()) {
            std::vector<std::string> parts = split_path(v.path);
            if (parts.empty()) continue;
            auto el = array_element(parts.back());
            if (!el) continue;
            // Only the last part loses its index, so PTS[1].A[0] and PTS[2].A[0] fall into
            // different groups, while PTS[1].X is no array element at all.
            parts.back() = el->first;
            const std::string owner = owner_of(v);
            std::string key = owner + "|";
            for (const std::string &p : parts) key += p + ".";
            auto [it, fresh] = groups.try_emplace(key);
            if (fresh) {
                it->second.owner = owner;
                it->second.parts = parts;
                order.push_back(key);
            }
            it->second.elements.emplace_back(el->second, &v);
        }
        for (const std::string &key : order) {
            array_group &g = groups[key];
            // One array only when its elements run on, one index after the
            // other, and are all of one type.
            bool whole = true;
            // Elements are compared in map order, so indexes 1, 2, 3 pass but 1, 2, 4 or 2, 1 do
            // not. A lone element passes without any comparison and becomes an array of one.
            for (std::size_t i = 1; i < g.elements.size(); ++i) {
                const variable &a = *g.elements[i - 1].second, &b = *g.elements[i].second;
                // The array node takes its type from the first element alone, so enumerators and
                // range must agree as well as the type code.
                if (g.elements[i].first != g.elements[i - 1].first + 1 || a.type_code != b.type_code ||
                    a.vtype.enumerators != b.vtype.enumerators || a.vtype.range != b.vtype.range)
                    whole = false;
            }
            // Elements of a rejected group stay out of in_array_, so run() gives each its own
            // node, named with its index, such as A[4].
            if (!whole) continue;
            for (const auto &[index, v] : g.elements) in_array_.insert(v->index);
            // Recorded before the push, when arrays_.size() is still the slot this group will
            // take, and before the move empties g.
            first_of_array_[g.elements.front().second->index] = arrays_.size();
            arrays_.push_back(std::move(g));
        }
    }

    void add_array(const array_group &g) {
        variable_node n;
        n.parent = folders_for(g.owner, g.parts);
        n.name = g.parts.back();
        n.id = join(parent_prefix(n.parent), n.name);
        n.array = true;
        n.lower = g.elements.front().first;
        for (const auto &[index, v] : g.elements) n.elements.push_back(v);
        // Lower bound 1 and three INT elements give "ARRAY [1..3] OF INT".
        n.iec_type = "ARRAY [" + std::to_string(n.lower) + ".." + std::to_string(g.elements.back().first) + "] OF " +
                     n.elements.front()->type;
        space_.variables.push_back(std::move(n));
    }

    const variable_map &map_;
    address_space space_;
    std::string config_id_;
    std::map<std::string, instance_place> instances_;
    instance_place fallback_;
    std::set<std::string> known_;
    std::vector<array_group> arrays_;
    // Indexes of all variables covered by an accepted array, its first element included.
    std::set<uint32_t> in_array_;
    std::map<uint32_t, std::size_t> first_of_array_;  // by the first element's index
};

}  // namespace

address_space plan_address_space(const variable_map &map) { return planner(map).run(); }

// Maps a variable's index to its node and its position within that node: the third element of node
// 4 gives {4, 2}, and a single variable has position 0. Entries no node covers keep SIZE_MAX as
// their node, which callers must check before using it.
std::vector<node_place> places_by_index(const address_space &space, std::size_t variables) {
    std::vector<node_place> out(variables, node_place{SIZE_MAX, 0});
    for (std::size_t n = 0; n < space.variables.size(); ++n)
        for (std::size_t e = 0; e < space.variables[n].elements.size(); ++e) {
            const uint32_t index = space.variables[n].elements[e]->index;
            // An index at or beyond `variables` is skipped rather than growing the table.
            if (index < out.size()) out[index] = {n, e};
        }
    return out;
}

}  // namespace plc_host::opcua
