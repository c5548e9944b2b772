// context.cpp - the type each expression's place asks for, decided once.
//
// A literal has no type of its own: the assignment's target, the parameter
// it is passed to or the other operand gives it one, and a literal-only
// expression (7 / 2, 2 ** 3) is computed in that type. An expression that
// has a type of its own is converted to what its place asks for. This walk
// goes over the model in the order and with the contexts the emitter writes
// it in, so that the emitter only reads the outcome: PlanExpr::as, ::to and
// ::constant.
#include "context.h"

#include "../sema/literals.h"

namespace plcb {

namespace {

struct Contexts {
    const Model &m;
    Plan &plan;

    // Every expression the checker typed has its entry; others (none that
    // the emitter writes) get a scratch one, so that nothing is added.
    PlanExpr scratch;
    PlanExpr &x(const Expr *e) {
        auto it = plan.exprs.find(e);
        if (it != plan.exprs.end()) return it->second;
        scratch = PlanExpr{};
        return scratch;
    }

    static bool elem(const Type *t) { return t && t->is_elem(); }
    static bool literal_kind(const Type *t) { return t && (t->kind == Type::int_literal || t->kind == Type::real_literal); }
    static bool integer_elem(const Type *t) { return elem(t) && (is_int(t->e) || is_bits(t->e)); }
    static bool real_elem(const Type *t) { return elem(t) && is_real(t->e); }

    const Type *error() const { return m.types.error(); }
    const Type *boolean() const { return m.types.elem(Elem::BOOL); }

    // The type a value of type `from` must be cast to in C++ to become a
    // `to`: null where the two are held alike (the same elementary type,
    // enumerations as their DINT, structures and arrays as they are).
    static const Type *conversion(const Type *from, const Type *to) {
        if (!to || to->kind == Type::error || !from) return nullptr;
        if (from->kind == Type::enumeration || to->kind == Type::enumeration) return nullptr;
        if (!from->is_elem() || !to->is_elem()) return nullptr;
        if (from->e == to->e) return nullptr;
        return to;
    }

    // The type e is computed in where its place asks for none.
    const Type *default_type(const Expr *e) {
        const Type *c = x(e).concrete;
        return c ? c : error();
    }

    // The type a target of type t asks of what is stored into it: an
    // enumeration takes only its own values, which need no type.
    static const Type *target(const Type *t) { return t && t->kind == Type::enumeration ? nullptr : t; }

    // ------------------------------------------------------ expressions ---

    // Decides e for a place that asks for `want` (null: nothing asked), and
    // goes on into the operands with what e asks of them.
    void place(const Expr *e, const Type *want) {
        if (!e) return;
        PlanExpr &i = x(e);
        const Type *t = i.type ? i.type : error();
        i.to = nullptr;
        i.constant = false;
        // An integer expression of literals alone is the folder's value, so
        // that run time gives exactly what the checker saw; in a REAL
        // context it is computed in REAL instead (7 / 2 is 3.5 there).
        auto folded = plan.constants.find(e);
        if (t->kind == Type::int_literal && e->kind != ExprKind::literal_int && !real_elem(want) && folded != plan.constants.end()) {
            i.constant = true;
            i.value = folded->second;
            i.as = integer_elem(want) ? want : i.concrete;
            return;
        }
        switch (e->kind) {
            case ExprKind::literal_int: {
                const Type *as = elem(want) ? want : i.concrete;
                // An untyped literal beyond DINT that a DINT place takes
                // (only where the checker let it, as a constant) keeps its
                // own wider type for the C++ literal.
                if (as->is_elem() && as->e == Elem::DINT && i.value > 2147483647) as = i.concrete;
                i.constant = true;
                i.as = as;
                return;
            }
            case ExprKind::literal_real: i.as = real_elem(want) ? want : i.concrete; return;
            case ExprKind::literal_bool:
            case ExprKind::literal_string: i.as = t; return;
            case ExprKind::literal_typed:
                i.as = t;
                if (i.enumerator) {
                    i.constant = true;
                    i.as = m.types.elem(t->storage());
                } else if (t->is_elem() && !is_time_like(t->e)) {
                    // A typed literal is its own type's value, then widened:
                    // REAL#1.0E-3 next to an LREAL is the REAL value.
                    i.constant = !is_real(t->e);
                    if (t->e != Elem::BOOL) i.to = conversion(t, want);
                }
                return;
            case ExprKind::name:
                if (i.enumerator) {
                    i.constant = true;
                    i.as = m.types.elem(t->storage());
                    return;
                }
                [[fallthrough]];
            case ExprKind::member:
                if (i.bit) {
                    i.as = boolean();
                    i.to = conversion(boolean(), want);
                    designator(e->base.get());
                    return;
                }
                [[fallthrough]];
            case ExprKind::index:
                i.as = t;
                i.to = conversion(t, want);
                designator(e);
                return;
            case ExprKind::call: {
                // A literal-typed result (MAX(1, 2)) is computed in the type
                // asked for, and its literal arguments with it.
                const Type *rt = default_type(e);
                if ((t->kind == Type::int_literal && elem(want) && (is_int(want->e) || is_bits(want->e) || is_real(want->e))) ||
                    (t->kind == Type::real_literal && real_elem(want)))
                    rt = want;
                i.as = rt;
                i.to = conversion(rt, want);
                arguments(e, rt);
                return;
            }
            case ExprKind::unary: {
                const Type *c = default_type(e);
                if (literal_kind(t) && elem(want)) c = want;
                place(e->args[0].get(), c);
                i.as = c;
                i.to = conversion(c, want);
                return;
            }
            case ExprKind::binary: binary(e, want); return;
        }
    }

