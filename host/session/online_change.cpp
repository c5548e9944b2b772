// online_change.cpp - see online_change.h.
#include "online_change.h"

#include <atomic>
#include <cstring>

#include "retain_migration.h"

namespace plc_host {

namespace {

// What must agree for a value to be carried: the type, its size, and for a
// located variable its address (a value never moves to another terminal).
retained::keyed key_of(const variable &v) {
    std::string type = v.type;
    if (v.located()) type += " AT " + v.address;
    return {v.name, type, static_cast<uint32_t>(v.element().size)};
}

std::vector<retained::keyed> keys_of(const variable_map &m) {
    std::vector<retained::keyed> k;
    k.reserve(m.size());
    for (const variable &v : m.all()) k.push_back(key_of(v));
    return k;
}

// The bytes of a variable's value in its module: the I/O image cell of a
// located variable, the value at the head of its cell otherwise. Null when
// the module has none for it.
uint8_t *value_bytes(const module &m, const variable &v) {
    if (v.located()) return m.io_byte(v);
    if (kind_of(v.type_code) != cell_kind::value || v.index >= m.rows().size()) return nullptr;
    return static_cast<uint8_t *>(m.rows()[v.index].cell);
}

}  // namespace

change_plan plan_change(const variable_map &from, const variable_map &to) {
    const std::vector<retained::keyed> before = keys_of(from), after = keys_of(to);
    const retained::pairing p = retained::pair_by_path(before, after);
    change_plan plan;
    change_report &r = plan.report;
    r.from_id = from.plc_id();
    r.to_id = to.plc_id();
    for (auto [f, t] : p.same) {
        plan.copies.emplace_back(static_cast<uint32_t>(f), static_cast<uint32_t>(t));
        r.carried.push_back(to.all()[t].name);
    }
    for (std::size_t t : p.added) r.added.push_back(to.all()[t].name);
    for (std::size_t f : p.dropped) r.dropped.push_back(from.all()[f].name);
    for (auto [f, t] : p.retyped) {
        r.retyped.push_back(to.all()[t].name + " (" + before[f].type + " -> " + after[t].type + ")");
        r.warnings.push_back("type changed, reset to its initial value: " + r.retyped.back());
    }
    if (from.tick_ns() != 0 && to.tick_ns() != 0 && from.tick_ns() != to.tick_ns())
        r.warnings.push_back("the new program's base tick is " + std::to_string(to.tick_ns() / 1000000) +
                             " ms, the running one's " + std::to_string(from.tick_ns() / 1000000) + " ms");
    return plan;
}

void copy_state(const module &from, const variable_map &from_map, const module &to, const variable_map &to_map,
                const change_plan &plan) {
    for (auto [f, t] : plan.copies) {
        const variable &a = from_map.all()[f];
        const variable &b = to_map.all()[t];
        uint8_t *src = value_bytes(from, a);
        uint8_t *dst = value_bytes(to, b);
        if (src == nullptr || dst == nullptr) continue;
        const std::size_t n = b.element().size;
        if (a.located()) {
            // Host threads (a Modbus client, the I/O master) write the image
            // at any time, one relaxed access per byte or word as here.
            for (std::size_t i = 0; i < n; ++i) module::store(dst + i, module::load(src + i));
        } else {
            std::memcpy(dst, src, n);
        }
    }
}

std::string report_text(const change_report &r) {
    std::string out = "online change from " + (r.from_id.empty() ? std::string("(no identifier)") : r.from_id) +
                      " to " + (r.to_id.empty() ? std::string("(no identifier)") : r.to_id) + ": " +
                      std::to_string(r.carried.size()) + " carried, " + std::to_string(r.added.size()) + " new, " +
                      std::to_string(r.dropped.size()) + " dropped, " + std::to_string(r.retyped.size()) +
                      " type changed\n";
    auto list = [&](const char *what, const std::vector<std::string> &names) {
        if (names.empty()) return;
        out += what;
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : " ") + names[i];
        out += "\n";
    };
    list("new:", r.added);
    list("dropped:", r.dropped);
    for (const std::string &w : r.warnings) out += "warning: " + w + "\n";
    return out;
}

}  // namespace plc_host
