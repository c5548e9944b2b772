// check.cpp - the second middle stage: the type and meaning of every
// expression and statement of every body, initial values, the stack use of
// functions and the call graph (no recursion).
#include "check.h"

#include "../resolve/objects.h"

#include <algorithm>
#include <functional>
#include <set>

#include "../sema/literals.h"
#include "../sema/stage.h"
#include "../sema/stdfuncs.h"

namespace plcb {

namespace {

// Types each body bottom-up. bodies() sets pou and hands the statements to stmt(), which calls
// expr() and its helpers; each leaves its findings in m.info and the call tables of the model. An
// expression that was refused gets the error type, which later checks accept without a message, so
// one mistake is reported once. The used set, loop depth and FOR lists belong to the body at hand
// and are reset for each; the call graph grows over all bodies and is searched for cycles at the
// end.
struct BodyChecker : Stage {
    using Stage::Stage;

    // Edges from the body being checked to what it calls, each with the place of the call. They
    // are gathered while bodies are walked and searched by visit() in bodies() afterwards. The
    // target of a method call that is dispatched at run time appears once for each method it may
    // reach.
    std::map<const PouInfo *, std::vector<std::pair<const PouInfo *, Loc>>> calls;  // function call graph
    // Raised around the body of FOR, WHILE and REPEAT and lowered after it; EXIT and CONTINUE are
    // refused while it is zero.
    int loop_depth = 0;
    // Control variables of the FOR loops around the statement at hand, outermost first. lvalue()
    // refuses to change them. Entries are pushed and popped together with for_locs, so that one
    // index means the same loop in both.
    std::vector<const VarInfo *> for_vars;
    std::vector<Loc> for_locs;  // the FOR statement of each of for_vars
    // The variables of the body being checked that it names.
    std::set<const VarInfo *> used;
    // Set while the standard library's blocks are checked: their warnings
    // are nothing a user could act on.
    bool in_prelude = false;

    // Errors do not pass through here: one in the standard library's blocks is still reported,
    // while a warning there is dropped.
    void warn(Loc at, std::string message) {
        if (!in_prelude) d.warning(at, std::move(message));
    }

    // ---------------------------------------------------------- warnings ---

