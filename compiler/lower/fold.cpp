// fold.cpp - integer constant folding over the checked model.
#include "fold.h"

#include <set>

#include "../sema/literals.h"

namespace plcb {

namespace {

// A folded value: exact while only literals made it, else in the integer
// or bit-string type its operands give it, wrapped as that type wraps.
struct Value {
    __int128 v = 0;
    // While this is false, e holds only its default DINT and eval does not consult it.
    bool typed = false;
    Elem e = Elem::DINT;
};

struct Folder {
    const Model &m;
    const PouInfo *pou;
    std::set<const VarInfo *> evaluating;  // a constant defined through itself has no value

    static bool int_like(Elem e) { return is_int(e) || is_bits(e); }

    // The value of an enumerator; false while its type's values are still
    // being worked out (an enumerator's value naming a later one).
    static bool enumerator_value(const Type *t, size_t k, Value *out) {
        if (k >= t->enum_values.size()) return false;
        *out = {};
        out->v = t->enum_values[k];
        return true;
    }

    // Works bottom up and gives false as soon as a part has no value. After false, *out may be
    // half filled, as with a typed literal whose text does not parse, so callers read it only on
    // true.
    bool eval(const Expr *e, Value *out) {
        if (!e) return false;
        switch (e->kind) {
            case ExprKind::literal_int: *out = {}; return parse_int_literal(e->text, &out->v);
            case ExprKind::literal_bool: *out = {}; out->v = e->text == "1"; return true;
            case ExprKind::literal_typed: {
                Elem el;
                *out = {};
                if (elem_from_name(e->prefix, &el) && int_like(el)) {
                    out->typed = true;
                    out->e = el;
                    return parse_int_literal(e->text, &out->v);
                }
                auto it = m.named_types.find(e->prefix);
                if (it != m.named_types.end() && it->second->kind == Type::enumeration) {
                    const auto &en = it->second->enumerators;
                    for (size_t k = 0; k < en.size(); ++k)
                        if (to_upper(en[k]) == to_upper(e->text)) return enumerator_value(it->second, k, out);
                }
                return false;
            }
            case ExprKind::name: {
                const VarInfo *v = nullptr;
                if (pou) {
                    auto it = pou->by_key.find(e->ident.key);
                    if (it != pou->by_key.end()) v = it->second;
                }
                // An entry of the scope may stand for a global; following the link makes the tests
                // below read the global's constant flag and initial value.
                if (v && v->global) v = v->global;
                if (!v) {
                    auto g = m.globals_by_key.find(e->ident.key);
                    if (g != m.globals_by_key.end()) v = g->second;
                }
                if (v) {
                    // A name that belongs to a variable is settled here and never falls through to
                    // the enumerators. With A := B and B := A, evaluating A enters B, which finds
                    // A already in the set and fails, so the recursion ends.
                    if (!v->constant || !v->decl || !v->decl->init || evaluating.count(v)) return false;
                    evaluating.insert(v);
                    bool ok = eval(v->decl->init.get(), out);
                    // Erased on failure too, and before returning, so that a constant used twice,
                    // as in A + A, folds the second time.
                    evaluating.erase(v);
                    // The constant has the value its variable holds.
                    if (ok && v->type && v->type->is_elem() && int_like(v->type->e)) {
                        // A constant declared INT with the initial value 32768 counts as -32768
                        // from here on, and later operations on it are done in INT.
                        out->typed = true;
                        out->e = v->type->e;
                        out->v = wrap_to(out->e, out->v);
                    }
                    return ok;
                }
                // A bare enumerator folds only if a single type declares it; when several do, the
                // name is ambiguous and only the form with a type prefix has a value.
                auto en = m.enumerators.find(e->ident.key);
                if (en != m.enumerators.end() && en->second.size() == 1)
                    return enumerator_value(en->second[0].first, static_cast<size_t>(en->second[0].second), out);
                return false;
            }
            case ExprKind::unary: {
                Value a;
                if (!eval(e->args[0].get(), &a)) return false;
                if (e->op != Op::neg && e->op != Op::plus) return false;
                *out = a;
                // Negating a typed INT of -32768 gives 32768, which wraps back to -32768; an
                // untyped operand is negated exactly.
                if (e->op == Op::neg) out->v = a.typed ? wrap_to(a.e, -a.v) : -a.v;
                return true;
            }
            case ExprKind::binary: {
                Value a, b;
                if (!eval(e->args[0].get(), &a) || !eval(e->args[1].get(), &b)) return false;
                const __int128 big = static_cast<__int128>(1) << 70;
                if (a.v > big || a.v < -big || b.v > big || b.v < -big) return false;
                // The type the operation is done in, as the checker gives it.
                Value r;
                if (a.typed && b.typed) {
                    r.typed = true;
                    // INT with DINT is done in DINT, whichever side each stands on. If neither
                    // type widens to the other, the expression is not folded.
                    if (a.e == b.e || widens(b.e, a.e)) r.e = a.e;
                    else if (widens(a.e, b.e)) r.e = b.e;
                    else return false;
                } else if (a.typed || b.typed) {
                    const Value &t = a.typed ? a : b, &lit = a.typed ? b : a;
                    r.typed = true;
                    if (!widen_for_literal(t.e, lit.v, lit.v, &r.e)) return false;
                }
                switch (e->op) {
                    case Op::add: r.v = a.v + b.v; break;
                    case Op::sub: r.v = a.v - b.v; break;
                    case Op::mul: r.v = a.v * b.v; break;
                    // Zero is refused first because C++ leaves the division undefined. Otherwise
                    // C++ already follows the rule: -7 / 2 is -3 and -7 % 2 is -1.
                    case Op::div: if (b.v == 0) return false; r.v = a.v / b.v; break;
                    case Op::mod: if (b.v == 0) return false; r.v = a.v % b.v; break;
                    default: return false;
                }
                // Division wraps too: the most negative value divided by -1.
                if (r.typed) r.v = wrap_to(r.e, r.v);
                *out = r;
                return true;
            }
            default: return false;
        }
    }
};

}  // namespace

// Each call starts with an empty evaluating set. *out is written only on success, and the type the
// value was folded in is dropped.
bool fold_int(const Model &m, const PouInfo *scope, const Expr *e, __int128 *out) {
    Folder f{m, scope, {}};
    Value v;
    if (!f.eval(e, &v)) return false;
    *out = v.v;
    return true;
}

}  // namespace plcb
