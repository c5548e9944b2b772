// fold.cpp - integer constant folding over the checked model.
#include "fold.h"

#include <set>

#include "../sema/literals.h"

namespace plcb {

namespace {

struct Folder {
    const Model &m;
    const PouInfo *pou;
    std::set<const VarInfo *> evaluating;  // a constant defined through itself has no value

    bool eval(const Expr *e, __int128 *out) {
        if (!e) return false;
        switch (e->kind) {
            case ExprKind::literal_int: return parse_int_literal(e->text, out);
            case ExprKind::literal_bool: *out = e->text == "1"; return true;
            case ExprKind::literal_typed: {
                Elem el;
                if (elem_from_name(e->prefix, &el) && (is_int(el) || is_bits(el))) return parse_int_literal(e->text, out);
                auto it = m.named_types.find(e->prefix);
                if (it != m.named_types.end() && it->second->kind == Type::enumeration) {
                    const auto &en = it->second->enumerators;
                    for (size_t k = 0; k < en.size(); ++k)
                        if (to_upper(en[k]) == to_upper(e->text)) { *out = static_cast<__int128>(k); return true; }
                }
                return false;
            }
            case ExprKind::name: {
                const VarInfo *v = nullptr;
                if (pou) {
                    auto it = pou->by_key.find(e->ident.key);
                    if (it != pou->by_key.end()) v = it->second;
                }
                if (v && v->global) v = v->global;
                if (!v) {
                    auto g = m.globals_by_key.find(e->ident.key);
                    if (g != m.globals_by_key.end()) v = g->second;
                }
                if (v) {
                    if (!v->constant || !v->decl || !v->decl->init || evaluating.count(v)) return false;
                    evaluating.insert(v);
                    bool ok = eval(v->decl->init.get(), out);
                    evaluating.erase(v);
                    return ok;
                }
                auto en = m.enumerators.find(e->ident.key);
                if (en != m.enumerators.end() && en->second.size() == 1) { *out = en->second[0].second; return true; }
                return false;
            }
            case ExprKind::unary: {
                __int128 a;
                if (!eval(e->args[0].get(), &a)) return false;
                if (e->op == Op::neg) { *out = -a; return true; }
                if (e->op == Op::plus) { *out = a; return true; }
                return false;
            }
            case ExprKind::binary: {
                __int128 a, b;
                if (!eval(e->args[0].get(), &a) || !eval(e->args[1].get(), &b)) return false;
                const __int128 big = static_cast<__int128>(1) << 70;
                if (a > big || a < -big || b > big || b < -big) return false;
                switch (e->op) {
                    case Op::add: *out = a + b; return true;
                    case Op::sub: *out = a - b; return true;
                    case Op::mul: *out = a * b; return true;
                    case Op::div: if (b == 0) return false; *out = a / b; return true;
                    case Op::mod: if (b == 0) return false; *out = a % b; return true;
                    default: return false;
                }
            }
            default: return false;
        }
    }
};

}  // namespace

bool fold_int(const Model &m, const PouInfo *scope, const Expr *e, __int128 *out) {
    Folder f{m, scope, {}};
    return f.eval(e, out);
}

}  // namespace plcb
