// objects.cpp - methods, EXTENDS, interfaces, ABSTRACT and FINAL as the
// resolver enters them into the model (see objects.h).
//
// A child block holds its parent's variables as copies that point back to
// them (VarInfo::inherited): the child's instance embeds the parent's as its
// first part, so the parent's body and methods run on a child unchanged.
#include "objects.h"

#include <functional>
#include <set>

namespace plcb {

namespace {

// An interface is stored with kind function_block (see index_objects), so the interface_ test has
// to come first: asked after the kind tests it would still work, but asked after the fallback an
// interface would be called a "block" in messages.
const char *kind_word(const PouInfo *p) {
    if (p->interface_) return "interface";
    if (p->kind == PouKind::program) return "program";
    if (p->kind == PouKind::function) return "function";
    return "block";
}

// The input, output and in_out variables in declaration order, which is the order same_signature
// compares them in. Locals and temporaries are left out, so they may differ between a method and
// the one it overrides. The pointers are borrowed from p->vars and go stale if that vector's
// elements are destroyed.
std::vector<const VarInfo *> parameters(const PouInfo *p) {
    std::vector<const VarInfo *> v;
    for (const auto &x : p->vars)
        if (x->section == VarSection::input || x->section == VarSection::in_out || x->section == VarSection::output) v.push_back(x.get());
    return v;
}

// Links between blocks, interfaces and methods are held as pointers to const, yet linking has to
// complete the objects they point at. The model holds them as non-const objects, so casting the
// const away and writing is well defined.
PouInfo *mut(const PouInfo *p) { return const_cast<PouInfo *>(p); }

// Turns the names that follow EXTENDS and IMPLEMENTS into pointers, then passes variables and
// methods down from parent to child and checks the result. It works on the tables index_objects
// has filled and reports errors without stopping, so later steps must cope with a block or
// interface whose bad link was dropped.
struct Linker {
    Model &m;
    Diagnostics &d;

    bool is_block(const PouInfo *p) const { return p->kind == PouKind::function_block && !p->interface_; }

