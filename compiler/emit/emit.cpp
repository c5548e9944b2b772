// emit.cpp - one pass over the model per output.
#include "emit.h"

#include "../resolve/objects.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "../common/escape.h"
#include "../lower/plan.h"
#include "../sema/literals.h"
#include "identity.h"
#include "split.h"

namespace plcb {

namespace {

// A C++ integer literal of any 64-bit value.
std::string cpp_int(__int128 v) {
    if (v >= 0) {
        if (v <= 2147483647) return int128_text(v);
        return int128_text(v) + "ULL";
    }
    if (v >= -2147483647) return int128_text(v);
    return "(" + int128_text(v + 1) + "LL - 1)";
}

std::string json_string(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { o += '\\'; o += static_cast<char>(c); }
        else if (c < 0x20) { char b[8]; std::snprintf(b, sizeof b, "\\u%04x", c); o += b; }
        else o += static_cast<char>(c);
    }
    return o + "\"";
}

std::string c_string(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { o += '\\'; o += static_cast<char>(c); }
        else if (c >= 0x20 && c < 0x7f && c != '?') o += static_cast<char>(c);
        else { char b[8]; std::snprintf(b, sizeof b, "\\%03o", c); o += b; }
    }
    return o + "\"";
}

std::string basename_of(const std::string &p) {
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

struct Row {
    std::string name;     // path from the instance
    std::string address;  // C++ address expression of the cell
    uint32_t code;
    std::string kind;
    Elem elem;
    std::string instance;  // ST instance name, "" for a global
    bool retain;
    std::string iec_address, symbol;
    const Type *type;
    int64_t retain_offset = -1;  // in the retained data area; -1 when not saved
};

struct Retained {
    std::string cell;  // C++ designator of the value cell
    uint32_t offset;
};

struct Emitter {
    const Model &m;
    const Plan &P;
    const std::vector<SourceFile> &files;
    std::string out;       // current function text
    int indent = 1;
    int counter = 0;
    const PouInfo *pou = nullptr;

    // ------------------------------------------------------------ types ---

    // The C++ type of a structure or block instance.
    std::string record_name(const Type *t) const { return t->kind == Type::block ? P.pou(t->pou) : P.type(t); }

    static std::string cell_type(const Type *t, bool located) {
        if (t->kind == Type::enumeration) return "value_cell_" + std::string(elem_name(t->storage()));
        return std::string(located ? "pointer_cell_" : "value_cell_") + elem_name(t->e);
    }

    static std::string ctype(const Type *t) {
        if (t->kind == Type::enumeration) return elem_ctype(t->storage());
        if (t->kind == Type::elem || t->kind == Type::ltime) return elem_ctype(t->e);
        return "IEC_DINT";
    }

    // The elementary types of the blocks' scalar in-outs.
    std::vector<Elem> in_out_elems() const {
        std::set<Elem> used;
        for (const auto &p : m.pous)
            if (p->kind == PouKind::function_block)
                for (const auto &v : p->vars)
                    if (v->section == VarSection::in_out && v->type->is_scalar()) used.insert(v->type->storage());
        return {used.begin(), used.end()};
    }

    // A block's in-out member: the binding of a scalar, a pointer to a
    // structure or an array.
    std::string in_out_decl(const Type *t, const std::string &name) {
        if (t->is_scalar()) return "in_out_cell_" + std::string(elem_name(t->storage())) + " " + name;
        if (t->kind != Type::array) return record_name(t) + " *" + name;
        std::string dims;
        const Type *el = t;
        for (; el->kind == Type::array; el = el->element)
            for (auto &d : el->dims) dims += "[" + std::to_string(d.second - d.first + 1) + "]";
        std::string base = el->kind == Type::structure || el->kind == Type::block ? record_name(el) : cell_type(el, false);
        return base + " (*" + name + ")" + dims;
    }

    // "value_cell_INT NAME[3][4]" and the like.
    std::string member_decl(const Type *t, const std::string &name, bool located) {
        if (t->kind == Type::interface_) return "void *" + name;  // the instance referred to, or null
        std::string dims;
        const Type *el = t;
        // An array of arrays is laid out as the C++ array of arrays.
        for (; el->kind == Type::array; el = el->element)
            for (auto &d : el->dims) dims += "[" + std::to_string(d.second - d.first + 1) + "]";
        std::string base;
        if (el->kind == Type::structure || el->kind == Type::block) base = record_name(el);
        else base = cell_type(el, located);
        return base + " " + name + dims;
    }

    static bool is_aggregate(const Type *t) { return t->kind == Type::array || t->kind == Type::structure; }

    // The C++ type of a structure or an array of cells, as one type-id
    // (`plc::gen::cells_of<value_cell_INT[4]>`).
    std::string cells_type(const Type *t) {
        std::string decl = member_decl(t, "", false);
        decl.erase(decl.find(' '), 1);
        return "plc::gen::cells_of<" + decl + ">";
    }

    // What `emit` writes, as one line: for statements that must stand inside
    // the expression of a call.
    std::string inline_lines(const std::function<void()> &emit) {
        std::string saved = std::move(out);
        int saved_indent = indent;
        out.clear();
        indent = 0;
        emit();
        std::string text = std::move(out);
        out = std::move(saved);
        indent = saved_indent;
        for (char &c : text)
            if (c == '\n') c = ' ';
        return text;
    }

    // Whether evaluating e calls a function: its designator must then be
    // evaluated once before a whole structure or array is copied from it.
    static bool calls_in(const Expr *e) {
        if (!e) return false;
        if (e->kind == ExprKind::call) return true;
        for (const auto &a : e->args)
            if (calls_in(a.get())) return true;
        for (const auto &a : e->call_args)
            if (calls_in(a.value.get())) return true;
        return calls_in(e->base.get());
    }

    // Copies the whole structure or array `value` into `target` (designators
    // as C++), evaluating each once when `once`.
    void copy_aggregate(const Type *t, const std::string &target, const std::string &value, bool once) {
        if (!once) { copy_whole(t, target, value); return; }
        std::string n = std::to_string(++counter);
        line("const auto &value" + n + "__ = " + value + ";");
        line("auto &target" + n + "__ = " + target + ";");
        copy_whole(t, "target" + n + "__", "value" + n + "__");
    }

    // --------------------------------------------------------- comments ---

    std::string where(Loc l) const {
        if (l.file >= files.size()) return "";
        uint32_t line = 0, col = 0;
        files[l.file].position(l.offset, &line, &col);
        return comment_text(basename_of(files[l.file].name)) + ":" + std::to_string(line);
    }

    void line(const std::string &s) {
        out.append(static_cast<size_t>(indent) * 4, ' ');
        out += s;
        out += '\n';
    }

    // ------------------------------------------------------ designators ---

    const PlanExpr &inf(const Expr *e) const { return P.expr(e); }

    // Whether v is a variable of the block of the method at hand (which
    // reads it through the instance it was called on).
    bool of_method_block(const VarInfo *v) const {
        if (!pou || !pou->owner) return false;
        auto it = pou->by_key.find(v->key);
        return it == pou->by_key.end() || it->second != v;
    }

    std::string var_ref(const VarInfo *v) const {
        if (v->global) return P.global(v->global);
        if (v->is_global) return P.global(v);
        if (of_method_block(v))
            return v->section == VarSection::in_out && !v->type->is_scalar() ? "(*data__->" + P.var(v) + ")" : "data__->" + P.var(v);
        if (pou && pou->kind == PouKind::function && v->section == VarSection::in_out) return "io_" + P.var(v);
        if (pou && (pou->kind == PouKind::function || v->section == VarSection::temp)) return "l_" + P.var(v);
        // A block's in-out of a structure or an array points to the caller's.
        if (pou && pou->kind == PouKind::function_block && v->section == VarSection::in_out && !v->type->is_scalar())
            return "(*data__->" + P.var(v) + ")";
        return "data__->" + P.var(v);
    }

    // The C++ designator of a variable, member or element.
    std::string ref(const Expr *e) {
        switch (e->kind) {
            case ExprKind::name: {
                const PlanExpr &i = inf(e);
                if (i.var) return var_ref(i.var);
                if (i.self) return self_ref(e);
                return "result__";  // the function's own name
            }
            case ExprKind::member: {
                const PlanExpr &i = inf(e);
                std::string base = ref(e->base.get());
                if (i.var) return base + "." + P.var(i.var);
                const Type *bt = inf(e->base.get()).type;
                for (size_t k = 0; k < bt->members.size(); ++k)
                    if (bt->members[k].key == e->ident.key) return base + "." + P.member(bt, k);
                return "/* no member */";
            }
            case ExprKind::index: {
                const Type *bt = inf(e->base.get()).type;
                std::string s = ref(e->base.get());
                for (size_t k = 0; k < e->args.size(); ++k) {
                    int64_t lo = bt->dims[k].first, hi = bt->dims[k].second;
                    __int128 v;
                    if (const_value(e->args[k].get(), &v))
                        s += "[" + int128_text(v - lo) + "]";
                    else
                        s += "[plc::gen::index(" + expr(e->args[k].get()) + ", " + cpp_int(lo) + ", " + cpp_int(hi) + ")]";
                }
                return s;
            }
            case ExprKind::call: return call(e) + ".value";  // a function's structure or array result
            default: return "/* not a designator */";
        }
    }

    bool const_value(const Expr *e, __int128 *v) const {
        const PlanExpr &i = inf(e);
        if (i.enumerator) { *v = i.value; return true; }
        return fold(e, v);
    }

    // ------------------------------------------------------ expressions ---

    // `code` as the type its place converts it to (the plan's `to`).
    static std::string cast(const std::string &code, const PlanExpr &i) {
        if (!i.to) return code;
        return "static_cast<" + std::string(elem_ctype(i.to->e)) + ">(" + code + ")";
    }

    // The number `v` in the type `as`.
    static std::string number(const Type *as, __int128 v) {
        // A floating literal has no suffix and no 32-bit limit, so the
        // integer's digits with ".0" take any 64-bit value.
        if (as->is_elem() && is_real(as->e)) return "static_cast<" + std::string(elem_ctype(as->e)) + ">(" + int128_text(v) + ".0)";
        return "static_cast<" + ctype(as) + ">(" + cpp_int(v) + ")";
    }

    std::string literal(const Expr *e) {
        const PlanExpr &i = inf(e);
        const Type *t = i.type;
        if (e->kind == ExprKind::literal_real) return "static_cast<" + ctype(i.as) + ">(" + i.real_text + ")";
        if (e->kind == ExprKind::literal_bool) return std::string("static_cast<IEC_BOOL>(") + e->text + ")";
        if (e->kind == ExprKind::literal_string)
            return "plc::gen::string_of(" + c_string(e->text) + ", " + std::to_string(e->text.size()) + ")";
        if (e->kind == ExprKind::literal_typed && t->kind == Type::ltime) return "static_cast<IEC_LINT>(" + cpp_int(i.value) + ")";
        if (e->kind == ExprKind::literal_typed && t->is_elem()) {
            if (is_time_like(t->e)) return "plc::gen::time_of(static_cast<int64_t>(" + cpp_int(i.value) + "))";
            // Rounded to its own type first, then converted.
            if (is_real(t->e)) return cast("static_cast<" + ctype(i.as) + ">(" + i.real_text + ")", i);
        }
        return "0";
    }

    // C++ for an expression, in the type its place gives it.
    std::string expr(const Expr *e) {
        const PlanExpr &i = inf(e);
        if (i.constant) return cast(number(i.as, i.value), i);
        switch (e->kind) {
            case ExprKind::literal_int: case ExprKind::literal_real: case ExprKind::literal_bool:
            case ExprKind::literal_string: case ExprKind::literal_typed:
                return literal(e);
            case ExprKind::name:
            case ExprKind::member:
                if (i.bit) return cast("static_cast<IEC_BOOL>((plc::gen::read(" + ref(e->base.get()) + ") >> " + int128_text(i.value) + ") & 1)", i);
                [[fallthrough]];
            case ExprKind::index:
                return cast("plc::gen::read(" + ref(e) + ")", i);
            case ExprKind::call: return cast(call(e), i);
            case ExprKind::unary: {
                std::string a = expr(e->args[0].get());
                std::string r;
                if (e->op == Op::neg && i.time_negation) r = P.callee(e) + "(plc::gen::time_of(0), " + a + ")";
                else if (e->op == Op::not_ || e->op == Op::neg) r = P.callee(e) + "(" + a + ")";
                else r = a;
                return cast(r, i);
            }
            case ExprKind::binary: {
                if (i.time_arithmetic) {
                    // The right operand is written first. That only numbers
                    // the temporaries inside: where an operand calls a
                    // function the plan sequences the two, left to right.
                    std::string bs = expr(e->args[1].get());
                    std::string as = expr(e->args[0].get());
                    return cast(applied(e, P.callee(e), {as, bs}), i);
                }
                std::string x = expr(e->args[0].get());
                std::string y = expr(e->args[1].get());
                return cast(applied(e, P.callee(e), {x, y}), i);
            }
        }
        return "0";
    }

    // Whether the call binds `value` to an output with NOT before it.
    static bool negated_binding(const Expr *call, const Expr *value) {
        for (const Arg &a : call->call_args)
            if (a.value.get() == value) return a.negated;
        return false;
    }

    std::string call(const Expr *e) {
        const PlanExpr &i = inf(e);
        const std::vector<const Expr *> &args = i.args;
        std::string s = P.callee(e) + "(";
        if (i.call == CallKind::user_function) {
            const PouInfo *f = i.callee;
            std::vector<const VarInfo *> params = function_params(f);
            bool by_reference = false;
            for (size_t k = 0; k < params.size(); ++k)
                if (params[k]->section == VarSection::output || (is_aggregate(params[k]->type) && params[k]->section == VarSection::input &&
                                                                 (k >= args.size() || !args[k])))
                    by_reference = true;
            std::string list, before, after;
            if (f->owner) list = method_object(e);
            // Sequenced: the inputs go into temporaries first, in the order
            // the call writes them.
            bool sequenced = P.sequenced.count(e) > 0;
            std::string n = std::to_string(++counter);
            const std::string en = "en" + n + "__";
            const std::string en_value = i.en ? "const IEC_BOOL " + en + " = " + expr(i.en) + "; " : "";
            // Unsequenced, no argument has a side effect: EN may go first.
            if (!sequenced) before += en_value;
            if (sequenced)
                for (size_t pos = 0; pos <= i.order.size(); ++pos) {
                    if (pos == i.en_after) before += en_value;
                    if (pos == i.order.size()) break;
                    const size_t k = i.order[pos];
                    const VarInfo *v = params[k];
                    if (v->section == VarSection::input && args[k] && is_aggregate(v->type)) {
                        // A copy taken now: a later argument may change the variable.
                        const std::string in = "in" + n + "_" + std::to_string(k) + "__", src = "src" + n + "_" + std::to_string(k) + "__";
                        before += "const auto &" + src + " = " + ref(args[k]) + "; " + member_decl(v->type, in, false) + "{}; " +
                                  inline_lines([&] { copy_whole(v->type, in, src); });
                    } else if (v->section == VarSection::input && args[k])
                        before += "const auto in" + n + "_" + std::to_string(k) + "__ = " +
                                  (v->type->kind == Type::interface_ ? interface_value(args[k]) : expr(args[k])) + "; ";
                }
            for (size_t k = 0; k < params.size(); ++k) {
                const VarInfo *v = params[k];
                const Expr *a = k < args.size() ? args[k] : nullptr;
                if (!list.empty()) list += ", ";
                if (v->section == VarSection::input && is_aggregate(v->type)) {
                    const std::string in = "in" + n + "_" + std::to_string(k) + "__";
                    if (a && sequenced) list += in;
                    else if (a) list += ref(a);
                    else {
                        // Left out: the parameter's own initial value.
                        before += member_decl(v->type, in, false) + "{}; " + inline_lines([&] { init_storage(v->type, in, "0", v, false); });
                        list += in;
                    }
                    continue;
                }
                if (v->section == VarSection::input && v->type->kind == Type::interface_ && !(a && sequenced)) {
                    list += a ? interface_value(a) : "nullptr";
                    continue;
                }
                if (v->section == VarSection::input) {
                    if (a && sequenced) list += "in" + n + "_" + std::to_string(k) + "__";
                    else list += a ? expr(a) : initial_value(v, v->type);
                    continue;
                }
                // An in-out is the caller's cell itself; outputs go through
                // locals of the call, copied out after it by the access rules.
                if (v->section == VarSection::in_out) {
                    list += ref(a);
                    continue;
                }
                std::string tmp = "arg" + std::to_string(k) + "__";
                list += tmp;
                if (is_aggregate(v->type)) {
                    before += member_decl(v->type, tmp, false) + "{}; ";
                    if (a) after += "{ " + inline_lines([&] { copy_aggregate(v->type, ref(a), tmp, true); }) + "} ";
                } else {
                    before += ctype(v->type) + " " + tmp + "{}; ";
                    if (a) {
                        after += store(a, cast(negated_binding(e, a) ? "plc::gen::NOT(" + tmp + ")" : tmp, inf(a))) + " ";
                    }
                }
            }
            if (i.en || i.eno) {
                // With EN FALSE the function does not run: its result is
                // its initial value, no output is written, ENO is FALSE.
                auto eno = [&](const char *v) {
                    return i.eno ? "plc::gen::write(" + ref(i.eno) + ", " + write_value(inf(i.eno).type, std::string("static_cast<IEC_BOOL>(") + v + ")") + "); "
                                 : std::string();
                };
                std::string off;
                if (i.en && is_aggregate(f->return_type))
                    off = "if (!" + en + ") { " + eno("0") + "plc::gen::aggregate<" + cells_type(f->return_type) + "> off__{}; " +
                          inline_lines([&] { init_storage(f->return_type, "off__.value", "0", nullptr, false); }) + "return off__; } ";
                else if (i.en)
                    off = "if (!" + en + ") { " + eno("0") + member_decl(f->return_type, "off__", false) + "{}; plc::gen::init(off__, " +
                          default_value(f->return_type) + ", 0); return plc::gen::read(off__); } ";
                return "[&]() noexcept { " + before + off + "const auto result = " + s + list + "); " + after + eno("1") + "return result; }()";
            }
            if (!by_reference && !sequenced) return s + list + ")";
            return "[&]() noexcept { " + before + "const auto result = " + s + list + "); " + after + "return result; }()";
        }
        std::vector<std::string> operands;
        for (const Expr *a : args) operands.push_back(expr(a));
        return applied(e, P.callee(e), operands, i.order);
    }

    // fn(operands...). Where the plan sequences e, the operands are first
    // evaluated into temporaries in `order` (default: as given), since C++
    // leaves the order of a call's arguments open.
    std::string applied(const Expr *e, const std::string &fn, const std::vector<std::string> &operands,
                        std::vector<size_t> order = {}) {
        std::string list;
        if (!P.sequenced.count(e)) {
            for (size_t k = 0; k < operands.size(); ++k) list += (k ? ", " : "") + operands[k];
            return fn + "(" + list + ")";
        }
        if (order.size() != operands.size()) {
            order.clear();
            for (size_t k = 0; k < operands.size(); ++k) order.push_back(k);
        }
        std::string n = std::to_string(++counter), temps;
        for (size_t k : order) temps += "const auto op" + n + "_" + std::to_string(k) + "__ = " + operands[k] + "; ";
        for (size_t k = 0; k < operands.size(); ++k) list += (k ? ", " : "") + std::string("op") + n + "_" + std::to_string(k) + "__";
        return "[&]() noexcept { " + temps + "return " + fn + "(" + list + "); }()";
    }

    // The initial value of a variable as C++, in its type.
    std::string initial_value(const VarInfo *v, const Type *t) {
        const Expr *init = v && v->decl ? v->decl->init.get() : nullptr;
        if (init) return expr(init);
        return default_value(t);
    }

    bool fold(const Expr *e, __int128 *value) const { return P.constant(e, value); }

    // The value a variable of type t starts with when its declaration gives
    // none: the type's own initial value, a subrange's lower limit, the
    // enumeration's first (or declared) value, else zero.
    std::string default_value(const Type *t) {
        if (t->init) return expr(static_cast<const Expr *>(t->init));
        if (t->kind == Type::enumeration) return "static_cast<" + std::string(elem_ctype(t->storage())) + ">(" + cpp_int(t->enum_default) + ")";
        if (t->kind == Type::ltime) return "static_cast<IEC_LINT>(0)";
        if (!t->is_elem()) return "0";
        if (t->e == Elem::STRING) return "plc::gen::string_of(\"\", 0)";
        if (is_time_like(t->e)) return "plc::gen::time_of(0)";
        if (t->subrange) return "static_cast<" + std::string(ctype(t)) + ">(" + cpp_int(t->lo) + ")";
        return "static_cast<" + std::string(ctype(t)) + ">(0)";
    }

    // ------------------------------------------------------- statements ---

    // `value` as stored into a variable of type `target`: a subrange's value
    // clamped, a STRING[n]'s cut at n characters.
    std::string write_value(const Type *target, const std::string &value) {
        if (target->is_elem() && target->max_length) return "plc::stdfn::LEFT(" + value + ", " + std::to_string(target->max_length) + ")";
        if (target->is_elem() && target->subrange)
            return "plc::gen::clamp_range(" + value + ", " + cpp_int(target->lo) + ", " + cpp_int(target->hi) + ")";
        return value;
    }

    // The statement that stores `value` into the scalar `target`. A bit is
    // stored by reading its variable once, after the value, and writing it
    // back with that bit changed, so the index of an element is evaluated
    // once and a value that changes the variable is seen.
    std::string store(const Expr *target, const std::string &value) {
        const PlanExpr &ti = inf(target);
        if (!ti.bit) return "plc::gen::write(" + ref(target) + ", " + write_value(ti.type, value) + ");";
        const Expr *base = target->base.get();
        std::string n = std::to_string(++counter);
        std::string bit = "bit" + n + "__", cell = "cell" + n + "__";
        return "{ const IEC_BOOL " + bit + " = " + value + "; auto &" + cell + " = " + ref(base) + "; plc::gen::write(" + cell + ", " +
               write_value(inf(base).type, "plc::gen::with_bit(plc::gen::read(" + cell + "), " + int128_text(ti.value) + ", " + bit + ")") + "); }";
    }

    // Element-by-element copy of a whole array or structure.
    void copy_whole(const Type *t, const std::string &dst, const std::string &src) {
        if (t->kind == Type::array) {
            std::string d = dst, s = src;
            int open = 0;
            for (auto &dim : t->dims) {
                std::string k = "k" + std::to_string(++counter) + "__";
                line("for (std::size_t " + k + " = 0; " + k + " < " + std::to_string(dim.second - dim.first + 1) + "; ++" + k + ") {");
                ++indent;
                ++open;
                d += "[" + k + "]";
                s += "[" + k + "]";
            }
            copy_whole(t->element, d, s);
            for (int k = 0; k < open; ++k) { --indent; line("}"); }
            return;
        }
        if (t->kind == Type::structure) {
            for (size_t k = 0; k < t->members.size(); ++k)
                copy_whole(t->members[k].type, dst + "." + P.member(t, k), src + "." + P.member(t, k));
            return;
        }
        line("plc::gen::write(" + dst + ", plc::gen::read(" + src + "));");
    }

    void block(const Block &b) {
        for (const auto &s : b) stmt(s.get());
    }

    void stmt(const Stmt *s) {
        std::string at = " // " + where(s->loc);
        switch (s->kind) {
            case StmtKind::empty: return;
            case StmtKind::assign: {
                const Type *t = inf(s->target.get()).type;
                if (t->kind == Type::interface_) {
                    line(ref(s->target.get()) + " = " + interface_value(s->value.get()) + ";" + at);
                    return;
                }
                if (t->kind == Type::array || t->kind == Type::structure) {
                    line("{" + at);
                    ++indent;
                    // The value first: a call in it must not change which
                    // variable is written, and runs once.
                    bool once = calls_in(s->value.get()) || calls_in(s->target.get());
                    std::string value = ref(s->value.get());
                    copy_aggregate(t, ref(s->target.get()), value, once);
                    --indent;
                    line("}");
                    return;
                }
                // A bit's store computes its value first of its own accord.
                if (P.value_first.count(s) && !inf(s->target.get()).bit) {
                    line("{" + at);
                    ++indent;
                    line("const auto value__ = " + write_value(t, expr(s->value.get())) + ";");
                    line("plc::gen::write(" + ref(s->target.get()) + ", value__);");
                    --indent;
                    line("}");
                    return;
                }
                line(store(s->target.get(), expr(s->value.get())) + at);
                return;
            }
            case StmtKind::call: {
                const Expr *c = s->value.get();
                const PlanExpr &i = inf(c);
                if (i.call == CallKind::block) { block_call(c, at); return; }
                line("(void)" + call(c) + ";" + at);
                return;
            }
            case StmtKind::if_: {
                for (size_t k = 0; k < s->branches.size(); ++k) {
                    std::string cond = expr(s->branches[k].first.get());
                    line((k == 0 ? "if (" : "} else if (") + cond + ") {" + (k == 0 ? at : " // " + where(s->branches[k].first->loc)));
                    ++indent;
                    block(s->branches[k].second);
                    --indent;
                }
                if (s->has_else) {
                    line("} else {");
                    ++indent;
                    block(s->else_body);
                    --indent;
                }
                line("}");
                return;
            }
            case StmtKind::case_: {
                const PlanExpr &sv = inf(s->value.get());
                const Type *c = sv.to ? sv.to : sv.as ? sv.as : m.types.error();
                std::string sel = "case" + std::to_string(++counter) + "__";
                line("{" + at);
                ++indent;
                line("const " + ctype(c) + " " + sel + " = " + expr(s->value.get()) + ";");
                bool first = true;
                for (const CaseArm &arm : s->arms) {
                    std::string cond;
                    for (const CaseLabel &l : arm.labels) {
                        __int128 lo = 0, hi = 0;
                        if (!fold(l.low.get(), &lo)) const_value(l.low.get(), &lo);
                        hi = lo;
                        if (l.high && !fold(l.high.get(), &hi)) const_value(l.high.get(), &hi);
                        if (!cond.empty()) cond += " || ";
                        if (l.high) cond += "(" + sel + " >= " + cpp_int(lo) + " && " + sel + " <= " + cpp_int(hi) + ")";
                        else cond += sel + " == " + cpp_int(lo);
                    }
                    if (cond.empty()) cond = "false";
                    line(std::string(first ? "if (" : "} else if (") + cond + ") {");
                    first = false;
                    ++indent;
                    block(arm.body);
                    --indent;
                }
                if (s->has_else) {
                    if (first) { line("{"); first = false; }
                    else line("} else {");
                    ++indent;
                    block(s->else_body);
                    --indent;
                }
                if (!first) line("}");
                --indent;
                line("}");
                return;
            }
            case StmtKind::for_: {
                const Type *t = inf(s->target.get()).type;
                std::string n = std::to_string(++counter);
                std::string var = ref(s->target.get());
                line("{" + at);
                ++indent;
                // The loop counts in a wide local, so it ends even when the
                // control variable is forced or its type would overflow.
                // Start, end and step are evaluated once, in the order written.
                line("const __int128 start" + n + "__ = " + expr(s->value.get()) + ";");
                line("const __int128 end" + n + "__ = " + expr(s->to.get()) + ";");
                line("const __int128 step" + n + "__ = " + (s->by ? expr(s->by.get()) : std::string("1")) + ";");
                line("for (__int128 i" + n + "__ = start" + n + "__; step" + n + "__ != 0 && (step" + n +
                     "__ > 0 ? i" + n + "__ <= end" + n + "__ : i" + n + "__ >= end" + n + "__); i" + n + "__ += step" + n + "__) {");
                ++indent;
                line("plc::gen::write(" + var + ", static_cast<" + ctype(t) + ">(i" + n + "__));");
                block(s->body);
                --indent;
                line("}");
                --indent;
                line("}");
                return;
            }
            case StmtKind::while_:
                line("while (" + expr(s->value.get()) + ") {" + at);
                ++indent;
                block(s->body);
                --indent;
                line("}");
                return;
            case StmtKind::repeat:
                line("do {" + at);
                ++indent;
                block(s->body);
                --indent;
                line("} while (!(" + expr(s->value.get()) + "));");
                return;
            case StmtKind::exit_: line("break;" + at); return;
            case StmtKind::continue_: line("continue;" + at); return;
            case StmtKind::return_:
                if (pou && pou->kind == PouKind::function && !returns_from_lambda) line(function_return(pou) + at);
                else line("return;" + at);
                return;
        }
    }

    // What a block's in-out is bound to: the address of the caller's cell
    // (as the plain or the located one), or the caller's own in-out binding.
    std::string in_out_binding(const VarInfo *param, const Expr *value) {
        if (!param->type->is_scalar()) return "&" + ref(value);
        const VarInfo *v = value->kind == ExprKind::name ? inf(value).var : nullptr;
        const VarInfo *target = v && v->global ? v->global : v;
        if (v && pou && pou->kind == PouKind::function_block && v->section == VarSection::in_out) return ref(value);
        if (target && target->located) return "{nullptr, &" + ref(value) + "}";
        return "{&" + ref(value) + ", nullptr}";
    }

    void block_call(const Expr *c, const std::string &at) {
        const PlanExpr &i = inf(c);
        const PouInfo *b = i.callee;
        if (i.self) {  // SUPER^(): the parent's body on this instance
            line(P.callee(c) + "(" + as_class(b, "data__") + ");" + at);
            return;
        }
        std::string inst = c->base ? ref(c->base.get()) : var_ref(i.var);
        std::vector<std::pair<std::string, std::string>> outputs;
        std::vector<std::string> writes;
        for (size_t k = 0; k < c->call_args.size(); ++k) {
            int p = k < i.arg_param.size() ? i.arg_param[k] : -1;
            if (p < 0) continue;
            const VarInfo *param = b->vars[static_cast<size_t>(p)].get();
            const Expr *value = c->call_args[k].value.get();
            std::string member = inst + "." + P.var(param);
            if (param->section == VarSection::output) {
                outputs.emplace_back(ref(value), "plc::gen::read(" + member + ")");
                continue;
            }
            if (param->type->kind == Type::interface_) {
                line(member + " = " + interface_value(value) + ";" + at);
                continue;
            }
            if (param->section == VarSection::in_out) {
                line(member + " = " + in_out_binding(param, value) + ";" + at);
                continue;
            }
            if (!param->type->is_scalar()) {
                line("{" + at);
                ++indent;
                copy_aggregate(param->type, member, ref(value), calls_in(value));
                --indent;
                line("}");
                continue;
            }
            line("plc::gen::write(" + member + ", " + write_value(param->type, expr(value)) + ");" + at);
        }
        line(P.callee(c) + "(&" + inst + ");" + at);
        for (size_t k = 0; k < c->call_args.size(); ++k) {
            int p = k < i.arg_param.size() ? i.arg_param[k] : -1;
            if (p < 0) continue;
            const VarInfo *param = b->vars[static_cast<size_t>(p)].get();
            if (param->section != VarSection::output) continue;
            const Expr *value = c->call_args[k].value.get();
            if (param->type->kind == Type::interface_) {
                line(ref(value) + " = " + inst + "." + P.var(param) + ";" + at);
                continue;
            }
            if (!param->type->is_scalar()) {
                line("{" + at);
                ++indent;
                copy_aggregate(param->type, ref(value), inst + "." + P.var(param), calls_in(value));
                --indent;
                line("}");
                continue;
            }
            std::string v = "plc::gen::read(" + inst + "." + P.var(param) + ")";
            if (c->call_args[k].negated) v = "plc::gen::NOT(" + v + ")";
            line(store(value, cast(v, inf(value))) + at);
        }
    }

    // ------------------------------------------------------------- init ---

    std::string retain_arg(const VarInfo *v) {
        if (v->retain) return "1";
        if (v->non_retain) return "0";
        return "retain";
    }

    // Initialises the storage at `dst` of type t.
    void init_storage(const Type *t, const std::string &dst, const std::string &retain, const VarInfo *v, bool located) {
        if (t->kind == Type::interface_) {
            line(dst + " = nullptr;");
            return;
        }
        if (t->kind == Type::array) {
            std::string d = dst;
            int open = 0;
            for (auto &dim : t->dims) {
                std::string k = "k" + std::to_string(++counter) + "__";
                line("for (std::size_t " + k + " = 0; " + k + " < " + std::to_string(dim.second - dim.first + 1) + "; ++" + k + ") {");
                ++indent;
                ++open;
                d += "[" + k + "]";
            }
            init_storage(t->element, d, retain, nullptr, false);
            for (int k = 0; k < open; ++k) { --indent; line("}"); }
            if (v && v->decl) {
                init_listed(t, dst, v->decl->init_list, retain);
                const std::vector<std::vector<std::pair<Name, ExprP>>> &els = v->decl->element_inits;
                for (size_t n = 0; n < els.size() && n < array_count(t); ++n)
                    for (auto &[name, e] : els[n])
                        for (size_t k = 0; k < t->element->members.size(); ++k)
                            if (t->element->members[k].key == name.key)
                                init_tree(t->element->members[k].type, dst + element_index(t, n) + "." + P.member(t->element, k), e.get(), retain);
            }
            return;
        }
        if (t->kind == Type::structure) {
            line(P.type(t) + "_init__(&" + dst + ", " + retain + ");");
            if (v && v->decl)
                for (auto &[n, e] : v->decl->struct_init)
                    for (size_t k = 0; k < t->members.size(); ++k)
                        if (t->members[k].key == n.key) init_tree(t->members[k].type, dst + "." + P.member(t, k), e.get(), retain);
            return;
        }
        if (t->kind == Type::block) {
            line(P.pou(t->pou) + "_init__(&" + dst + ", " + retain + ");");
            if (v && v->decl)
                for (auto &[n, e] : v->decl->struct_init) {
                    auto it = t->pou->by_key.find(n.key);
                    if (it == t->pou->by_key.end()) continue;
                    line("plc::gen::init(" + dst + "." + P.var(it->second) + ", " + write_value(it->second->type, expr(e.get())) + ", " +
                         retain + ");");
                }
            return;
        }
        std::string value = write_value(t, v ? initial_value(v, t) : default_value(t));
        if (located) line("plc::gen::init_located(" + dst + ", " + v->pointer + ", " + value + ", " + retain + ");");
        else line("plc::gen::init(" + dst + ", " + value + ", " + retain + ");");
    }

    // Listed initial values fill the elements of the array at dst in
    // row-major order, over the defaults already there.
    void init_listed(const Type *t, const std::string &dst, const std::vector<ExprP> &list, const std::string &retain) {
        for (size_t n = 0; n < list.size() && n < array_count(t); ++n)
            init_tree(t->element, dst + element_index(t, n), list[n].get(), retain);
    }

    // One value of an initial value tree into the storage at dst of type t,
    // over the defaults already there: a nested list fills an array, a
    // member list the members it names.
    void init_tree(const Type *t, const std::string &dst, const Expr *e, const std::string &retain) {
        if (is_init_list(e)) {
            init_listed(t, dst, e->args, retain);
            return;
        }
        if (is_init_members(e)) {
            for (const Arg &a : e->call_args)
                for (size_t k = 0; k < t->members.size(); ++k)
                    if (t->members[k].key == a.formal.key) init_tree(t->members[k].type, dst + "." + P.member(t, k), a.value.get(), retain);
            return;
        }
        line("plc::gen::init(" + dst + ", " + write_value(t, expr(e)) + ", " + retain + ");");
    }

    static size_t array_count(const Type *t) {
        size_t count = 1;
        for (auto &dim : t->dims) count *= static_cast<size_t>(dim.second - dim.first + 1);
        return count;
    }

    // The C++ subscripts of the n-th element of array type t, row-major.
    static std::string element_index(const Type *t, size_t n) {
        std::vector<size_t> pos(t->dims.size());
        for (size_t k = t->dims.size(); k-- > 0;) {
            size_t extent = static_cast<size_t>(t->dims[k].second - t->dims[k].first + 1);
            pos[k] = n % extent;
            n /= extent;
        }
        std::string idx;
        for (size_t p : pos) idx += "[" + std::to_string(p) + "]";
        return idx;
    }

    // --------------------------------------------------------- the POUs ---

    std::string fn_linkage(const PouInfo *p) const { return p->exported ? "" : "static "; }

    void emit_struct_init(const Type *t, std::string &src) {
        out.clear();
        indent = 1;
        line("// " + t->name + ": each member from its initial value.");
        for (size_t k = 0; k < t->members.size(); ++k) {
            const auto &mem = t->members[k];
            std::string dst = "data__->" + P.member(t, k);
            if (mem.type->is_scalar() && mem.init)
                line("plc::gen::init(" + dst + ", " + write_value(mem.type, expr(static_cast<const Expr *>(mem.init))) + ", retain);");
            else
                init_storage(mem.type, dst, "retain", nullptr, false);
            if (mem.type->kind == Type::array && mem.init_list)
                init_listed(mem.type, dst, *static_cast<const std::vector<ExprP> *>(mem.init_list), "retain");
        }
        src += "static void " + P.type(t) + "_init__(" + P.type(t) + " *data__, IEC_BOOL retain) {\n" + out + "}\n\n";
    }

    void emit_pou(const PouInfo *p, std::string &src) {
        pou = p;
        // Temporaries are numbered from 0 in every POU, so that a POU's code
        // depends on that POU alone (the build's cache reuses it).
        counter = 0;
        if (p->kind == PouKind::function) { emit_function(p, src); pou = nullptr; return; }
        bool exported = p->exported;
        std::string ext;  // non-exported ones live in an anonymous namespace
        // init
        out.clear();
        indent = 1;
        if (exported) line("if (data__ == nullptr) return;");
        // A child's instance begins with its parent's, set up by the
        // parent's init; the class number is the child's own.
        if (p->parent) line(P.pou(p->parent) + "_init__(" + as_class(p->parent, "data__") + ", retain);");
        if (p->class_id) line(class_ref(p, "data__") + " = " + std::to_string(p->class_id) + "u;");
        for (const auto &v : p->vars) {
            if (v->inherited) continue;
            if (v->section == VarSection::temp || v->section == VarSection::external) continue;
            std::string dst = "data__->" + P.var(v.get());
            std::string retain = retain_arg(v.get());
            if (p->kind == PouKind::function_block && v->key == "EN") { line("plc::gen::init(data__->EN, static_cast<IEC_BOOL>(1), retain);"); continue; }
            if (p->kind == PouKind::function_block && v->key == "ENO") { line("plc::gen::init(data__->ENO, static_cast<IEC_BOOL>(1), retain);"); continue; }
            if (p->kind == PouKind::function_block && v->section == VarSection::in_out) { line(dst + " = {};"); continue; }
            init_storage(v->type, dst, retain, v.get(), v->located);
        }
        const char *nx = exported ? "" : " noexcept";
        src += ext + "void " + P.pou(p) + "_init__(" + P.pou(p) + " *data__, IEC_BOOL retain)" + nx + " {\n" + out + "}\n\n";
        // body
        out.clear();
        indent = 1;
        if (exported) line("if (data__ == nullptr) return;");
        for (const auto &v : p->vars) {
            if (v->section != VarSection::temp) continue;
            line(member_decl(v->type, "l_" + P.var(v.get()), false) + "{};");
            init_storage(v->type, "l_" + P.var(v.get()), "0", v.get(), false);
        }
        if (p->kind == PouKind::function_block) {
            const std::string en = "data__->" + P.var(p->by_key.at("EN")), eno = "data__->" + P.var(p->by_key.at("ENO"));
            line("if (!plc::gen::read(" + en + ")) {");
            line("    plc::gen::write(" + eno + ", static_cast<IEC_BOOL>(0));");
            line("    return;");
            line("}");
            line("plc::gen::write(" + eno + ", static_cast<IEC_BOOL>(1));");
        }
        const size_t statements_begin = out.size();
        std::vector<size_t> statement_ends;
        for (const auto &st : p->ast->body) {
            stmt(st.get());
            statement_ends.push_back(out.size());
        }
        bool temps = false;
        for (const auto &v : p->vars) temps = temps || v->section == VarSection::temp;
        if (!temps && !contains_return(p->ast->body))
            parts = split_long_body(P.pou(p) + "_body", P.pou(p), out, statements_begin, statement_ends);
        src += ext + "void " + P.pou(p) + "_body__(" + P.pou(p) + " *data__)" + nx + " {\n" + out + "}\n\n";
        pou = nullptr;
    }

    // Inputs and in-outs in declaration order, then outputs: the order the
    // checker gives the arguments in.
    static std::vector<const VarInfo *> function_params(const PouInfo *f) {
        std::vector<const VarInfo *> v;
        for (const auto &x : f->vars)
            if (x->section == VarSection::input || x->section == VarSection::in_out) v.push_back(x.get());
        for (const auto &x : f->vars)
            if (x->section == VarSection::output) v.push_back(x.get());
        return v;
    }

    // In-outs are the caller's cells, plain or located: each is a template
    // parameter of its own.
    std::string function_signature(const PouInfo *p) { return function_signature(p, P.pou(p) + "_fn__", ""); }

    // A method takes the instance it runs on first (`object`: the C++ type
    // and name of that parameter; default: its block's, as data__).
    std::string function_signature(const PouInfo *p, const std::string &name, std::string object) {
        std::string result = is_aggregate(p->return_type) ? "plc::gen::aggregate<" + cells_type(p->return_type) + ">" : ctype(p->return_type);
        std::string templ, s = "static " + result + " " + name + "(";
        bool first = true;
        if (p->owner && object.empty()) object = P.pou(p->owner) + " *data__";
        if (!object.empty()) {
            s += object;
            first = false;
        }
        int cells = 0;
        for (const VarInfo *v : function_params(p)) {
            if (!first) s += ", ";
            first = false;
            if (v->section == VarSection::input && is_aggregate(v->type)) {
                s += "const " + cells_type(v->type) + " &in_" + P.var(v);
            } else if (v->section == VarSection::output && is_aggregate(v->type)) {
                s += cells_type(v->type) + " &out_" + P.var(v);
            } else if (v->section == VarSection::input && v->type->kind == Type::interface_) {
                s += "void *in_" + P.var(v);
            } else if (v->section == VarSection::input) {
                s += (v->type->is_elem() && v->type->e == Elem::STRING ? "const IEC_STRING &" : ctype(v->type) + " ") + std::string("in_") + P.var(v);
            } else if (v->section == VarSection::in_out) {
                std::string cell = "Cell" + std::to_string(cells++) + "__";
                templ += (templ.empty() ? "template <class " : ", class ") + cell;
                s += cell + " &io_" + P.var(v);
            } else {
                s += ctype(v->type) + " &out_" + P.var(v);
            }
        }
        return (templ.empty() ? "" : templ + ">\n") + s + ")";
    }

    // ------------------------------------------------ object orientation ---

    // A pointer `ptr` to an instance as one of the class c. A child's
    // instance begins with its parent's, so each class of a line of
    // descent is at the same address (pointer-interconvertible).
    std::string as_class(const PouInfo *c, const std::string &ptr) const {
        return "reinterpret_cast<" + P.pou(c) + " *>(" + ptr + ")";
    }

    // The class number of the instance of class c at `ptr`: it is in the
    // part of the first block of the line of descent.
    std::string class_ref(const PouInfo *c, const std::string &ptr) const {
        std::string path = ptr + "->";
        for (const PouInfo *q = c->parent; q; q = q->parent) path += "super__.";
        return path + "class__";
    }

    // THIS^ and SUPER^ as designators.
    std::string self_ref(const Expr *e) const {
        const Type *t = inf(e).type;
        if (e->ident.key == "SUPER^" && t && t->kind == Type::block) return "(*" + as_class(t->pou, "data__") + ")";
        return "(*data__)";
    }

    // The first argument of a method call: the object it runs on, as the
    // class the callee takes.
    std::string method_object(const Expr *e) {
        const PlanExpr &i = inf(e);
        const Expr *base = e->base.get();
        if (base && inf(base).type && inf(base).type->kind == Type::interface_) return ref(base);
        std::string ptr = base ? "&" + ref(base) : "data__";
        const PouInfo *takes = i.dispatch ? i.object_class : i.callee->owner;
        const Type *has = base ? inf(base).type : nullptr;
        if (has && has->kind == Type::block && has->pou == takes) return ptr;
        if (!base && pou && (pou->owner == takes || pou == takes)) return ptr;
        return as_class(takes, ptr);
    }

    // The instance an interface reference is set to: a block instance's
    // address, or another reference's value.
    std::string interface_value(const Expr *e) {
        const Type *t = inf(e).type;
        if (t && t->kind == Type::block) return "static_cast<void *>(&" + ref(e) + ")";
        return ref(e);
    }

    // The blocks whose instances can be the object of a dispatched call of
    // class c (a block: c and its descendants; an interface: its
    // implementers), each with the method it runs for `key`.
    std::vector<std::pair<const PouInfo *, const PouInfo *>> implementers(const PouInfo *c, const std::string &key) const {
        std::vector<std::pair<const PouInfo *, const PouInfo *>> v;
        for (const auto &q : m.pous) {
            if (!q->class_id || q->is_abstract) continue;
            const bool fits = c->interface_ ? implements_interface(q.get(), c) : derives_from(q.get(), c);
            if (!fits) continue;
            auto f = q->methods.find(key);
            if (f != q->methods.end()) v.emplace_back(q.get(), f->second);
        }
        return v;
    }

    // One function per (class, method) called at run time by the object's
    // class: a switch over the class numbers, each case the method of that
    // class. Through an interface that refers to no instance the call is a
    // fault with a defined outcome: nothing runs, the result is its type's
    // initial value and no output is written.
    void emit_dispatchers(std::string &src) {
        for (const auto &[key, name] : P.dispatchers) {
            const PouInfo *c = key.first;
            const PouInfo *proto = c->methods.at(key.second);
            const bool through_interface = c->interface_;
            const std::string ptr = through_interface ? "object__" : "data__";
            std::string args;
            for (const VarInfo *v : function_params(proto))
                args += ", " + std::string(v->section == VarSection::input ? "in_" : v->section == VarSection::in_out ? "io_" : "out_") + P.var(v);
            const std::string none = member_decl(proto->return_type, "none__", false) + "{}; plc::gen::init(none__, " +
                                     default_value(proto->return_type) + ", 0); return plc::gen::read(none__);";
            src += function_signature(proto, name, through_interface ? "void *object__" : P.pou(c) + " *data__") + " {\n";
            // With no instance, the outputs are their types' initial values.
            std::string outputs;
            for (const VarInfo *v : function_params(proto))
                if (v->section == VarSection::output) outputs += "out_" + P.var(v) + " = " + default_value(v->type) + "; ";
            if (through_interface)
                src += "    if (object__ == nullptr) { plc::stdfn::report_fault(plc::stdfn::fault::no_instance); " + outputs + none + " }\n";
            src += "    switch (" + (through_interface ? "*static_cast<const IEC_UDINT *>(object__)" : class_ref(c, "data__")) + ") {\n";
            for (const auto &[cls, impl] : implementers(c, key.second))
                src += "        case " + std::to_string(cls->class_id) + "u: return " + P.pou(impl) + "_fn__(" + as_class(impl->owner, ptr) + args + ");\n";
            src += "        default: break;\n    }\n";
            if (through_interface) {
                // Every instance an interface can refer to is one of the cases.
                src += "    plc::stdfn::report_fault(plc::stdfn::fault::no_instance);\n    " + outputs + none + "\n";
            } else {
                const PouInfo *own = c->methods.at(key.second);
                src += "    return " + P.pou(own) + "_fn__(" + as_class(own->owner, "data__") + args + ");\n";
            }
            src += "}\n\n";
        }
    }

    void emit_function(const PouInfo *p, std::string &src) {
        out.clear();
        indent = 1;
        if (is_aggregate(p->return_type)) {
            line("plc::gen::aggregate<" + cells_type(p->return_type) + "> returned__{};");
            line("auto &result__ = returned__.value;");
            init_storage(p->return_type, "result__", "0", nullptr, false);
        } else {
            line(member_decl(p->return_type, "result__", false) + "{};");
            line("plc::gen::init(result__, " + default_value(p->return_type) + ", 0);");
        }
        bool by_reference = false;
        for (const auto &v : p->vars) {
            const std::string &n = P.var(v.get());
            if (v->section == VarSection::in_out) continue;
            line(member_decl(v->type, "l_" + n, false) + "{};");
            if (v->section == VarSection::input && is_aggregate(v->type)) copy_whole(v->type, "l_" + n, "in_" + n);
            else if (v->section == VarSection::input && v->type->kind == Type::interface_) line("l_" + n + " = in_" + n + ";");
            else if (v->section == VarSection::input) line("plc::gen::init(l_" + n + ", " + write_value(v->type, "in_" + n) + ", 0);");
            else { init_storage(v->type, "l_" + n, "0", v.get(), false); by_reference = by_reference || v->section == VarSection::output; }
        }
        if (!by_reference) {
            block(p->ast->body);
            line(function_return(p));
        } else {
            // The body runs in a lambda so that every RETURN comes back
            // here, where the outputs are handed back.
            line("[&]() noexcept {");
            ++indent;
            returns_from_lambda = true;
            block(p->ast->body);
            returns_from_lambda = false;
            --indent;
            line("}();");
            for (const auto &v : p->vars) {
                const std::string &n = P.var(v.get());
                if (v->section == VarSection::output && is_aggregate(v->type)) copy_whole(v->type, "out_" + n, "l_" + n);
                else if (v->section == VarSection::output) line("out_" + n + " = plc::gen::read(l_" + n + ");");
            }
            line(function_return(p));
        }
        src += function_signature(p) + " {\n" + out + "}\n\n";
    }

    bool returns_from_lambda = false;
    BodyParts parts;  // the part functions of the last POU's body, if it was split

    // The parts of a split body, before the body that calls them: their
    // declarations (needed by the body), then each part on its own.
    void place_parts(EmitOutput &o, std::string &s) {
        if (parts.definitions.empty()) return;
        size_t b = s.size();
        s += "namespace plc::application {\n\n" + parts.prototypes + "\n}  // namespace plc::application\n\n";
        o.layout.pieces.push_back({b, s.size(), EmitPiece::shared});
        for (const std::string &d : parts.definitions) {
            b = s.size();
            s += "namespace plc::application {\n\n" + d + "}  // namespace plc::application\n\n";
            o.layout.pieces.push_back({b, s.size(), EmitPiece::movable});
        }
        parts = BodyParts{};
    }

    std::string function_return(const PouInfo *p) const {
        return is_aggregate(p->return_type) ? "return returned__;" : "return plc::gen::read(result__);";
    }

    // ---------------------------------------------------- debug rows ---

    std::vector<Row> rows;
    std::vector<Retained> retained;
    uint32_t retain_size = 0;

    void walk(const Type *t, const std::string &path, const std::string &addr, const std::string &kind,
              const std::string &instance, bool retain, const VarInfo *v, bool in_block) {
        if (t->kind == Type::array) {
            std::vector<int64_t> idx;
            std::function<void(size_t, std::string, std::string)> rec = [&](size_t k, std::string p, std::string a) {
                if (k == t->dims.size()) {
                    walk(t->element, p + "]", a, kind, instance, retain, nullptr, in_block);
                    return;
                }
                for (int64_t n = t->dims[k].first; n <= t->dims[k].second; ++n)
                    rec(k + 1, p + (k ? "," : "[") + std::to_string(n), a + "[" + std::to_string(n - t->dims[k].first) + "]");
            };
            rec(0, path, addr);
            return;
        }
        if (t->kind == Type::structure) {
            for (size_t k = 0; k < t->members.size(); ++k)
                walk(t->members[k].type, path + "." + t->members[k].name, addr + "." + P.member(t, k), kind, instance, retain, nullptr, in_block);
            return;
        }
        if (t->kind == Type::block) {
            for (const auto &mv : t->pou->vars) {
                // An in-out is the caller's variable, which has its own rows.
                if (mv->section == VarSection::temp || mv->section == VarSection::external || mv->section == VarSection::in_out) continue;
                std::string k = mv->section == VarSection::input ? "block input"
                                : mv->section == VarSection::output ? "block output"
                                : mv->section == VarSection::in_out ? "in_out"
                                                                     : "block local";
                walk(mv->type, path + "." + mv->name, addr + "." + P.var(mv.get()), k, instance, retain, mv.get(), true);
            }
            return;
        }
        if (!t->is_scalar()) return;
        Row r;
        r.name = path;
        r.address = addr;
        r.elem = t->storage();
        r.kind = kind;
        r.instance = instance;
        r.retain = retain;
        r.type = t;
        uint32_t cell_kind = 0;
        if (v && v->located && !in_block) {
            r.iec_address = v->address;
            r.symbol = v->symbol;
            cell_kind = v->area == 'I' ? 1 : 2;
        }
        r.code = 20 * cell_kind + static_cast<uint32_t>(r.elem);
        if (retain && cell_kind == 0) {
            r.retain_offset = retain_size;
            retained.push_back({addr, retain_size});
            retain_size += elem_size(r.elem);
        }
        rows.push_back(r);
    }

    std::string top_kind(const VarInfo *v, bool global) {
        if (v->located) return v->area == 'I' ? "located input" : v->area == 'Q' ? "located output" : "located memory";
        if (global) return "global";
        switch (v->section) {
            case VarSection::input: return "input";
            case VarSection::output: return "output";
            case VarSection::in_out: return "in_out";
            default: return "internal";
        }
    }

    void build_rows() {
        for (const auto &r : m.resources)
            for (const auto &inst : r->instances)
                for (const auto &v : inst.program->vars) {
                    if (v->section == VarSection::temp || v->section == VarSection::external) continue;
                    walk(v->type, v->name, inst.symbol + "." + P.var(v.get()), top_kind(v.get(), false), inst.name, v->retain, v.get(), false);
                }
        for (const auto &g : m.globals)
            walk(g->type, g->name, P.global(g.get()), top_kind(g.get(), true), "", g->retain, g.get(), false);
    }

    // ------------------------------------------------------ the files ---

    std::string all_tasks_run(const ResourceInfo &r) {
        // Tasks by priority, then declaration; instances without a task last.
        std::vector<const TaskInfo *> order;
        for (const auto &t : r.tasks) order.push_back(t.get());
        std::stable_sort(order.begin(), order.end(), [](const TaskInfo *a, const TaskInfo *b) { return a->priority < b->priority; });
        std::string s;
        bool uses_tick = false;
        for (const TaskInfo *t : order) {
            uint64_t k = m.tick_ns ? static_cast<uint64_t>(t->interval_ns) / m.tick_ns : 1;
            std::vector<const InstanceInfo *> insts;
            for (const auto &i : r.instances)
                if (i.task == t) insts.push_back(&i);
            if (k <= 1) {
                s += "    plc::relaxed_store(&" + P.task(t) + ", IEC_BOOL{1});\n";
                for (auto *i : insts) s += instance_run(*i, "    ");
            } else {
                uses_tick = true;
                s += "    {\n        const IEC_BOOL due = (tick % " + std::to_string(k) + "u) == 0 ? 1 : 0;\n";
                s += "        plc::relaxed_store(&" + P.task(t) + ", due);\n";
                s += "        if (due) {\n";
                for (auto *i : insts) s += instance_run(*i, "            ");
                s += "        }\n    }\n";
            }
        }
        for (const auto &i : r.instances)
            if (!i.task) s += instance_run(i, "    ");
        if (!uses_tick) s = "    (void)tick;  // every task runs on every tick\n" + s;
        return s;
    }

    // One execution of a program instance: its connected inputs read from
    // their globals, the body, its connected outputs written to theirs.
    std::string instance_run(const InstanceInfo &i, const std::string &pad) {
        std::string s;
        auto copy = [&](const Type *t, const std::string &dst, const std::string &src) {
            if (t->is_scalar()) s += pad + "plc::gen::write(" + dst + ", " + write_value(t, "plc::gen::read(" + src + ")") + ");\n";
            else s += pad + "{ " + inline_lines([&] { copy_whole(t, dst, src); }) + "}\n";
        };
        for (const Connection &c : i.connections)
            if (!c.output) copy(c.param->type, i.symbol + "." + P.var(c.param), P.global(c.global));
        s += pad + P.pou(i.program) + "_body__(&" + i.symbol + ");\n";
        for (const Connection &c : i.connections)
            if (c.output) copy(c.global->type, P.global(c.global), i.symbol + "." + P.var(c.param));
        return s;
    }

    // The C++ designator of what a VAR_CONFIG or VAR_ACCESS entry names.
    std::string config_designator(const ConfigTarget &t) {
        std::string d = t.symbol.empty() ? P.global(t.var) : t.symbol + "." + P.var(t.var);
        for (const ConfigTarget::Step &st : t.steps)
            d += "." + (st.structure ? P.member(st.structure, st.member) : P.var(st.block_var));
        return d;
    }

    // VAR_CONFIG's initial values of the instances of resource r, over
    // those their programs give.
    std::string config_initial_values(const ResourceInfo &r) {
        std::string saved = std::move(out);
        int saved_indent = indent;
        out.clear();
        indent = 1;
        for (const ConfigTarget &t : m.config_inits)
            if (t.init && t.resource == r.name) {
                if (t.steps.empty() && t.var->located)
                    line("plc::gen::init_located(" + config_designator(t) + ", " + t.var->pointer + ", " + write_value(t.type, expr(t.init)) + ", 0);");
                else
                    init_tree(t.type, config_designator(t), t.init, "0");
            }
        std::string text = std::move(out);
        out = std::move(saved);
        indent = saved_indent;
        return text;
    }

    EmitOutput run(const std::string &header_name) {
        EmitOutput o;
        build_rows();
        // ---- header ----
        std::string &h = o.header;
        h += "/* Generated by plc-build: the application's types and exports. Do not edit. */\n";
        h += "#ifndef PLC_APPLICATION_H\n#define PLC_APPLICATION_H\n\n#include \"plc_runtime.h\"\n\nPLC_BEGIN_DECLS\n\n";
        for (Elem e : in_out_elems()) {
            std::string n = elem_name(e);
            h += "/* A block's VAR_IN_OUT " + n + ": the caller's plain or located cell. */\n";
            h += "typedef struct {\n    value_cell_" + n + " *cell;\n    pointer_cell_" + n + " *located;\n} in_out_cell_" + n + ";\n\n";
        }
        for (const Type *st : m.structs) {
            h += "typedef struct {\n";
            for (size_t k = 0; k < st->members.size(); ++k) h += "    " + member_decl(st->members[k].type, P.member(st, k), false) + ";\n";
            h += "} " + P.type(st) + ";\n\n";
        }
        for (const auto &p : m.pous) {
            if (p->kind == PouKind::function) continue;
            h += "typedef struct {\n";
            bool any = false;
            // A child's instance begins with its parent's; the first block
            // of a line of descent begins with the class number.
            if (p->parent) h += "    " + P.pou(p->parent) + " super__;\n";
            else if (p->class_id) h += "    IEC_UDINT class__;\n";
            any = p->class_id != 0;
            for (const auto &v : p->vars) {
                if (v->inherited) continue;
                if (v->section == VarSection::temp || v->section == VarSection::external) continue;
                if (p->kind == PouKind::function_block && v->section == VarSection::in_out)
                    h += "    " + in_out_decl(v->type, P.var(v.get())) + ";\n";
                else
                    h += "    " + member_decl(v->type, P.var(v.get()), v->located) + ";\n";
                any = true;
            }
            if (!any) h += "    uint8_t unused__;\n";
            h += "} " + P.pou(p.get()) + ";\n\n";
        }
        h += "/* The I/O image: one cell per location, in declaration order. */\n";
        for (const auto &c : m.located) h += "PLC_API extern " + std::string(elem_ctype(c.elem)) + " " + c.symbol + "; /* " + c.address + " */\n";
        for (const auto &c : m.located) h += "PLC_API extern " + std::string(elem_ctype(c.elem)) + " *" + c.pointer + ";\n";
        h += "\n";
        for (const auto &r : m.resources) {
            for (const auto &t : r->tasks) h += "PLC_API extern IEC_BOOL " + P.task(t.get()) + ";\n";
            for (const auto &i : r->instances) h += "PLC_API extern " + P.pou(i.program) + " " + i.symbol + ";\n";
        }
        h += "\nPLC_API void config_init__(void);\nPLC_API void config_run__(uint32_t tick);\n";
        for (const auto &r : m.resources)
            h += "PLC_API void " + P.resource(r.get()) + "_init__(void);\nPLC_API void " + P.resource(r.get()) + "_run__(uint32_t tick);\n";
        for (const auto &p : m.pous)
            if (p->exported)
                h += "PLC_API void " + P.pou(p.get()) + "_init__(" + P.pou(p.get()) + " *data__, IEC_BOOL retain);\nPLC_API void " + P.pou(p.get()) +
                     "_body__(" + P.pou(p.get()) + " *data__);\n";
        h += "\nPLC_END_DECLS\n\n#endif /* PLC_APPLICATION_H */\n";

        // ---- source ----
        std::string &s = o.source;
        s += "// Generated by plc-build from";
        for (const auto &f : files) s += " " + comment_text(basename_of(f.name));
        s += ". Do not edit.\n";
        s += "#include \"" + header_name + "\"\n\n#include <cstddef>\n#include <span>\n\n#include \"debug_table.h\"\n#include \"plc_generated.h\"\n\n";
        if (!in_out_elems().empty()) {
            // Reads and writes of an in-out follow the rules of the cell it
            // is bound to; unbound, it reads as zero and takes no write.
            s += "namespace plc::gen {\n\n";
            for (Elem e : in_out_elems()) {
                std::string n = elem_name(e), c = elem_ctype(e);
                s += "inline " + c + " read(const in_out_cell_" + n + " &r) noexcept {\n"
                     "    return r.located != nullptr ? read(*r.located) : r.cell != nullptr ? read(*r.cell) : " + c + "{};\n}\n";
                s += "template <class V>\ninline void write(in_out_cell_" + n + " &r, const V &v) noexcept {\n"
                     "    if (r.located != nullptr) write(*r.located, v);\n    else if (r.cell != nullptr) write(*r.cell, v);\n}\n\n";
            }
            s += "}  // namespace plc::gen\n\n";
        }
        o.layout.definitions_begin = s.size();
        s += "extern \"C\" {\n\n";
        s += "uint64_t common_ticktime__ = " + std::to_string(m.tick_ns) + "ULL;\n";
        s += "uint32_t greatest_tick_count__ = " + std::to_string(m.greatest_tick_count) + "u;\n\n";
        for (const auto &c : m.located) s += std::string(elem_ctype(c.elem)) + " " + c.symbol + "{};\n";
        for (const auto &c : m.located) s += std::string(elem_ctype(c.elem)) + " *" + c.pointer + " = &" + c.symbol + ";\n";
        for (const auto &r : m.resources) {
            for (const auto &t : r->tasks) s += "IEC_BOOL " + P.task(t.get()) + " = 0;\n";
            for (const auto &i : r->instances) s += P.pou(i.program) + " " + i.symbol + ";\n";
        }
        s += "\n}  // extern \"C\"\n\n";
        o.layout.local_begin = s.size();
        s += "namespace {\n\n";
        o.layout.globals_begin = s.size();
        for (const auto &g : m.globals) s += member_decl(g->type, P.global(g.get()), g->located) + ";\n";
        o.layout.globals_end = s.size();
        if (!m.globals.empty()) s += "\n";
        for (const Type *st : m.structs) emit_struct_init(st, s);
        // Prototypes: functions may call each other in any order.
        for (const auto &p : m.pous)
            if (p->kind == PouKind::function) s += function_signature(p.get()) + ";\n";
        if (!P.dispatchers.empty()) s += "\n";
        emit_dispatchers(s);
        s += "\n}  // namespace\n\n";
        // Blocks that are not exports: internal to the module (hidden), in
        // one namespace so that tests linked with the module can call them.
        s += "namespace plc::application {\n\n";
        for (const auto &p : m.pous)
            if (p->kind == PouKind::function_block && !p->exported)
                s += "void " + P.pou(p.get()) + "_init__(" + P.pou(p.get()) + " *data__, IEC_BOOL retain) noexcept;\nvoid " + P.pou(p.get()) + "_body__(" +
                     P.pou(p.get()) + " *data__) noexcept;\n";
        s += "\n}  // namespace plc::application\n\nusing namespace plc::application;\n\n";
        s += "extern \"C\" {\n";
        for (const auto &p : m.pous)
            if (p->exported)
                s += "void " + P.pou(p.get()) + "_init__(" + P.pou(p.get()) + " *data__, IEC_BOOL retain);\nvoid " + P.pou(p.get()) + "_body__(" +
                     P.pou(p.get()) + " *data__);\n";
        s += "}\n\n";
        o.layout.pous_begin = s.size();
        for (const auto &p : m.pous) {
            std::string body;
            emit_pou(p.get(), body);
            place_parts(o, s);
            const size_t piece_begin = s.size();
            if (p->exported) s += "extern \"C\" {\n\n" + body + "}  // extern \"C\"\n\n";
            else if (p->kind == PouKind::function_block) s += "namespace plc::application {\n\n" + body + "}  // namespace plc::application\n\n";
            else s += "namespace {\n\n" + body + "}  // namespace\n\n";
            o.layout.pieces.push_back({piece_begin, s.size(), p->kind == PouKind::function ? EmitPiece::shared : EmitPiece::movable});
        }
        o.layout.pous_end = s.size();
        s += "extern \"C\" {\n\n";
        for (const auto &r : m.resources) {
            s += "void " + P.resource(r.get()) + "_init__(void) {\n";
            for (const auto &t : r->tasks) s += "    plc::relaxed_store(&" + P.task(t.get()) + ", IEC_BOOL{0});\n";
            for (const auto &i : r->instances) s += "    " + P.pou(i.program) + "_init__(&" + i.symbol + ", 0);\n";
            s += config_initial_values(*r);
            s += "}\n\nvoid " + P.resource(r.get()) + "_run__(uint32_t tick) {\n" + all_tasks_run(*r) + "}\n\n";
        }
        s += "void config_init__(void) {\n";
        {
            out.clear();
            indent = 1;
            pou = nullptr;
            for (const auto &g : m.globals) init_storage(g->type, P.global(g.get()), g->retain ? "1" : "0", g.get(), g->located);
            s += out;
        }
        for (const auto &r : m.resources) s += "    " + P.resource(r.get()) + "_init__();\n";
        s += "}\n\nvoid config_run__(uint32_t tick) {\n";
        if (m.resources.empty()) s += "    (void)tick;\n";
        for (const auto &r : m.resources) s += "    " + P.resource(r.get()) + "_run__(tick);\n";
        s += "}\n\n";
        s += "uint32_t GetRetainSize(void) { return " + std::to_string(retain_size) + "u; }\n\n}  // extern \"C\"\n\n";
        // Debug table
        s += "namespace {\n\n#define PLC_ROW(cell, code) dbgvardsc_row { static_cast<void *>(&cell), code }\n\n";
        s += "const dbgvardsc_row dbgvardsc[] = {\n";
        if (rows.empty()) s += "    dbgvardsc_row{nullptr, NO_TYPE},\n";
        for (const Row &r : rows) s += "    PLC_ROW(" + r.address + ", " + std::to_string(r.code) + "),\n";
        s += "};\n\n#undef PLC_ROW\n\n}  // namespace\n\n";
        s += "namespace plc::debugger {\n\n";
        s += "std::span<const dbgvardsc_row> module_table() noexcept { return dbgvardsc; }\n\n";
        s += "void save_retained() noexcept {\n";
        for (const Retained &r : retained) s += "    plc::gen::retain_save(" + std::to_string(r.offset) + "u, " + r.cell + ");\n";
        s += "}\n\nvoid restore_retained() noexcept {\n";
        for (const Retained &r : retained) s += "    plc::gen::retain_restore(" + std::to_string(r.offset) + "u, " + r.cell + ");\n";
        s += "}\n\n}  // namespace plc::debugger\n";

        // ---- map ----
        std::string &j = o.map;
        const InstanceInfo *first = nullptr;
        for (const auto &r : m.resources)
            if (!r->instances.empty() && !first) first = &r->instances[0];
        j += "{\n";
        j += "  \"program\": " + (first ? json_string(first->program->name) : std::string("null")) + ",\n";
        j += "  \"instance\": " + (first ? json_string(first->symbol) : std::string("null")) + ",\n";
        j += "  \"instances\": [";
        bool comma = false;
        for (const auto &r : m.resources)
            for (const auto &i : r->instances) {
                j += comma ? ",\n    " : "\n    ";
                comma = true;
                j += "{\"name\": " + json_string(i.name) + ", \"symbol\": " + json_string(i.symbol) + ", \"program\": " +
                     json_string(i.program->name) + ", \"resource\": " + json_string(i.resource) + ", \"task\": " +
                     (i.task ? json_string(i.task->name) : "null") + ", \"interval_ns\": " +
                     (i.task ? std::to_string(i.task->interval_ns) : std::to_string(m.tick_ns)) + ", \"priority\": " +
                     (i.task ? std::to_string(i.task->priority) : "0") + "}";
            }
        j += comma ? "\n  ],\n" : "],\n";
        j += "  \"tick_ns\": " + std::to_string(m.tick_ns) + ",\n";
        j += "  \"retain_size\": " + std::to_string(retain_size) + ",\n";
        std::vector<RetainedSlot> slots;
        for (const Row &r : rows)
            if (r.retain_offset >= 0)
                slots.push_back({(r.instance.empty() ? "" : r.instance + ".") + r.name, elem_name(r.elem), elem_size(r.elem), static_cast<uint32_t>(r.retain_offset)});
        j += "  \"plc_id\": " + json_string(layout_identifier(slots)) + ",\n";
        j += "  \"variables\": [";
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row &r = rows[k];
            j += k ? ",\n    " : "\n    ";
            j += "{\"index\": " + std::to_string(k) + ", \"name\": " + json_string(r.name) + ", \"address\": " +
                 (r.iec_address.empty() ? "null" : json_string(r.iec_address)) + ", \"kind\": " + json_string(r.kind) +
                 ", \"type\": " + json_string(elem_name(r.elem)) + ", \"type_code\": " + std::to_string(r.code) +
                 ", \"instance\": " + (r.instance.empty() ? "null" : json_string(r.instance)) + ", \"size\": " +
                 std::to_string(elem_size(r.elem)) + ", \"retain\": " + (r.retain ? "true" : "false");
            if (r.retain_offset >= 0) j += ", \"retain_offset\": " + std::to_string(r.retain_offset);
            if (!r.symbol.empty()) j += ", \"symbol\": " + json_string(r.symbol);
            if (r.type->kind == Type::enumeration && r.type->enum_ordinal()) {
                j += ", \"enum\": [";
                for (size_t e = 0; e < r.type->enumerators.size(); ++e) j += (e ? ", " : "") + json_string(r.type->enumerators[e]);
                j += "]";
            } else if (r.type->kind == Type::enumeration) {
                // "enum" names the values 0, 1, ... in order; enumerators
                // of other values are listed with their values instead.
                j += ", \"enum_values\": [";
                for (size_t e = 0; e < r.type->enumerators.size(); ++e)
                    j += std::string(e ? ", " : "") + "{\"name\": " + json_string(r.type->enumerators[e]) +
                         ", \"value\": " + int128_text(r.type->enum_values[e]) + "}";
                j += "]";
            }
            // Its cell is a LINT of nanoseconds, shown as such by a host
            // that reads only the type code.
            if (r.type->kind == Type::ltime) j += ", \"time_type\": \"LTIME\"";
            if (r.type->is_elem() && r.type->e == Elem::STRING)
                j += ", \"length\": " + std::to_string(r.type->max_length ? r.type->max_length : 126);
            if (r.type->is_elem() && r.type->subrange) j += ", \"range\": [" + std::to_string(r.type->lo) + ", " + std::to_string(r.type->hi) + "]";
            j += "}";
        }
        j += rows.empty() ? "]" : "\n  ]";
        // VAR_ACCESS: each access path, the variable it names (its rows are
        // those of that instance whose names are it or begin with it and
        // '.' or '['), and whether a host may write through it.
        if (!m.access_paths.empty()) {
            j += ",\n  \"access_paths\": [";
            for (size_t k = 0; k < m.access_paths.size(); ++k) {
                const ConfigTarget &t = m.access_paths[k];
                j += k ? ",\n    " : "\n    ";
                j += "{\"name\": " + json_string(t.access) + ", \"instance\": " + (t.instance.empty() ? "null" : json_string(t.instance)) +
                     ", \"variable\": " + json_string(t.name) + ", \"type\": " + json_string(t.type->display()) +
                     ", \"read_only\": " + (t.read_only ? "true" : "false") + "}";
            }
            j += "\n  ]";
        }
        j += "\n}\n";
        return o;
    }
};

}  // namespace

EmitOutput emit(const Plan &plan, const std::vector<SourceFile> &files, const std::string &header_name) {
    Emitter e{*plan.model, plan, files};
    return e.run(header_name);
}

}  // namespace plcb
