// lower.cpp - the plan of a checked model: names, then evaluation order.
#include <set>

#include "names.h"
#include "plan.h"

namespace plcb {

namespace {

struct Lowering {
    const Model &m;
    Plan plan;
    // Every name taken at namespace scope, by an entity or as the stem of
    // its functions: a later entity that would take one again gets a number.
    std::set<std::string> taken;

    std::string unique(const std::string &name) {
        std::string n = name;
        for (int k = 2; !taken.insert(n).second; ++k) n = name + "__" + std::to_string(k);
        return n;
    }

    void names() {
        // The exported names first, so that nothing else can move them.
        for (const auto &r : m.resources)
            for (const auto &i : r->instances) taken.insert(i.symbol);
        for (const auto &c : m.located) taken.insert(c.symbol);
        for (const auto &p : m.pous)
            if (p->exported) plan.pou_names[p.get()] = unique(cpp_name(p->name, NameScope::namespace_));
        for (const auto &r : m.resources) {
            plan.resource_names[r.get()] = unique(cpp_name(r->name, NameScope::namespace_));
            for (const auto &t : r->tasks) plan.task_names[t.get()] = unique(cpp_name(t->name, NameScope::namespace_));
        }
        for (const auto &p : m.pous)
            if (!p->exported) plan.pou_names[p.get()] = unique(cpp_name(p->name, NameScope::namespace_));
        for (const Type *st : m.structs) {
            plan.type_names[st] = unique(cpp_name(st->name, NameScope::namespace_));
            auto &members = plan.member_names[st];
            for (const auto &mem : st->members) members.push_back(cpp_name(mem.name, NameScope::member));
        }
        for (const auto &p : m.pous)
            for (const auto &v : p->vars) {
                // EN and ENO are the fixed first members of every block.
                bool implicit = p->kind == PouKind::function_block && !v->decl;
                plan.var_names[v.get()] = implicit ? v->name : cpp_name(v->name, NameScope::member);
            }
        for (const auto &g : m.globals) plan.var_names[g.get()] = cpp_name(g->name, NameScope::member) + "__g_";
    }
};

}  // namespace

Plan lower(const Model &m) {
    Lowering l{m, {}, {}};
    l.names();
    return std::move(l.plan);
}

}  // namespace plcb
