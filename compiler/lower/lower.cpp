// lower.cpp - the plan of a checked model: names, then evaluation order.
#include <set>
#include <tuple>
#include <unordered_map>

#include "context.h"
#include "fold.h"
#include "names.h"
#include "plan.h"
#include "../common/source.h"
#include "../sema/literals.h"
#include "../sema/stdfuncs.h"

namespace plcb {

namespace {

// Holds the state the passes share while lower() runs them in turn: each pass adds to plan, and
// later ones read what earlier ones put there. One object serves one model and is used once.
struct Lowering {
    explicit Lowering(const Model &model) : m(model) {}

    const Model &m;
    Plan plan;
    // Every name taken at namespace scope, by an entity or as the stem of
    // its functions: a later entity that would take one again gets a number.
    std::set<std::string> taken;

    // Claims the name it returns, so every call uses one up, even for the same entity. With Motor
    // taken, the next request for Motor gives Motor__2 and the one after that Motor__3.
    std::string unique(const std::string &name) {
        std::string n = name;
        for (int k = 2; !taken.insert(n).second; ++k) n = name + "__" + std::to_string(k);
        return n;
    }

    // ---------------------------------------------------------- order ---

    std::unordered_map<const Expr *, bool> calls_memo;

    const ExprInfo *info(const Expr *e) const {
        auto it = m.info.find(e);
        return it == m.info.end() ? nullptr : &it->second;
    }

    // Whether evaluating e may call a user function, the only expressions
    // with side effects (through in-outs and outputs).
    bool calls(const Expr *e) {
        if (!e) return false;
        // order() asks this question again at every level of an expression; without the memo each
        // nested operand would be walked once per level above it.
        auto it = calls_memo.find(e);
        if (it != calls_memo.end()) return it->second;
        bool r = false;
        const ExprInfo *i = info(e);
        if (e->kind == ExprKind::call && i && i->call == CallKind::user_function) r = true;
        // The recursive call stands before || r so that it is made even when r is already true,
        // which fills the memo for every operand in one walk.
        for (const auto &a : e->args) r = calls(a.get()) || r;
        for (const auto &a : e->call_args) r = calls(a.value.get()) || r;
        if (e->base) r = calls(e->base.get()) || r;
        calls_memo[e] = r;
        return r;
    }

    // Whether a designator selects by an index computed at run time.
    static bool indexed(const Expr *e) {
        // Follows only the chain of bases, so arr[i].x is found through its base. The node kind
        // alone decides: arr[3] counts just like arr[i].
        for (; e; e = e->base.get())
            if (e->kind == ExprKind::index) return true;
        return false;
    }

    // Operators and calls with two operands or more, one of which calls a
    // user function, evaluate their operands left to right into temporaries.
    void order(const Expr *e) {
        if (!e) return;
        std::vector<const Expr *> operands;
        if (e->kind == ExprKind::binary)
            for (const auto &a : e->args) operands.push_back(a.get());
        if (e->kind == ExprKind::call)
            for (const auto &a : e->call_args) operands.push_back(a.value.get());
        // C++ does not fix the order in which the operands of + or the arguments of a call are
        // evaluated, so f(x) + g(y) is recorded. A single operand has no order to keep, and
        // operands without user calls have no side effects that could show it.
        if (operands.size() >= 2) {
            bool any = false;
            for (const Expr *o : operands) any = calls(o) || any;
            if (any) plan.sequenced.insert(e);
        }
        // The walk goes on below a recorded expression, since an operand such as the inner sum in
        // f(a + g(b), c) may need its own entry.
        for (const auto &a : e->args) order(a.get());
        for (const auto &a : e->call_args) order(a.value.get());
        if (e->base) order(e->base.get());
    }

    void order(const Block &b) {
        for (const auto &s : b) {
            if (!s) continue;
            // Both conditions are needed: without a subscript the target has no index to evaluate,
            // and without a user call nothing can change that index between the two sides.
            if (s->kind == StmtKind::assign && indexed(s->target.get()) &&
                (calls(s->target.get()) || calls(s->value.get())))
                plan.value_first.insert(s.get());
            order(s->target.get());
            order(s->value.get());
            order(s->to.get());
            order(s->by.get());
            for (const auto &br : s->branches) {
                order(br.first.get());
                order(br.second);
            }
            order(s->else_body);
            for (const CaseArm &arm : s->arms) order(arm.body);
            order(s->body);
        }
    }

    // -------------------------------------------------------- constants ---

