// retain_migration.cpp - the mapping of retained values between layouts
// (see retain_migration.h).
#include "retain_migration.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "iec_text.h"

namespace plc_host::retained {

namespace {

}  // namespace

// Indexes the slots by upper-case path to find a repeated name, then sorts them by offset to find
// an overlap; the first problem met ends the check. Gaps between slots are accepted here, so a
// caller that needs full coverage must add up the sizes itself, as prepare_module does.
bool check(const layout &l, std::string *why) {
    auto fail = [&](const std::string &text) {
        if (why) *why = text;
        return false;
    };
    std::vector<const slot *> order;
    std::map<std::string, const slot *> paths;
    for (const slot &s : l.slots) {
        if (s.path.empty()) return fail("a retained variable has no path");
        // The sum is taken in 64 bits: in 32, offset 4294967295 plus size 2 would wrap to 1 and
        // pass. A slot may end exactly at the end of the area.
        if (s.size == 0 || uint64_t{s.offset} + s.size > l.size)
            return fail(s.path + " lies outside the retained area of " + std::to_string(l.size) + " bytes");
        if (!paths.emplace(iec::upper_case(s.path), &s).second) return fail(s.path + " appears twice");
        order.push_back(&s);
    }
    std::sort(order.begin(), order.end(), [](const slot *a, const slot *b) { return a->offset < b->offset; });
    // Once sorted, neighbours are enough: if each slot ends at or before the next one's start, no
    // two can overlap. A slot at 0 of size 4 clashes with one at 2 (4 > 2) but not with one at 4.
    for (std::size_t i = 1; i < order.size(); ++i)
        if (uint64_t{order[i - 1]->offset} + order[i - 1]->size > order[i]->offset)
            return fail(order[i - 1]->path + " and " + order[i]->path + " overlap");
    return true;
}

// Turns each slot into one string and sorts the strings, so the order of the slots does not count.
// The plc_id is not compared; a caller that cares about it must do so itself.
bool same_slots(const layout &a, const layout &b) {
    if (a.size != b.size || a.slots.size() != b.slots.size()) return false;
    auto key = [](const layout &l) {
        std::vector<std::string> k;
        for (const slot &s : l.slots)
            k.push_back(std::to_string(s.offset) + ' ' + std::to_string(s.size) + ' ' + s.type + ' ' + iec::upper_case(s.path));
        std::sort(k.begin(), k.end());
        return k;
    };
    return key(a) == key(b);
}

pairing pair_by_path(const std::vector<keyed> &from, const std::vector<keyed> &to) {
    std::map<std::string, std::size_t> before;
    // emplace leaves an existing entry alone, which is what makes the first of two equal paths
    // win.
    for (std::size_t i = 0; i < from.size(); ++i) before.emplace(iec::upper_case(from[i].path), i);
    pairing p;
    std::vector<bool> used(from.size(), false);
    std::map<std::string, bool> seen;
    for (std::size_t i = 0; i < to.size(); ++i) {
        const std::string key = iec::upper_case(to[i].path);
        if (!seen.emplace(key, true).second) continue;
        auto it = before.find(key);
        if (it == before.end()) {
            p.added.push_back(i);
            continue;
        }
        const keyed &old = from[it->second];
        used[it->second] = true;
        // N as INT of 2 bytes against N as DINT of 4 is retyped; N against n with equal type and
        // size is same. Unlike paths, types are compared with regard to case.
        if (old.type != to[i].type || old.size != to[i].size) p.retyped.emplace_back(it->second, i);
        else p.same.emplace_back(it->second, i);
    }
    // A repeated path's later entries are never marked used. The index test keeps them out of
    // dropped, where they would report a variable that may well have been carried.
    for (std::size_t i = 0; i < from.size(); ++i)
        if (!used[i] && before.at(iec::upper_case(from[i].path)) == i) p.dropped.push_back(i);
    return p;
}

std::optional<std::vector<uint8_t>> migrate(const layout &from, std::span<const uint8_t> old_area, const layout &to,
                                            std::span<const uint8_t> initial, report *out) {
    // Everything after this relies on these checks: they keep the copies below inside both areas.
    // On nullopt *out is left as it was.
    if (!check(from, nullptr) || !check(to, nullptr) || old_area.size() != from.size || initial.size() != to.size)
        return std::nullopt;
    auto keys = [](const layout &l) {
        std::vector<keyed> k;
        for (const slot &s : l.slots) k.push_back({s.path, s.type, s.size});
        return k;
    };
    const pairing p = pair_by_path(keys(from), keys(to));
    report r;
    // Starting from the initial values means that a new or retyped variable needs no step of its
    // own; carried ones are overwritten below.
    std::vector<uint8_t> area(initial.begin(), initial.end());
    // The report in the new layout's order, as the variables are there.
    std::vector<int> kind(to.slots.size(), 0);  // 0 new, 1 carried, 2 retyped
    std::vector<std::size_t> source(to.slots.size(), 0);
    // The pairing holds its groups in separate lists, so they are spread over per-slot arrays to
    // let one pass report them in layout order.
    for (auto [f, t] : p.same) kind[t] = 1, source[t] = f;
    for (auto [f, t] : p.retyped) kind[t] = 2, source[t] = f;
    for (std::size_t i = 0; i < to.slots.size(); ++i) {
        const slot &s = to.slots[i];
        if (kind[i] == 1) {
            // Each side uses its own offset: a 2-byte value at 6 in the old layout may land at 2
            // in the new one. The size is the same on both sides, or the pair would be in retyped.
            std::memcpy(area.data() + s.offset, old_area.data() + from.slots[source[i]].offset, s.size);
            r.carried.push_back({s.path, s.type, ""});
        } else {
            r.reset.push_back({s.path, s.type, kind[i] == 2 ? from.slots[source[i]].type : ""});
        }
    }
    for (std::size_t f : p.dropped) r.dropped.push_back({from.slots[f].path, from.slots[f].type, ""});
    if (out) *out = std::move(r);
    return area;
}

std::string format(const layout &l) {
    // One variable a line, so that the file reads and diffs well.
    std::string text = "{\n  \"plc_id\": " + nlohmann::json(l.plc_id).dump() +
                       ",\n  \"retain_size\": " + std::to_string(l.size) + ",\n  \"variables\": [";
    for (std::size_t i = 0; i < l.slots.size(); ++i) {
        const slot &s = l.slots[i];
        // ordered_json keeps the keys as written here, so equal layouts give equal text, which
        // prepare compares. The replace handler substitutes invalid UTF-8 in a row instead of
        // throwing.
        nlohmann::ordered_json row = {{"path", s.path}, {"type", s.type}, {"offset", s.offset}, {"size", s.size}};
        text += (i ? ",\n    " : "\n    ") + row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return text + (l.slots.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

std::optional<layout> parse(std::string_view text, std::string *why) {
    auto fail = [&](const std::string &reason) -> std::optional<layout> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // With exceptions switched off, malformed text comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    // Accepts an unsigned integer up to 4294967295 and refuses negative numbers, fractions and
    // anything larger, so the narrowing to 32 bits loses nothing.
    auto whole = [](const nlohmann::json &j, const char *key, uint32_t *out) {
        if (!j.contains(key) || !j[key].is_number_unsigned() || j[key].get<uint64_t>() > UINT32_MAX) return false;
        *out = j[key].get<uint32_t>();
        return true;
    };
    layout l;
    if (!doc.contains("plc_id") || !doc["plc_id"].is_string()) return fail("no \"plc_id\"");
    l.plc_id = doc["plc_id"].get<std::string>();
    if (!whole(doc, "retain_size", &l.size)) return fail("no \"retain_size\"");
    if (!doc.contains("variables") || !doc["variables"].is_array()) return fail("no \"variables\" array");
    for (const nlohmann::json &v : doc["variables"]) {
        slot s;
        if (!v.is_object() || !v.contains("path") || !v["path"].is_string() || !v.contains("type") ||
            !v["type"].is_string() || !whole(v, "offset", &s.offset) || !whole(v, "size", &s.size))
            return fail("a variable needs \"path\", \"type\", \"offset\" and \"size\"");
        s.path = v["path"].get<std::string>();
        s.type = v["type"].get<std::string>();
        l.slots.push_back(std::move(s));
    }
    std::string reason;
    if (!check(l, &reason)) return fail(reason);
    return l;
}

}  // namespace plc_host::retained