    // The interface named n, or an error saying what the name is instead.
    const PouInfo *interface_named(const Name &n) {
        // Interfaces are looked up first, then the other declarations, so a name that exists but
        // is of the wrong kind gets an exact message. Only a name found in neither table gets a
        // spelling hint, drawn from interface names alone.
        auto it = m.interface_by_key.find(n.key);
        if (it != m.interface_by_key.end()) return it->second;
        auto p = m.pou_by_key.find(n.key);
        if (p != m.pou_by_key.end()) {
            d.error(n.loc, "'" + n.name + "' is a " + kind_word(p->second) + ", not an interface");
            return nullptr;
        }
        std::vector<std::string> names;
        for (const auto &i : m.interfaces) names.push_back(i->name);
        std::string hint = closest_name(n.name, names);
        d.error(n.loc, "unknown interface '" + n.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
        return nullptr;
    }

    // Resolves the parents of each interface, cuts cycles and then copies the parents' prototypes
    // down. Afterwards i->methods holds inherited prototypes too, which is why implementations
    // need not climb from an interface to its parents.
    void parents_of_interfaces() {
        for (auto &i : m.interfaces) {
            if (m.named_types.count(i->key)) {
                d.error(i->ast->name.loc, "'" + i->name + "' is already a type");
                if (auto at = m.type_locs.find(i->key); at != m.type_locs.end()) d.note(at->second, "declared here");
            }
            // For an interface, the implements list holds the interfaces it extends; there can be
            // several. A name that does not resolve is dropped here, so the list in the model
            // holds no null pointers.
            for (const Name &n : i->ast->implements) {
                const PouInfo *j = interface_named(n);
                if (!j) continue;
                if (j == i.get()) { d.error(n.loc, "interface '" + i->name + "' cannot extend itself"); continue; }
                i->implements.push_back(j);
            }
        }
        // A cycle of EXTENDS is cut where it closes, with one error.
        std::set<const PouInfo *> done, path;
        // Depth first: path holds the interfaces being visited now, done the finished ones.
        // Parents are completed before their prototypes are merged. With A extending B and B
        // extending A, visiting A enters B, finds A on the path and removes B's link to A; A keeps
        // its link to B and receives B's prototypes.
        std::function<void(PouInfo *)> visit = [&](PouInfo *i) {
            if (done.count(i)) return;
            path.insert(i);
            // k advances only after a parent is kept. Erasing moves the next parent into slot k,
            // so advancing then would skip it.
            for (size_t k = 0; k < i->implements.size();) {
                const PouInfo *j = i->implements[k];
                if (path.count(j)) {
                    d.error(i->ast->name.loc, "interface '" + i->name + "' extends itself through '" + j->name + "'");
                    i->implements.erase(i->implements.begin() + static_cast<long>(k));
                    continue;
                }
                visit(mut(j));
                ++k;
            }
            path.erase(i);
            done.insert(i);
            // Every prototype of its parents, once.
            for (const PouInfo *j : i->implements)
                for (const auto &[key, proto] : j->methods) {
                    auto own = i->methods.find(key);
                    if (own == i->methods.end()) { i->methods[key] = proto; continue; }
                    // The same prototype can arrive by two routes: if J1 and J2 both extend Base,
                    // an interface extending both meets Base's prototype twice, as the same
                    // pointer. Separate prototypes of one name are accepted as long as their
                    // signatures agree.
                    if (own->second == proto || same_signature(own->second, proto)) continue;
                    d.error(own->second->ast->name.loc, "method '" + own->second->name + "' of interface '" + i->name +
                                                            "' differs from '" + proto->name + "' of interface '" + j->name + "'");
                    d.note(proto->ast->name.loc, "declared here");
                }
        };
        for (auto &i : m.interfaces) visit(i.get());
    }

    // Sets parent only when EXTENDS names another block that may be extended; after any error the
    // link is not made and the remaining steps treat the block without it. The first loop must
    // finish for all blocks before the second looks for cycles, since a parent may be declared
    // after its child.
    void parents_of_blocks() {
        for (auto &p : m.pous) {
            if (!is_block(p.get())) continue;
            const Pou *a = p->ast;
            if (!a->extends.key.empty()) {
                const Name &n = a->extends;
                auto it = m.pou_by_key.find(n.key);
                // Interfaces are kept out of pou_by_key, so without this test first an interface
                // after EXTENDS would be reported as an unknown block.
                if (m.interface_by_key.count(n.key)) {
                    d.error(n.loc, "'" + n.name + "' is an interface; a block IMPLEMENTS it");
                } else if (it == m.pou_by_key.end()) {
                    std::vector<std::string> names;
                    for (const auto &q : m.pous)
                        if (is_block(q.get())) names.push_back(q->name);
                    std::string hint = closest_name(n.name, names);
                    d.error(n.loc, "unknown block '" + n.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                } else if (!is_block(it->second)) {
                    d.error(n.loc, "'" + n.name + "' is a " + kind_word(it->second) + "; a block extends a block");
                } else if (it->second == p.get()) {
                    d.error(n.loc, "block '" + p->name + "' cannot extend itself");
                } else if (it->second->exported) {
                    // Hosts call its exports with its own layout.
                    d.error(n.loc, "block '" + it->second->name + "' is exported by the module and cannot be extended");
                } else if (it->second->is_final) {
                    d.error(n.loc, "block '" + it->second->name + "' is FINAL and cannot be extended");
                    d.note(it->second->ast->name.loc, "declared FINAL here");
                } else {
                    p->parent = it->second;
                }
            }
            std::set<const PouInfo *> seen;
            for (const Name &n : a->implements) {
                const PouInfo *i = interface_named(n);
                if (!i) continue;
                if (!seen.insert(i).second) { d.error(n.loc, "interface '" + i->name + "' is named twice"); continue; }
                p->implements.push_back(i);
            }
        }
        for (auto &p : m.pous) {
            // Climbs from p until the chain ends or repeats. With A extending B and B extending A,
            // the climb from A comes back to A, so A loses its parent and B keeps A as its own.
            // One error is given, because the climb from B then ends at A.
            std::set<const PouInfo *> chain{p.get()};
            for (const PouInfo *q = p->parent; q; q = q->parent)
                if (!chain.insert(q).second) {
                    // A repeat that is not p means p merely leads into a cycle, as C does when it
                    // extends A above. The link to cut belongs to a member of that cycle, so C
                    // keeps its parent.
                    if (q == p.get()) {
                        d.error(p->ast->extends.loc, "block '" + p->name + "' extends itself through '" + p->parent->name + "'");
                        p->parent = nullptr;
                    }
                    break;
                }
        }
    }

    // A child's variables: its parent's (but the parent's VAR_TEMP, which
    // only the parent's body sees), then its own; EN and ENO are the parent's.
    void inherit(PouInfo *p, std::set<const PouInfo *> &done) {
        // Parents come first, whatever the order in m.pous, because the child copies the parent's
        // finished list. With G declaring x, P declaring y and C declaring z, P becomes x, y and C
        // becomes x, y, z. The done set matters for correctness too: a second pass would add the
        // parent's variables again.
        if (!done.insert(p).second || !p->parent) return;
        PouInfo *parent = mut(p->parent);
        inherit(parent, done);
        std::vector<std::unique_ptr<VarInfo>> vars;
        std::map<std::string, VarInfo *> by_key;
        for (const auto &pv : parent->vars) {
            if (pv->section == VarSection::temp) continue;
            auto c = std::make_unique<VarInfo>(*pv);
            // Points to the immediate parent's entry, which may itself be a copy with its own
            // inherited pointer, so the original declaration is reached step by step. The parent's
            // list is already final here, so its entries stay where they are.
            c->inherited = pv.get();
            by_key[c->key] = c.get();
            vars.push_back(std::move(c));
        }
        for (auto &v : p->vars) {
            if (!v->decl) continue;  // its own EN and ENO
            if (auto it = by_key.find(v->key); it != by_key.end()) {
                d.error(v->loc, "variable '" + v->name + "' is already declared in '" + parent->name + "', which '" + p->name + "' extends");
                d.note(it->second->loc, "declared here");
                // The clashing variable is not carried over; the name goes on meaning the parent's
                // variable. The child's VarInfo is destroyed when p->vars is replaced below.
                continue;
            }
            // The raw pointer is taken before the move. Moving a unique_ptr leaves the object at
            // its address, so by_key stays valid.
            by_key[v->key] = v.get();
            vars.push_back(std::move(v));
        }
        p->vars = std::move(vars);
        p->by_key = std::move(by_key);
    }

    // Inherited methods, and the ones a child replaces.
    void method_table(PouInfo *p, std::set<const PouInfo *> &done) {
        if (!done.insert(p).second) return;
        // The block's own methods are copied aside because p->methods is about to be overwritten
        // with the parent's table.
        std::map<std::string, const PouInfo *> own = p->methods;
        if (p->parent) {
            method_table(mut(p->parent), done);
            p->methods = p->parent->methods;
        }
        for (const auto &[key, method] : own) {
            PouInfo *mm = mut(method);
            if (auto v = p->by_key.find(key); v != p->by_key.end()) {
                d.error(mm->ast->name.loc, "method '" + mm->name + "' has the name of a variable of '" + p->name + "'");
                d.note(v->second->loc, "declared here");
            }
            auto base = p->methods.find(key);
            // Without a parent, p->methods is still the block's own table and the search finds mm
            // itself. The pointer test keeps a method from counting as its own override, and lets
            // a stray OVERRIDE reach the error below.
            if (base != p->methods.end() && base->second != mm) {
                const PouInfo *b = base->second;
                if (b->is_final) {
                    d.error(mm->ast->name.loc, "method '" + b->name + "' of '" + b->owner->name + "' is FINAL and cannot be overridden");
                    d.note(b->ast->name.loc, "declared FINAL here");
                } else if (!same_signature(mm, b)) {
                    d.error(mm->ast->name.loc, "method '" + mm->name + "' does not match the method of '" + b->owner->name +
                                                   "' it overrides (same parameters, in order, and the same result)");
                    d.note(b->ast->name.loc, "overridden method declared here");
                }
                // Set even after a FINAL or signature error, and the child's method still replaces
                // the entry, so blocks further down are compared with the nearest version.
                mm->overrides = b;
            } else if (mm->ast->is_override) {
                d.error(mm->ast->name.loc, "method '" + mm->name + "' is marked OVERRIDE, but no block that '" + p->name +
                                               "' extends has a method '" + mm->name + "'");
            }
            p->methods[key] = mm;
        }
    }

    // Every interface method implemented with its signature, every ABSTRACT
    // method implemented by a block that is not ABSTRACT.
    void implementations(const PouInfo *p) {
        // Climbs through the ancestors because a block also owes the methods of interfaces they
        // name, while looking each one up in p's own full table. The climb ends only because
        // parents_of_blocks has cut every cycle.
        for (const PouInfo *q = p; q; q = q->parent)
            for (const PouInfo *i : q->implements)
                for (const auto &[key, proto] : i->methods) {
                    auto it = p->methods.find(key);
                    if (it == p->methods.end()) {
                        // An ABSTRACT block may leave interface methods open. They are demanded
                        // again from each descendant that is not ABSTRACT, since the climb there
                        // reaches this interface.
                        if (p->is_abstract) continue;
                        d.error(p->ast->name.loc, "block '" + p->name + "' does not implement method '" + proto->name + "' of interface '" +
                                                      i->name + "'" + (q == p ? "" : " (which '" + q->name + "' implements)"));
                        d.note(proto->ast->name.loc, "declared here");
                        continue;
                    }
                    // A mismatch is reported once, where the method is declared.
                    if (it->second->owner != p && q != p) continue;
                    if (!same_signature(it->second, proto)) {
                        // An inherited method can fail an interface that only p names. The error
                        // then goes to p, where the interface was added, and not to the ancestor's
                        // method, which was valid there.
                        d.error(it->second->owner == p ? it->second->ast->name.loc : p->ast->name.loc,
                                "method '" + it->second->name + "' of '" + it->second->owner->name +
                                    "' does not match its prototype in interface '" + i->name + "' (same parameters, in order, and the same result)");
                        d.note(proto->ast->name.loc, "prototype declared here");
                    }
                }
        if (p->is_abstract) return;
        // The table holds the most derived versions, so an ABSTRACT entry left here was not
        // replaced anywhere between its owner and p.
        for (const auto &[key, method] : p->methods)
            if (method->is_abstract) {
                d.error(p->ast->name.loc, "block '" + p->name + "' must implement ABSTRACT method '" + method->name + "' of '" +
                                              method->owner->name + "'");
                d.note(method->ast->name.loc, "declared here");
            }
    }

    // The order matters: parent links before anything that climbs them, variables before method
    // tables, and all tables before the checks. m.pous also contains the methods themselves, which
    // is_block filters out in each loop.
    void run() {
        parents_of_interfaces();
        parents_of_blocks();
        std::set<const PouInfo *> inherited, tabled;
        for (auto &p : m.pous)
            if (is_block(p.get())) inherit(p.get(), inherited);
        for (auto &p : m.pous)
            if (is_block(p.get())) method_table(p.get(), tabled);
        // Collected over all blocks before numbering, since a block with no methods or interfaces
        // still needs an id if some other block extends it, wherever that one is declared.
        std::set<const PouInfo *> parents;
        for (auto &p : m.pous)
            if (is_block(p.get())) {
                implementations(p.get());
                if (p->parent) parents.insert(p->parent);
            }
        // Ids run from 1 in the order of m.pous, without gaps. Given a plain block, then Base,
        // then Child extending Base, the plain block is passed over, Base gets 1 and Child gets 2.
        uint32_t next = 1;
        for (auto &p : m.pous)
            if (is_block(p.get()) && (!p->methods.empty() || p->parent || !p->implements.empty() || parents.count(p.get())))
                p->class_id = next++;
    }
};

}  // namespace

// Parameter names count, not just types and order: an input a and an input b of one type do not
// match. The result types are compared only when both have a result. Variables and types must be
// resolved before this is asked.
bool same_signature(const PouInfo *a, const PouInfo *b) {
    if (a->typed != b->typed) return false;
    if (a->typed && !same_type(a->return_type, b->return_type)) return false;
    std::vector<const VarInfo *> pa = parameters(a), pb = parameters(b);
    if (pa.size() != pb.size()) return false;
    for (size_t k = 0; k < pa.size(); ++k)
        if (pa[k]->key != pb[k]->key || pa[k]->section != pb[k]->section || !same_type(pa[k]->type, pb[k]->type)) return false;
    return true;
}

// A block counts as deriving from itself, and a null b gives false. The loop needs a parent chain
// without cycles, as link_objects leaves it.
bool derives_from(const PouInfo *b, const PouInfo *c) {
    for (; b; b = b->parent)
        if (b == c) return true;
    return false;
}

// For an interface, searches its parents recursively; for a block, searches the interfaces named
// by it and by each ancestor. An interface counts as implementing itself. The recursion relies on
// link_objects having cut cycles among interfaces.
bool implements_interface(const PouInfo *from, const PouInfo *to) {
    if (from == to) return true;
    if (from->interface_) {
        for (const PouInfo *j : from->implements)
            if (implements_interface(j, to)) return true;
        return false;
    }
    for (const PouInfo *q = from; q; q = q->parent)
        for (const PouInfo *i : q->implements)
            if (implements_interface(i, to)) return true;
    return false;
}

// Enters interfaces with their prototypes, then the methods of blocks, before any EXTENDS is
// followed. The blocks must already be in m.pous and m.pou_by_key. Each entry keeps a pointer into
// unit, so unit must stay in place as long as the model is used.
void index_objects(const Unit &unit, Model &m, Diagnostics &d) {
    auto method_of = [&](PouInfo *owner, const Pou &mu) {
        auto mi = std::make_unique<PouInfo>();
        mi->kind = PouKind::function;
        mi->name = mu.name.name;
        mi->key = mu.name.key;
        mi->ast = &mu;
        mi->owner = owner;
        mi->access = mu.access;
        mi->is_abstract = mu.is_abstract;
        mi->is_final = mu.is_final;
        return mi;
    };
    for (const Pou &u : unit.interfaces) {
        if (u.name.key.empty()) continue;
        Elem e;
        if (elem_from_name(u.name.key, &e)) { d.error(u.name.loc, "'" + u.name.name + "' is already a type"); continue; }
        if (auto p = m.pou_by_key.find(u.name.key); p != m.pou_by_key.end()) {
            d.error(u.name.loc, "'" + u.name.name + "' is already a " + kind_word(p->second));
            if (p->second->ast) d.note(p->second->ast->name.loc, "declared here");
            continue;
        }
        if (auto i = m.interface_by_key.find(u.name.key); i != m.interface_by_key.end()) {
            d.error(u.name.loc, "interface '" + u.name.name + "' is declared twice");
            d.note(i->second->ast->name.loc, "first declared here");
            continue;
        }
        auto info = std::make_unique<PouInfo>();
        info->kind = PouKind::function_block;
        info->interface_ = true;
        info->name = u.name.name;
        info->key = u.name.key;
        info->ast = &u;
        Type *t = m.types.make();
        t->kind = Type::interface_;
        t->name = u.name.name;
        // The type and the interface point at each other. The address remains good when info is
        // moved into m.interfaces below, as only ownership changes hands.
        t->pou = info.get();
        info->self = t;
        for (const Pou &mu : u.methods) {
            if (mu.name.key.empty()) continue;
            if (auto seen = info->methods.find(mu.name.key); seen != info->methods.end()) {
                d.error(mu.name.loc, "method '" + mu.name.name + "' is declared twice");
                d.note(seen->second->ast->name.loc, "first declared here");
                continue;
            }
            if (mu.access != Access::public_ || mu.is_abstract || mu.is_final || mu.is_override)
                d.error(mu.name.loc, "a method of an interface is a public prototype; it takes no PRIVATE, PROTECTED, INTERNAL, ABSTRACT, FINAL or OVERRIDE");
            auto mi = method_of(info.get(), mu);
            info->methods[mi->key] = mi.get();
            m.prototypes.push_back(std::move(mi));
        }
        m.interface_by_key[info->key] = info.get();
        m.interfaces.push_back(std::move(info));
    }
    // Methods are gathered here and appended after the loop: growing m.pous while the range loop
    // walks it would invalidate its iterators. Prototypes go to m.prototypes instead and do not
    // join m.pous.
    std::vector<std::unique_ptr<PouInfo>> methods;
    for (auto &p : m.pous) {
        if (p->kind != PouKind::function_block) continue;
        const Pou *a = p->ast;
        p->is_abstract = a->is_abstract;
        p->is_final = a->is_final;
        if (a->is_abstract && a->is_final) d.error(a->name.loc, "a block cannot be both ABSTRACT and FINAL");
        for (const Pou &mu : a->methods) {
            if (mu.name.key.empty()) continue;
            if (auto seen = p->methods.find(mu.name.key); seen != p->methods.end()) {
                d.error(mu.name.loc, "method '" + mu.name.name + "' is declared twice");
                d.note(seen->second->ast->name.loc, "first declared here");
                continue;
            }
            if (mu.is_abstract && !mu.body.empty()) d.error(mu.name.loc, "ABSTRACT method '" + mu.name.name + "' has no body");
            if (mu.is_abstract && !a->is_abstract)
                d.error(mu.name.loc, "ABSTRACT method '" + mu.name.name + "' belongs to an ABSTRACT block; declare '" + p->name + "' ABSTRACT");
            if (mu.is_abstract && mu.is_final) d.error(mu.name.loc, "a method cannot be both ABSTRACT and FINAL");
            auto mi = method_of(p.get(), mu);
            p->methods[mi->key] = mi.get();
            methods.push_back(std::move(mi));
        }
    }
    for (auto &mi : methods) m.pous.push_back(std::move(mi));
}

// Needs index_objects to have run, and the methods' parameters and result types to be filled in,
// which index_objects does not do; otherwise the signature checks have nothing to compare.
void link_objects(Model &m, Diagnostics &d) {
    Linker l{m, d};
    l.run();
}

}  // namespace plcb