    void binary(const Expr *e, const Type *want) {
        PlanExpr &i = x(e);
        const Type *t = i.type ? i.type : error();
        const Expr *a = e->args[0].get();
        const Expr *b = e->args[1].get();
        const bool comparison = e->op >= Op::lt && e->op <= Op::ne;
        const bool logic = e->op == Op::and_ || e->op == Op::or_ || e->op == Op::xor_;
        if (i.time_arithmetic) {
            // TIME, TOD, DT and DATE operands go as they are; a literal
            // factor or divisor in its own default type.
            const PlanExpr &xb = x(b);
            place(b, literal_kind(xb.type) ? xb.concrete : nullptr);
            place(a, nullptr);
            i.as = t;
            i.to = conversion(t, want);
            return;
        }
        const Type *c = i.common ? i.common : t;
        const bool literal_only = literal_kind(c);
        auto fa = plan.constants.find(a), fb = plan.constants.find(b);
        if (c->kind == Type::int_literal && comparison && fa != plan.constants.end() && fb != plan.constants.end()) {
            // A comparison of integer constants is a constant.
            const __int128 p = fa->second, q = fb->second;
            const bool r = e->op == Op::lt ? p < q : e->op == Op::le ? p <= q : e->op == Op::gt ? p > q
                         : e->op == Op::ge ? p >= q : e->op == Op::eq ? p == q : p != q;
            i.constant = true;
            i.value = r ? 1 : 0;
            i.as = boolean();
            i.to = conversion(boolean(), want);
            return;
        }
        if (literal_only) {
            // Constant arithmetic is done in the type the context wants;
            // comparisons and logic of literals in the literals' own.
            if (elem(want) && !comparison && !logic) c = want;
            else c = i.common ? i.common_concrete : i.concrete;
        }
        place(a, c);
        // The exponent of a power keeps its own type unless it is a literal.
        place(b, e->op == Op::power && !literal_kind(x(b).type) ? nullptr : c);
        i.as = comparison ? boolean() : c;
        i.to = conversion(i.as, want);
    }

    // The operands inside a designator: index expressions, computed in their
    // own types.
    void designator(const Expr *e) {
        if (!e) return;
        switch (e->kind) {
            case ExprKind::member: designator(e->base.get()); return;
            case ExprKind::index:
                designator(e->base.get());
                for (const auto &a : e->args) place(a.get(), nullptr);
                return;
            case ExprKind::call: place(e, nullptr); return;  // a function's structure or array result
            default: return;
        }
    }

    // Inputs and in-outs in declaration order, then outputs: the order the
    // checker binds a function's arguments in.
    static std::vector<const VarInfo *> function_params(const PouInfo *f) {
        std::vector<const VarInfo *> v;
        for (const auto &p : f->vars)
            if (p->section == VarSection::input || p->section == VarSection::in_out) v.push_back(p.get());
        for (const auto &p : f->vars)
            if (p->section == VarSection::output) v.push_back(p.get());
        return v;
    }