    // Every integer constant expression (and each of its operands) in the
    // scope of `pou`, folded once.
    // The C++ function a call or an operator calls.
    void callee(const Expr *e) {
        const ExprInfo *i = info(e);
        if (!i) return;
        if (e->kind == ExprKind::call) {
            if (i->call == CallKind::user_function && i->dispatch && i->callee && i->object_class) {
                auto key = std::make_pair(i->object_class, i->callee->key);
                // Looked up before naming, because unique() would hand out a fresh numbered name
                // at each call site. All calls of one method through the same class thus share one
                // dispatcher, for example Pump_Run_vt__ for method Run of class Pump.
                auto d = plan.dispatchers.find(key);
                if (d == plan.dispatchers.end())
                    d = plan.dispatchers.emplace(key, unique(plan.pou(i->object_class) + "_" + cpp_name(i->callee->name, NameScope::member) + "_vt__")).first;
                plan.callees[e] = d->second;
            } else if ((i->call == CallKind::user_function || i->call == CallKind::block) && i->callee)
                plan.callees[e] = plan.pou(i->callee) + (i->call == CallKind::block ? "_body__" : "_fn__");
            else if (i->call == CallKind::std_function && i->std_function)
                plan.callees[e] = i->std_function->cpp;
        } else if (e->kind == ExprKind::binary) {
            // A missing common type counts as not BOOL, so and, or and xor then take the bitwise
            // helpers.
            const bool boolean = i->common && i->common->is_elem() && i->common->e == Elem::BOOL;
            switch (e->op) {
                // BOOL operands take the logical helpers, bit strings and
                // integer literals the bitwise ones.
                case Op::and_: plan.callees[e] = boolean ? "plc::gen::AND" : "plc::gen::band"; break;
                case Op::or_: plan.callees[e] = boolean ? "plc::gen::OR" : "plc::gen::bor"; break;
                case Op::xor_: plan.callees[e] = boolean ? "plc::gen::XOR" : "plc::gen::bxor"; break;
                // A literal base has no function of its own: the power of
                // the REAL type the context gives is EXPT too.
                case Op::power: plan.callees[e] = "plc::stdfn::EXPT"; break;
                // An operator without an op_function gets no entry in plan.callees, so a reader of
                // the plan must expect the lookup to find nothing.
                default:
                    if (!i->op_function.empty()) plan.callees[e] = "plc::stdfn::" + i->op_function;
                    break;
            }
        } else if (e->kind == ExprKind::unary) {
            const Type *t = i->type;
            const bool is_bool = t && t->is_elem() && t->e == Elem::BOOL;
            const bool is_time = t && t->is_elem() && t->e == Elem::TIME;
            if (e->op == Op::not_) plan.callees[e] = is_bool ? "plc::gen::NOT" : "plc::gen::bnot";
            else if (e->op == Op::neg) plan.callees[e] = is_time ? "plc::stdfn::SUB" : "plc::stdfn::NEG";
        }
    }

    // ------------------------------------------------------ expressions ---

    // The type a value of type t is computed in without a context: the
    // literal kinds' defaults, DINT and LREAL.
    const Type *concrete_of(const Type *t) const {
        // Null passes through, so an expression without a type has no concrete type either.
        if (!t) return t;
        if (t->kind == Type::int_literal) return m.types.elem(Elem::DINT);
        if (t->kind == Type::real_literal) return m.types.elem(Elem::LREAL);
        return t;
    }

    // The first of DINT, LINT and ULINT that holds v.
    const Type *integer_type(__int128 v) const {
        // 2147483647 is DINT, 2147483648 is LINT, and 9223372036854775808 is ULINT.
        if (v >= INT32_MIN && v <= INT32_MAX) return m.types.elem(Elem::DINT);
        if (v >= INT64_MIN && v <= INT64_MAX) return m.types.elem(Elem::LINT);
        return m.types.elem(Elem::ULINT);
    }

