// resolve.cpp - the first middle stage: indexes every type and POU of every
// file (so the order of declaration never matters), resolves declarations to
// types, lays out the configuration, binds externals and numbers the
// located cells.
#include "resolve.h"

#include "objects.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <map>
#include <set>

#include "../lower/names.h"
#include "../sema/literals.h"
#include "../sema/stage.h"
#include "../sema/stdfuncs.h"
#include "iec_value.h"

namespace plcb {

namespace {

// Runs the whole stage on one Unit and one Model. The name tables (named_types, type_locs,
// enumerators, globals_by_key) are filled by one step and read by later ones, so the steps depend
// on the order in run(). Failures go to d and work goes on with a placeholder type, so that one
// run can report many errors. The field pou names the POU being declared and is null while the
// configuration's globals are made.
struct Resolver : Stage {
    using Stage::Stage;

    // ------------------------------------------------------------ types ---

    const Type *resolve_type(const TypeRef *r) {
        // Failure yields the error type instead of null, so callers can read ->kind at once. They
        // treat that kind as already reported and stay quiet about it.
        if (!r) return m.types.error();
        switch (r->kind) {
            case TypeRef::named: {
                Elem e;
                // A name without a key gives the error type with no message from here.
                if (r->name.key.empty()) return m.types.error();
                // The lookup order decides what a name means: elementary types first, then LTIME,
                // declared types, interfaces and finally POUs.
                if (elem_from_name(r->name.key, &e)) return m.types.elem(e);
                if (r->name.key == "LTIME") return m.types.ltime();
                auto it = named_types.find(r->name.key);
                if (it != named_types.end()) return it->second;
                // An interface used as a type gives its own self type, of which a variable is then
                // a reference.
                if (auto in = m.interface_by_key.find(r->name.key); in != m.interface_by_key.end()) return in->second->self;
                auto p = m.pou_by_key.find(r->name.key);
                if (p != m.pou_by_key.end()) {
                    // Programs also carry a self type, made in index_pous, so the kind has to be
                    // tested here to keep them from being used as variable types.
                    if (p->second->kind == PouKind::function_block) return p->second->self;
                    d.error(r->name.loc, "'" + r->name.name + "' is a " +
                                             (p->second->kind == PouKind::program ? "program" : "function") +
                                             ", not a type");
                    return m.types.error();
                }
                // These names are tested after the declared ones, so a name found in the tables
                // above is used before this list is looked at.
                static const std::set<std::string> not_here = {"LDT", "LTOD", "LDATE", "LTIME_OF_DAY",
                                                               "LDATE_AND_TIME", "WSTRING", "REF_TO", "WCHAR"};
                if (not_here.count(r->name.key)) {
                    d.error(r->name.loc, "type " + r->name.key + " is not supported by this build");
                    return m.types.error();
                }
                // The hint is picked from type names and function blocks. Functions and programs
                // are left out because suggesting one would lead straight to the "not a type"
                // error above.
                std::vector<std::string> candidates = type_names();
                for (const auto &pp : m.pous)
                    if (pp->kind == PouKind::function_block) candidates.push_back(pp->name);
                std::string hint = closest_name(r->name.name, candidates);
                d.error(r->name.loc, "unknown type '" + r->name.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                return m.types.error();
            }
            case TypeRef::string_sized: {
                int64_t n = 0;
                if (!const_int(r->size.get(), &n, "a STRING length")) return m.types.error();
                if (n < 1 || n > 126) {
                    d.error(r->size->loc, "a STRING holds 1 to 126 characters here");
                    return m.types.error();
                }
                // The full length is plain STRING, so STRING[126] returns that type itself.
                // STRING[80] gets a new Type copied from STRING with max_length 80.
                if (n == 126) return m.types.elem(Elem::STRING);
                Type *t = m.types.make();
                *t = *m.types.elem(Elem::STRING);
                t->max_length = static_cast<uint32_t>(n);
                return t;
            }
            case TypeRef::subrange: {
                // The base goes through the ordinary name lookup, so an alias of an integer type
                // works as a base too.
                const Type *base = resolve_type_named(r->name);
                // The lookup has already reported this one; a second message about an integer base
                // would only repeat it.
                if (base->kind == Type::error) return base;
                if (!base->is_elem() || !is_int(base->e)) {
                    d.error(r->loc, "a subrange needs an integer base type");
                    return m.types.error();
                }
                int64_t lo = 0, hi = 0;
                if (!const_int(r->low.get(), &lo, "a subrange bound") || !const_int(r->high.get(), &hi, "a subrange bound"))
                    return m.types.error();
                Range br = elem_range(base->e);
                // Both bounds must lie in the base type's own range. With SINT, which holds
                // -128..127, the subrange -10..200 is refused because 200 is above 127, and 5..3
                // because it is empty.
                if (lo > hi || lo < br.lo || hi > br.hi) {
                    d.error(r->loc, "subrange " + std::to_string(lo) + ".." + std::to_string(hi) + " does not fit " + elem_name(base->e));
                    return m.types.error();
                }
                Type *t = m.types.make();
                t->kind = Type::elem;
                t->e = base->e;
                t->subrange = true;
                t->lo = lo;
                t->hi = hi;
                return t;
            }
            case TypeRef::array: {
                Type *t = m.types.make();
                t->kind = Type::array;
                // Running product of the dimension lengths, carried on through the element's own
                // dimensions below, so that the limit covers the whole array.
                uint64_t count = 1;
                for (const auto &dim : r->dims) {
                    int64_t lo = 0, hi = 0;
                    if (!const_int(dim.first.get(), &lo, "an array bound") || !const_int(dim.second.get(), &hi, "an array bound"))
                        return m.types.error();
                    if (hi < lo) {
                        d.error(dim.first->loc, "array bounds " + std::to_string(lo) + ".." + std::to_string(hi) + " are empty");
                        return m.types.error();
                    }
                    // Both bounds belong to the array, hence the 1: -2..3 has 3 - (-2) + 1 = 6
                    // elements.
                    uint64_t n = static_cast<uint64_t>(hi - lo) + 1;
                    // Testing n by itself first keeps the product small: with count and n both at
                    // most 1000000 it stays within 10^12, far inside 64 bits. [1..1000, 1..1000]
                    // just passes; a third dimension 0..1 makes 2000000 and is refused.
                    if (n > 1000000 || count * n > 1000000) {
                        d.error(dim.first->loc, "array too large (at most 1000000 elements)");
                        return m.types.error();
                    }
                    count *= n;
                    // The bounds are stored as written, not as a length, so the lower bound of
                    // each dimension is still known later.
                    t->dims.emplace_back(lo, hi);
                }
                t->element = resolve_type(r->element.get());
                if (t->element->kind == Type::error) return t->element;
                // The leaf is tested rather than the direct element, so an array of arrays of
                // interface references is refused as well.
                if (leaf_element(t)->kind == Type::interface_) {
                    d.error(r->element->loc, "an array cannot hold interface references; declare each as a variable");
                    return m.types.error();
                }
                // An array of arrays stays one: its elements are indexed
                // a[i][j], and a whole element can be assigned. The limit is
                // on the elements of every level together.
                for (const Type *el = t->element; el->kind == Type::array; el = el->element)
                    for (auto dim : el->dims) {
                        // Each inner level passed the limit when it was resolved by itself, but
                        // the levels multiply: 2000 elements of an array of 1000 make 2000000 and
                        // are refused here.
                        uint64_t n = static_cast<uint64_t>(dim.second - dim.first) + 1;
                        if (count * n > 1000000) {
                            d.error(r->loc, "array too large (at most 1000000 elements)");
                            return m.types.error();
                        }
                        count *= n;
                    }
                return t;
            }
            case TypeRef::inline_enum: {
                Type *t = m.types.make();
                t->kind = Type::enumeration;
                t->name = "";
                // An inline enumeration has no written base, hence the empty Name. On failure t is
                // marked as an error too, because enum_members has already entered its enumerators
                // in the shared table and those entries go on pointing at t.
                if (!enum_members(t, r->enumerators, r->enum_values, Name{})) {
                    t->kind = Type::error;
                    return m.types.error();
                }
                // Only an enumeration whose members were all accepted is listed in the model.
                m.enums.push_back(t);
                return t;
            }
        }
        return m.types.error();
    }

    // An enumeration's enumerators, their values and its storage: the base
    // type when one is written (an integer or a bit string), else INT when
    // values are written, else DINT as for a plain list. A value left out
    // follows the one before it (0 for the first). Two enumerators of one
    // value would make a stored value name two of them, so that is refused.
    // False after an error that makes the type unusable.
    bool enum_members(Type *t, const std::vector<Name> &names, const std::vector<ExprP> &values, const Name &base) {
        // A null entry in values stands for an enumerator without a written value, so a single
        // non-null one is enough to make the list a valued one.
        bool valued = std::any_of(values.begin(), values.end(), [](const ExprP &v) { return v != nullptr; });
        t->e = valued ? Elem::INT : Elem::DINT;
        if (!base.key.empty()) {
            const Type *b = resolve_type_named(base);
            if (b->kind == Type::error) return false;
            // An enumeration with a subrange as its base is refused even when the subrange is of
            // an integer type, since only the elementary type b->e is carried over.
            if (!b->is_elem() || b->subrange || !(is_int(b->e) || is_bits(b->e))) {
                d.error(base.loc, "the base type of an enumeration is an integer or bit-string type, not " + b->display());
                return false;
            }
            t->e = b->e;
        }
        const Range range = elem_range(t->e);
        std::map<std::string, Loc> seen;
        std::map<__int128, size_t> by_value;
        bool ok = true;
        // 128 bits hold the full range of every 64-bit type and one step beyond it. After
        // 18446744073709551615 in a ULINT enumeration, next is 2^64 and fails the range check
        // instead of wrapping to 0.
        __int128 next = 0;
        for (size_t k = 0; k < names.size(); ++k) {
            const Name &n = names[k];
            // A repeated name is dropped before next moves on, so in (A, A, B) the enumerator B
            // still gets 1.
            if (auto [at, fresh] = seen.emplace(n.key, n.loc); !fresh) {
                d.error(n.loc, "enumerator '" + n.name + "' appears twice");
                d.note(at->second, "first written here");
                continue;
            }
            __int128 v = next;
            const Expr *ve = k < values.size() ? values[k].get() : nullptr;
            // ok stays false after the first refusal, so later enumerators without a written value
            // are not checked at all, while written values still are. This keeps one bad value
            // from causing an error on each enumerator after it.
            if (!ve && !ok) {
                // Follows a value already refused: nothing new to report.
            } else if (ve && !eval_const(ve, &v)) {
                d.error(ve->loc, "the value of enumerator '" + n.name + "' must be a constant integer");
                ok = false;
                // The failed evaluation may have changed v, so it is set back and the numbering
                // carries on as if no value had been written.
                v = next;
            } else if (v < range.lo || v > range.hi) {
                d.error(ve ? ve->loc : n.loc, "value " + int128_text(v) + " of enumerator '" + n.name + "' does not fit " +
                                                  elem_name(t->e) + " (" + int128_text(range.lo) + ".." + int128_text(range.hi) + ")");
                ok = false;
            } else if (auto [at, fresh] = by_value.emplace(v, t->enumerators.size()); !fresh) {
                // Implied values can collide as well as written ones: in (A := 1, B := 0, C) the
                // enumerator C follows B, gets 1 and clashes with A. by_value holds the position
                // in t->enumerators, from which the message takes the earlier name.
                d.error(ve ? ve->loc : n.loc, "enumerator '" + n.name + "' has the value " + int128_text(v) + " of '" +
                                                  t->enumerators[at->second] + "'");
                ok = false;
            }
            // The two lists grow together, so position k is the same enumerator in both. A refused
            // enumerator is entered too, which keeps its name known to the table and keeps the
            // positions stored in by_value correct.
            t->enumerators.push_back(n.name);
            t->enum_values.push_back(v);
            // Each key has a list, because different enumerations may use the same enumerator
            // name. An entry holds the type and the position in it, not the value.
            enumerators[n.key].push_back({t, static_cast<int64_t>(t->enumerators.size() - 1)});
            next = v + 1;
        }
        // The first enumerator's value is the default until index_types finds a written one. An
        // empty list leaves enum_default as it was.
        if (!t->enum_values.empty()) t->enum_default = t->enum_values[0];
        return ok;
    }

    // Wraps a bare name so that bases of subranges and enumerations go through the same lookup and
    // messages as any other type. The TypeRef is a local; this is fine because the named case
    // keeps no pointer to it.
    const Type *resolve_type_named(const Name &n) {
        TypeRef r;
        r.kind = TypeRef::named;
        r.name = n;
        r.loc = n.loc;
        return resolve_type(&r);
    }

    // Works in phases: register the names, fill the enumerations, find cycles, resolve the
    // aliases, complete the structures. Enumerations and structures are filled in place, so a
    // pointer taken early sees the finished type. An alias copies its target, so the target has to
    // be ready before it.
    void index_types() {
        // First pass: names, so that types may refer to each other in any order.
        std::vector<std::pair<const TypeDecl *, Type *>> pending;
        for (const TypeDecl &td : unit.types) {
            if (td.name.key.empty()) continue;
            Elem e;
            if (elem_from_name(td.name.key, &e)) { d.error(td.name.loc, "'" + td.name.name + "' is an elementary type"); continue; }
            // The first declaration keeps the name; a later one is reported and gets no Type.
            if (named_types.count(td.name.key)) { duplicate(td.name, type_locs[td.name.key], "type"); continue; }
            // A block, function or program of the same name would make the
            // name mean two things.
            if (auto p = m.pou_by_key.find(td.name.key); p != m.pou_by_key.end() && p->second->ast) {
                const char *kind = p->second->kind == PouKind::program    ? "program"
                                   : p->second->kind == PouKind::function ? "function"
                                                                          : "function block";
                // The POU keeps the name. This check relies on index_pous having run first,
                // because it looks the name up in pou_by_key.
                d.error(td.name.loc, "type '" + td.name.name + "' has the name of a " + kind);
                d.note(p->second->ast->name.loc, std::string("the ") + kind + " is declared here");
                continue;
            }
            // The name is entered before anything is known about the type, which is what lets a
            // declaration refer to one further down.
            Type *t = m.types.make();
            t->name = td.name.name;
            named_types[td.name.key] = t;
            type_locs[td.name.key] = td.name.loc;
            pending.emplace_back(&td, t);
        }
        // Enumerations first: their values may be used in bounds of others.
        for (auto &[td, t] : pending) {
            if (td->kind != TypeDecl::enumeration) continue;
            t->kind = Type::enumeration;
            // The enumerators of a refused enumeration stay in the table and lead to a type of
            // kind error.
            if (!enum_members(t, td->enumerators, td->enum_values, td->enum_base)) { t->kind = Type::error; continue; }
            // enum_default holds a value, not a position: for (Red, Green := 5) := Green it
            // becomes 5. When the written name is unknown, the first enumerator's value stays and
            // the type remains usable.
            if (!td->enum_default.key.empty()) {
                bool found = false;
                for (size_t k = 0; k < t->enumerators.size(); ++k)
                    if (to_upper(t->enumerators[k]) == td->enum_default.key) { t->enum_default = t->enum_values[k]; found = true; }
                if (!found) d.error(td->enum_default.loc, "'" + td->enum_default.name + "' is not an enumerator of " + t->name);
            }
            m.enums.push_back(t);
        }
        // Cycles have to be known before the next two phases, since both follow type names by
        // recursion.
        std::set<const TypeDecl *> cyclic = type_cycles(pending);
        // Aliases, each after the aliases it names.
        std::set<const TypeDecl *> resolved;
        // Resolves one alias after first resolving those it names. With A : B and B : INT,
        // starting at A calls alias for B, fills B with INT, and only then copies B into A. In the
        // other order A would copy a Type that is still blank.
        std::function<void(const TypeDecl *, Type *)> alias = [&](const TypeDecl *td, Type *t) {
            // Marked on entry, so an alias reached a second time, through another alias or from
            // the loop below, is left alone.
            if (!resolved.insert(td).second) return;
            if (cyclic.count(td)) { t->kind = Type::error; return; }
            for (const std::string &key : named_in_decl(*td))
                for (auto &[td2, t2] : pending)
                    if (td2->kind == TypeDecl::alias && td2->name.key == key) alias(td2, t2);
            const TypeRef *of = td->alias_of.get();
            if (of && of->kind == TypeRef::named) {
                // Another name of a structure is that structure (completed
                // below), also through other aliases.
                auto it = named_types.find(of->name.key);
                for (auto &[td2, t2] : pending)
                    if (td2->kind == TypeDecl::structure && it != named_types.end() && it->second == t2) {
                        // Members are filled in later, so a copy taken now would have none. The
                        // alias's name is pointed at the structure's own Type instead, which also
                        // makes both names the same type.
                        named_types[td->name.key] = t2;
                        return;
                    }
            }
            const Type *target = resolve_type(of);
            // The assignment below overwrites every field of t, its name included, so the alias's
            // name is put aside first.
            std::string keep = t->name;
            *t = *target;
            // An alias of INT loses its name and so counts as INT. A subrange, a sized array or
            // another type with its own shape keeps the name of the alias.
            if (t->kind == Type::elem && !t->subrange) t->name = "";  // plain alias: same type
            else t->name = keep;
            if (target->kind == Type::error) t->kind = Type::error;
            // The type holds a pointer to the written expression, so the syntax tree has to live
            // as long as the type is used.
            if (td->alias_init) {
                if (t->is_scalar()) t->init = td->alias_init.get();
                else d.error(td->alias_init->loc, "only a type of elementary values or an enumeration takes an initial value here");
            }
        };
        // A structure is a structure from here on (an array of it, an alias
        // of it); its members are filled in below.
        for (auto &[td, t] : pending)
            if (td->kind == TypeDecl::structure) t->kind = cyclic.count(td) ? Type::error : Type::structure;
        for (auto &[td, t] : pending)
            if (td->kind == TypeDecl::alias) alias(td, t);
        // Structures, in an order where each member type is complete.
        std::set<const Type *> done;
        // Fills in the members of one structure. It is entered in done at the end, after its
        // members, and a later call for it returns at once.
        std::function<void(const TypeDecl *, Type *, int)> complete = [&](const TypeDecl *td, Type *t, int depth) {
            if (done.count(t)) return;
            if (depth > 50) { d.error(td->name.loc, "structure '" + td->name.name + "' contains itself"); t->kind = Type::error; done.insert(t); return; }
            t->kind = Type::structure;
            std::map<std::string, Loc> seen;
            for (const StructMember &sm : td->members) {
                if (auto [at, fresh] = seen.emplace(sm.name.key, sm.name.loc); !fresh) {
                    d.error(sm.name.loc, "member '" + sm.name.name + "' appears twice");
                    d.note(at->second, "first declared here");
                    continue;
                }
                // A structure named directly as a member is completed first, so it reaches
                // m.structs before the one that holds it.
                if (sm.type && sm.type->kind == TypeRef::named) {
                    for (auto &[td2, t2] : pending)
                        if (td2->kind == TypeDecl::structure && td2->name.key == sm.type->name.key) complete(td2, t2, depth + 1);
                }
                const Type *mt = resolve_type(sm.type.get());
                // The member is kept with the error type instead of being dropped, so its name is
                // still found when the program uses it.
                if (mt->kind == Type::block) { d.error(sm.name.loc, "a structure cannot hold a block instance"); mt = m.types.error(); }
                if (mt->kind == Type::interface_) { d.error(sm.name.loc, "a structure cannot hold an interface reference"); mt = m.types.error(); }
                // The initial values are pointers into the declaration; a null list pointer means
                // that no list was written.
                t->members.push_back({sm.name.name, sm.name.key, mt, sm.init.get(), sm.init_list.empty() ? nullptr : &sm.init_list});
            }
            done.insert(t);
            m.structs.push_back(t);
        };
        for (auto &[td, t] : pending)
            if (td->kind == TypeDecl::structure && !cyclic.count(td)) complete(td, t, 0);
    }

    // The names of declared types a type reference holds by value: itself,
    // an array's element, a subrange's base.
    static void named_in_ref(const TypeRef *r, std::vector<std::string> &out) {
        if (!r) return;
        if (r->kind == TypeRef::named || r->kind == TypeRef::subrange) {
            if (!r->name.key.empty()) out.push_back(r->name.key);
        }
        if (r->kind == TypeRef::array) named_in_ref(r->element.get(), out);
    }

    // Enumerations give an empty list, so they cannot be part of a cycle. STRING lengths and
    // inline enumerations name no declared type by this rule either.
    static std::vector<std::string> named_in_decl(const TypeDecl &td) {
        std::vector<std::string> out;
        if (td.kind == TypeDecl::alias) named_in_ref(td.alias_of.get(), out);
        if (td.kind == TypeDecl::structure)
            for (const StructMember &sm : td.members) named_in_ref(sm.type.get(), out);
        return out;
    }

    // The declarations that are defined through themselves (an alias of an
    // alias of itself, a structure holding itself directly or through an
    // array or another structure). Each cycle is an error at its first
    // declaration with a note at each other one.
    std::set<const TypeDecl *> type_cycles(const std::vector<std::pair<const TypeDecl *, Type *>> &pending) {
        // Keys in pending are unique, because index_types drops duplicates before they get there.
        std::map<std::string, const TypeDecl *> by_key;
        for (auto &[td, t] : pending) by_key[td->name.key] = td;
        std::set<const TypeDecl *> cyclic, done;
        std::vector<const TypeDecl *> path;
        // Depth-first search: path is the chain of declarations being followed, and done holds
        // those whose names have all been followed. Meeting a declaration that is still on the
        // path closes a cycle.
        std::function<void(const TypeDecl *)> visit = [&](const TypeDecl *td) {
            if (done.count(td)) return;
            auto on_path = std::find(path.begin(), path.end(), td);
            if (on_path != path.end()) {
                // The cycle starts where the declaration was first met, not at the start of the
                // path. With C : A, A : B and B : A, a search from C has the path C, A, B; the
                // cycle is A, B, its text is "A -> B -> A", and C is not marked.
                std::vector<const TypeDecl *> cycle(on_path, path.end());
                bool reported = false;
                // A cycle that shares a declaration with one already reported adds no further
                // error.
                for (const TypeDecl *c : cycle) reported = reported || cyclic.count(c);
                if (reported) return;
                std::string chain;
                for (const TypeDecl *c : cycle) chain += c->name.name + " -> ";
                chain += td->name.name;
                d.error(td->name.loc, "type '" + td->name.name + "' is defined through itself (" + chain + ")");
                for (const TypeDecl *c : cycle) {
                    cyclic.insert(c);
                    if (c != td) d.note(c->name.loc, "'" + c->name.name + "' is part of the cycle");
                }
                return;
            }
            path.push_back(td);
            for (const std::string &key : named_in_decl(*td)) {
                // Names outside pending, such as elementary types and blocks, end the search here.
                auto it = by_key.find(key);
                if (it != by_key.end()) visit(it->second);
            }
            path.pop_back();
            done.insert(td);
        };
        for (auto &[td, t] : pending) visit(td);
        return cyclic;
    }

    // ------------------------------------------------------------- POUs ---

    void index_pous() {
        std::map<std::string, Loc> seen;
        for (const Pou &p : unit.pous) {
            if (p.name.key.empty()) continue;
            Elem e;
            if (elem_from_name(p.name.key, &e) || named_types.count(p.name.key)) {
                d.error(p.name.loc, "'" + p.name.name + "' is already a type");
                if (auto at = type_locs.find(p.name.key); at != type_locs.end()) d.note(at->second, "declared here");
                continue;
            }
            if (seen.count(p.name.key)) { duplicate(p.name, seen[p.name.key], "POU"); continue; }
            // Functions from the prelude are exempt, so that the prelude can define a function
            // under a standard name.
            if (p.kind == PouKind::function && find_std_function(p.name.key) && !p.prelude) {
                d.error(p.name.loc, "'" + p.name.name + "' is a standard function");
                continue;
            }
            seen[p.name.key] = p.name.loc;
            auto info = std::make_unique<PouInfo>();
            info->kind = p.kind;
            info->name = p.name.name;
            info->key = p.name.key;
            info->ast = &p;
            // Functions get no type of their own. Programs do, although resolve_type refuses them
            // by kind.
            if (p.kind != PouKind::function) {
                Type *t = m.types.make();
                t->kind = Type::block;
                t->name = p.name.name;
                t->pou = info.get();
                info->self = t;
            }
            info->exported = p.kind == PouKind::program || (p.kind == PouKind::function_block && p.name.key == "LOGGER");
            // The table and the type keep plain pointers to the PouInfo. They stay valid when
            // m.pous grows or order_pous reorders it, because only the owning pointers move, not
            // the object.
            m.pou_by_key[info->key] = info.get();
            m.pous.push_back(std::move(info));
        }
        // Interfaces are entered only once all POUs are known, and still before index_types, whose
        // structures and aliases may name them.
        index_objects(unit, m, d);
    }

    // A location by the one address grammar that plc-host and the module
    // read addresses with; sets the variable's area, size, canonical address
    // and the stem of its pointer variable.
    bool parse_location(VarInfo &v, const std::string &text, Loc at) {
        iec::address a;
        const iec::address_status s = iec::parse_address(text, &a);
        // On a bad address v is left untouched; the caller clears its located flag.
        if (s != iec::address_status::ok) {
            d.error(at, "invalid location '%" + text + "': " + iec::address_problem(s));
            return false;
        }
        std::string numbers = std::to_string(a.byte), stem = numbers;
        if (a.size == 'X') {
            numbers += "." + std::to_string(a.bit);
            stem += "_" + std::to_string(a.bit);
        }
        v.area = a.area;
        v.size = a.size;
        v.address = "%" + std::string(1, a.area) + std::string(1, a.size) + numbers;
        v.pointer = "__" + std::string(1, a.area) + std::string(1, a.size) + stem;
        return true;
    }

    bool location_fits(char size, const Type *t) {
        // Arrays, structures and blocks fit no location, whatever their size.
        if (!t->is_elem()) return false;
        Elem e = t->e;
        switch (size) {
            case 'X': return e == Elem::BOOL;
            // BOOL is excluded by name, since it belongs to X and its size alone would not tell it
            // apart.
            case 'B': return elem_size(e) == 1 && e != Elem::BOOL;
            case 'W': return elem_size(e) == 2;
            case 'D': return elem_size(e) == 4;
            case 'L': return elem_size(e) == 8;
        }
        return false;
    }

    // An interface reference is a variable or parameter of a program or a
    // block; an ABSTRACT block has no instances of its own.
    bool instance_allowed(const Type *t, const VarDecl &vd) {
        const Type *el = t->kind == Type::array ? t->element : t;
        if (el->kind == Type::block && el->pou->is_abstract) {
            d.error(vd.name.loc, "block '" + el->pou->name + "' is ABSTRACT; declare an instance of a block that extends it");
            return false;
        }
        // The abstract check above applies to all types; everything from here on concerns
        // interface references.
        if (t->kind != Type::interface_) return true;
        // True for plain functions as well as methods; what makes a method is a non-null owner. A
        // null pou means that a global is being declared.
        const bool in_method = pou && pou->kind == PouKind::function;
        if (in_method && pou->owner) {
            if (vd.section == VarSection::input && !vd.init) return true;  // the instance it works with
            d.error(vd.name.loc, "an interface reference of a method is a VAR_INPUT without an initial value");
            return false;
        }
        if (in_method || !pou)
            d.error(vd.name.loc, std::string("an interface reference belongs to a program or a block") +
                                     (in_method ? (pou->owner ? ", not a method" : ", not a function") : ", not a global"));
        else if (vd.section != VarSection::var && vd.section != VarSection::input && vd.section != VarSection::output)
            d.error(vd.name.loc, "an interface reference is declared in VAR, VAR_INPUT or VAR_OUTPUT");
        else if (vd.init || !vd.init_list.empty() || !vd.struct_init.empty() || vd.located)
            d.error(vd.name.loc, "an interface reference starts out referring to no instance; assign it in the body");
        else
            return true;
        // The caller replaces the type with the error type on false, so later steps do not report
        // the same variable again.
        return false;
    }

    // Builds one variable from its declaration and reports what is wrong with it. It returns a
    // VarInfo even after errors, so the name exists for later lookups. The three flags say where
    // the declaration stands; pou, if set, says in which POU.
    std::unique_ptr<VarInfo> make_var(const VarDecl &vd, bool in_function, bool in_program, bool global) {
        auto v = std::make_unique<VarInfo>();
        v->name = vd.name.name;
        v->key = vd.name.key;
        v->section = vd.section;
        v->constant = vd.constant;
        v->retain = vd.retain;
        v->non_retain = vd.non_retain;
        v->decl = &vd;
        v->loc = vd.name.loc;
        v->type = resolve_type(vd.type.get());
        if (vd.retain && vd.non_retain) d.error(vd.name.loc, "a variable cannot be RETAIN and NON_RETAIN");
        if (v->type->kind == Type::block) {
            const PouInfo *b = v->type->pou;
            if (in_function) d.error(vd.name.loc, "a function cannot hold a block instance");
            if (vd.section != VarSection::var && vd.section != VarSection::global && vd.section != VarSection::external)
                d.error(vd.name.loc, "block instances are declared in VAR (passing instances is not supported)");
            // Catches only a block that directly holds itself. Holding itself through another
            // block is found in order_pous, when all variables are known.
            if (pou && b == pou) d.error(vd.name.loc, "block '" + b->name + "' cannot hold an instance of itself");
        }
        if (!instance_allowed(v->type, vd)) v->type = m.types.error();
        if (v->type->kind == Type::array && leaf_element(v->type)->kind == Type::block && pou && leaf_element(v->type)->pou == pou) {
            d.error(vd.name.loc, "block '" + pou->name + "' cannot hold an instance of itself");
            v->type = m.types.error();
        }
        // The flag is set first and cleared by each check that fails, so after an error
        // number_located passes the variable over. The checks do not exclude each other, and one
        // declaration can get several messages.
        if (vd.located) {
            v->located = true;
            if (!parse_location(*v, vd.address, vd.address_loc)) {
                v->located = false;
            } else if (v->type->kind == Type::enumeration) {
                d.error(vd.address_loc, "an enumeration cannot be located; locate a variable of its base type");
                v->located = false;
            } else if (v->type->kind != Type::error && !location_fits(v->size, v->type)) {
                d.error(vd.address_loc, "type " + v->type->display() + " does not fit location " + v->address +
                                            " (X: BOOL, B: 8 bits, W: 16, D: 32, L: 64)");
                v->located = false;
            }
            if (in_function) { d.error(vd.address_loc, "a function cannot have located variables"); v->located = false; }
            // Functions are left out because the line above has already reported them.
            if (!in_program && !global && !in_function) {
                d.error(vd.address_loc, "located variables belong to programs and configurations");
                v->located = false;
            }
            if (vd.section != VarSection::var && vd.section != VarSection::global) {
                d.error(vd.address_loc, "a located variable is declared in VAR or VAR_GLOBAL");
                v->located = false;
            }
        }
        if (vd.section == VarSection::external && vd.init) d.error(vd.init->loc, "an external variable takes its initial value from its global");
        // An external is exempt because its value comes from its global. Any of the four written
        // forms counts as an initial value: an expression, a list, a structure's values or element
        // values.
        if (vd.constant && vd.section != VarSection::external && !vd.init && vd.init_list.empty() && vd.struct_init.empty() && vd.element_inits.empty())
            d.error(vd.name.loc, "constant '" + vd.name.name + "' needs an initial value");
        if (vd.section == VarSection::access) d.error(vd.name.loc, "VAR_ACCESS belongs in a CONFIGURATION or RESOURCE");
        return v;
    }

    void declare_pou_vars(PouInfo &p) {
        // make_var and instance_allowed read this field to learn whose variable they judge. It
        // must go back to null at the end, or the globals declared later would be taken for
        // variables of the last POU.
        pou = &p;
        std::map<std::string, Loc> seen;
        bool is_fb = p.kind == PouKind::function_block;
        if (is_fb) {
            // Every block instance begins with EN and ENO.
            for (const char *n : {"EN", "ENO"}) {
                // They are put in before the written variables, so they are the first two entries
                // of vars. They have no declaration of their own and take the block's location.
                auto v = std::make_unique<VarInfo>();
                v->name = v->key = n;
                v->section = std::string(n) == "EN" ? VarSection::input : VarSection::output;
                v->type = m.types.elem(Elem::BOOL);
                v->loc = p.ast->name.loc;
                p.by_key[v->key] = v.get();
                p.vars.push_back(std::move(v));
            }
        }
        // A missing result type is legal for a method and is recorded as the none type with typed
        // false. A plain function without one gets the error type below.
        if (p.kind == PouKind::function && p.owner && !p.ast->return_type) {
            p.return_type = m.types.none();  // a method without a result
            p.typed = false;
        } else if (p.kind == PouKind::function) {
            p.return_type = p.ast->return_type ? resolve_type(p.ast->return_type.get()) : m.types.error();
            // Structures and arrays of values are allowed as results; a block instance is not, and
            // neither is an array that holds them at any depth.
            if (p.return_type->kind == Type::block || (p.return_type->kind == Type::array && leaf_element(p.return_type)->kind == Type::block)) {
                d.error(p.ast->name.loc, "a function returns a value, not a block instance (" + p.return_type->display() + ")");
                p.return_type = m.types.error();
            }
        }
        for (const VarDecl &vd : p.ast->vars) {
            if (vd.name.key.empty()) continue;
            if (p.by_key.count(vd.name.key)) {
                // The block's own EN or ENO stays in place and the written one is dropped.
                if (is_fb && (vd.name.key == "EN" || vd.name.key == "ENO")) {
                    d.error(vd.name.loc, "'" + vd.name.name + "' is the implicit " + vd.name.key + " of every block");
                    continue;
                }
                duplicate(vd.name, seen.count(vd.name.key) ? seen[vd.name.key] : vd.name.loc, "variable");
                continue;
            }
            // Inside a function its own name stands for the result, so a variable of that name
            // would give it two meanings.
            if (p.kind == PouKind::function && vd.name.key == p.key) {
                d.error(vd.name.loc, "'" + vd.name.name + "' is the function's result");
                continue;
            }
            if (vd.section == VarSection::global) { d.error(vd.name.loc, "VAR_GLOBAL belongs in a CONFIGURATION or RESOURCE"); continue; }
            if (p.kind == PouKind::function && vd.section == VarSection::external) {
                d.error(vd.name.loc, "functions with VAR_EXTERNAL are not supported; pass the value as an input");
                continue;
            }
            if (p.kind != PouKind::program && vd.section == VarSection::in_out && p.kind == PouKind::function_block) {
                // kept: copied in before and out after each call
            }
            seen[vd.name.key] = vd.name.loc;
            auto v = make_var(vd, p.kind == PouKind::function, p.kind == PouKind::program, false);
            // Applies to parameters, which is why VAR and VAR_TEMP are excluded. A single block
            // instance was already refused by make_var, so for plain functions only arrays of them
            // are looked for here. Methods are stricter: scalars and interface references are all
            // they take.
            if (p.kind == PouKind::function && vd.section != VarSection::var && vd.section != VarSection::temp &&
                v->type->kind != Type::error &&
                ((v->type->kind == Type::array && leaf_element(v->type)->kind == Type::block) ||
                 (p.owner && !v->type->is_scalar() && v->type->kind != Type::interface_))) {
                // Structures and arrays go through functions by value; a
                // method's parameters are elementary for now.
                if (p.owner)
                    d.error(vd.name.loc, "a method's parameters are elementary, enumerations or interface references, not " + v->type->display());
                else
                    d.error(vd.name.loc, "a function's parameters are values; a block instance (" + v->type->display() + ") cannot be passed");
                // A refused parameter is not entered, so neither vars nor by_key contains it.
                continue;
            }
            p.by_key[v->key] = v.get();
            // vars keeps the order of declaration, which is the order of the parameters; by_key
            // points at the same objects.
            p.vars.push_back(std::move(v));
        }
        pou = nullptr;
    }

    // Blocks are emitted after the blocks they hold.
    void order_pous() {
        // A depth-first walk that places a POU after the blocks it holds and after its parent. If
        // A holds a B and B extends C, visiting A goes to B, then to C, and the order becomes C,
        // B, A. It needs the parent links that link_objects sets.
        std::vector<std::unique_ptr<PouInfo>> ordered;
        std::set<const PouInfo *> placed, visiting;
        std::function<void(PouInfo *)> visit = [&](PouInfo *p) {
            if (placed.count(p)) return;
            // Meeting a POU whose own visit has not ended means that the blocks hold each other.
            // The error is reported and the walk turns back, so it still ends.
            if (visiting.count(p)) {
                d.error(p->ast->name.loc, "block '" + p->name + "' holds an instance of itself through another block");
                return;
            }
            visiting.insert(p);
            for (const auto &v : p->vars) {
                const Type *t = v->type;
                while (t->kind == Type::array) t = t->element;
                // A block holding itself directly was reported by make_var and is skipped here, to
                // avoid a second message.
                if (t->kind == Type::block && t->pou != p) visit(const_cast<PouInfo *>(t->pou));
            }
            if (p->parent) visit(const_cast<PouInfo *>(p->parent));
            visiting.erase(p);
            placed.insert(p);
            // Moving the owner out leaves a null entry in m.pous while the walk is still going on,
            // hence the null tests in the loops below.
            for (auto &u : m.pous)
                if (u.get() == p) ordered.push_back(std::move(u));
        };
        for (size_t i = 0; i < m.pous.size(); ++i)
            if (m.pous[i]) visit(m.pous[i].get());
        for (auto &u : m.pous)
            if (u) ordered.push_back(std::move(u));
        m.pous = std::move(ordered);
    }

    // ---------------------------------------------------- configuration ---

    bool time_value(const Expr *e, int64_t *ns) {
        // Only a literal is accepted, not a constant expression. T#20ms gives 20000000, since the
        // result is in nanoseconds.
        if (!e || e->kind != ExprKind::literal_typed || (e->prefix != "T" && e->prefix != "TIME") || !parse_duration(e->text, ns)) {
            d.error(e ? e->loc : Loc{}, "INTERVAL must be a TIME literal such as T#20ms");
            return false;
        }
        return true;
    }

    void configuration() {
        // Extra configurations are reported and then ignored; everything below reads the first
        // one.
        if (unit.configs.size() > 1) {
            d.error(unit.configs[1].name.loc, "one CONFIGURATION per module");
            d.note(unit.configs[0].name.loc, "the first one is here");
        }
        std::vector<const PouInfo *> programs;
        for (const auto &p : m.pous)
            if (p->kind == PouKind::program) programs.push_back(p.get());

        // Used for the configuration and for each resource with the same table, so two resources
        // cannot both declare a global of one name.
        auto declare_globals = [&](const std::vector<VarDecl> &decls) {
            for (const VarDecl &vd : decls) {
                if (vd.name.key.empty()) continue;
                if (globals_by_key.count(vd.name.key)) {
                    duplicate(vd.name, globals_by_key[vd.name.key]->loc, "global");
                    continue;
                }
                auto v = make_var(vd, false, false, true);
                v->is_global = true;
                globals_by_key[v->key] = v.get();
                m.globals.push_back(std::move(v));
            }
        };

        if (unit.configs.empty()) {
            // A program alone: Config0 with RES0, TASK0 every 20 ms, INSTANCE0.
            if (programs.empty()) return;
            // Without a CONFIGURATION nothing says how several programs should be run, so the
            // defaults are used for a single one only.
            if (programs.size() > 1) {
                d.error(programs[1]->ast->name.loc, "several programs need a CONFIGURATION that instantiates them");
                return;
            }
            auto r = std::make_unique<ResourceInfo>();
            r->name = "RES0";
            auto t = std::make_unique<TaskInfo>();
            t->name = "TASK0";
            t->interval_ns = 20000000;
            InstanceInfo inst;
            inst.name = "INSTANCE0";
            inst.symbol = "RES0__INSTANCE0";
            inst.program = programs[0];
            inst.task = t.get();
            inst.resource = "RES0";
            r->tasks.push_back(std::move(t));
            r->instances.push_back(inst);
            m.resources.push_back(std::move(r));
            // With a single task the base tick equals its interval, 20 ms.
            m.tick_ns = 20000000;
            const_cast<PouInfo *>(programs[0])->used = true;
            return;
        }
        const ConfigDecl &c = unit.configs[0];
        m.config_name = c.name.name.empty() ? "Config0" : c.name.name;
        declare_globals(c.globals);
        // These span the whole configuration: an instance name may appear once over all resources,
        // while task names, kept in a map inside the loop, need to differ only within one
        // resource.
        std::map<std::string, Loc> instance_names, resource_names;
        std::vector<int64_t> intervals;
        int implicit = 0;
        for (const ResourceDecl &rd : c.resources) {
            auto r = std::make_unique<ResourceInfo>();
            // The counter moves on for unnamed resources only, so the first of them is RES0 and
            // the next RES1, whatever named ones stand between.
            r->name = rd.name.key.empty() ? "RES" + std::to_string(implicit++) : rd.name.name;
            if (!rd.name.key.empty()) {
                // A repeated resource is reported but still processed, because connect_instances
                // pairs resources with their declarations by position and needs an entry for each.
                if (resource_names.count(rd.name.key)) duplicate(rd.name, resource_names[rd.name.key], "resource");
                resource_names[rd.name.key] = rd.name.loc;
            }
            declare_globals(rd.globals);
            std::map<std::string, TaskInfo *> tasks;
            std::map<std::string, Loc> task_locs;  // where each of tasks is declared
            for (const TaskDecl &td : rd.tasks) {
                if (td.name.key.empty()) continue;
                auto t = std::make_unique<TaskInfo>();
                t->name = td.name.name;
                // The position among the accepted tasks; repeated ones are skipped, so the numbers
                // have no gaps.
                t->order = r->tasks.size();
                if (tasks.count(td.name.key)) {
                    d.error(td.name.loc, "task '" + td.name.name + "' is declared twice");
                    d.note(task_locs[td.name.key], "first declared here");
                    continue;
                }
                // The task is still entered after this error, so program instances that name it do
                // not cause an "unknown task" message as well.
                if (td.single) d.error(td.single->loc, "event tasks (SINGLE) are not supported");
                if (!td.interval) d.error(td.name.loc, "task '" + td.name.name + "' needs an INTERVAL");
                else if (time_value(td.interval.get(), &t->interval_ns) && t->interval_ns <= 0) {
                    d.error(td.interval->loc, "INTERVAL must be positive");
                    t->interval_ns = 0;
                }
                if (td.priority) {
                    int64_t pr = 0;
                    if (const_int(td.priority.get(), &pr, "PRIORITY")) {
                        if (pr < 0 || pr > 65535) d.error(td.priority->loc, "PRIORITY must be 0..65535");
                        t->priority = pr;
                    }
                }
                // Only positive intervals are collected, because the tick computation below
                // divides by their greatest common divisor.
                if (t->interval_ns > 0) intervals.push_back(t->interval_ns);
                tasks[td.name.key] = t.get();
                task_locs[td.name.key] = td.name.loc;
                r->tasks.push_back(std::move(t));
            }
            for (const ProgramInstance &pi : rd.instances) {
                if (pi.name.key.empty()) continue;
                if (instance_names.count(pi.name.key)) { duplicate(pi.name, instance_names[pi.name.key], "program instance"); continue; }
                instance_names[pi.name.key] = pi.name.loc;
                InstanceInfo inst;
                inst.name = pi.name.name;
                // Resource and instance together make the symbol, so it also tells apart instances
                // by the resource they run in.
                inst.symbol = cpp_name(r->name, NameScope::member) + "__" + cpp_name(pi.name.name, NameScope::member);
                inst.resource = r->name;
                auto p = m.pou_by_key.find(pi.program.key);
                if (p == m.pou_by_key.end() || p->second->kind != PouKind::program) {
                    std::vector<std::string> names;
                    for (const PouInfo *pp : programs) names.push_back(pp->name);
                    std::string hint = closest_name(pi.program.name, names);
                    d.error(pi.program.loc, "unknown program '" + pi.program.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                    continue;
                }
                inst.program = p->second;
                p->second->used = true;
                // An instance without WITH a task is legal and keeps no task.
                if (!pi.task.key.empty()) {
                    auto t = tasks.find(pi.task.key);
                    if (t == tasks.end()) {
                        std::vector<std::string> names;
                        for (const auto &tt : r->tasks) names.push_back(tt->name);
                        std::string hint = closest_name(pi.task.name, names);
                        d.error(pi.task.loc, "unknown task '" + pi.task.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                        continue;
                    }
                    // Points into a TaskInfo owned by r->tasks. It stays valid when r is moved
                    // into the model, since the task object itself does not move.
                    inst.task = t->second;
                }
                r->instances.push_back(inst);
            }
            m.resources.push_back(std::move(r));
        }
        // These wait until all resources are in the model, because a connection may use a global
        // of any resource and a path may name any of them.
        connect_instances(c);
        for (const ConfigPath &cp : c.config_vars) config_path(cp, false);
        for (const ConfigPath &cp : c.access) config_path(cp, true);
        // The base tick divides every interval; tasks run every k-th tick.
        if (!intervals.empty()) {
            // gcd(0, x) is x, so 0 is a neutral start. For 20 ms and 50 ms the tick becomes 10 ms,
            // the tasks run every 2nd and 5th tick, their common period is 10 ticks, and
            // greatest_tick_count is 4294967295 / 10 * 10 = 4294967290.
            int64_t g = 0;
            for (int64_t i : intervals) g = std::gcd(g, i);
            m.tick_ns = static_cast<uint64_t>(g);
            uint64_t lcm = 1;
            bool overflow = false;
            for (int64_t i : intervals) {
                uint64_t k = static_cast<uint64_t>(i / g);
                // Least common multiple of the period so far and k: from 2 and 5 it makes 2 / 1 *
                // 5 = 10, from 4 and 6 it makes 4 / 2 * 6 = 12.
                uint64_t l = lcm / std::gcd(lcm, k) * k;
                if (l > 0xFFFFFFFFull) { overflow = true; break; }
                lcm = l;
            }
            if (overflow) d.error(c.name.loc, "the task intervals have no common period within 2^32 base ticks");
            // Wrapping the tick counter at a common multiple keeps every
            // task's phase when the counter wraps; one period of 1 needs none.
            // The largest such multiple below 2^32 is taken, not the common
            // period itself: hosts count cycles by the difference of two
            // ticks, which a counter wrapping every few cycles would make
            // meaningless after a single dropped sample.
            m.greatest_tick_count =
                lcm > 1 ? static_cast<uint32_t>(0xFFFFFFFFull / lcm * lcm) : 0;
        }
    }

    // (in1 := G_IN, out1 => G_OUT) of each program instance: an input of the
    // program from a global, an output of it to one.
    void connect_instances(const ConfigDecl &c) {
        // Walks the declarations and m.resources side by side. This works because configuration()
        // adds exactly one resource for each declaration, in order.
        size_t ri = 0;
        for (const ResourceDecl &rd : c.resources) {
            if (ri >= m.resources.size()) break;
            ResourceInfo &r = *m.resources[ri++];
            for (const ProgramInstance &pi : rd.instances) {
                if (pi.connections.empty()) continue;
                InstanceInfo *inst = nullptr;
                for (auto &i : r.instances)
                    if (i.name == pi.name.name) inst = &i;
                // configuration() drops an instance with an unknown program or task, so its
                // connections are passed over without another message.
                if (!inst || !inst->program) continue;  // refused above
                std::set<std::string> given;
                for (const Arg &a : pi.connections) {
                    auto it = inst->program->by_key.find(a.formal.key);
                    // The arrow decides the section: := has to name an input and => an output. A
                    // variable of the right name in another section counts as not found.
                    const VarSection want = a.output ? VarSection::output : VarSection::input;
                    if (it == inst->program->by_key.end() || it->second->section != want) {
                        std::vector<std::string> names;
                        for (const auto &v : inst->program->vars)
                            if (v->section == want) names.push_back(v->name);
                        std::string hint = closest_name(a.formal.name, names);
                        d.error(a.formal.loc, inst->program->name + " has no " + (a.output ? "output" : "input") + " '" + a.formal.name + "'" +
                                                  (hint.empty() ? "" : "; did you mean " + hint + "?"));
                        continue;
                    }
                    if (!given.insert(a.formal.key).second) { d.error(a.formal.loc, "'" + a.formal.name + "' is connected twice"); continue; }
                    const VarInfo *param = it->second;
                    // The value has to be a bare name. A literal, an expression or a missing value
                    // takes the same path as an unknown global.
                    auto g = a.value && a.value->kind == ExprKind::name ? globals_by_key.find(a.value->ident.key) : globals_by_key.end();
                    if (g == globals_by_key.end()) {
                        d.error(a.value ? a.value->loc : a.loc, "a program's " + std::string(a.output ? "output" : "input") +
                                                                     " is connected to a global variable of the configuration");
                        continue;
                    }
                    const VarInfo *global = g->second;
                    // from and to follow the data, not the spelling. For an INT output and a DINT
                    // global, from is INT and to is DINT, and widens decides; a subrange on either
                    // side needs the very same type.
                    const Type *from = a.output ? param->type : global->type, *to = a.output ? global->type : param->type;
                    if (!same_type(from, to) && !(from->is_elem() && to->is_elem() && !from->subrange && !to->subrange && widens(from->e, to->e))) {
                        d.error(a.value->loc, "cannot connect " + from->display() + " to " + to->display());
                        continue;
                    }
                    // A CONSTANT global may feed an input, but an output would write to it.
                    if (a.output && global->constant) { d.error(a.value->loc, "global '" + global->name + "' is CONSTANT"); continue; }
                    inst->connections.push_back({param, global, a.output});
                }
            }
        }
    }

    // A VAR_CONFIG entry (an initial value of a program instance's
    // variable) or a VAR_ACCESS one (an access path): finds what it names.
    void config_path(const ConfigPath &cp, bool access) {
        if (cp.path.empty() || !cp.type) return;
        const Type *declared = resolve_type(cp.type.get());
        ConfigTarget t;
        t.access = cp.access.name;
        t.read_only = cp.read_only;
        t.init = cp.init.get();
        // Index of the first part of the path that the lookup of the variable has not used up: 1
        // for a global, 3 after resource, instance and variable.
        size_t next = 0;
        const Type *at = nullptr;
        // Only an access path of one part can name a global. A longer one, and any VAR_CONFIG
        // entry, starts with a resource.
        if (access && cp.path.size() == 1) {
            auto g = globals_by_key.find(cp.path[0].key);
            if (g == globals_by_key.end()) {
                d.error(cp.path[0].loc, "no global variable '" + cp.path[0].name + "'");
                return;
            }
            t.var = g->second;
            t.name = g->second->name;
            at = g->second->type;
            next = 1;
        } else {
            const ResourceInfo *r = nullptr;
            // Keys are upper case while the stored names keep their spelling, so the names are
            // converted before comparing. Default names such as RES1 are found in this way too.
            for (const auto &rr : m.resources)
                if (to_upper(rr->name) == cp.path[0].key) r = rr.get();
            if (!r) { d.error(cp.path[0].loc, "no resource '" + cp.path[0].name + "'; a path begins RESOURCE.INSTANCE.variable"); return; }
            if (cp.path.size() < 3) { d.error(cp.loc, "a path names RESOURCE.INSTANCE.variable"); return; }
            const InstanceInfo *inst = nullptr;
            for (const auto &i : r->instances)
                if (to_upper(i.name) == cp.path[1].key) inst = &i;
            if (!inst || !inst->program) { d.error(cp.path[1].loc, "no program instance '" + cp.path[1].name + "' in " + r->name); return; }
            auto v = inst->program->by_key.find(cp.path[2].key);
            // Temporaries do not outlive a call and externals belong to the configuration, so
            // neither counts as a variable of the instance.
            if (v == inst->program->by_key.end() || v->second->section == VarSection::temp || v->second->section == VarSection::external) {
                d.error(cp.path[2].loc, inst->program->name + " has no variable '" + cp.path[2].name + "'");
                return;
            }
            t.resource = r->name;
            t.instance = inst->name;
            t.symbol = inst->symbol;
            t.var = v->second;
            t.name = v->second->name;
            at = v->second->type;
            next = 3;
        }
        // Each remaining part goes one level deeper and adds a step. For
        // RES0.INSTANCE0.motor.speed the variable is motor, there is one step, and the name
        // becomes "motor.speed".
        for (; next < cp.path.size(); ++next) {
            const Name &n = cp.path[next];
            ConfigTarget::Step step;
            if (at->kind == Type::structure) {
                size_t k = 0;
                while (k < at->members.size() && at->members[k].key != n.key) ++k;
                if (k == at->members.size()) { d.error(n.loc, at->name + " has no member '" + n.name + "'"); return; }
                // A step into a structure records the structure and the member's position; a step
                // into a block records the variable instead.
                step.structure = at;
                step.member = k;
                t.name += "." + at->members[k].name;
                at = at->members[k].type;
            } else if (at->kind == Type::block) {
                auto bv = at->pou->by_key.find(n.key);
                if (bv == at->pou->by_key.end() || bv->second->section == VarSection::temp || bv->second->section == VarSection::in_out ||
                    bv->second->section == VarSection::external) {
                    d.error(n.loc, at->pou->name + " has no variable '" + n.name + "'");
                    return;
                }
                step.block_var = bv->second;
                t.name += "." + bv->second->name;
                at = bv->second->type;
            } else {
                d.error(n.loc, "'" + n.name + "' is below " + at->display() + ", which has no members");
                return;
            }
            t.steps.push_back(step);
        }
        t.type = at;
        // The path states its type again, and it has to agree with what was found. If the stated
        // type is itself in error, nothing more is said.
        if (declared->kind != Type::error && !same_type(declared, at)) {
            d.error(cp.type->loc, "'" + t.name + "' is " + at->display() + ", not " + declared->display());
            return;
        }
        if (!cp.address.empty()) {
            // The location is the program's own: this build gives every
            // instance of a program the same layout, so it cannot move one.
            const bool same = t.steps.empty() && t.var->located && to_upper(t.var->address) == "%" + to_upper(cp.address);
            if (!same) {
                d.error(cp.address_loc, "'" + t.name + "' is " + (t.var->located && t.steps.empty() ? "located at " + t.var->address : std::string("not located")) +
                                            " in its program; VAR_CONFIG can only repeat the program's location");
                return;
            }
        }
        if (at->kind == Type::block && t.init) { d.error(t.init->loc, "a block instance takes no initial value here"); return; }
        // Only initial values have to be unique. Several access paths may lead to the same
        // variable.
        if (!access)
            for (const ConfigTarget &o : m.config_inits)
                if (o.symbol == t.symbol && to_upper(o.name) == to_upper(t.name)) {
                    d.error(cp.path.back().loc, "'" + t.instance + "." + t.name + "' is given an initial value twice");
                    return;
                }
        (access ? m.access_paths : m.config_inits).push_back(std::move(t));
    }

    // Needs globals_by_key, which configuration() fills. Without a CONFIGURATION there are no
    // globals, so each external is an error.
    void bind_externals() {
        for (auto &p : m.pous) {
            for (auto &v : p->vars) {
                if (v->section != VarSection::external) continue;
                auto g = globals_by_key.find(v->key);
                if (g == globals_by_key.end()) {
                    std::vector<std::string> names;
                    for (const auto &gg : m.globals) names.push_back(gg->name);
                    std::string hint = closest_name(v->name, names);
                    d.error(v->loc, "no global variable '" + v->name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                    continue;
                }
                // The comma makes both calls one statement under the if, so the note appears only
                // with its error. The external is linked to its global even after a mismatch.
                if (!same_type(g->second->type, v->type))
                    d.error(v->loc, "external '" + v->name + "' is " + v->type->display() + " but the global is " + g->second->type->display()),
                    d.note(g->second->loc, "the global is declared here");
                // The rule works one way: a constant external may refer to a global that is not
                // constant.
                if (g->second->constant && !v->constant) d.error(v->loc, "global '" + v->name + "' is CONSTANT; declare it VAR_EXTERNAL CONSTANT");
                v->global = g->second;
            }
        }
    }

    // Gives each distinct location one cell, and each variable at that location the cell's symbol.
    void number_located() {
        struct Item { Loc loc; VarInfo *v; };
        std::vector<Item> items;
        for (auto &p : m.pous)
            for (auto &v : p->vars)
                if (v->located) items.push_back({v->loc, v.get()});
        for (auto &g : m.globals)
            if (g->located) items.push_back({g->loc, g.get()});
        // Sorted by place in the source, so the numbers do not depend on the order that order_pous
        // gave the POUs.
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
            return a.loc.file != b.loc.file ? a.loc.file < b.loc.file : a.loc.offset < b.loc.offset;
        });
        std::map<std::string, size_t> by_pointer;
        for (Item &it : items) {
            auto f = by_pointer.find(it.v->pointer);
            // The pointer name contains area, size and position, so a second variable at the same
            // address finds the first one's cell and shares its symbol. It must also have the same
            // elementary type. %QB0 and %QW0 have different names and get separate cells.
            if (f != by_pointer.end()) {
                const LocatedCell &c = m.located[f->second];
                if (c.elem != it.v->type->e) {
                    d.error(it.v->loc, "location " + it.v->address + " is already used with type " + elem_name(c.elem));
                    d.note(c.loc, "first used here");
                }
                it.v->symbol = c.symbol;
                continue;
            }
            LocatedCell c;
            c.address = it.v->address;
            // The number is the cell's index in m.located. Locations %IX0.0, %QX0.0 and %IX0.0
            // again, in that order, give var0, var1 and var0.
            c.symbol = "var" + std::to_string(m.located.size());
            c.pointer = it.v->pointer;
            c.elem = it.v->type->e;
            c.loc = it.v->loc;
            it.v->symbol = c.symbol;
            by_pointer[c.pointer] = m.located.size();
            m.located.push_back(c);
        }
    }

    void run() {
        // POUs come before types, because types may name blocks and interfaces and must not reuse
        // a POU's name. Variables need both. Linking needs the variables of all POUs and
        // prototypes, and ordering needs the parents that linking finds. Externals need the
        // configuration's globals, and cells are numbered when every located variable exists.
        index_pous();
        index_types();
        for (auto &p : m.pous) declare_pou_vars(*p);
        for (auto &p : m.prototypes) declare_pou_vars(*p);
        link_objects(m, d);
        order_pous();
        configuration();
        bind_externals();
        number_located();
    }
};

}  // namespace

// Errors are reported through diags alone, and the model may be only partly filled after one. The
// model keeps pointers to declarations and initial values inside unit, so unit must outlive it.
void resolve(const Unit &unit, Model &model, Diagnostics &diags) {
    Resolver r{unit, model, diags};
    r.run();
}

}  // namespace plcb