    // What an output parameter of type `from` hands to the variable `a` it
    // is bound to: recorded on `a`.
    void output_binding(const Expr *a, const Type *from) {
        PlanExpr &i = x(a);
        designator(a);
        i.as = from;
        i.to = conversion(from, i.type);
    }

    // The arguments of a function call whose result is computed in `result`
    // (null: a call whose result is dropped).
    void arguments(const Expr *e, const Type *result) {
        const PlanExpr &i = x(e);
        const std::vector<const Expr *> args = i.args;
        if (i.call == CallKind::user_function && i.callee) {
            if (e->base) designator(e->base.get());  // a method's object
            if (i.en) place(i.en, boolean());
            if (i.eno) designator(i.eno);
            std::vector<const VarInfo *> params = function_params(i.callee);
            for (size_t k = 0; k < params.size(); ++k) {
                const VarInfo *v = params[k];
                const Expr *a = k < args.size() ? args[k] : nullptr;
                if (v->section == VarSection::input && v->type->kind == Type::interface_) {
                    if (a) designator(a);
                } else if (v->section == VarSection::input) {
                    if (a) place(a, target(v->type));
                    else if (v->type->kind == Type::array || v->type->kind == Type::structure) init_storage(v->type, v);
                    else initial_value(v, v->type);
                } else if (a) {
                    if (v->section == VarSection::in_out) designator(a);
                    else output_binding(a, v->type);
                }
            }
            return;
        }
        const std::vector<const Type *> arg_types = i.arg_types;
        const std::vector<const Type *> arg_concrete = i.arg_concrete;
        for (size_t k = 0; k < args.size(); ++k) {
            const Type *pt = k < arg_types.size() ? arg_types[k] : nullptr;
            // A literal argument of a generic parameter takes the type the
            // result is computed in, else its own default.
            if (literal_kind(pt)) pt = elem(result) ? result : arg_concrete[k];
            place(args[k], pt);
        }
    }

    // ------------------------------------------------- initial values ---

    // An initial value of type t: an integer constant is the folder's value
    // in t.
    void init_expr(const Expr *e, const Type *t) {
        if (!e) return;
        auto folded = plan.constants.find(e);
        if (integer_elem(t) && folded != plan.constants.end()) {
            PlanExpr &i = x(e);
            i.constant = true;
            i.value = folded->second;
            i.as = t;
            i.to = nullptr;
            return;
        }
        place(e, target(t));
    }

    // A value of an initial value tree (ast.h) for a place of type t.
    void init_tree(const Expr *e, const Type *t) {
        if (is_init_list(e)) {
            if (t->kind == Type::array)
                for (const auto &a : e->args) init_tree(a.get(), t->element);
            return;
        }
        if (is_init_members(e)) {
            for (const Arg &a : e->call_args)
                for (const auto &mem : t->members)
                    if (mem.key == a.formal.key) init_tree(a.value.get(), mem.type);
            return;
        }
        init_expr(e, t);
    }

    void default_value(const Type *t) {
        if (t && t->init) init_expr(static_cast<const Expr *>(t->init), t);
    }

    void initial_value(const VarInfo *v, const Type *t) {
        const Expr *init = v && v->decl ? v->decl->init.get() : nullptr;
        if (init) init_expr(init, t);
        else default_value(t);
    }

    void init_storage(const Type *t, const VarInfo *v) {
        if (t->kind == Type::array) {
            init_storage(t->element, nullptr);
            if (v && v->decl) {
                for (const auto &e : v->decl->init_list) init_tree(e.get(), t->element);
                for (const auto &el : v->decl->element_inits)
                    for (const auto &[n, e] : el)
                        for (const auto &mem : t->element->members)
                            if (mem.key == n.key) init_tree(e.get(), mem.type);
            }
            return;
        }
        if (t->kind == Type::structure) {
            if (v && v->decl)
                for (const auto &[n, e] : v->decl->struct_init)
                    for (const auto &mem : t->members)
                        if (mem.key == n.key) init_tree(e.get(), mem.type);
            return;
        }
        if (t->kind == Type::block) {
            if (v && v->decl)
                for (const auto &[n, e] : v->decl->struct_init) {
                    auto it = t->pou->by_key.find(n.key);
                    if (it != t->pou->by_key.end()) init_expr(e.get(), it->second->type);
                }
            return;
        }
        if (v) initial_value(v, t);
        else default_value(t);
    }

