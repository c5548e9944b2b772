// module_size.cpp - see module_size.h.
#include "module_size.h"

#include <limits>

#include "plc_limits.h"

namespace plcb {

namespace {

constexpr uint64_t saturated = std::numeric_limits<uint64_t>::max();

uint64_t add(uint64_t a, uint64_t b) { return a > saturated - b ? saturated : a + b; }
uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > saturated / b ? saturated : a * b; }

// The map entries of one value of type `t`, as the emitter lists them: a
// scalar is one, an array its element's times its length, a structure or a
// block instance the sum of its members (a block's temporaries and
// externals are not part of it).
uint64_t entries_of(const Type *t, int depth) {
    // Types cannot contain themselves once checked; the bound only keeps a
    // type the checker let through by mistake from recursing without end.
    if (!t || depth > 1000) return 0;
    switch (t->kind) {
        case Type::array: {
            uint64_t n = entries_of(t->element, depth + 1);
            for (const auto &[lo, hi] : t->dims) n = mul(n, hi >= lo ? static_cast<uint64_t>(hi - lo) + 1 : 0);
            return n;
        }
        case Type::structure: {
            uint64_t n = 0;
            for (const auto &mem : t->members) n = add(n, entries_of(mem.type, depth + 1));
            return n;
        }
        case Type::block: {
            uint64_t n = 0;
            if (t->pou)
                for (const auto &v : t->pou->vars)
                    if (v->section != VarSection::temp && v->section != VarSection::external)
                        n = add(n, entries_of(v->type, depth + 1));
            return n;
        }
        default: return t->is_scalar() ? 1 : 0;
    }
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

uint64_t map_entry_count(const Model &m) {
    uint64_t n = 0;
    for (const auto &r : m.resources)
        for (const auto &inst : r->instances)
            for (const auto &v : inst.program->vars)
                if (v->section != VarSection::temp && v->section != VarSection::external) n = add(n, entries_of(v->type, 0));
    for (const auto &g : m.globals) n = add(n, entries_of(g->type, 0));
    return n;
}

std::string map_entries_refusal(uint64_t entries) {
    uint64_t least = mul(entries, plc::limits::min_map_entry_bytes);
    if (least <= plc::limits::max_map_bytes) return "";
    return "the program's data has " + std::to_string(entries) + " elementary variables, and its variable map would take "
           "at least " + (least == saturated ? std::string("2^64 bytes") : std::to_string(least) + " bytes") +
           "; plc-host reads a map of at most " + mib(plc::limits::max_map_bytes) +
           " (make the arrays smaller or fewer)";
}

std::string map_size_refusal(uint64_t bytes) {
    if (bytes <= plc::limits::max_map_bytes) return "";
    return "the variable map would take " + std::to_string(bytes) + " bytes; plc-host reads a map of at most " +
           mib(plc::limits::max_map_bytes) + " (make the arrays smaller or fewer, or the names shorter)";
}

}  // namespace plcb