    // What the emitter reads of e: the checker's facts, the literal's value
    // parsed once, and a call's arguments by parameter and in written order.
    void describe(const Expr *e, const ExprInfo &i) {
        PlanExpr &x = plan.exprs[e];
        x.type = i.type;
        x.concrete = concrete_of(i.type);
        x.common_concrete = concrete_of(i.common);
        for (const Type *t : i.arg_types) x.arg_concrete.push_back(concrete_of(t));
        x.var = i.var;
        x.enumerator = i.enumerator;
        x.bit = i.bit;
        x.value = i.value;
        x.call = i.call;
        x.callee = i.callee;
        x.arg_param = i.arg_param;
        x.arg_types = i.arg_types;
        x.common = i.common;
        x.self = i.self;
        x.object_class = i.object_class;
        x.dispatch = i.dispatch;
        x.time_arithmetic = e->kind == ExprKind::binary && !i.op_function.empty() && !i.common;
        // The same test makes callee() name SUB instead of NEG for this operator; the two must
        // change together.
        x.time_negation = e->kind == ExprKind::unary && e->op == Op::neg && i.type && i.type->is_elem() && i.type->e == Elem::TIME;
        // Replaces the DINT default set above, so 3000000000 is computed in LINT.
        if (e->kind == ExprKind::literal_int) {
            parse_int_literal(e->text, &x.value);
            x.concrete = integer_type(x.value);
        } else if (i.type && i.type->kind == Type::int_literal) {
            // An expression made of literals takes its type from its folded value: 2147483647 + 1
            // is LINT, while -2147483648 as a whole is DINT although the literal inside it is
            // LINT. This reads plan.constants, so constants() must have run. Without a folded
            // value, as after a division by zero, DINT stays.
            auto c = plan.constants.find(e);
            if (c != plan.constants.end()) x.concrete = integer_type(c->second);
        }
        if (e->kind == ExprKind::literal_real) {
            // C++ needs a point where ST allows an exponent alone (1E5).
            x.real_text = e->text;
            if (x.real_text.find('.') == std::string::npos && x.real_text.find('E') != std::string::npos)
                x.real_text.insert(x.real_text.find('E'), ".0");
        }
        // Enumerators and time-like literals are not parsed here; they keep the value copied from
        // the checker's facts above.
        if (e->kind == ExprKind::literal_typed && !i.enumerator && i.type && i.type->is_elem()) {
            const Elem el = i.type->e;
            if (el == Elem::BOOL) {
                const std::string u = to_upper(e->text);
                x.value = u == "TRUE" || u == "1";
            } else if (is_real(el)) {
                x.real_text = e->text;
            } else if (!is_time_like(el)) {
                parse_int_literal(e->text, &x.value);
            }
        }
        auto a = m.call_args.find(e);
        if (a != m.call_args.end()) {
            x.args = a->second;
            auto en = m.call_en_eno.find(e);
            if (en != m.call_en_eno.end()) std::tie(x.en, x.eno) = en->second;
            // args is by parameter, while order lists indices into it as the call was written. For
            // parameters a and b, the call f(b := 1, a := 2) gives order 1, 0. en_after is the
            // number of arguments already listed when EN is met. Matching is by node address, so
            // equal texts are not confused.
            for (const Arg &w : e->call_args) {
                if (w.value.get() == x.en) x.en_after = x.order.size();
                for (size_t k = 0; k < x.args.size(); ++k)
                    if (x.args[k] == w.value.get()) x.order.push_back(k);
            }
        }
    }

    void describe() {
        // Only expressions the checker recorded get an entry in plan.exprs. Each step writes its
        // own entry alone, so the order of the map does not matter.
        for (const auto &[e, i] : m.info) describe(e, i);
    }

    void constants(const Expr *e, const PouInfo *pou) {
        if (!e) return;
        callee(e);
        __int128 v;
        // Tried at every level, so a part can be constant where the whole is not: in x + 2 * 3,
        // with x a plain variable, the product gets 6 and the sum gets no entry.
        if (fold_int(m, pou, e, &v)) plan.constants[e] = v;
        for (const auto &a : e->args) constants(a.get(), pou);
        for (const auto &a : e->call_args) constants(a.value.get(), pou);
        if (e->base) constants(e->base.get(), pou);
    }

    void constants(const Block &b, const PouInfo *pou) {
        for (const auto &s : b) {
            if (!s) continue;
            // Which of these four are set depends on the kind of statement; null ones are dropped
            // at the start of the call.
            for (const Expr *e : {s->target.get(), s->value.get(), s->to.get(), s->by.get()}) constants(e, pou);
            for (const auto &br : s->branches) {
                constants(br.first.get(), pou);
                constants(br.second, pou);
            }
            constants(s->else_body, pou);
            for (const CaseArm &arm : s->arms) {
                // Labels are visited here although order() passes over them, so their values are
                // in the plan too.
                for (const CaseLabel &l : arm.labels) {
                    constants(l.low.get(), pou);
                    constants(l.high.get(), pou);
                }
                constants(arm.body, pou);
            }
            constants(s->body, pou);
        }
    }

    void constants(const VarInfo &v, const PouInfo *pou) {
        // Implicit variables such as EN and ENO have no declaration and so no initial value to
        // fold.
        if (!v.decl) return;
        constants(v.decl->init.get(), pou);
        for (const auto &e : v.decl->init_list) constants(e.get(), pou);
        for (const auto &[n, e] : v.decl->struct_init) constants(e.get(), pou);
        for (const auto &el : v.decl->element_inits)
            for (const auto &[n, e] : el) constants(e.get(), pou);
    }