    // A divisor written as a constant zero: an integer constant expression,
    // or a real literal whose digits before the exponent are all zeros.
    bool constant_zero(const Expr *x) {
        // A 128-bit value holds the full range of both signed and unsigned 64-bit integers, so
        // constants can be compared without wrapping.
        __int128 v;
        if (eval_const(x, &v)) return v == 0;
        if (x->kind != ExprKind::literal_real) return false;
        // The exponent is cut off first because its digits say nothing about zero: 0.0E5 leaves
        // 0.0 and counts as zero, while 0.5 keeps a 5 and does not. Without an exponent the whole
        // text is kept. Characters that are no digits, such as the point, are passed over.
        std::string_view mantissa(x->text);
        mantissa = mantissa.substr(0, mantissa.find_first_of("eE"));
        return std::all_of(mantissa.begin(), mantissa.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)) || c == '0'; });
    }

    // A warning and not an error, so the program is still accepted. Callers may use it for a
    // multiplication too: the operator is tested here. The range shown covers the whole divisor,
    // not just its operator.
    void warn_division_by_zero(const Expr *e) {
        if ((e->op == Op::div || e->op == Op::mod) && constant_zero(e->args[1].get()))
            warn(extent(e->args[1].get()), std::string(e->op == Op::div ? "division" : "MOD") + " by zero");
    }

    // A comparison of an integer variable with a constant that its type's
    // range decides whatever the variable holds.
    void warn_constant_comparison(const Expr *e) {
        // Starts from the order variable, constant, as in x < 10; the other order is turned round
        // below.
        const Expr *x = e->args[0].get(), *k = e->args[1].get();
        Op op = e->op;
        __int128 v;
        if (eval_const(x, &v)) {
            // The operands change places and the operator is mirrored, not negated: 10 > x becomes
            // x < 10. Equal and not-equal read the same from both sides.
            std::swap(x, k);
            static const std::map<Op, Op> flipped = {{Op::lt, Op::gt}, {Op::le, Op::ge}, {Op::gt, Op::lt},
                                                     {Op::ge, Op::le}, {Op::eq, Op::eq}, {Op::ne, Op::ne}};
            op = flipped.at(op);
        } else if (!eval_const(k, &v)) {
            return;
        }
        // With constants on both sides there is no variable whose range could decide anything, so
        // nothing is said. The same goes for types without an integer range, such as REAL and
        // TIME. The operand must have been typed before, as its type is read from info.
        __int128 unused;
        const Type *t = info(x).type;
        if (eval_const(x, &unused) || !t || !t->is_elem() || !(is_int(t->e) || is_bits(t->e))) return;
        // A declared subrange is tighter than its base type and decides more comparisons. Results
        // of arithmetic have the plain base type, so for them the full range counts.
        __int128 lo = t->subrange ? t->lo : elem_range(t->e).lo, hi = t->subrange ? t->hi : elem_range(t->e).hi;
        // Each operator is decided from the two ends of the range alone. For a USINT, 0..255: x <
        // 256 is TRUE since 255 < 256, x >= 0 is TRUE since the low end is already 0, x < 0 is
        // FALSE, and x < 255 stays undecided because 254 and 255 give different answers.
        int verdict = -1;  // -1 undecided, 0 always FALSE, 1 always TRUE
        switch (op) {
            case Op::lt: verdict = hi < v ? 1 : lo >= v ? 0 : -1; break;
            case Op::le: verdict = hi <= v ? 1 : lo > v ? 0 : -1; break;
            case Op::gt: verdict = lo > v ? 1 : hi <= v ? 0 : -1; break;
            case Op::ge: verdict = lo >= v ? 1 : hi < v ? 0 : -1; break;
            case Op::eq: verdict = v < lo || v > hi ? 0 : -1; break;
            case Op::ne: verdict = v < lo || v > hi ? 1 : -1; break;
            default: break;
        }
        if (verdict < 0) return;
        warn(e->loc, std::string("comparison is always ") + (verdict ? "TRUE" : "FALSE") + ": " + t->display() +
                         " holds " + range_text(t));
    }

    // A CASE over an enumeration without ELSE that leaves values out does
    // nothing for them; usually a value was added and forgotten here.
    void warn_unhandled_enumerators(const Stmt *s, const Type *t, const std::vector<std::pair<__int128, __int128>> &seen) {
        // Labels are compared by value through the ranges that the CASE collected, so a label
        // range handles each enumerator whose value lies inside it.
        if (t->kind != Type::enumeration || s->has_else) return;
        std::vector<std::string> missing;
        for (size_t k = 0; k < t->enumerators.size(); ++k) {
            __int128 v = t->enum_values[k];
            if (std::none_of(seen.begin(), seen.end(), [&](const auto &r) { return r.first <= v && v <= r.second; }))
                missing.push_back(t->enumerators[k]);
        }
        // At most five names are listed, the rest are counted: seven missing enumerators give five
        // names and "and 2 more".
        if (missing.empty()) return;
        std::string list;
        for (size_t k = 0; k < missing.size() && k < 5; ++k) list += (k ? ", " : "") + missing[k];
        if (missing.size() > 5) list += " and " + std::to_string(missing.size() - 5) + " more";
        // The location is narrowed to the four letters of CASE; the statement's own extent could
        // run over many lines.
        warn(Loc{s->loc.file, s->loc.offset, 4}, "CASE over " + t->display() + " has no ELSE and does not handle " + list);
    }

    // A variable of a function, or a VAR_TEMP, that the body never names.
    // A program's or block's other variables are not reported: plc-host
    // can watch and write them, so they may be used from outside.
    void warn_unused(const PouInfo &p) {
        // Depends on the used set that lookup_var() fills, so it must run after the whole body has
        // been walked. Inputs, outputs and located variables are passed over, and so is a variable
        // that carries the function's own name.
        for (const auto &v : p.vars) {
            bool local = v->section == VarSection::temp || (p.kind == PouKind::function && v->section == VarSection::var);
            if (local && !v->located && !used.count(v.get()) && v->key != p.key)
                warn(v->loc, "variable '" + v->name + "' is never used");
        }
    }

    // ---------------------------------------------------- type relations ---

    // Whether a value of `src` (the expression `e`) may be stored in `dst`
    // without a written conversion. Reports nothing.
    bool assignable(const Type *src, const Type *dst, const Expr *e) {
        // An operand that already had its error is accepted, so that no second message follows
        // from it. LTIME mixes with nothing but itself, not even with TIME or an integer literal.
        if (src->kind == Type::error || dst->kind == Type::error) return true;
        if (src->kind == Type::ltime || dst->kind == Type::ltime) return src->kind == dst->kind;
        // An integer literal is judged by its value and not by a type of its own: 200 may be
        // stored in a USINT, 300 may not. A literal does not become a BOOL, a TIME or an
        // enumeration.
        if (src->kind == Type::int_literal) {
            if (!dst->is_elem() || !(is_int(dst->e) || is_bits(dst->e) || is_real(dst->e))) return false;
            __int128 v;
            if (e && eval_const(e, &v)) return fits(v, dst);
            // A generic result over literals (LIMIT(0, 300, 255)) takes
            // the target's type: each value it can have must fit.
            if (src->lit_known) return fits(src->lit_lo, dst) && fits(src->lit_hi, dst);
            // No value is known for this literal type, so there is nothing to test against the
            // target's range.
            return true;
        }
        if (src->kind == Type::real_literal) return dst->is_elem() && is_real(dst->e);
        // Elementary types match when they are the same or when the source widens to the target.
        // Subranges are not compared here: a plain INT may be stored where an INT subrange is
        // declared.
        if (src->kind == Type::elem && dst->kind == Type::elem) {
            if (src->e == dst->e) return true;
            return widens(src->e, dst->e);
        }
        // Enumerations and structures are compared by address: each declared type is one object,
        // so two types with the same members or names still do not mix. Arrays are compared by
        // same_type() instead.
        if (src->kind == Type::enumeration || dst->kind == Type::enumeration) return src == dst;
        if (src->kind == Type::structure || dst->kind == Type::structure) return src == dst;
        if (src->kind == Type::array && dst->kind == Type::array) return same_type(src, dst);
        // A reference to an interface takes a block or another interface, provided that it
        // implements the one wanted.
        if (dst->kind == Type::interface_)
            return (src->kind == Type::block || src->kind == Type::interface_) && implements_interface(src->pou, dst->pou);
        return false;
    }

    // A real literal that becomes a REAL, alone or signed, must be a REAL
    // value: 1.0E39 would otherwise be stored as infinity. Reports it.
    bool real_literal_in_range(const Expr *e, const Type *dst) {
        // Targets other than REAL leave at once. Signs are peeled off in a loop before the literal
        // is tested, so -1.0E39 is found as well as 1.0E39. An expression such as 1.0E39 + x is no
        // literal and passes here; its operands are tested where the operator is typed.
        if (!dst || !dst->is_elem() || dst->e != Elem::REAL) return true;
        while (e && e->kind == ExprKind::unary && (e->op == Op::neg || e->op == Op::plus)) e = e->args[0].get();
        if (!e || e->kind != ExprKind::literal_real) return true;
        std::string why = real_literal_error(true, e->text);
        if (why.empty()) return true;
        d.error(e->loc, why);
        return false;
    }

    // The operands of an operator that computes in REAL.
    void real_operands_in_range(const Expr *e, const Type *c) {
        // Does nothing unless the operator computes in REAL, so callers can pass whatever common
        // type they found.
        for (const auto &a : e->args) real_literal_in_range(a.get(), c);
    }

    // "lo..hi" of an integer or bit string type, its subrange when it has one.
    static std::string range_text(const Type *t) {
        // std::to_string has no overload for 128-bit integers, so the range of an elementary type
        // goes through int128_text.
        return t->subrange ? std::to_string(t->lo) + ".." + std::to_string(t->hi)
                           : int128_text(elem_range(t->e).lo) + ".." + int128_text(elem_range(t->e).hi);
    }

    // The reporting side of assignable(): it gives at most one error for a value that cannot be
    // stored. generic_result() has to come first, since it may retype a TRUNC call to the integer
    // that the target wants, which changes what assignable() is asked. The word in what completes
    // the message "cannot ... X to Y".
    void require_assignable(const Type *src, const Type *dst, const Expr *e, const std::string &what) {
        if (src->kind == Type::error || dst->kind == Type::error) return;  // reported where it arose
        src = generic_result(src, dst, e);
        if (assignable(src, dst, e)) {
            if (src->kind == Type::real_literal) real_literal_in_range(e, dst);
            return;
        }
        // A literal that is too large or too small is reported with its value instead of a type
        // mismatch. When the expression has no single value but a known range, the end that fails
        // is shown: LIMIT(0, 300, 255) stored in a USINT has the range 0..300, 0 fits, so the
        // message names 300.
        if (src->kind == Type::int_literal && dst->is_elem() && (is_int(dst->e) || is_bits(dst->e))) {
            __int128 v = 0;
            if (!eval_const(e, &v) && src->lit_known) v = fits(src->lit_lo, dst) ? src->lit_hi : src->lit_lo;
            d.error(e->loc, "value " + int128_text(v) + " does not fit " + dst->display() + " (" + range_text(dst) + ")");
            return;
        }
        // The hint names the conversion to write, built from both type names, for example
        // LREAL_TO_INT. Integer literals for a BOOL and blocks that lack an interface have hints
        // of their own.
        std::string hint;
        if (src->is_elem() && dst->is_elem() && src->e != dst->e && !(src->e == Elem::STRING && dst->e == Elem::STRING))
            hint = "; convert explicitly with " + std::string(elem_name(src->e)) + "_TO_" + elem_name(dst->e);
        if (src->kind == Type::int_literal && dst->is_elem() && dst->e == Elem::BOOL) hint = "; write TRUE or FALSE";
        if (dst->kind == Type::interface_ && (src->kind == Type::block || src->kind == Type::interface_))
            hint = "; '" + src->display() + "' does not implement '" + dst->display() + "'";
        d.error(e->loc, "cannot " + what + " " + src->display() + " to " + dst->display() + hint);
    }

    // The narrowest of `e` and the types it widens to that holds every value
    // of the integer literal type `lit`: integers by size (e's signedness
    // first at each size), then REAL and LREAL. Null when none does.
    const Type *widened_for_literal(Elem e, const Type *lit) {
        // A REAL or LREAL operand keeps its type whatever the integer literal is, and so does an
        // operand beside a literal whose value is not known.
        if (is_real(e) || !lit->lit_known) return m.types.elem(e);
        Elem w;
        if (widen_for_literal(e, lit->lit_lo, lit->lit_hi, &w)) return m.types.elem(w);
        // No integer type holds the literal, so the computation moves to floating point, with REAL
        // tried before LREAL, and just as far as the operand's type widens there.
        for (Elem c : {Elem::REAL, Elem::LREAL})
            if (widens(e, c)) return m.types.elem(c);
        return nullptr;
    }

    // The type two operands are brought to, or null when they don't mix.
    // An integer literal takes the type of the other operand, or the
    // narrowest type that one widens to and that holds the literal; a REAL
    // literal beside an integer takes REAL or LREAL as the integer widens.
    // A literal that fits none of them is reported at `where` (when given)
    // with the range, and the error type is the result.
    const Type *common(const Type *a, const Type *b, const Expr *where = nullptr) {
        // Beside an operand that was refused, the other operand's type is the result, so that
        // checking can go on with what is known.
        if (a->kind == Type::error) return b->kind == Type::error ? a : b;
        if (b->kind == Type::error) return a;
        if (a->kind == Type::ltime || b->kind == Type::ltime) return a->kind == b->kind ? m.types.ltime() : nullptr;
        // Two literals give one literal type whose range covers both: 0 and 300 give 0..300. That
        // suits a function that returns one of its inputs, such as LIMIT; arithmetic operators
        // replace the range by the computed value in folded().
        if (a->kind == Type::int_literal && b->kind == Type::int_literal) {
            if (!a->lit_known || !b->lit_known) return m.types.int_lit();
            return m.types.int_lit(std::min(a->lit_lo, b->lit_lo), std::max(a->lit_hi, b->lit_hi));
        }
        // An integer literal beside a real one, or two real ones, stay a real literal, whose final
        // type the context still decides.
        if ((a->kind == Type::int_literal || a->kind == Type::real_literal) &&
            (b->kind == Type::int_literal || b->kind == Type::real_literal))
            return m.types.real_lit();
        // From here at most one operand is a literal, and the swap makes it a. The cases below
        // therefore test one side for a literal.
        if (b->kind == Type::int_literal || b->kind == Type::real_literal) std::swap(a, b);
        if (a->kind == Type::int_literal && b->is_elem() && (is_int(b->e) || is_bits(b->e) || is_real(b->e))) {
            if (const Type *w = widened_for_literal(b->e, a)) return w;
            // Builds the range for the message from the operand's type and the integer and bit
            // string types it widens to. The upper end comes from the widest of them; the lower
            // end is the smallest of all, because a signed type among them reaches below zero.
            if (where) {
                bool wider = false;
                Elem widest = b->e;
                for (int k = 0; k < elem_count; ++k)
                    if (widens(b->e, static_cast<Elem>(k)) && !is_real(static_cast<Elem>(k))) {
                        wider = true;
                        if (elem_size(static_cast<Elem>(k)) > elem_size(widest)) widest = static_cast<Elem>(k);
                    }
                __int128 lo = elem_range(b->e).lo, hi = elem_range(widest).hi;
                for (int k = 0; k < elem_count; ++k)
                    if (widens(b->e, static_cast<Elem>(k)) && !is_real(static_cast<Elem>(k)))
                        lo = std::min(lo, elem_range(static_cast<Elem>(k)).lo);
                // A literal type can span a range; the end that lies outside the permitted values
                // is the one worth naming.
                __int128 v = a->lit_lo < lo || a->lit_lo > hi ? a->lit_lo : a->lit_hi;
                d.error(where->loc, "value " + int128_text(v) + " does not fit " + elem_name(b->e) +
                                        (wider ? " or the types it widens to" : "") + " (" + int128_text(lo) + ".." + int128_text(hi) + ")");
                // The error type says that the problem has been reported, while null leaves the
                // report to the caller. Callers must keep the two apart or the user gets two
                // messages or none.
                return m.types.error();
            }
            return nullptr;
        }
        if (a->kind == Type::real_literal && b->is_elem() && is_real(b->e)) return m.types.elem(b->e);
        // A real literal beside an integer makes the computation floating: REAL if the integer
        // widens to it, otherwise LREAL, otherwise the two do not mix.
        if (a->kind == Type::real_literal && b->is_elem() && is_int(b->e)) {
            if (widens(b->e, Elem::REAL)) return m.types.elem(Elem::REAL);
            if (widens(b->e, Elem::LREAL)) return m.types.elem(Elem::LREAL);
            return nullptr;
        }
        // The result is the plain elementary type, without the subrange of an operand: the sum of
        // two values from 0..10 may well be 15 and must not be held to 0..10.
        if (a->is_elem() && b->is_elem()) {
            if (a->e == b->e) return m.types.elem(a->e);
            if (widens(a->e, b->e)) return m.types.elem(b->e);
            if (widens(b->e, a->e)) return m.types.elem(a->e);
            return nullptr;
        }
        // Enumerations meet only their own type. Whatever is left, structures and arrays among it,
        // has no common type, even when both sides are alike.
        if (a->kind == Type::enumeration && a == b) return a;
        return nullptr;
    }

    // The concrete type of an expression that has only literals.
    const Type *concrete(const Type *t, const Expr *e) {
        // DINT is the default for integer literals. One that DINT cannot hold takes LINT, and
        // beyond that ULINT: 3000000000 becomes LINT, 9223372036854775808 becomes ULINT. Without
        // an expression to evaluate the answer is DINT. A subrange is dropped to its base type.
        if (t->kind == Type::int_literal) {
            __int128 v = 0;
            if (e && eval_const(e, &v) && !fits(v, m.types.elem(Elem::DINT))) {
                if (fits(v, m.types.elem(Elem::LINT))) return m.types.elem(Elem::LINT);
                return m.types.elem(Elem::ULINT);
            }
            return m.types.elem(Elem::DINT);
        }
        if (t->kind == Type::real_literal) return m.types.elem(Elem::LREAL);
        if (t->is_elem() && t->subrange) return m.types.elem(t->e);
        return t;
    }

    // ------------------------------------------------------ expressions ---

    ExprInfo &info(const Expr *e) { return m.info[e]; }

    // Records the type and returns it, so that a checker can end with one statement. Refused
    // expressions are recorded too, with the error type, so that code which reads info(x).type
    // afterwards finds one.
    const Type *set(const Expr *e, const Type *t) {
        info(e).type = t;
        return t;
    }

    // Looks in the body's own variables first and then, for a method, in those of its block, so a
    // method's variable hides one of the block. A hit among the body's own variables also marks it
    // as used for warn_unused(). With no body at hand, as for the initial values of globals,
    // nothing is found.
    const VarInfo *lookup_var(const std::string &key) {
        if (pou) {
            auto it = pou->by_key.find(key);
            if (it != pou->by_key.end()) {
                used.insert(it->second);
                return it->second;
            }
            // A method's body sees its block's variables after its own.
            if (pou->owner) {
                auto ot = pou->owner->by_key.find(key);
                if (ot != pou->owner->by_key.end()) return ot->second;
            }
        }
        return nullptr;
    }

    // The block whose instance the body at hand runs on: a block's own
    // body, or a method's block. Null in programs and functions.
    const PouInfo *current_class() const {
        if (!pou) return nullptr;
        if (pou->owner) return pou->owner;
        return pou->kind == PouKind::function_block ? pou : nullptr;
    }

    // Candidates for the "did you mean" hint of an unknown name: the variables in reach and the
    // enumerators. It is gathered afresh at each call, which happens just when such an error is
    // about to be reported.
    std::vector<std::string> visible_names() {
        std::vector<std::string> v;
        if (pou)
            for (const auto &var : pou->vars) v.push_back(var->name);
        if (pou && pou->owner)
            for (const auto &var : pou->owner->vars) v.push_back(var->name);
        for (const auto &kv : enumerators)
            for (const auto &en : kv.second) v.push_back(en.first->enumerators[static_cast<size_t>(en.second)]);
        return v;
    }

    // The order of the lookups decides what a name means: THIS^ and SUPER^, then a variable, then
    // the result of the function at hand, then an enumerator. A variable therefore hides an
    // enumerator of the same name.
    const Type *name_expr(const Expr *e) {
        if (e->ident.key == "THIS^" || e->ident.key == "SUPER^") return self_expr(e);
        const VarInfo *v = lookup_var(e->ident.key);
        if (v) {
            info(e).var = v;
            // A VAR_EXTERNAL stands for the global it is linked to, and the global's type counts.
            // If that type was refused, the type written in the external declaration is used. An
            // external without a global gives the error type with no message from here.
            const VarInfo *target = v->global ? v->global : v;
            if (v->section == VarSection::external && !v->global) return set(e, m.types.error());
            return set(e, target->type->kind == Type::error ? v->type : target->type);
        }
        if (pou && pou->kind == PouKind::function && e->ident.key == pou->key) {
            // The function's result variable.
            info(e).var = nullptr;
            // There is no VarInfo behind the result variable, so var stays null and this flag is
            // what tells it from other names.
            info(e).result = true;
            return set(e, pou->return_type);
        }
        auto en = enumerators.find(e->ident.key);
        if (en != enumerators.end()) {
            if (en->second.size() > 1) {
                // Several entries under one name are ambiguous only when they come from different
                // types; the set removes repeats of the same type. TYPE#NAME, handled in
                // literal(), is the way to choose.
                std::set<const Type *> types;
                for (auto &x : en->second) types.insert(x.first);
                if (types.size() > 1) {
                    d.error(e->loc, "enumerator '" + e->ident.name + "' belongs to several types; write TYPE#" + e->ident.name);
                    return set(e, m.types.error());
                }
            }
            // Marked constant and given its number here, which is how CASE labels and initial
            // values accept an enumerator. If the type holds no number for this position, 0 is
            // stored instead of reading past the end.
            ExprInfo &i = info(e);
            i.enumerator = true;
            i.is_const = true;
            const Type *et = en->second[0].first;
            size_t k = static_cast<size_t>(en->second[0].second);
            i.value = k < et->enum_values.size() ? et->enum_values[k] : 0;
            return set(e, et);
        }
        // The name exists, but a global must be imported with VAR_EXTERNAL first; saying so helps
        // more than calling it unknown.
        if (globals_by_key.count(e->ident.key)) {
            d.error(e->loc, "global '" + e->ident.name + "' is not declared VAR_EXTERNAL here");
            return set(e, m.types.error());
        }
        std::string hint = closest_name(e->ident.name, visible_names());
        d.error(e->loc, "unknown variable '" + e->ident.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
        return set(e, m.types.error());
    }

    const Type *literal(const Expr *e) {
        switch (e->kind) {
            case ExprKind::literal_int: {
                // A literal that already carries this mark gets the error type without a message.
                if (e->prefix == "<error>") return set(e, m.types.error());
                __int128 v;
                if (!parse_int_literal(e->text, &v)) {
                    d.error(e->loc, "integer literal '" + e->text + "' is out of range");
                    return set(e, m.types.error());
                }
                // The literal type carries the value as a range with equal ends, which lets later
                // checks test whether it fits without a type of its own.
                return set(e, m.types.int_lit(v, v));
            }
            case ExprKind::literal_real: {
                // The conversion is called for its exception alone: std::stod throws when the
                // value is beyond a double, as 1.0E400 is. Whether the value also fits a REAL
                // depends on where it is used and is tested in real_literal_in_range().
                try { (void)std::stod(e->text); } catch (...) {
                    d.error(e->loc, "real literal '" + e->text + "' is out of range");
                    return set(e, m.types.error());
                }
                return set(e, m.types.real_lit());
            }
            case ExprKind::literal_bool: return set(e, m.types.elem(Elem::BOOL));
            case ExprKind::literal_string:
                // The type stays STRING after this error, so the expression around the literal is
                // still checked.
                if (e->text.size() > 126) d.error(e->loc, "string literal longer than 126 characters");
                return set(e, m.types.elem(Elem::STRING));
            case ExprKind::literal_typed: {
                const std::string &p = e->prefix;
                int64_t ns = 0;
                // The time and date prefixes have to be taken before the elementary types below,
                // where the text after # is read as a BOOL word, a real or an integer. Each stores
                // the parsed value in info for the later use of the literal.
                if (p == "LT" || p == "LTIME") {
                    if (!parse_long_duration(e->text, &ns)) {
                        // The limits are those of a signed 64-bit count of nanoseconds: 106751
                        // days and 23:47:16 are 9223372036 seconds, and with .854775807 that is
                        // 9223372036854775807, the largest int64_t.
                        d.error(e->loc, "LTIME literal '" + p + "#" + e->text + "' is malformed or out of range (" +
                                            "LTIME#-106751d23h47m16s854ms775us808ns to LTIME#106751d23h47m16s854ms775us807ns)");
                        return set(e, m.types.error());
                    }
                    info(e).value = ns;
                    return set(e, m.types.ltime());
                }
                if (p == "T" || p == "TIME") {
                    if (!parse_duration(e->text, &ns)) { d.error(e->loc, time_literal_error(p, e->text)); return set(e, m.types.error()); }
                    info(e).value = ns;
                    return set(e, m.types.elem(Elem::TIME));
                }
                if (p == "D" || p == "DATE") {
                    if (!parse_date(e->text, &ns)) { d.error(e->loc, time_literal_error(p, e->text)); return set(e, m.types.error()); }
                    info(e).value = ns;
                    return set(e, m.types.elem(Elem::DATE));
                }
                if (p == "TOD" || p == "TIME_OF_DAY") {
                    if (!parse_tod(e->text, &ns)) { d.error(e->loc, time_literal_error(p, e->text)); return set(e, m.types.error()); }
                    info(e).value = ns;
                    return set(e, m.types.elem(Elem::TOD));
                }
                if (p == "DT" || p == "DATE_AND_TIME") {
                    if (!parse_dt(e->text, &ns)) { d.error(e->loc, time_literal_error(p, e->text)); return set(e, m.types.error()); }
                    info(e).value = ns;
                    return set(e, m.types.elem(Elem::DT));
                }
                Elem el;
                if (elem_from_name(p, &el)) {
                    if (el == Elem::BOOL) {
                        std::string u = to_upper(e->text);
                        if (u != "TRUE" && u != "FALSE" && u != "0" && u != "1") { d.error(e->loc, "BOOL# takes TRUE, FALSE, 0 or 1"); return set(e, m.types.error()); }
                        return set(e, m.types.elem(Elem::BOOL));
                    }
                    if (is_real(el)) {
                        // The flag selects the range: REAL#1.0E39 is refused here, LREAL#1.0E39 is
                        // not.
                        if (std::string why = real_literal_error(el == Elem::REAL, e->text); !why.empty()) { d.error(e->loc, why); return set(e, m.types.error()); }
                        return set(e, m.types.elem(el));
                    }
                    __int128 v;
                    if (!parse_int_literal(e->text, &v)) { d.error(e->loc, "malformed literal '" + e->text + "'"); return set(e, m.types.error()); }
                    // A typed literal has its type at once. INT#5 is an INT and follows the
                    // widening rules of one, whereas a bare 5 takes the type of its neighbour. So
                    // its range is tested here and not at its place of use.
                    const Type *t = m.types.elem(el);
                    if (!fits(v, t)) {
                        d.error(e->loc, "value " + int128_text(v) + " does not fit " + elem_name(el) + " (" +
                                            int128_text(elem_range(el).lo) + ".." + int128_text(elem_range(el).hi) + ")");
                        return set(e, m.types.error());
                    }
                    return set(e, t);
                }
                // TYPE#NAME for an enumeration. The names are compared without regard to case, and
                // the value is recorded as for a bare enumerator in name_expr().
                auto nt = named_types.find(p);
                if (nt != named_types.end() && nt->second->kind == Type::enumeration) {
                    const auto &en = nt->second->enumerators;
                    for (size_t k = 0; k < en.size(); ++k)
                        if (to_upper(en[k]) == to_upper(e->text)) {
                            ExprInfo &i = info(e);
                            i.enumerator = true;
                            i.is_const = true;
                            i.value = nt->second->enum_values[k];
                            return set(e, nt->second);
                        }
                    std::string hint = closest_name(e->text, en);
                    d.error(e->loc, "'" + e->text + "' is not an enumerator of " + nt->second->name + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                    return set(e, m.types.error());
                }
                if (p == "LDT" || p == "LTOD" || p == "LDATE" || p == "LDATE_AND_TIME" || p == "LTIME_OF_DAY")
                    d.error(e->loc, "type " + p + " is not supported by this build");
                else
                    d.error(e->loc, "unknown type '" + p + "' in typed literal");
                return set(e, m.types.error());
            }
            default: break;
        }
        return set(e, m.types.error());
    }

    // The base is typed first and decides what the name after the dot may be: a bit number, a
    // member of a structure or a variable of a block. An error in the base ends the check without
    // a further message.
    const Type *member_expr(const Expr *e) {
        const Type *bt = expr(e->base.get());
        if (bt->kind == Type::error) return set(e, bt);
        if (!e->ident.key.empty() && std::isdigit(static_cast<unsigned char>(e->ident.key[0]))) {
            // x.3: one bit of a bit string or an integer, read only.
            if (!bt->is_elem() || !(is_bits(bt->e) || is_int(bt->e))) {
                d.error(e->loc, "bit access needs a bit string or an integer, not " + bt->display());
                return set(e, m.types.error());
            }
            // Bits count from 0, so a 16-bit type has 0 to 15 and x.16 is refused.
            __int128 bit = 0;
            parse_int_literal(e->ident.key, &bit);
            if (bit >= int_bits(bt->e)) {
                d.error(e->loc, "bit " + int128_text(bit) + " is outside " + elem_name(bt->e) + " (0.." + std::to_string(int_bits(bt->e) - 1) + ")");
                return set(e, m.types.error());
            }
            // The bit number goes into value, and the flag tells lvalue() that a write to this
            // expression has to go through the variable in front of the dot.
            info(e).value = bit;
            info(e).bit = true;
            return set(e, m.types.elem(Elem::BOOL));
        }
        if (bt->kind == Type::structure) {
            for (const auto &mem : bt->members)
                if (mem.key == e->ident.key) return set(e, mem.type);
            std::vector<std::string> names;
            for (const auto &mem : bt->members) names.push_back(mem.name);
            std::string hint = closest_name(e->ident.name, names);
            d.error(e->loc, bt->name + " has no member '" + e->ident.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
            return set(e, m.types.error());
        }
        if (bt->kind == Type::interface_) {
            d.error(e->loc, "an interface reference has only methods; call one as " + e->ident.name + "(...)");
            return set(e, m.types.error());
        }
        if (bt->kind == Type::block) {
            const PouInfo *b = bt->pou;
            auto it = b->by_key.find(e->ident.key);
            // A method is looked for when no variable has the name, so that obj.M without brackets
            // is told how to be called and not that it doesn't exist.
            if (it == b->by_key.end() && b->methods.count(e->ident.key)) {
                d.error(e->loc, "'" + e->ident.name + "' is a method of " + b->name + "; call it as " + e->ident.name + "(...)");
                return set(e, m.types.error());
            }
            if (it == b->by_key.end()) {
                // Only inputs and outputs are offered as hints, since suggesting an internal
                // variable would lead straight to the next error.
                std::vector<std::string> names;
                for (const auto &v : b->vars)
                    if (v->section == VarSection::input || v->section == VarSection::output) names.push_back(v->name);
                std::string hint = closest_name(e->ident.name, names);
                d.error(e->loc, b->name + " has no member '" + e->ident.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                return set(e, m.types.error());
            }
            // Which variables are visible depends on how the instance was reached. Through THIS^
            // or SUPER^, which self_expr() marks with the self flag, internals may be named; from
            // outside just inputs and outputs. VAR_IN_OUT is let past the first test so that it
            // gets its own message below, and it is refused for both.
            const VarInfo *v = it->second;
            // THIS^ and SUPER^ see every variable of the instance.
            bool is_program_instance_access = info(e->base.get()).self;
            if (!is_program_instance_access && v->section != VarSection::input && v->section != VarSection::output &&
                v->section != VarSection::in_out) {
                d.error(e->loc, "'" + v->name + "' is internal to " + b->name + "; only its inputs and outputs are visible");
                return set(e, m.types.error());
            }
            if (v->section == VarSection::in_out) {
                // It refers to the variable bound in the last call, if any.
                d.error(e->loc, "'" + v->name + "' is a VAR_IN_OUT of " + b->name + "; use the variable bound to it in the call");
                return set(e, m.types.error());
            }
            // The variable behind the member is recorded so that lvalue() can tell an output from
            // an input.
            info(e).var = v;
            return set(e, v->type);
        }
        d.error(e->loc, "'.' needs a structure or a block instance, not " + bt->display());
        return set(e, m.types.error());
    }

    // The indices are typed before the base's error is looked at, so that mistakes inside the
    // brackets are reported even when the array itself is unknown.
    const Type *index_expr(const Expr *e) {
        const Type *bt = expr(e->base.get());
        for (const auto &ix : e->args) {
            const Type *it = expr(ix.get());
            if (it->kind != Type::error && it->kind != Type::int_literal && !(it->is_elem() && is_int(it->e)))
                d.error(ix->loc, "an array index must be an integer, not " + it->display());
        }
        if (bt->kind == Type::error) return set(e, bt);
        if (bt->kind != Type::array) {
            d.error(e->loc, "'[' needs an array, not " + bt->display());
            return set(e, m.types.error());
        }
        if (e->args.size() != bt->dims.size()) {
            // An array of arrays and a multi-dimensional array are indexed
            // differently: say which form this one takes.
            std::string hint;
            if (e->args.size() > bt->dims.size() && bt->element->kind == Type::array)
                hint = "; its elements are arrays: index them as a[i][j]";
            else if (e->args.size() < bt->dims.size())
                hint = "; index every dimension in one pair of brackets, a[i, j]";
            d.error(e->loc, "array has " + std::to_string(bt->dims.size()) + " dimension(s), indexed with " + std::to_string(e->args.size()) + hint);
            return set(e, m.types.error());
        }
        // Only an index that is a constant can be tested here. Both bounds belong to the array:
        // for ARRAY[1..10] the indices 0 and 11 are refused, 1 and 10 pass.
        for (size_t k = 0; k < e->args.size(); ++k) {
            __int128 v;
            if (eval_const(e->args[k].get(), &v) && (v < bt->dims[k].first || v > bt->dims[k].second))
                d.error(e->args[k]->loc, "index " + int128_text(v) + " is outside " + std::to_string(bt->dims[k].first) + ".." +
                                             std::to_string(bt->dims[k].second));
        }
        // One pair of brackets uses up all dimensions, so the result is the element type and not
        // an array of fewer dimensions.
        return set(e, bt->element);
    }

    // BOOL, bit strings, strings and times are not numeric: arithmetic that needs a number refuses
    // them, and the permitted time and date operations are tried before this question is asked.
    bool numeric(const Type *t) {
        return t->kind == Type::int_literal || t->kind == Type::real_literal || (t->is_elem() && (is_int(t->e) || is_real(t->e)));
    }

    const Type *unary_expr(const Expr *e) {
        const Type *a = expr(e->args[0].get());
        if (a->kind == Type::error) return set(e, a);
        switch (e->op) {
            case Op::not_:
                if (a->kind == Type::int_literal) return set(e, a);
                if (a->is_elem() && (a->e == Elem::BOOL || is_bits(a->e))) return set(e, m.types.elem(a->e));
                d.error(e->loc, "NOT needs BOOL or a bit string, not " + a->display());
                return set(e, m.types.error());
            case Op::neg:
                // Negating a range swaps its ends as well: 0..300 becomes -300..0. Keeping the old
                // order would leave the low end above the high one.
                if (a->kind == Type::int_literal && a->lit_known) return set(e, m.types.int_lit(-a->lit_hi, -a->lit_lo));
                if (a->kind == Type::int_literal || a->kind == Type::real_literal) return set(e, a);
                // Unsigned integers are refused because their negative has no place in the same
                // type. A subrange is dropped, as the negative of 1..10 lies outside it.
                if (a->is_elem() && (is_signed_int(a->e) || is_real(a->e) || a->e == Elem::TIME)) return set(e, m.types.elem(a->e));
                if (a->kind == Type::ltime) return set(e, m.types.ltime());
                d.error(e->loc, "unary '-' needs a signed number or TIME, not " + a->display());
                return set(e, m.types.error());
            case Op::plus:
                if (a->kind == Type::ltime) return set(e, m.types.ltime());
                if (numeric(a) || (a->is_elem() && a->e == Elem::TIME)) return set(e, a->is_elem() ? m.types.elem(a->e) : a);
                d.error(e->loc, "unary '+' needs a number, not " + a->display());
                return set(e, m.types.error());
            default: break;
        }
        return set(e, m.types.error());
    }

    const char *op_text(Op op) {
        switch (op) {
            case Op::power: return "**"; case Op::mul: return "*"; case Op::div: return "/"; case Op::mod: return "MOD";
            case Op::add: return "+"; case Op::sub: return "-"; case Op::lt: return "<"; case Op::le: return "<=";
            case Op::gt: return ">"; case Op::ge: return ">="; case Op::eq: return "="; case Op::ne: return "<>";
            case Op::and_: return "AND"; case Op::xor_: return "XOR"; case Op::or_: return "OR"; default: return "?";
        }
    }

    // The operand of a binary expression that is an integer literal (or a
    // constant expression of literals), where a literal that fits no type of
    // the other operand is reported.
    const Expr *literal_operand(const Expr *e) {
        // Reads the types that expr() recorded, so both operands must have been typed. When
        // neither is an integer literal the first operand is returned; common() uses the place
        // only for a literal that does not fit, so it goes unused then.
        const Type *b = info(e->args[1].get()).type;
        return b && b->kind == Type::int_literal ? e->args[1].get() : e->args[0].get();
    }

    // The type of a literal-only integer expression carries its value.
    const Type *folded(const Expr *e, const Type *c) {
        // Replaces the range that common() built from the operands by the computed value. For 200
        // + 100 common() gives 100..200, which would fit a USINT; the folded type is 300..300 and
        // is refused there. When the value cannot be computed, the literal type carries none.
        if (c->kind != Type::int_literal) return c;
        __int128 v;
        return eval_const(e, &v) ? m.types.int_lit(v, v) : m.types.int_lit();
    }

    // The source range an expression was written in, as far as the tree
    // holds it (the brackets around a subexpression are not in it).
    static void extend(const Expr *e, uint32_t *lo, uint32_t *hi) {
        // Walks the whole subtree, because an operator's own location does not cover its operands.
        // A missing base or argument adds nothing.
        if (!e) return;
        *lo = std::min(*lo, e->loc.offset);
        *hi = std::max(*hi, e->loc.offset + e->loc.length);
        *lo = std::min(*lo, e->written_from);
        *hi = std::max(*hi, e->written_to);
        extend(e->base.get(), lo, hi);
        for (const auto &a : e->args) extend(a.get(), lo, hi);
        for (const Arg &a : e->call_args) extend(a.value.get(), lo, hi);
    }
    static Loc extent(const Expr *e) {
        // Starts from the expression's own location, widens it over the subtree and turns the two
        // offsets back into an offset and a length.
        uint32_t lo = e->loc.offset, hi = e->loc.offset + e->loc.length;
        extend(e, &lo, &hi);
        return Loc{e->loc.file, lo, hi - lo};
    }

    // Both operands are typed before either error is looked at, so mistakes on both sides show in
    // one run. What is recorded is the function that carries the operator out and the common type
    // of its operands; a null common type goes with the time functions, whose operands differ in
    // type by design.
    const Type *binary_expr(const Expr *e) {
        const Type *a = expr(e->args[0].get());
        const Type *b = expr(e->args[1].get());
        if (a->kind == Type::error || b->kind == Type::error) return set(e, m.types.error());
        ExprInfo &i = info(e);
        // Reports both operand types and marks both operands in the source, then yields the error
        // type so that callers can return it directly.
        auto mismatch = [&]() {
            d.error_ranges(e->loc, std::string("operator '") + op_text(e->op) + "' cannot combine " + a->display() + " and " + b->display(),
                           {extent(e->args[0].get()), extent(e->args[1].get())});
            return set(e, m.types.error());
        };
        auto is_e = [](const Type *t, Elem x) { return t->is_elem() && t->e == x; };
        auto num_like = [&](const Type *t) { return numeric(t); };
        switch (e->op) {
            case Op::add:
            case Op::sub: {
                // Time and date arithmetic picks the typed function.
                const char *fn = nullptr;
                // Time and date pairs are matched by exact type and in this order of operands: a
                // TOD plus a TIME is a TOD, a DT minus a DT is a TIME. TIME + TOD matches no line,
                // is not numeric either and ends as a mismatch.
                const Type *r = nullptr;
                bool add = e->op == Op::add;
                if (is_e(a, Elem::TIME) && is_e(b, Elem::TIME)) { fn = add ? "ADD" : "SUB"; r = a; }
                else if (is_e(a, Elem::TOD) && is_e(b, Elem::TIME)) { fn = add ? "ADD_TOD_TIME" : "SUB_TOD_TIME"; r = a; }
                else if (is_e(a, Elem::DT) && is_e(b, Elem::TIME)) { fn = add ? "ADD_DT_TIME" : "SUB_DT_TIME"; r = a; }
                else if (!add && is_e(a, Elem::DATE) && is_e(b, Elem::DATE)) { fn = "SUB_DATE_DATE"; r = m.types.elem(Elem::TIME); }
                else if (!add && is_e(a, Elem::TOD) && is_e(b, Elem::TOD)) { fn = "SUB_TOD_TOD"; r = m.types.elem(Elem::TIME); }
                else if (!add && is_e(a, Elem::DT) && is_e(b, Elem::DT)) { fn = "SUB_DT_DT"; r = m.types.elem(Elem::TIME); }
                if (fn) { i.op_function = fn; i.common = nullptr; return set(e, m.types.elem(r->e)); }
                if (a->kind == Type::ltime && b->kind == Type::ltime) {
                    i.op_function = add ? "ADD_LTIME" : "SUB_LTIME";
                    i.common = nullptr;
                    return set(e, m.types.ltime());
                }
                // Must come before common(), which would happily find a type for two equal WORDs
                // or STRINGs that cannot be added.
                if (!num_like(a) || !num_like(b)) return mismatch();
                const Type *c = common(a, b, literal_operand(e));
                if (!c) return mismatch();
                i.common = c;
                real_operands_in_range(e, c);
                i.op_function = add ? "ADD" : "SUB";
                return set(e, folded(e, c));
            }
            case Op::mul:
            case Op::div: {
                // The duration must stand on the left: LTIME * 2 is accepted, 2 * LTIME falls
                // through to the numeric test and is refused. The factor keeps its own type, so
                // there is no common type to record. TIME follows the same pattern below.
                if (a->kind == Type::ltime && num_like(b)) {
                    i.op_function = e->op == Op::mul ? "MUL_LTIME" : "DIV_LTIME";
                    warn_division_by_zero(e);
                    i.common = nullptr;
                    return set(e, m.types.ltime());
                }
                if (is_e(a, Elem::TIME) && num_like(b)) {
                    i.op_function = e->op == Op::mul ? "MUL_TIME" : "DIV_TIME";
                    warn_division_by_zero(e);
                    i.common = nullptr;
                    return set(e, a);
                }
                if (!num_like(a) || !num_like(b)) return mismatch();
                const Type *c = common(a, b, literal_operand(e));
                if (!c) return mismatch();
                i.common = c;
                real_operands_in_range(e, c);
                i.op_function = e->op == Op::mul ? "MUL" : "DIV";
                warn_division_by_zero(e);
                return set(e, folded(e, c));
            }
            case Op::mod: {
                // No numeric test comes first here; the common type is tested instead, which also
                // keeps REAL out. An error type has been reported by common() and is passed on as
                // it is.
                const Type *c = common(a, b, literal_operand(e));
                if (c && c->kind == Type::error) return set(e, c);
                if (!c || !(c->kind == Type::int_literal || (c->is_elem() && is_int(c->e)))) {
                    d.error_ranges(e->loc, "MOD needs integers, not " + a->display() + " and " + b->display(),
                                   {extent(e->args[0].get()), extent(e->args[1].get())});
                    return set(e, m.types.error());
                }
                i.common = c;
                i.op_function = "MOD";
                warn_division_by_zero(e);
                return set(e, folded(e, c));
            }
            case Op::power: {
                if (!num_like(a) || !num_like(b)) return mismatch();
                const Type *r = a;
                if (a->kind == Type::int_literal || a->kind == Type::real_literal) {
                    // A power has its base's type. A literal base takes
                    // the type of a REAL or LREAL exponent beside it, like a
                    // literal beside any other operand: 2.0 ** l is LREAL
                    // for an LREAL l. An integer exponent gives no REAL
                    // type, so there (and beside a literal) the base takes
                    // the one its context asks for, like a literal alone.
                    if (!(b->is_elem() && is_real(b->e))) {
                        // The type stays open: with a literal base and no REAL or LREAL exponent,
                        // the power is a real literal, which require_assignable() later allows
                        // into a REAL as well as an LREAL.
                        i.common = m.types.real_lit();
                        return set(e, m.types.real_lit());
                    }
                    r = m.types.elem(b->e);
                    real_literal_in_range(e->args[0].get(), r);
                }
                // Reached by an integer variable as base, for example, which has no type that **
                // could compute in.
                if (!is_real(r->e)) {
                    d.error(e->loc, "'**' needs a REAL or LREAL base, not " + a->display());
                    return set(e, m.types.error());
                }
                i.common = r;
                i.op_function = "EXPT";
                return set(e, r);
            }
            case Op::lt: case Op::le: case Op::gt: case Op::ge: case Op::eq: case Op::ne: {
                // The operands may be of any type that has a common one, TIME and STRING included,
                // not just numbers.
                const Type *c = common(a, b, literal_operand(e));
                // A comparison is BOOL whatever went wrong inside it. Returning that type lets the
                // condition or assignment around it be checked as usual.
                if (c && c->kind == Type::error) return set(e, m.types.elem(Elem::BOOL));
                if (!c || c->kind == Type::structure || c->kind == Type::array || c->kind == Type::block) return mismatch();
                if (c->kind == Type::enumeration && e->op != Op::eq && e->op != Op::ne) {
                    d.error(e->loc, "enumerations compare with = and <> only");
                    return set(e, m.types.error());
                }
                i.common = c;
                real_operands_in_range(e, c);
                // The operator's distance from lt is the index here, so Op must list lt, le, gt,
                // ge, eq, ne one after another in just this order.
                static const char *names[] = {"LT", "LE", "GT", "GE", "EQ", "NE"};
                i.op_function = names[static_cast<int>(e->op) - static_cast<int>(Op::lt)];
                if (!in_prelude) warn_constant_comparison(e);
                return set(e, m.types.elem(Elem::BOOL));
            }
            case Op::and_: case Op::or_: case Op::xor_: {
                const Type *c = common(a, b, literal_operand(e));
                if (c && c->kind == Type::error) return set(e, c);
                // Integer types are refused even when both sides agree: two INTs have INT as
                // common type, which is neither BOOL nor a bit string. A literal beside a bit
                // string takes that type in common().
                if (!c || !(c->kind == Type::int_literal || (c->is_elem() && (c->e == Elem::BOOL || is_bits(c->e))))) {
                    d.error_ranges(e->loc, std::string("'") + op_text(e->op) + "' needs BOOL or bit strings, not " + a->display() + " and " + b->display(),
                                   {extent(e->args[0].get()), extent(e->args[1].get())});
                    return set(e, m.types.error());
                }
                i.common = c;
                return set(e, c);
            }
            default: break;
        }
        return set(e, m.types.error());
    }

    // Arguments of a call: formal names resolved to parameter indices.
    const Type *std_call(const Expr *e, const StdFunction &f) {
        // Works in steps that build on each other: arguments are given parameter slots, sorted,
        // counted, typed, unified over the generic letters, and then recorded with the type each
        // one is passed as.
        ExprInfo &i = info(e);
        i.call = CallKind::std_function;
        i.std_function = &f;
        size_t nparams = f.params.size();
        std::vector<const Expr *> args;
        std::vector<int> slots;
        bool any_formal = false, any_informal = false;
        for (const Arg &a : e->call_args) {
            if (a.formal.key.empty()) any_informal = true; else any_formal = true;
        }
        // After this error the call is still checked as far as it can be, with unnamed arguments
        // numbered among themselves.
        if (any_formal && any_informal) d.error(e->loc, "a call is either all formal or all informal");
        int next = 0;
        for (const Arg &a : e->call_args) {
            int slot = -1;
            if (a.output) { d.error(a.loc, "a function has no outputs to bind with '=>'"); continue; }
            if (!a.formal.key.empty()) {
                for (size_t k = 0; k < nparams; ++k)
                    if (a.formal.key == f.params[k].formal) slot = static_cast<int>(k);
                if (slot < 0 && f.extensible) {
                    // IN3, IN4, ... of an extensible function
                    std::string last = f.params.back().formal;
                    // Works out the slot of an input that an extensible function does not list.
                    // With parameters IN1 and IN2 the stem is IN; for IN4 the first parameter with
                    // that stem is IN1 at slot 0, so the slot is 0 + (4 - 1) = 3. A number that
                    // leads below the last listed parameter is refused, as the listed names were
                    // matched before.
                    std::string stem = last.substr(0, last.find_first_of("0123456789"));
                    if (a.formal.key.rfind(stem, 0) == 0 && a.formal.key.size() > stem.size()) {
                        // std::stoi throws when no number follows the stem or when it is too
                        // large; both end as an unknown input name.
                        try {
                            int n = std::stoi(a.formal.key.substr(stem.size()));
                            int base_index = 0;
                            for (size_t k = 0; k < nparams; ++k)
                                if (std::string(f.params[k].formal).rfind(stem, 0) == 0) { base_index = static_cast<int>(k); break; }
                            int first_number = std::stoi(std::string(f.params[static_cast<size_t>(base_index)].formal).substr(stem.size()));
                            slot = base_index + (n - first_number);
                            if (slot < static_cast<int>(nparams - 1)) slot = -1;
                        } catch (...) { slot = -1; }
                    }
                }
                if (slot < 0) {
                    std::vector<std::string> names;
                    for (const Param &p : f.params) names.push_back(p.formal);
                    std::string hint = closest_name(a.formal.name, names);
                    d.error(a.formal.loc, f.name + " has no input '" + a.formal.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                    continue;
                }
            } else {
                slot = next++;
            }
            args.push_back(a.value.get());
            slots.push_back(slot);
        }
        // Order the arguments by parameter slot.
        std::vector<std::pair<int, const Expr *>> by_slot;
        // Sorting brings two arguments for one slot next to each other, so a comparison of
        // neighbours finds each duplicate.
        for (size_t k = 0; k < args.size(); ++k) by_slot.emplace_back(slots[k], args[k]);
        std::sort(by_slot.begin(), by_slot.end(), [](auto &x, auto &y) { return x.first < y.first; });
        for (size_t k = 1; k < by_slot.size(); ++k)
            if (by_slot[k].first == by_slot[k - 1].first) d.error(by_slot[k].second->loc, "input given twice");
        // The count alone would miss a gap. IN1, IN2 and IN4 take slots 0, 1 and 3: three
        // arguments, but the last slot is 3 and not 2, so the call is refused.
        size_t count = by_slot.size();
        bool count_ok = f.extensible ? count >= nparams : count == nparams;
        if (!count_ok || (!by_slot.empty() && by_slot.back().first != static_cast<int>(count) - 1)) {
            d.error(e->loc, f.name + " takes " + (f.extensible ? "at least " : "") + std::to_string(nparams) +
                                " input(s), " + std::to_string(count) + " given");
            // The arguments of a refused call are typed all the same, so that their own errors are
            // reported and each has an entry in info.
            for (auto &[s, a] : by_slot) expr(a);
            return set(e, m.types.error());
        }
        // Types of the arguments; generic parameters unify.
        std::map<char, const Type *> vars;
        // Each argument is typed once, here, and the types are kept: a second expr() on the same
        // argument would repeat its errors.
        std::vector<const Type *> types;
        for (auto &[s, a] : by_slot) types.push_back(expr(a));
        bool ok = true;
        for (size_t k = 0; k < by_slot.size(); ++k) {
            // Arguments beyond the listed parameters of an extensible function follow the rules of
            // the last one.
            const Param &p = f.params[std::min<size_t>(static_cast<size_t>(by_slot[k].first), nparams - 1)];
            const Type *t = types[k];
            // A bad argument clears ok but does not end the loop, so that the others are still
            // checked.
            if (t->kind == Type::error) { ok = false; continue; }
            if (f.result == Result::conversion && f.overload == StdFunction::Overload::none) {
                // An enumeration converts as the type it is stored in:
                // DWORD_TO_UDINT of an enumeration over DWORD.
                bool enum_of_from = t->kind == Type::enumeration && t->storage() == f.from;
                // A conversion accepts its source type and whatever may be assigned to it, so a
                // literal or a narrower type needs no conversion of its own first.
                if (!(t->is_elem() && t->e == f.from) && !enum_of_from && !assignable(t, m.types.elem(f.from), by_slot[k].second)) {
                    d.error(by_slot[k].second->loc, f.name + " takes " + elem_name(f.from) + ", not " + t->display());
                    ok = false;
                }
                continue;
            }
            if (!in_class(p.cls, t)) {
                d.error(by_slot[k].second->loc, "input " + std::string(p.formal) + " of " + f.name + " must be " + class_name(p.cls) + ", not " + t->display());
                ok = false;
                continue;
            }
            // Parameters with the same letter share one type. The first argument sets it and each
            // later one may widen it: MAX of an INT and a DINT settles on DINT. Null from common()
            // is reported here, an error type has been reported already.
            if (p.var) {
                auto it = vars.find(p.var);
                if (it == vars.end()) vars[p.var] = t;
                else {
                    const Type *c = common(it->second, t, by_slot[k].second);
                    if (c && c->kind == Type::error) { ok = false; continue; }
                    if (!c) {
                        d.error(by_slot[k].second->loc, "inputs of " + f.name + " must have one type; " + it->second->display() + " and " + t->display() + " don't mix");
                        ok = false;
                    } else it->second = c;
                }
            }
        }
        // Past this point each argument has a valid type, which the choice of the passed types
        // relies on.
        if (!ok) return set(e, m.types.error());
        if (f.overload != StdFunction::Overload::none) return overloaded_conversion(e, f, by_slot[0].second, vars['T']);
        // EXPT's literal base takes the type of a REAL or LREAL exponent,
        // as the base of ** does.
        if (f.name == "EXPT" && vars.count('T') && vars.count('U') &&
            (vars['T']->kind == Type::int_literal || vars['T']->kind == Type::real_literal) && vars['U']->is_elem() && is_real(vars['U']->e))
            vars['T'] = vars['U'];
        // A generic result over literals only takes the type the context
        // wants (MIN(1.5, -0.5) is a REAL where a REAL is wanted); elsewhere
        // literals take their default types.
        bool literal_T = f.result == Result::same_T && vars.count('T') &&
                         (vars['T']->kind == Type::int_literal || vars['T']->kind == Type::real_literal);
        // Types still open are settled now, with the defaults DINT for integer and LREAL for real
        // literals. T stays open just when the function returns it and its arguments were literals
        // throughout.
        for (auto &kv : vars)
            if (!(literal_T && kv.first == 'T')) kv.second = concrete(kv.second, nullptr);
        // The default just made a real literal an LREAL, and TRUNC of an LREAL is a LINT. Put back
        // to REAL, TRUNC(1.5) is a DINT.
        if (f.result == Result::trunc && vars.count('T') && vars['T']->kind == Type::elem && vars['T']->e == Elem::LREAL &&
            by_slot.size() == 1 && (by_slot[0].second->kind == ExprKind::literal_real || by_slot[0].second->kind == ExprKind::literal_int))
            vars['T'] = m.types.elem(Elem::REAL);
        // Each argument is passed as its parameter's type.
        for (size_t k = 0; k < by_slot.size(); ++k) {
            // The passed type is the unified one and not the argument's own: in MAX of an INT and
            // a DINT both are passed as DINT. The type and the slot are appended together, so both
            // lists share one index.
            const Param &p = f.params[std::min<size_t>(static_cast<size_t>(by_slot[k].first), nparams - 1)];
            const Type *pass = types[k];
            if (f.result == Result::conversion) pass = m.types.elem(f.from);
            else if (p.var) pass = vars[p.var];
            else if (p.cls == Class::dint) pass = m.types.elem(Elem::DINT);
            else pass = concrete(pass, by_slot[k].second);
            i.arg_types.push_back(pass);
            i.arg_param.push_back(by_slot[k].first);
        }
        // The argument expressions in slot order, for the emitter.
        std::vector<const Expr *> ordered;
        for (auto &[s, a] : by_slot) ordered.push_back(a);
        // Stored in slot order, which can differ from the written order when names are used. Its
        // positions match arg_types and arg_param.
        m.call_args[e] = ordered;
        const Type *T = vars.count('T') ? vars['T'] : nullptr;
        switch (f.result) {
            case Result::same_T: return set(e, T ? T : m.types.error());
            case Result::bool_: return set(e, m.types.elem(Elem::BOOL));
            case Result::int_: return set(e, m.types.elem(Elem::INT));
            case Result::string: return set(e, m.types.elem(Elem::STRING));
            case Result::time: return set(e, m.types.elem(Elem::TIME));
            case Result::tod: return set(e, m.types.elem(Elem::TOD));
            case Result::dt: return set(e, m.types.elem(Elem::DT));
            case Result::date: return set(e, m.types.elem(Elem::DATE));
            // The width of TRUNC's result follows its argument: LREAL gives LINT, REAL gives DINT.
            // generic_result() may later exchange it for the integer that is wanted.
            case Result::trunc: return set(e, m.types.elem(T && T->e == Elem::LREAL ? Elem::LINT : Elem::DINT));
            case Result::conversion: return set(e, m.types.elem(f.to));
            case Result::ltime: return set(e, m.types.ltime());
        }
        return set(e, m.types.error());
    }


    // TRUNC_DINT(x), TO_INT(x): the typed conversion from the argument's
    // type, which is then called as if it had been written.
    const Type *overloaded_conversion(const Expr *e, const StdFunction &f, const Expr *arg, const Type *from) {
        // Finds the typed function by building its name: TO_INT of a REAL looks for REAL_TO_INT,
        // TRUNC_DINT of an LREAL for LREAL_TRUNC_DINT. A literal needs a concrete type first, or
        // there would be no source name to build.
        from = concrete(from, arg);
        // A real literal is truncated as the REAL it reads as, like TRUNC's.
        if (from->is_elem() && from->e == Elem::LREAL && (arg->kind == ExprKind::literal_real || arg->kind == ExprKind::literal_int))
            from = m.types.elem(f.overload == StdFunction::Overload::trunc_to ? Elem::REAL : Elem::LREAL);
        const StdFunction *g = nullptr;
        if (from->is_elem())
            g = find_std_function(std::string(elem_name(from->e)) + (f.overload == StdFunction::Overload::trunc_to ? "_TRUNC_" : "_TO_") +
                                  elem_name(f.to));
        // No function of that name means that this source type has no such conversion, and the
        // message names the function as the user wrote it.
        if (!g) {
            d.error(arg->loc, f.name + " cannot convert " + from->display());
            return set(e, m.types.error());
        }
        ExprInfo &i = info(e);
        // Replaces the overloaded function that std_call() recorded, so that what follows sees an
        // ordinary typed conversion with one argument.
        i.std_function = g;
        i.arg_types.assign(1, m.types.elem(g->from));
        i.arg_param.assign(1, 0);
        m.call_args[e] = {arg};
        return set(e, m.types.elem(g->to));
    }

    // TRUNC's result is any integer: where its place asks for one, it is
    // that integer, truncated by the typed form (LREAL_TRUNC_DINT), which
    // clamps a value beyond the target's range like any conversion.
    const Type *generic_result(const Type *src, const Type *dst, const Expr *e) {
        if (!e || e->kind != ExprKind::call || !dst->is_elem() || !is_int(dst->e)) return src;
        // Uses find() and not info(), which would create an empty entry for an expression that has
        // not been typed. The tests that follow let through nothing but a TRUNC call whose
        // argument type is settled.
        auto it = m.info.find(e);
        if (it == m.info.end() || it->second.call != CallKind::std_function || !it->second.std_function ||
            it->second.std_function->result != Result::trunc || it->second.arg_types.size() != 1 || !it->second.arg_types[0]->is_elem())
            return src;
        // For an INT target and a REAL argument this looks up REAL_TRUNC_INT. When it exists, the
        // call's function and type are changed in place; otherwise the source type stays and the
        // normal assignment rules decide.
        const StdFunction *g = find_std_function(std::string(elem_name(it->second.arg_types[0]->e)) + "_TRUNC_" + elem_name(dst->e));
        if (!g) return src;
        it->second.std_function = g;
        return set(e, m.types.elem(dst->e));
    }

    // A function's parameters in call order: inputs and in-outs in
    // declaration order, then outputs. Informal arguments take the inputs and
    // in-outs; outputs are bound formally with '=>'.
    static std::vector<const VarInfo *> function_params(const PouInfo *f) {
        // Two passes put the outputs last wherever they were declared. The position in this list
        // is the index that user_call() uses for call_args and arg_types, so the order must stay
        // the same for whoever reads those.
        std::vector<const VarInfo *> v;
        for (const auto &x : f->vars)
            if (x->section == VarSection::input || x->section == VarSection::in_out) v.push_back(x.get());
        for (const auto &x : f->vars)
            if (x->section == VarSection::output) v.push_back(x.get());
        return v;
    }

    const Type *user_call(const Expr *e, const PouInfo *f) {
        // The edge is added before the arguments are looked at, so even a call with wrong
        // arguments counts in the search for recursion.
        if (pou) calls[pou].emplace_back(f, e->loc);
        // This reference is held across calls of expr() that add entries for the arguments, so the
        // table behind info() must keep its elements in place when it grows.
        ExprInfo &i = info(e);
        i.call = CallKind::user_function;
        i.callee = f;
        std::vector<const VarInfo *> params = function_params(f);
        size_t informal_count = 0;
        for (auto *v : params)
            if (v->section != VarSection::output) ++informal_count;
        // One place per parameter, null until an argument fills it. Null in the finished list is
        // meaningful, see where it is stored.
        std::vector<const Expr *> ordered(params.size(), nullptr);
        size_t next = 0;
        for (const Arg &a : e->call_args) {
            int slot = -1;
            if (!a.formal.key.empty()) {
                for (size_t k = 0; k < params.size(); ++k)
                    if (params[k]->key == a.formal.key) slot = static_cast<int>(k);
                // EN and ENO are tried only after the declared names, so a parameter that a
                // function declares as EN takes precedence.
                if (slot < 0 && enable_binding(e, a)) continue;
                if (slot < 0) {
                    std::vector<std::string> names;
                    for (auto *v : params) names.push_back(v->name);
                    std::string hint = closest_name(a.formal.name, names);
                    d.error(a.formal.loc, f->name + " has no parameter '" + a.formal.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                    expr(a.value.get());
                    continue;
                }
                bool is_output = params[static_cast<size_t>(slot)]->section == VarSection::output;
                // The arrow must match the direction: := for what goes in, => for what comes out.
                // The value is typed even so, to report its own errors.
                if (a.output != is_output) {
                    d.error(a.formal.loc, "'" + a.formal.name + "' is " + (is_output ? "an output of " + f->name + "; bind it with '=>'" : "not an output of " + f->name + "; pass it with ':='"));
                    expr(a.value.get());
                    continue;
                }
            } else {
                // Unnamed arguments fill the inputs and in-outs, which come first in the list, so
                // an output cannot be reached by position.
                slot = static_cast<int>(next++);
                if (slot >= static_cast<int>(informal_count)) {
                    d.error(a.loc, f->name + " takes " + std::to_string(informal_count) + " input(s)");
                    expr(a.value.get());
                    continue;
                }
            }
            const VarInfo *p = params[static_cast<size_t>(slot)];
            if (ordered[static_cast<size_t>(slot)]) d.error(a.loc, "'" + p->name + "' given twice");
            ordered[static_cast<size_t>(slot)] = a.value.get();
            if (p->section == VarSection::input) {
                require_assignable(expr(a.value.get()), p->type, a.value.get(), "pass");
            } else if (p->section == VarSection::in_out) {
                // An in-out refers to the caller's variable, so it has to be a writable place of
                // the same type. Widening, which an input allows, is no option here, and a single
                // bit is refused by lvalue().
                const Type *t = lvalue(a.value.get(), "pass as VAR_IN_OUT");
                if (t->kind != Type::error && !same_type(t, p->type))
                    d.error(a.value->loc, "VAR_IN_OUT '" + p->name + "' needs a variable of type " + p->type->display() + ", not " + t->display());
            } else {
                bind_output(a, p);
            }
        }
        // An input may be left out and an output may stay unbound, but an in-out without a
        // variable would refer to nothing.
        for (size_t k = 0; k < params.size(); ++k)
            if (params[k]->section == VarSection::in_out && !ordered[k])
                d.error(e->loc, "VAR_IN_OUT '" + params[k]->name + "' of " + f->name + " must be given in every call");
        m.call_args[e] = ordered;  // null: an input's initial value, an output not bound
        // One type per parameter and not per argument, in step with the list stored above,
        // including the places that are null.
        for (auto *v : params) i.arg_types.push_back(v->type);
        return set(e, f->return_type);
    }

    // EN := c and ENO => ok of a function call: with EN FALSE the function
    // does not run; ENO tells whether it did.
    bool enable_binding(const Expr *e, const Arg &a) {
        // The direction is part of the test: EN with => and ENO with := are not taken here and are
        // reported by the caller as unknown parameters.
        const bool en = a.formal.key == "EN" && !a.output, eno = a.formal.key == "ENO" && a.output;
        if (!en && !eno) return false;
        auto &binding = m.call_en_eno[e];
        // Refers to the half of the pair that this argument fills, so one test finds a repetition
        // of either.
        const Expr *&slot = en ? binding.first : binding.second;
        if (slot) d.error(a.loc, "'" + a.formal.name + "' given twice");
        slot = a.value.get();
        const Type *b = m.types.elem(Elem::BOOL);
        if (en) {
            require_assignable(expr(a.value.get()), b, a.value.get(), "pass");
        } else {
            // ENO flows from the call to the target, so BOOL is the source of this check. Unlike
            // an ordinary output it cannot be bound to a single bit, since lvalue() is called
            // without leave for one.
            const Type *t = lvalue(a.value.get(), "bind an output to");
            if (t->kind != Type::error) require_assignable(b, t, a.value.get(), "bind output");
        }
        return true;
    }

    // `a` binds output p (of a block or a function) to its target.
    void bind_output(const Arg &a, const VarInfo *p) {
        // The value flows from the parameter to the target, so the output's type must be
        // assignable to the target's and may be narrower than it.
        const Type *t = lvalue(a.value.get(), "bind an output to", bit_target::writable);
        if (t->kind == Type::error) return;
        if (a.negated && !(p->type->is_elem() && p->type->e == Elem::BOOL)) {
            d.error(a.formal.loc, "only a BOOL output can be negated; '" + p->name + "' is " + p->type->display());
            return;
        }
        require_assignable(p->type, t, a.value.get(), "bind output");
    }

    // ------------------------------------------------ object orientation ---

    // THIS^: the instance the body runs on; SUPER^: the same instance as
    // its parent, whose variables and methods it reaches.
    const Type *self_expr(const Expr *e) {
        const PouInfo *c = current_class();
        const bool super = e->ident.key == "SUPER^";
        if (!c) {
            d.error(e->loc, e->ident.name + " belongs to the body and the methods of a block");
            return set(e, m.types.error());
        }
        if (super && !c->parent) {
            d.error(e->loc, "'" + c->name + "' extends no block; there is no SUPER^");
            return set(e, m.types.error());
        }
        // This flag is what opens the block's internal variables in member_expr() and marks a call
        // on the body's own instance in method_call().
        info(e).self = true;
        return set(e, super ? c->parent->self : c->self);
    }

    // Types the arguments of a call that has been refused, so that mistakes inside them are
    // reported in the same run.
    void skip_args(const Expr *e) {
        for (const Arg &a : e->call_args) expr(a.value.get());
    }

    // Calls that only objects have: obj.M(...), THIS^.M(...), SUPER^.M(...),
    // itf.M(...) and SUPER^(); null when e is none of them.
    const Type *object_call(const Expr *e, bool statement) {
        if (!e->base && (e->ident.key == "SUPER^" || e->ident.key == "THIS^")) {
            const PouInfo *c = current_class();
            // Refuses a call of THIS^, and SUPER^() anywhere but in the own body of a block with a
            // parent; a method has an owner and is refused. The order matters: pou is read last,
            // when a non-null c has shown that there is a body.
            if (e->ident.key == "THIS^" || !c || !c->parent || pou->owner) {
                // Reports a misplaced name itself and returns the error type then, which keeps the
                // second message from following.
                const Type *t = expr_of_name(e);
                if (t->kind != Type::error)
                    d.error(e->loc, e->ident.key == "THIS^" ? "THIS^ is not called; call one of its methods as THIS^.M(...)"
                                                             : "SUPER^() runs the parent's body from the body of the block that extends it");
                skip_args(e);
                return set(e, m.types.error());
            }
            if (!statement) {
                d.error(e->loc, "a block call is a statement; SUPER^() has no value");
                return set(e, m.types.error());
            }
            if (!e->call_args.empty()) {
                d.error(e->call_args[0].loc, "SUPER^() takes no arguments: the parent's inputs are the block's own");
                skip_args(e);
                return set(e, m.types.error());
            }
            // Added whether or not the program has interfaces, unlike the edge for an ordinary
            // block call.
            calls[pou].emplace_back(c->parent, e->loc);
            // Recorded as a block call whose callee is the parent but whose instance is the body's
            // own, which the self flag says.
            ExprInfo &i = info(e);
            i.call = CallKind::block;
            i.callee = c->parent;
            i.self = true;
            return set(e, m.types.none());
        }
        // Null hands the call back to call_expr(): a plain name, or an instance taken from an
        // array, which has a base but no name after it.
        if (!e->base || e->ident.key.empty()) return nullptr;
        return method_call(e, statement);
    }

    // The type of THIS^ or SUPER^ as a name, reporting a misplaced one.
    const Type *expr_of_name(const Expr *e) {
        const PouInfo *c = current_class();
        if (!c) {
            d.error(e->loc, e->ident.name + " belongs to the body and the methods of a block");
            return m.types.error();
        }
        return c->self;
    }

    // Whether a block that extends c replaces c's method mth.
    bool overridden_below(const PouInfo *c, const PouInfo *mth) const {
        // A block that merely inherits the method has the same object in its table; a different
        // one under the same key is an override. One such block among all units is enough.
        for (const auto &q : m.pous)
            if (q.get() != c && q->class_id && derives_from(q.get(), c)) {
                auto it = q->methods.find(mth->key);
                if (it != q->methods.end() && it->second != mth) return true;
            }
        return false;
    }

    // A method called on an object (e->base), or on the body's own
    // instance when e has no base.
    const Type *method_call(const Expr *e, bool statement) {
        // Settles which class the method is looked up in, checks that the caller may use it,
        // leaves the arguments to user_call() and then records how the call finds its target.
        const Expr *base = e->base.get();
        const PouInfo *cls = current_class();
        bool self = !base, super = false, through_interface = false;
        if (base) {
            const Type *t = expr(base);
            if (t->kind == Type::error) { skip_args(e); return set(e, t); }
            if (t->kind != Type::block && t->kind != Type::interface_) {
                d.error(e->ident.loc, "only block instances and interface references have methods, not " + t->display());
                skip_args(e);
                return set(e, m.types.error());
            }
            through_interface = t->kind == Type::interface_;
            cls = t->pou;
            // THIS^.M and SUPER^.M run on the body's own instance just as a plain M does. SUPER^
            // is kept apart because it is bound to the parent's version.
            if (info(base).self) {
                self = true;
                super = base->ident.key == "SUPER^";
            }
        }
        auto it = cls->methods.find(e->ident.key);
        if (it == cls->methods.end()) {
            std::vector<std::string> names;
            for (const auto &[key, mth] : cls->methods) names.push_back(mth->name);
            std::string hint = closest_name(e->ident.name, names);
            // A name that is no method but an inner block instance gets advice of its own, since
            // obj.inst(...) looks just like a method call.
            const bool instance = !through_interface && cls->by_key.count(e->ident.key) &&
                                  cls->by_key.at(e->ident.key)->type->kind == Type::block;
            d.error(e->ident.loc, cls->name + " has no method '" + e->ident.name + "'" +
                                      (instance ? "; call the instance as " + e->ident.name + "(...) inside " + cls->name
                                                : hint.empty() ? "" : "; did you mean " + hint + "?"));
            skip_args(e);
            return set(e, m.types.error());
        }
        const PouInfo *mth = it->second;
        const PouInfo *caller = current_class();
        // PRIVATE demands that the calling body belongs to the very block that owns the method;
        // PROTECTED also admits blocks that derive from it. Programs and functions have no class,
        // so caller is null and both refuse them.
        const bool refused = (mth->access == Access::private_ && caller != mth->owner) ||
                             (mth->access == Access::protected_ && !(caller && derives_from(caller, mth->owner)));
        if (refused) {
            const bool is_private = mth->access == Access::private_;
            d.error(e->ident.loc, "method '" + mth->name + "' of " + mth->owner->name + " is " + (is_private ? "PRIVATE" : "PROTECTED") +
                                      "; only " + mth->owner->name + (is_private ? "" : " and the blocks that extend it") + " can call it");
            d.note(mth->ast->name.loc, std::string("declared ") + (is_private ? "PRIVATE" : "PROTECTED") + " here");
            skip_args(e);
            return set(e, m.types.error());
        }
        // SUPER^ names one fixed method body. Other calls of an abstract method can be dispatched
        // to a block that supplies one.
        if (super && mth->is_abstract) {
            d.error(e->ident.loc, "method '" + mth->name + "' of " + mth->owner->name + " is ABSTRACT; it has no body to call");
            skip_args(e);
            return set(e, m.types.error());
        }
        if (!statement && !mth->typed) {
            d.error(e->ident.loc, "method '" + mth->name + "' has no result; call it as a statement");
            skip_args(e);
            return set(e, m.types.error());
        }
        // The target is chosen at run time when the instance's real block is not known here:
        // through an interface, or on the own instance when some derived block overrides the
        // method. A named instance has a known type and is called directly. So is SUPER^, as
        // dispatching it could lead back to the override that made the call.
        const bool dispatch = through_interface || (self && !super && overridden_below(cls, mth));
        const Type *r = user_call(e, mth);
        // Filled in after user_call(), which sets the call kind, callee and arguments in the same
        // entry.
        ExprInfo &i = info(e);
        i.object_class = cls;
        i.dispatch = dispatch;
        // Every method the call may reach is in the call graph, so that no
        // recursion through an interface or an override is left unseen.
        if (pou && dispatch)
            for (const auto &q : m.pous)
                if (q->class_id && (through_interface ? implements_interface(q.get(), cls) : derives_from(q.get(), cls)))
                    if (auto f = q->methods.find(mth->key); f != q->methods.end() && f->second != mth)
                        calls[pou].emplace_back(f->second, e->loc);
        return r;
    }

    // Tries the meanings of a call in a fixed order: object calls, an instance in an array, a
    // variable, a method of the own block, a declared function, a standard function. The first
    // that applies wins, so a method hides a declared function of the same name.
    const Type *call_expr(const Expr *e, bool statement) {
        if (const Type *t = object_call(e, statement)) return t;
        if (e->base) {
            // inst[i](...): a block instance held in an array.
            const Type *t = expr(e->base.get());
            if (t->kind == Type::error) {
                for (const Arg &a : e->call_args) expr(a.value.get());
                return set(e, t);
            }
            if (t->kind != Type::block) {
                d.error(e->loc, "only functions and block instances can be called, not " + t->display());
                for (const Arg &a : e->call_args) expr(a.value.get());
                return set(e, m.types.error());
            }
            if (!statement) {
                d.error(e->loc, "a block call is a statement; read its outputs afterwards");
                return set(e, m.types.error());
            }
            // There is no variable to name for an instance inside an array; null says so, and the
            // base expression identifies it.
            return block_call(e, nullptr, t->pou);
        }
        const VarInfo *v = lookup_var(e->ident.key);
        // A variable that is no block does not hide a function of the same name: with an INT
        // called LEN, LEN(s) still calls the function. With no such function the call is reported
        // as one on a variable.
        if (v && !(v->type->kind != Type::block && (find_std_function(e->ident.key) || m.pou_by_key.count(e->ident.key)))) {
            const VarInfo *target = v->global ? v->global : v;
            if (target->type->kind == Type::block) {
                if (!statement) {
                    d.error(e->loc, "a block call is a statement; read its outputs as " + v->name + ".Q");
                    return set(e, m.types.error());
                }
                return block_call(e, v, target->type->pou);
            }
            // A variable whose type was refused has had its error.
            if (target->type->kind == Type::error) {
                for (const Arg &a : e->call_args) expr(a.value.get());
                return set(e, target->type);
            }
            d.error(e->loc, "'" + v->name + "' is a variable of type " + v->type->display() + ", not a block or function");
            return set(e, m.types.error());
        }
        if (const PouInfo *c = current_class(); c && !v && c->methods.count(e->ident.key)) return method_call(e, statement);
        auto p = m.pou_by_key.find(e->ident.key);
        if (p != m.pou_by_key.end()) {
            if (p->second->kind == PouKind::function) {
                // Marks the function as called from somewhere.
                p->second->used = true;
                return user_call(e, p->second);
            }
            d.error(e->loc, "'" + p->second->name + "' is a " + (p->second->kind == PouKind::program ? "program" : "block type") +
                                "; call an instance of it");
            return set(e, m.types.error());
        }
        const StdFunction *f = find_std_function(e->ident.key);
        if (f) {
            // Names that start with two underscores are reserved for the standard library's own
            // blocks; from user code they are reported like any unknown name.
            if (f->name.rfind("__", 0) == 0 && pou && !pou->ast->prelude) {
                d.error(e->loc, "unknown function '" + e->ident.name + "'");
                return set(e, m.types.error());
            }
            return std_call(e, *f);
        }
        // Hints come from whatever could be called here: standard functions, declared functions,
        // the block's own methods and the instances among the body's variables.
        std::vector<std::string> names = std_function_names();
        for (const auto &pp : m.pous)
            if (pp->kind == PouKind::function && !pp->owner) names.push_back(pp->name);
        if (const PouInfo *c = current_class())
            for (const auto &[key, mth] : c->methods) names.push_back(mth->name);
        if (pou)
            for (const auto &vv : pou->vars)
                if (vv->type->kind == Type::block) names.push_back(vv->name);
        std::string hint = closest_name(e->ident.name, names);
        d.error(e->loc, "unknown function '" + e->ident.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
        for (const Arg &a : e->call_args) expr(a.value.get());
        return set(e, m.types.error());
    }

    const Type *block_call(const Expr *e, const VarInfo *inst, const PouInfo *b) {
        // A body may reach a method through an interface, and that method
        // this body again: with interfaces, block calls are in the call
        // graph too (without them, blocks cannot reach each other in a
        // cycle, as no block holds an instance of itself).
        if (pou && !m.interfaces.empty()) calls[pou].emplace_back(b, e->loc);
        // A block call gives one arg_param entry for each written argument, with -1 for one that
        // was refused, so the list stays in step with call_args. Each path through the loop below
        // must push exactly one.
        ExprInfo &i = info(e);
        i.call = CallKind::block;
        i.callee = b;
        i.var = inst;
        // Unnamed arguments fill inputs and in-outs in declaration order. EN is left out, so that
        // it takes a value by name and does not shift the others.
        std::vector<const VarInfo *> informal;
        for (const auto &v : b->vars)
            if ((v->section == VarSection::input || v->section == VarSection::in_out) && v->key != "EN") informal.push_back(v.get());
        size_t next = 0;
        std::set<const VarInfo *> given;
        for (const Arg &a : e->call_args) {
            const VarInfo *p = nullptr;
            if (!a.formal.key.empty()) {
                auto it = b->by_key.find(a.formal.key);
                if (it == b->by_key.end()) {
                    // Suggest by role first: a parameter bound with '=>' is
                    // one of the outputs, one given with ':=' an input, and
                    // when one such is declared it is the likely meaning
                    // however it is spelled. EN and ENO are not what a
                    // misspelt name of a block's own parameters means.
                    std::vector<std::string> names, same_role;
                    for (const auto &v : b->vars) {
                        bool out = v->section == VarSection::output;
                        if (!out && v->section != VarSection::input && v->section != VarSection::in_out) continue;
                        names.push_back(v->name);
                        if (v->key != "EN" && v->key != "ENO" && out == a.output) same_role.push_back(v->name);
                    }
                    std::string hint = closest_name(a.formal.name, same_role);
                    if (hint.empty() && same_role.size() == 1) hint = same_role[0];
                    if (hint.empty()) hint = closest_name(a.formal.name, names);
                    d.error(a.formal.loc, b->name + " has no parameter '" + a.formal.name + "'" + (hint.empty() ? "" : "; did you mean " + hint + "?"));
                    expr(a.value.get());
                    i.arg_param.push_back(-1);
                    continue;
                }
                p = it->second;
                // The three tests tell the wrong arrow from a variable that is no parameter at
                // all. Clearing p sends the argument to the common path for refused ones below.
                if (a.output && p->section != VarSection::output) {
                    d.error(a.formal.loc, "'" + p->name + "' is not an output of " + b->name + "; bind inputs with ':='");
                    p = nullptr;
                } else if (!a.output && p->section == VarSection::output) {
                    d.error(a.formal.loc, "'" + p->name + "' is an output of " + b->name + "; bind it with '=>'");
                    p = nullptr;
                } else if (!a.output && p->section != VarSection::input && p->section != VarSection::in_out) {
                    d.error(a.formal.loc, "'" + p->name + "' is internal to " + b->name);
                    p = nullptr;
                }
            } else {
                if (next >= informal.size()) {
                    d.error(a.loc, b->name + " takes " + std::to_string(informal.size()) + " input(s)");
                    expr(a.value.get());
                    i.arg_param.push_back(-1);
                    continue;
                }
                p = informal[next++];
            }
            if (!p) { expr(a.value.get()); i.arg_param.push_back(-1); continue; }
            if (!given.insert(p).second) d.error(a.loc, "'" + p->name + "' is given twice");
            // Here the recorded number is the position among all variables of the block, not among
            // its parameters as for a function.
            int index = -1;
            for (size_t k = 0; k < b->vars.size(); ++k)
                if (b->vars[k].get() == p) index = static_cast<int>(k);
            i.arg_param.push_back(index);
            if (p->section == VarSection::output) {
                bind_output(a, p);
            } else if (p->section == VarSection::in_out) {
                const Type *t = lvalue(a.value.get(), "pass as VAR_IN_OUT");
                if (t->kind != Type::error && !same_type(t, p->type))
                    d.error(a.value->loc, "VAR_IN_OUT '" + p->name + "' needs a variable of type " + p->type->display() + ", not " + t->display());
            } else {
                const Type *t = expr(a.value.get());
                require_assignable(t, p->type, a.value.get(), "pass");
            }
        }
        // Inputs may be left out of a block call. An in-out may not, since it refers to a variable
        // that each call must supply.
        for (const auto &v : b->vars)
            if (v->section == VarSection::in_out && !given.count(v.get()))
                d.error(e->loc, "VAR_IN_OUT '" + v->name + "' of " + b->name + " must be given in every call");
        return set(e, m.types.none());
    }

    // The one entry for typing an expression of whatever kind. A call met here is part of a larger
    // expression and must yield a value; stmt() goes to call_expr() directly for a call that
    // stands alone. A missing expression gives the error type without a message.
    const Type *expr(const Expr *e) {
        if (!e) return m.types.error();
        switch (e->kind) {
            case ExprKind::literal_int: case ExprKind::literal_real: case ExprKind::literal_bool:
            case ExprKind::literal_string: case ExprKind::literal_typed:
                return literal(e);
            case ExprKind::name: return name_expr(e);
            case ExprKind::member: return member_expr(e);
            case ExprKind::index: return index_expr(e);
            case ExprKind::call: return call_expr(e, false);
            case ExprKind::unary: return unary_expr(e);
            case ExprKind::binary: return binary_expr(e);
        }
        return m.types.error();
    }

    // The root variable of a designator (a.b[i].c -> a).
    const Expr *root_of(const Expr *e) {
        while (e && (e->kind == ExprKind::member || e->kind == ExprKind::index)) e = e->base.get();
        return e;
    }

    // Refused is the default, so in-outs, ENO targets and FOR control variables do not take a bit.
    // Assignments and output bindings ask for writable.
    enum class bit_target : uint8_t { refused, writable };

    // Types a designator and checks that it may be written. The type is returned only if all tests
    // pass; otherwise the error has been reported and the error type comes back.
    const Type *lvalue(const Expr *e, const std::string &what, bit_target bits = bit_target::refused) {
        if (!e) return m.types.error();
        if (e->kind != ExprKind::name && e->kind != ExprKind::member && e->kind != ExprKind::index) {
            const Type *t = expr(e);
            if (t->kind != Type::error) d.error(e->loc, "cannot " + what + " this expression; it is not a variable");
            return m.types.error();
        }
        const Type *t = expr(e);
        if (t->kind == Type::error) return t;
        // A bit is written through the variable it belongs to, so that
        // variable is the one that must be writable.
        const bool bit = e->kind == ExprKind::member && info(e).bit;
        // For x.3 the tests below are about x: a bit of a constant or of a control variable is as
        // little writable as the whole.
        const Expr *place = bit ? e->base.get() : e;
        const Expr *root = root_of(e);
        const ExprInfo &ri = info(root);
        if (ri.enumerator) { d.error(e->loc, "cannot " + what + " an enumerator"); return m.types.error(); }
        // Null for a function's result and for THIS^ or SUPER^ at the root, so the tests on
        // variables do not apply there. THIS^.out may therefore be written, while inst.out may
        // not.
        const VarInfo *v = ri.var;
        if (v) {
            const VarInfo *target = v->global ? v->global : v;
            // Either declaration can make the variable constant, the external one or the global it
            // refers to.
            if (v->constant || target->constant) {
                d.error(e->loc, "cannot " + what + " constant '" + v->name + "'");
                return m.types.error();
            }
            // Covers the variables of all enclosing loops, not just the innermost, and finds an
            // inner FOR that reuses an outer loop's variable.
            for (size_t k = 0; k < for_vars.size(); ++k)
                if (for_vars[k] == v && place->kind == ExprKind::name) {
                    d.error(e->loc, "the control variable '" + v->name + "' cannot be changed inside its FOR loop");
                    d.note(for_locs[k], "the loop over '" + v->name + "' starts here");
                    return m.types.error();
                }
            // An output belongs to the block that computes it. Its inputs can still be set from
            // outside through the same form, inst.IN := value.
            if (place->kind == ExprKind::member && target->type->kind == Type::block) {
                const ExprInfo &mi = info(place);
                if (mi.var && mi.var->section == VarSection::output && place->base.get() == root) {
                    d.error(e->loc, "cannot " + what + " output '" + mi.var->name + "' of a block instance");
                    return m.types.error();
                }
            }
        }
        if (t->kind == Type::block) { d.error(e->loc, "cannot " + what + " a block instance"); return m.types.error(); }
        // A single bit is stored by reading its variable, changing the bit
        // and writing it back: an assignment or an output binding can do
        // that, but nothing can be a reference to it or count in it.
        if (bit && bits != bit_target::writable) {
            d.error(e->loc, "cannot " + what + " a single bit; combine the bits with OR, AND and SHL");
            return m.types.error();
        }
        return t;
    }

    // ------------------------------------------------------- statements ---

    void condition(const Expr *e, const char *what) {
        const Type *t = expr(e);
        if (t->kind != Type::error && !(t->is_elem() && t->e == Elem::BOOL))
            d.error(e->loc, std::string(what) + " must be BOOL, not " + t->display());
    }

    void block(const Block &b) {
        for (const auto &s : b) stmt(s.get());
    }

    void stmt(const Stmt *s) {
        if (!s) return;
        switch (s->kind) {
            case StmtKind::empty: return;
            case StmtKind::assign: {
                // Both sides are typed before either result is looked at, so errors on the left
                // don't hide those on the right.
                const Type *t = lvalue(s->target.get(), "assign to", bit_target::writable);
                const Type *v = expr(s->value.get());
                if (t->kind == Type::error || v->kind == Type::error) return;
                // Whole arrays and structures are copied and take no conversion, so the types must
                // agree and the source must be a variable, a part of one or the result of a call.
                if (t->kind == Type::array || t->kind == Type::structure) {
                    if (!same_type(t, v)) {
                        d.error(s->value->loc, "cannot assign " + v->display() + " to " + t->display());
                    } else if (s->value->kind != ExprKind::name && s->value->kind != ExprKind::member &&
                               s->value->kind != ExprKind::index && s->value->kind != ExprKind::call) {
                        d.error(s->value->loc, "a whole " + t->display() + " is assigned from a variable");
                    }
                    return;
                }
                require_assignable(v, t, s->value.get(), "assign");
                return;
            }
            case StmtKind::call: {
                const Expr *c = s->value.get();
                const Type *t = call_expr(c, true);
                (void)t;
                return;
            }
            case StmtKind::if_:
                for (const auto &br : s->branches) {
                    condition(br.first.get(), "an IF condition");
                    block(br.second);
                }
                block(s->else_body);
                return;
            case StmtKind::case_: {
                const Type *t = expr(s->value.get());
                if (t->kind != Type::error && !(t->kind == Type::enumeration || t->kind == Type::int_literal || (t->is_elem() && (is_int(t->e) || is_bits(t->e))))) {
                    d.error(s->value->loc, "a CASE selector must be an integer or an enumeration, not " + t->display());
                    t = m.types.error();  // its labels are not held to it
                }
                // The values taken so far as closed ranges; a single label 5 is stored as 5..5. It
                // serves the search for repeated labels and, after the last arm, the warning about
                // missing enumerators.
                std::vector<std::pair<__int128, __int128>> seen;
                std::vector<Loc> seen_locs;  // where each of seen was written
                for (const CaseArm &arm : s->arms) {
                    for (const CaseLabel &l : arm.labels) {
                        const Type *lt = expr(l.low.get());
                        if (l.high) expr(l.high.get());
                        __int128 lo, hi;
                        // Integer constants are evaluated; an enumerator is instead recognised by
                        // the constant mark that name_expr() or literal() set, and its value is
                        // fetched from info below.
                        if (!eval_const(l.low.get(), &lo) && !(info(l.low.get()).is_const)) {
                            if (lt->kind != Type::error) d.error(l.low->loc, "a CASE label must be a constant");
                            continue;
                        }
                        if (info(l.low.get()).is_const && info(l.low.get()).enumerator) lo = info(l.low.get()).value;
                        hi = lo;
                        if (l.high) {
                            // The upper end must be a constant that can be evaluated. An empty
                            // range such as 5..3 is reported, but checking goes on.
                            if (!eval_const(l.high.get(), &hi)) { d.error(l.high->loc, "a CASE label must be a constant"); continue; }
                            if (hi < lo) d.error(l.loc, "empty CASE range");
                        }
                        if (t->kind != Type::error && lt->kind != Type::error) {
                            // An integer label that no value of the selector can
                            // equal says so with the selector's range; both ends
                            // of a label range are held to it.
                            bool integral = t->is_elem() && (is_int(t->e) || is_bits(t->e));
                            if (integral && lt->kind == Type::int_literal) {
                                // Both ends are tested by themselves, so for a USINT selector the
                                // label 0..300 is reported at the 300. The second pointer is null
                                // for a single label and is skipped.
                                const Expr *ends[] = {l.low.get(), l.high.get()};
                                const __int128 vals[] = {lo, hi};
                                for (int k = 0; k < 2; ++k)
                                    if (ends[k] && !assignable(info(ends[k]).type, t, ends[k]))
                                        d.error(ends[k]->loc, "CASE label " + int128_text(vals[k]) + " is outside the selector's type " +
                                                                  t->display() + " (" + range_text(t) + ")");
                            } else if (t->kind == Type::enumeration ? lt != t : !assignable(lt, t, l.low.get())) {
                                d.error(l.low->loc, "CASE label of type " + lt->display() + " does not match selector " + t->display());
                            }
                        }
                        // Two closed ranges are apart when one ends before the other begins;
                        // otherwise they share a value. 1..5 and 5..9 meet in 5 and are reported.
                        // The loop stops at the first match, so a label gets one message.
                        for (size_t k = 0; k < seen.size(); ++k)
                            if (!(hi < seen[k].first || lo > seen[k].second)) {
                                d.error(l.loc, "CASE label " + int128_text(lo) + " appears twice");
                                d.note(seen_locs[k], "first used here");
                                break;
                            }
                        seen.emplace_back(lo, hi);
                        seen_locs.push_back(l.loc);
                    }
                    block(arm.body);
                }
                // Needs the labels of all arms, so it stands after the loop. For a refused
                // selector t is the error type and nothing is said.
                warn_unhandled_enumerators(s, t, seen);
                block(s->else_body);
                return;
            }
            case StmtKind::for_: {
                const Type *t = lvalue(s->target.get(), "use as FOR control variable");
                const VarInfo *v = info(s->target.get()).var;
                if (t->kind != Type::error && !(t->is_elem() && is_int(t->e)))
                    d.error(s->target->loc, "a FOR control variable must be an integer, not " + t->display());
                if (v && (v->section == VarSection::external || v->located)) {
                    // allowed; it is an ordinary variable for the loop
                }
                if (t->kind != Type::error && t->is_elem() && is_int(t->e)) {
                    // Start, end and step must each fit the control variable's type: a loop over a
                    // USINT that runs to 300 is refused at the 300.
                    require_assignable(expr(s->value.get()), t, s->value.get(), "start the loop with");
                    require_assignable(expr(s->to.get()), t, s->to.get(), "end the loop with");
                    if (s->by) {
                        const Type *bt = expr(s->by.get());
                        require_assignable(bt, t, s->by.get(), "step the loop by");
                        // Only a constant step can be judged here; a variable that holds 0 is not
                        // seen.
                        __int128 step;
                        if (eval_const(s->by.get(), &step) && step == 0) d.error(s->by->loc, "a FOR step of 0 never ends");
                    }
                } else {
                    // The loop variable is unusable, but the bounds are typed all the same to
                    // report their own mistakes.
                    expr(s->value.get());
                    expr(s->to.get());
                    if (s->by) expr(s->by.get());
                }
                // Recorded even when it is null, which happens if the control variable could not
                // be resolved.
                m.for_var[s] = v;
                ++loop_depth;
                // Pushed after the bounds were checked, as only the body is barred from changing
                // the variable. The push and the pop below depend on the same test, which keeps
                // the lists balanced.
                if (v) for_vars.push_back(v), for_locs.push_back(Loc{s->loc.file, s->loc.offset, 3});
                block(s->body);
                if (v) for_vars.pop_back(), for_locs.pop_back();
                --loop_depth;
                return;
            }
            case StmtKind::while_:
                condition(s->value.get(), "a WHILE condition");
                ++loop_depth;
                block(s->body);
                --loop_depth;
                return;
            case StmtKind::repeat:
                ++loop_depth;
                block(s->body);
                --loop_depth;
                // Checked after the body, so messages come in the order of the source text.
                condition(s->value.get(), "an UNTIL condition");
                return;
            case StmtKind::exit_:
                if (loop_depth == 0) d.error(s->loc, "EXIT outside a loop");
                return;
            case StmtKind::continue_:
                if (loop_depth == 0) d.error(s->loc, "CONTINUE outside a loop");
                return;
            case StmtKind::return_: return;
        }
    }

    // A declaration holds its initial value in one of several forms: a single expression, an array
    // list, member lists for the elements of an array, or one member list. Each form is checked
    // against the variable's type in its own part below.
    void check_initial(const VarInfo &v) {
        const VarDecl *vd = v.decl;
        if (!vd) return;
        if (vd->init) {
            const Type *t = expr(vd->init.get());
            if (v.type->kind == Type::array || v.type->kind == Type::structure || v.type->kind == Type::block) {
                d.error(vd->init->loc, "initialise " + v.type->display() + " with [..] or (member := ..)");
                return;
            }
            require_assignable(t, v.type, vd->init.get(), "initialise with");
            __int128 value;
            // eval_const does not cover each kind of constant, so literals of the other kinds, a
            // signed real literal and an enumerator are admitted by their form.
            if (!info(vd->init.get()).is_const && !eval_const(vd->init.get(), &value) &&
                vd->init->kind != ExprKind::literal_real && vd->init->kind != ExprKind::literal_string &&
                vd->init->kind != ExprKind::literal_typed && vd->init->kind != ExprKind::literal_bool &&
                !(vd->init->kind == ExprKind::unary && vd->init->args[0]->kind == ExprKind::literal_real) && t->kind != Type::error)
                d.error(vd->init->loc, "an initial value must be a constant");
        }
        if (!vd->init_list.empty()) {
            if (!array_list(vd->init_list, v.type)) return;
        }
        if (!vd->element_inits.empty()) {
            // The first element's member list can be empty and then has no place to point at, so
            // the declaration's own place stands in.
            const Loc at = vd->element_inits[0].empty() ? vd->loc : vd->element_inits[0][0].first.loc;
            if (v.type->kind != Type::array || v.type->element->kind != Type::structure) {
                d.error(at, "[(member := ..), ..] initialises arrays of structures only");
                return;
            }
            // The bounds are inclusive, hence the + 1: ARRAY[1..2, 0..3] has 2 * 4 = 8 elements.
            // More lists than that are an error, fewer are not.
            size_t count = 1;
            for (auto &dim : v.type->dims) count *= static_cast<size_t>(dim.second - dim.first + 1);
            if (vd->element_inits.size() > count)
                d.error(vd->element_inits[count].empty() ? vd->loc : vd->element_inits[count][0].first.loc,
                        "more initial values (" + std::to_string(vd->element_inits.size()) + ") than elements (" + std::to_string(count) + ")");
            for (const auto &el : vd->element_inits) member_list(el, v.type->element);
        }
        if (!vd->struct_init.empty()) {
            if (v.type->kind == Type::structure) {
                member_list(vd->struct_init, v.type);
            } else if (v.type->kind == Type::block) {
                const PouInfo *b = v.type->pou;
                // For an instance, inputs, outputs and internal VARs can be preset. In-outs,
                // temporaries and externals are refused, and so is a member that is itself an
                // array or a structure.
                for (auto &[n, e] : vd->struct_init) {
                    auto it = b->by_key.find(n.key);
                    if (it == b->by_key.end() || (it->second->section != VarSection::input && it->second->section != VarSection::output && it->second->section != VarSection::var)) {
                        d.error(n.loc, b->name + " has no member '" + n.name + "' to initialise");
                        continue;
                    }
                    if (!it->second->type->is_scalar()) { d.error(n.loc, "only elementary members take initial values here"); continue; }
                    init_tree(e.get(), it->second->type);
                }
            } else {
                d.error(vd->struct_init[0].first.loc, "(member := ..) initialises structures and block instances only");
            }
        }
    }

    // An initial value that is no constant is refused.
    void constant_initial(const Expr *e) {
        // Reads what the typing of the expression left in info, so init_tree() must have run on it
        // before. A value that already has the error type is let through without another message.
        __int128 value;
        const ExprInfo &i = info(e);
        if (i.is_const || eval_const(e, &value) || e->kind == ExprKind::literal_real || e->kind == ExprKind::literal_string ||
            e->kind == ExprKind::literal_typed || e->kind == ExprKind::literal_bool ||
            (e->kind == ExprKind::unary && e->args[0]->kind == ExprKind::literal_real) || (i.type && i.type->kind == Type::error))
            return;
        d.error(e->loc, "an initial value must be a constant");
    }

    // (member := value, ...) for a structure of type t.
    void member_list(const std::vector<std::pair<Name, ExprP>> &list, const Type *t) {
        // Members that the list does not name are not an error. Each value goes through
        // init_tree(), so members can have lists of their own.
        for (auto &[n, e] : list) {
            const Type *mt = nullptr;
            for (auto &mem : t->members)
                if (mem.key == n.key) mt = mem.type;
            if (!mt) { d.error(n.loc, t->name + " has no member '" + n.name + "'"); continue; }
            init_tree(e.get(), mt);
        }
    }

    // One value of an initial value tree for a place of type t: a list for
    // an array, a member list for a structure, a constant for the rest.
    void init_tree(const Expr *e, const Type *t) {
        if (t->kind == Type::error) return;
        // The three forms of a value are told apart here, and nested lists come back to this
        // function for each element or member.
        if (is_init_list(e)) {
            if (t->kind != Type::array) { d.error(e->loc, "[..] initialises arrays, not " + t->display()); return; }
            // An empty list is left alone: array_list() may take its error position from the first
            // value and so must be given at least one.
            if (!e->args.empty()) array_list(e->args, t);
            return;
        }
        if (is_init_members(e)) {
            if (t->kind != Type::structure) { d.error(e->loc, "(member := ..) initialises structures, not " + t->display()); return; }
            for (const Arg &a : e->call_args) {
                const Type *mt = nullptr;
                for (auto &mem : t->members)
                    if (mem.key == a.formal.key) mt = mem.type;
                if (!mt) { d.error(a.formal.loc, t->name + " has no member '" + a.formal.name + "'"); continue; }
                init_tree(a.value.get(), mt);
            }
            return;
        }
        if (t->kind == Type::array || t->kind == Type::structure || t->kind == Type::block) {
            // Typed first, so that an error inside the value appears as well as the one about its
            // form.
            expr(e);
            d.error(e->loc, "initialise " + t->display() + " with " + (t->kind == Type::array ? "[..]" : "(member := ..)"));
            return;
        }
        require_assignable(expr(e), t, e, "initialise with");
    }

    // [..] as the initial value of a variable or member of type t: at most
    // one value per element (the elements after the last value take their
    // type's default), each assignable to the element type.
    bool array_list(const std::vector<ExprP> &list, const Type *t) {
        // False means that a list cannot initialise this type at all, and the caller stops there.
        // Refused values are reported but still give true. The list must not be empty.
        if (t->kind != Type::array) { d.error(list[0]->loc, "[..] initialises arrays only"); return false; }
        size_t count = 1;
        for (auto &dim : t->dims) count *= static_cast<size_t>(dim.second - dim.first + 1);
        if (list.size() > count)
            d.error(list[count]->loc, "more initial values (" + std::to_string(list.size()) + ") than elements (" + std::to_string(count) + ")");
        const Type *el = t->element;
        // An element that is an array or a structure takes a nested list or
        // a member list of its own.
        const bool aggregate = el->kind == Type::array || el->kind == Type::structure;
        if (!aggregate && !el->is_scalar()) { d.error(list[0]->loc, "only arrays of elementary types take initial values"); return false; }
        // A repetition is written out as copies of one value: once a copy
        // is refused, the others at its place would only repeat the error.
        std::set<std::pair<uint32_t, uint32_t>> refused;
        for (const auto &e : list) {
            // Copies of a repeated value share their place in the source. For 3(300) in an array
            // of USINT the first copy is reported and the other two are skipped.
            if (refused.count({e->loc.file, e->loc.offset})) continue;
            // The error count before and after tells whether this value was refused, as the
            // checkers called here do not all return it.
            uint32_t before = d.error_count();
            if (aggregate || is_init_list(e.get()) || is_init_members(e.get())) init_tree(e.get(), el);
            else require_assignable(expr(e.get()), el, e.get(), "initialise with");
            if (d.error_count() != before) refused.insert({e->loc.file, e->loc.offset});
        }
        return true;
    }

    void check_struct_inits() {
        // Default values that belong to types and not to variables: first those of the named types
        // themselves, then those of the members of each structure.
        for (const auto &[key, t] : m.named_types)
            if (t->init) {
                // The type keeps its initial value without its real type, so this cast must match
                // what was stored: an expression here and a vector of expressions for a member's
                // init_list below.
                const Expr *e = static_cast<const Expr *>(t->init);
                require_assignable(expr(e), t, e, "initialise with");
                __int128 v;
                if (!eval_const(e, &v) && !info(e).is_const && e->kind != ExprKind::literal_real && e->kind != ExprKind::literal_string &&
                    e->kind != ExprKind::literal_typed && e->kind != ExprKind::literal_bool &&
                    !(e->kind == ExprKind::unary && e->args[0]->kind == ExprKind::literal_real) && info(e).type->kind != Type::error)
                    d.error(e->loc, "an initial value must be a constant");
            }
        for (const Type *st : m.structs)
            for (const auto &mem : st->members)
                if (mem.init) {
                    const Expr *e = static_cast<const Expr *>(mem.init);
                    require_assignable(expr(e), mem.type, e, "initialise with");
                } else if (mem.init_list && mem.type->kind != Type::error) {
                    array_list(*static_cast<const std::vector<ExprP> *>(mem.init_list), mem.type);
                }
    }

    // Bytes a variable of type t takes in cells (value and flags, padded),
    // an upper estimate of what the C++ compiler lays out.
    static uint64_t storage_bytes(const Type *t) {
        switch (t->kind) {
            case Type::elem: case Type::enumeration: case Type::ltime: {
                // One byte of flags is added and the sum is rounded up to the alignment. A DINT
                // has 4 + 1 = 5 bytes, rounded up to 8. A STRING needs no alignment and takes just
                // one byte more.
                uint64_t size = elem_size(t->storage());
                uint64_t align = t->storage() == Elem::STRING ? 1 : is_time_like(t->storage()) ? 4 : size;
                return (size + 1 + align - 1) / align * align;
            }
            case Type::array: {
                // ARRAY[0..99] OF DINT counts 100 elements of 8 bytes, 800 in all. Further
                // dimensions multiply.
                uint64_t n = 1;
                for (auto &dim : t->dims) n *= static_cast<uint64_t>(dim.second - dim.first + 1);
                return n * storage_bytes(t->element);
            }
            case Type::structure: {
                // Eight extra bytes for each member stand for the padding that may come before it,
                // which keeps the sum an upper estimate without computing the real layout.
                uint64_t sum = 0;
                for (const auto &mem : t->members) sum += storage_bytes(mem.type) + 8;
                return sum;
            }
            case Type::block: {
                // An instance takes the room of all its variables, including nested instances. The
                // recursion ends because no block holds an instance of itself.
                uint64_t sum = 0;
                for (const auto &v : t->pou->vars) sum += storage_bytes(v->type) + 8;
                return sum;
            }
            default: return 0;
        }
    }

    // Function variables and VAR_TEMP live on the stack of the thread that
    // runs the cycle: their size is bounded so that no program can overflow it.
    void check_stack_use(const PouInfo &p) {
        // 64 KiB, 65536 bytes, for each unit by itself; the depth of calls is not added up here.
        constexpr uint64_t limit = 64 * 1024;
        uint64_t total = 0;
        for (const auto &v : p.vars)
            if (p.kind == PouKind::function || v->section == VarSection::temp) total += storage_bytes(v->type);
        // A structure or array result, input or output is on the stack twice:
        // in the function, and as the caller's copy of it.
        auto aggregate = [](const Type *t) { return t && (t->kind == Type::array || t->kind == Type::structure); };
        // The result is not among the variables, so it is counted twice here. Inputs and outputs
        // were counted once in the loop above and get one more: a structure of 1000 bytes adds
        // 2000 in either case. An in-out refers to the caller's variable and gets no second copy.
        if (p.kind == PouKind::function) {
            if (aggregate(p.return_type)) total += 2 * storage_bytes(p.return_type);
            for (const auto &v : p.vars)
                if ((v->section == VarSection::input || v->section == VarSection::output) && aggregate(v->type)) total += storage_bytes(v->type);
        }
        // A function with an ARRAY[0..9999] OF DINT comes to 80000 bytes and is refused; the same
        // array in a program's VAR is not counted.
        if (total > limit)
            d.error(p.ast->name.loc, std::string(p.kind == PouKind::function ? "the variables of function '" : "the VAR_TEMP of '") +
                                         p.name + "' take " + std::to_string(total) + " bytes; at most " + std::to_string(limit) +
                                         " fit on the cycle's stack (declare large data in a program or block)");
    }

    // Runs the whole stage in order. Bodies are walked one at a time, then the initial values that
    // belong to no body, and last the call graph, which is complete only once each body has been
    // seen.
    void bodies() {
        for (auto &p : m.pous) check_stack_use(*p);
        for (auto &p : m.pous) {
            // This pointer is the scope for lookup_var(), current_class() and the call graph. It
            // is set for one unit at a time and cleared afterwards, so that globals are not
            // checked in the scope of the last body.
            pou = p.get();
            used.clear();
            // Comes after the set is cleared and before the body, so a variable that is named in
            // an initial value counts as used.
            for (const auto &v : p->vars) check_initial(*v);
            loop_depth = 0;
            for_vars.clear();
            for_locs.clear();
            in_prelude = p->ast->prelude;
            block(p->ast->body);
            warn_unused(*p);
            pou = nullptr;
        }
        // A prototype's initial values are those of a call through its
        // interface that leaves the input out.
        for (const auto &p : m.prototypes) {
            // A prototype has no body to walk, but its inputs' values are still looked up in its
            // own scope.
            pou = p.get();
            for (const auto &v : p->vars) check_initial(*v);
            pou = nullptr;
        }
        // No body is current here, so an initial value of a global can name an enumerator but not
        // a variable.
        for (const auto &g : m.globals) check_initial(*g);
        // VAR_CONFIG: constant initial values, as a declaration's are.
        for (const ConfigTarget &t : m.config_inits)
            if (t.init) {
                // init_tree() types the value, which constant_initial() relies on. Lists and
                // member lists are not passed to the latter.
                init_tree(t.init, t.type);
                if (!is_init_list(t.init) && !is_init_members(t.init) && t.type->is_scalar()) constant_initial(t.init);
            }
        check_struct_inits();
        // Functions run on the cycle thread's stack: no recursion.
        std::set<const PouInfo *> done, on_path;
        // A depth-first walk. on_path holds the chain of calls from the start to here, done those
        // whose callees have all been walked. With F calling G and G calling F, the call inside G
        // finds F on the path and is reported. Two callers of one function are no cycle, since it
        // has left the path by the time the second reaches it.
        std::function<void(const PouInfo *)> visit = [&](const PouInfo *f) {
            if (done.count(f)) return;
            on_path.insert(f);
            // Looking up calls[...] adds an empty list for a unit that calls nothing. That is
            // harmless while this loop runs, because inserting into a std::map leaves references
            // to other entries valid.
            for (auto &[g, at] : calls[f]) {
                if (on_path.count(g)) {
                    d.error(at, "recursive call of '" + g->name + "'; functions cannot call themselves");
                    // Does not follow the edge that closes the cycle, or the walk itself would
                    // never end.
                    continue;
                }
                visit(g);
            }
            on_path.erase(f);
            done.insert(f);
        };
        // Each unit is a starting point, so a cycle among functions that nothing else calls is
        // found too.
        for (const auto &p : m.pous) visit(p.get());
    }
};

}  // namespace

// The entry to this stage. The checker lives for one call; what it finds stays in the model and
// its messages in diags, where the caller has to look for errors, as nothing is returned.
void check_bodies(const Unit &unit, Model &model, Diagnostics &diags) {
    BodyChecker c{unit, model, diags};
    c.bodies();
}

}  // namespace plcb