    // ------------------------------------------------------- statements ---

    void block_call(const Expr *c) {
        const PlanExpr &i = x(c);
        if (c->base) designator(c->base.get());
        for (size_t k = 0; k < c->call_args.size(); ++k) {
            int p = k < i.arg_param.size() ? i.arg_param[k] : -1;
            if (p < 0) continue;
            const VarInfo *param = i.callee->vars[static_cast<size_t>(p)].get();
            const Expr *value = c->call_args[k].value.get();
            if (param->section == VarSection::output && param->type->is_scalar()) output_binding(value, param->type);
            else if (param->section == VarSection::output || param->section == VarSection::in_out || !param->type->is_scalar())
                designator(value);
            else
                place(value, target(param->type));
        }
    }

    void block(const Block &b) {
        for (const auto &s : b)
            if (s) stmt(s.get());
    }

    void stmt(const Stmt *s) {
        switch (s->kind) {
            case StmtKind::assign: {
                const Type *t = x(s->target.get()).type;
                designator(s->target.get());
                if (t->kind == Type::array || t->kind == Type::structure || t->kind == Type::interface_) designator(s->value.get());
                else place(s->value.get(), target(t));
                return;
            }
            case StmtKind::call: {
                const Expr *c = s->value.get();
                if (x(c).call == CallKind::block) block_call(c);
                else arguments(c, nullptr);
                return;
            }
            case StmtKind::if_:
                for (const auto &br : s->branches) {
                    place(br.first.get(), nullptr);
                    block(br.second);
                }
                block(s->else_body);
                return;
            case StmtKind::case_: {
                // The selector in its own type; labels are constants.
                place(s->value.get(), target(default_type(s->value.get())));
                for (const CaseArm &arm : s->arms) block(arm.body);
                block(s->else_body);
                return;
            }
            case StmtKind::for_: {
                const Type *t = x(s->target.get()).type;
                designator(s->target.get());
                place(s->value.get(), t);
                place(s->to.get(), t);
                place(s->by.get(), t);
                block(s->body);
                return;
            }
            case StmtKind::while_:
            case StmtKind::repeat:
                place(s->value.get(), nullptr);
                block(s->body);
                return;
            default: return;
        }
    }

    // ------------------------------------------------------------ POUs ---

    void pou(const PouInfo *p) {
        if (p->kind == PouKind::function) {
            if (p->return_type->kind == Type::array || p->return_type->kind == Type::structure) init_storage(p->return_type, nullptr);
            else default_value(p->return_type);
            for (const auto &v : p->vars)
                if (v->section != VarSection::in_out && v->section != VarSection::input) init_storage(v->type, v.get());
        } else {
            for (const auto &v : p->vars) {
                if (v->section == VarSection::temp || v->section == VarSection::external) continue;
                if (p->kind == PouKind::function_block && (v->key == "EN" || v->key == "ENO" || v->section == VarSection::in_out)) continue;
                init_storage(v->type, v.get());
            }
            for (const auto &v : p->vars)
                if (v->section == VarSection::temp) init_storage(v->type, v.get());
        }
        block(p->ast->body);
    }

    void run() {
        // Expressions that no place reaches get the defaults of a place
        // that asks for nothing; each place then decides its own.
        for (auto &[e, i] : plan.exprs) {
            i.as = i.concrete;
            i.constant = e->kind == ExprKind::literal_int;
        }
        for (const Type *st : m.structs)
            for (const auto &mem : st->members) {
                if (mem.type->is_scalar() && mem.init) init_expr(static_cast<const Expr *>(mem.init), mem.type);
                else init_storage(mem.type, nullptr);
                if (mem.type->kind == Type::array && mem.init_list)
                    for (const auto &e : *static_cast<const std::vector<ExprP> *>(mem.init_list)) init_tree(e.get(), mem.type->element);
            }
        for (const auto &p : m.pous) pou(p.get());
        for (const auto &g : m.globals) init_storage(g->type, g.get());
        for (const ConfigTarget &t : m.config_inits)
            if (t.init) init_tree(t.init, t.type);
    }
};

}  // namespace

void place_contexts(const Model &m, Plan &plan) {
    Contexts c{m, plan, {}};
    c.run();
}

}  // namespace plcb