    void constants() {
        // Bodies and variables fold in the scope of their own POU. What follows the prototypes
        // belongs to no POU and folds with a null scope, so it sees only globals and enumerators.
        for (const auto &p : m.pous) {
            for (const auto &v : p->vars) constants(*v, p.get());
            constants(p->ast->body, p.get());
        }
        for (const auto &p : m.prototypes)
            for (const auto &v : p->vars) constants(*v, p.get());
        for (const auto &g : m.globals) constants(*g, nullptr);
        for (const ConfigTarget &t : m.config_inits) constants(t.init, nullptr);
        for (const Type *st : m.structs)
            for (const auto &mem : st->members) {
                // The casts depend on the model storing an Expr in init and a vector of ExprP in
                // init_list; the compiler cannot check this, so a change of either type must be
                // made here as well.
                constants(static_cast<const Expr *>(mem.init), nullptr);
                if (mem.init_list)
                    for (const auto &e : *static_cast<const std::vector<ExprP> *>(mem.init_list)) constants(e.get(), nullptr);
            }
        for (const auto &[key, t] : m.named_types) constants(static_cast<const Expr *>(t->init), nullptr);
    }

    void names() {
        // The exported names first, so that nothing else can move them.
        for (const auto &r : m.resources)
            for (const auto &i : r->instances) taken.insert(i.symbol);
        for (const auto &c : m.located) taken.insert(c.symbol);
        // The order of these loops decides who keeps a plain name: exported POUs, then resources
        // and tasks, then the other POUs, interfaces and structures. Moving a loop can change
        // generated names.
        for (const auto &p : m.pous)
            if (p->exported) plan.pou_names[p.get()] = unique(cpp_name(p->name, NameScope::namespace_));
        for (const auto &r : m.resources) {
            plan.resource_names[r.get()] = unique(cpp_name(r->name, NameScope::namespace_));
            for (const auto &t : r->tasks) plan.task_names[t.get()] = unique(cpp_name(t->name, NameScope::namespace_));
        }
        for (const auto &p : m.pous)
            if (!p->exported) plan.pou_names[p.get()] = unique(cpp_name(p->owner ? p->owner->name + "_" + p->name : p->name, NameScope::namespace_));
        for (const auto &i : m.interfaces) plan.pou_names[i.get()] = unique(cpp_name(i->name, NameScope::namespace_));
        for (const Type *st : m.structs) {
            plan.type_names[st] = unique(cpp_name(st->name, NameScope::namespace_));
            auto &members = plan.member_names[st];
            // Pushed in declaration order, so an index into st->members also fits this list.
            // Members bypass unique() because they live inside their structure, not at namespace
            // scope.
            for (const auto &mem : st->members) members.push_back(cpp_name(mem.name, NameScope::member));
        }
        // A parent must come before its children in m.pous, since at() throws if the inherited
        // variable has no name yet. The prefixes add up: a variable inherited through two levels
        // becomes super__.super__.x.
        for (const auto &p : m.pous)
            for (const auto &v : p->vars) {
                // EN and ENO are the fixed first members of every block.
                bool implicit = p->kind == PouKind::function_block && !v->decl;
                // An inherited variable lives in the parent's part of the instance.
                if (v->inherited) plan.var_names[v.get()] = "super__." + plan.var_names.at(v->inherited);
                else plan.var_names[v.get()] = implicit ? v->name : cpp_name(v->name, NameScope::member);
            }
        for (const auto &p : m.prototypes)
            for (const auto &v : p->vars) plan.var_names[v.get()] = cpp_name(v->name, NameScope::member);
        // The suffix keeps a global Speed, as Speed__g_, apart from a local variable Speed.
        for (const auto &g : m.globals) plan.var_names[g.get()] = cpp_name(g->name, NameScope::member) + "__g_";
    }
};

}  // namespace

Plan lower(const Model &m) {
    Lowering l(m);
    // The plan keeps this pointer, and its tables are keyed by addresses of the model's nodes, so
    // the model must outlive the plan and stay unchanged.
    l.plan.model = &m;
    // Must come first: callee(), run from constants(), builds on the POU names and claims
    // dispatcher names, which may only take what the entities left over.
    l.names();
    l.constants();
    l.describe();
    // Needs the expression facts describe() has just filled in, and the constants and callees
    // before them.
    place_contexts(m, l.plan);
    for (const auto &p : m.pous) l.order(p->ast->body);
    // Without the move the whole plan would be copied, since a member of a local object is not
    // moved out on return by itself.
    return std::move(l.plan);
}

}  // namespace plcb
