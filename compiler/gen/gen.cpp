// gen.cpp - the program generator.
//
// Every expression is built for a wanted type and returns the type it has
// (the wanted one or a type that widens to it), so the program is well
// typed by construction; the type algebra (widening, the type a literal
// takes next to an operand) is the interpreter's value.h, the one rule the
// language has. Binary operations are always parenthesised: precedence is
// the parser's business and is tested there.
#include "gen.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "../interp/value.h"

namespace plcg {

using plci::K;

std::vector<std::string> Features::names() {
    return {"wide_literals", "left_to_right", "sized_strings", "inout_aliasing", "bit_to_int_transfer",
            "time_negation", "int_real_literals", "cxx_names", "real_to_string", "power_unary",
            "big_int_literal_real", "subrange_defaults", "typed_real_widening", "derived_types",
            "enumerations", "arrays", "structures", "bit_access", "located", "tasks", "inline_enums", "en_eno",
            "real_to_time", "string_to_any", "power_forms", "typed_counters", "bit_writes", "negated_outputs",
            "aggregate_inits", "more_functions", "logger", "case_bit_strings", "block_arrays", "std_formal",
            "aggregate_globals", "block_globals",
            "time_factors", "located_globals"};
}

bool *Features::find(const std::string &n) {
    if (n == "wide_literals") return &wide_literals;
    if (n == "left_to_right") return &left_to_right;
    if (n == "sized_strings") return &sized_strings;
    if (n == "inout_aliasing") return &inout_aliasing;
    if (n == "bit_to_int_transfer") return &bit_to_int_transfer;
    if (n == "time_negation") return &time_negation;
    if (n == "int_real_literals") return &int_real_literals;
    if (n == "cxx_names") return &cxx_names;
    if (n == "real_to_string") return &real_to_string;
    if (n == "power_unary") return &power_unary;
    if (n == "big_int_literal_real") return &big_int_literal_real;
    if (n == "subrange_defaults") return &subrange_defaults;
    if (n == "typed_real_widening") return &typed_real_widening;
    if (n == "derived_types") return &derived_types;
    if (n == "enumerations") return &enumerations;
    if (n == "arrays") return &arrays;
    if (n == "structures") return &structures;
    if (n == "bit_access") return &bit_access;
    if (n == "located") return &located;
    if (n == "tasks") return &tasks;
    if (n == "inline_enums") return &inline_enums;
    if (n == "en_eno") return &en_eno;
    if (n == "real_to_time") return &real_to_time;
    if (n == "string_to_any") return &string_to_any;
    if (n == "power_forms") return &power_forms;
    if (n == "typed_counters") return &typed_counters;
    if (n == "bit_writes") return &bit_writes;
    if (n == "negated_outputs") return &negated_outputs;
    if (n == "aggregate_inits") return &aggregate_inits;
    if (n == "more_functions") return &more_functions;
    if (n == "logger") return &logger;
    if (n == "case_bit_strings") return &case_bit_strings;
    if (n == "block_arrays") return &block_arrays;
    if (n == "std_formal") return &std_formal;
    if (n == "aggregate_globals") return &aggregate_globals;
    if (n == "block_globals") return &block_globals;
    if (n == "time_factors") return &time_factors;
    if (n == "located_globals") return &located_globals;
    return nullptr;
}

std::string Features::describe() const {
    std::string s;
    Features copy = *this;
    for (const auto &n : names()) s += (s.empty() ? "" : ",") + n + "=" + (*copy.find(n) ? "on" : "off");
    return s;
}

Features campaign_features() {
    // Every form is on: a switch goes off here only while a known fault of
    // the compiler in that form is being fixed, with its regression program.
    Features f;
    return f;
}

namespace {

struct Var {
    std::string name;
    K k = K::NONE;
    int len = plci::kMaxString;  // STRING[len]
    std::string fb;              // block type, when an instance
    bool sub = false;            // a subrange lo..hi of the integer type k
    int64_t lo = 0, hi = 0;
    std::string alias;           // declared through this TYPE, which gives k, len, sub, lo, hi
    bool alias_init = false;     // the TYPE (or one it derives from) has an initial value
    int en = -1;                 // a variable of the enumeration enums_[en]
    int agg = -1;                // a global array or structure of the type aggs_[agg]
    std::string at;              // a located global: its location, `%QW3`
    Var() = default;
    Var(std::string n, K type, int l = plci::kMaxString, std::string block = {})
        : name(std::move(n)), k(type), len(l), fb(std::move(block)) {}
};

struct FnSig {
    std::string name;
    K ret;
    int retlen = plci::kMaxString;
    std::vector<Var> in, inout, out;
    bool impure() const { return !inout.empty() || !out.empty(); }
};

struct FbSig {
    std::string name;
    std::vector<Var> in, out, inout;
};

struct Ex {
    std::string text;
    K k;
    int impure = 0;  // calls with side effects inside
    bool lit = false;  // untyped literals only: the context gives the type
    Ex() = default;
    Ex(std::string t, K type, int i = 0, bool l = false) : text(std::move(t)), k(type), impure(i), lit(l) {}
};

const K kElementary[] = {K::BOOL, K::SINT, K::INT, K::DINT, K::LINT, K::USINT, K::UINT, K::UDINT, K::ULINT,
                         K::REAL, K::LREAL, K::TIME, K::DATE, K::TOD, K::DT, K::STRING, K::BYTE, K::WORD,
                         K::DWORD, K::LWORD};

const char *const kCxxNames[] = {"INT8_MAX", "SIZE_MAX", "PLC_API", "value_cell_INT", "class", "NULL", "std",
                                 "errno", "EOF", "INT_MAX", "plc", "uint32_t", "IEC_INT", "config_run__",
                                 "LOGGER_body__", "main", "new", "this"};

class Gen {
public:
    Gen(uint64_t seed, const Features &f) : rng_(seed), f_(f) {}

    Program run() {
        Program p;
        int nfn = below(3), nfb = below(3);
        std::string text;
        if (f_.derived_types && chance(70)) text += types();
        if (f_.enumerations && chance(60)) text += enumerations();
        if (f_.structures && chance(60)) text += structures();
        // A configuration's globals come first: blocks may reach them too.
        bool configured = f_.tasks && chance(35);
        if (configured) make_globals();
        for (int i = 0; i < nfn; ++i) text += function(i);
        for (int i = 0; i < nfb; ++i) text += block(i);
        if (configured) {
            text += configuration();
            // Enough cycles for the slowest task to run a few times.
            p.source = text;
            p.cycles = 12 + below(19);
            return p;
        }
        text += program();
        p.source = text;
        p.cycles = 8 + below(13);
        return p;
    }

private:
    std::mt19937_64 rng_;
    Features f_;
    std::vector<FnSig> fns_;
    std::vector<FbSig> fbs_;
    std::vector<Var> types_;  // TYPE declarations: the type's name in `alias`
    struct EnumSig {
        std::string name;
        std::vector<std::string> items;
        bool inline_decl = false;  // written in its variable's declaration: no name to qualify with
    };
    std::vector<EnumSig> enums_;
    std::vector<Var> evars_;  // enumeration variables of the current POU
    int names_ = 0;

    // The scope of the POU being written.
    std::vector<Var> vars_;            // readable elementary variables
    std::set<std::string> locked_;     // loop counters: read, never written by hand
    std::vector<Var> insts_;           // block instances
    std::vector<Var> decls_;           // declarations of the current POU (VAR)
    size_t callable_fns_ = 0;          // functions this POU may call (no recursion)
    size_t callable_fbs_ = 0;
    bool in_function_ = false;
    std::string fn_name_;
    int loop_depth_ = 0;
    int stmt_budget_ = 0;
    int impure_left_ = 0;              // calls with side effects this statement may still hold

    int below(int n) { return n <= 1 ? 0 : static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T &pick(const std::vector<T> &v) { return v[static_cast<size_t>(below(static_cast<int>(v.size())))]; }
    __int128 between(__int128 lo, __int128 hi) {
        unsigned __int128 span = static_cast<unsigned __int128>(hi - lo) + 1;
        unsigned __int128 r = (static_cast<unsigned __int128>(rng_()) << 64) | rng_();
        return span == 0 ? lo + static_cast<__int128>(r) : lo + static_cast<__int128>(r % span);
    }

    std::string fresh(const char *stem) {
        if (f_.cxx_names && chance(15)) {
            std::string n = kCxxNames[below(static_cast<int>(std::size(kCxxNames)))];
            n += "_" + std::to_string(names_++);
            if (chance(50)) n = kCxxNames[below(static_cast<int>(std::size(kCxxNames)))];
            if (!used_.count(upper(n))) {
                used_.insert(upper(n));
                return n;
            }
        }
        std::string n = std::string(stem) + std::to_string(names_++);
        used_.insert(upper(n));
        return n;
    }
    std::set<std::string> used_;

    static std::string upper(std::string s) {
        for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    K any_type() { return kElementary[below(static_cast<int>(std::size(kElementary)))]; }
    K int_type() {
        static const K t[] = {K::SINT, K::INT, K::DINT, K::LINT, K::USINT, K::UINT, K::UDINT, K::ULINT};
        return t[below(8)];
    }
    K bit_type() {
        static const K t[] = {K::BYTE, K::WORD, K::DWORD, K::LWORD};
        return t[below(4)];
    }

    std::string type_text(K k, int len) {
        if (k == K::STRING && len != plci::kMaxString) return "STRING[" + std::to_string(len) + "]";
        return plci::type_name(k);
    }
    int string_len() { return f_.sized_strings && chance(50) ? 1 + below(12) : plci::kMaxString; }

    // ---------------- literals ----------------

    static std::string int_text(__int128 v) {
        if (v == 0) return "0";
        bool neg = v < 0;
        unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
        std::string s;
        while (u) { s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10))); u /= 10; }
        return neg ? "-" + s : s;
    }

    std::string based(unsigned __int128 u, int base) {
        static const char *digits = "0123456789ABCDEF";
        std::string s;
        do { s.insert(s.begin(), digits[static_cast<int>(u % static_cast<unsigned>(base))]); u /= static_cast<unsigned>(base); } while (u);
        return std::to_string(base) + "#" + s;
    }

    // An interesting integer of type k: bounds, small values, anything.
    __int128 int_value(K k) {
        __int128 lo = plci::min_of(k), hi = plci::max_of(k);
        switch (below(6)) {
            case 0: return chance(50) ? lo : hi;
            case 1: return std::max(lo, std::min(hi, static_cast<__int128>(below(21) - 10)));
            case 2: return std::max(lo, std::min(hi, static_cast<__int128>(below(2001) - 1000)));
            default: return between(lo, hi);
        }
    }

    // The text of a literal of value v; negative values are a unary minus
    // on the literal, so they are parenthesised.
    std::string int_literal(__int128 v, K k, bool typed) {
        std::string body;
        if (v >= 0 && chance(30)) body = based(static_cast<unsigned __int128>(v), chance(50) ? 16 : chance(50) ? 2 : 8);
        else {
            body = int_text(v < 0 ? -v : v);
            if (body.size() > 4 && chance(30)) body.insert(body.size() - 3, "_");
        }
        last_untyped_ = !typed;
        if (typed) return std::string(plci::type_name(k)) + "#" + (v < 0 ? "-" : "") + body;
        return v < 0 ? "(-" + body + ")" : body;
    }

    bool last_untyped_ = false;  // whether the last number literal written was untyped

    std::string real_literal(K k, bool typed = false) {
        static const char *const forms[] = {"0.0", "1.5", "-2.25", "1.0E-3", "3.0E2", "0.1", "100.0", "-0.5",
                                            "7.75", "1.0E10", "-1.0E-7", "2.5"};
        std::string t = forms[below(static_cast<int>(std::size(forms)))];
        last_untyped_ = false;
        if (typed || chance(20)) t = std::string(plci::type_name(k)) + "#" + t;
        else {
            last_untyped_ = true;
            if (t[0] == '-') t = "(" + t + ")";
        }
        return t;
    }

    std::string duration(int64_t max_ms) {
        int64_t ms = below(static_cast<int>(max_ms));
        if (chance(10)) return "T#0s";
        std::string t = "T#";
        if (chance(15)) t += "-";
        int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, r = ms % 1000;
        if (chance(20) && ms % 100 == 0 && ms < 60000) return t + std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + "s";
        if (h) t += std::to_string(h) + "h";
        if (m) t += std::to_string(m) + "m";
        if (s) t += std::to_string(s) + "s";
        if (r || (!h && !m && !s)) t += std::to_string(r) + "ms";
        return t;
    }

    static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
    std::string date_part() {
        // Within the 32-bit seconds of the runtime's layout.
        int y = 1970 + below(67), m = 1 + below(12), d = 1 + below(28);
        return std::to_string(y) + "-" + two(m) + "-" + two(d);
    }
    std::string clock_part() {
        std::string t = two(below(24)) + ":" + two(below(60)) + ":" + two(below(60));
        if (chance(30)) t += "." + std::to_string(below(10));
        return t;
    }

    std::string string_literal() {
        static const char *const words[] = {"", "a", "abc", "Hello", "x y", "$$", "$'q$'", "12", "-7", "TRUE",
                                            "0123456789abcdef", "T#1s", "$N", "zz"};
        return std::string("'") + words[below(static_cast<int>(std::size(words)))] + "'";
    }

    // Above 0 while writing where an untyped literal would have no type of
    // its own to take (the first input of a generic function).
    int typed_ = 0;

    std::string literal(K k) {
        // A bit-string literal is typed: on its own it would be an integer.
        if (plci::is_int(k) || plci::is_bit(k)) return int_literal(int_value(k), k, typed_ > 0 || plci::is_bit(k) || chance(25));
        if (plci::is_real(k)) return real_literal(k, typed_ > 0);
        switch (k) {
            case K::BOOL: return chance(50) ? "TRUE" : "FALSE";
            case K::TIME: return duration(chance(70) ? 400 : 100000000);
            case K::DATE: return "D#" + date_part();
            case K::TOD: return "TOD#" + clock_part();
            case K::DT: return "DT#" + date_part() + "-" + clock_part();
            case K::STRING: return string_literal();
            default: return "0";
        }
    }

    // ---------------- expressions ----------------

    // Variables readable as type k (or as a type widening to it).
    std::vector<const Var *> readable(K k, bool exact) {
        std::vector<const Var *> r;
        for (const auto &v : vars_)
            if (v.k == k || (!exact && plci::widens(v.k, k))) r.push_back(&v);
        for (const auto &inst : insts_) {
            std::vector<Var> outs = outputs_of(inst.fb);
            const auto &leaves = fb_agg_outputs_[inst.fb];
            outs.insert(outs.end(), leaves.begin(), leaves.end());
            for (const auto &o : outs)
                if ((o.k == k || (!exact && plci::widens(o.k, k))) && o.en < 0) r.push_back(new_member(inst, o));
        }
        return r;
    }
    std::vector<std::unique_ptr<Var>> members_;
    const Var *new_member(const Var &inst, const Var &o) {
        members_.push_back(std::make_unique<Var>(Var{inst.name + "." + o.name, o.k, o.len, ""}));
        return members_.back().get();
    }

    // A standard counter's name without its type (CTU_DINT: CTU), and the
    // type it counts in *k; empty when fb is no counter.
    static std::string counter_kind(const std::string &fb, K *k) {
        std::string base = fb.substr(0, fb.find('_'));
        if (base != "CTU" && base != "CTD" && base != "CTUD") return "";
        *k = fb.size() == base.size() ? K::INT : plci::type_by_name(fb.substr(base.size() + 1));
        return *k == K::NONE ? "" : base;
    }

    std::vector<Var> outputs_of(const std::string &fb) {
        if (fb == "TON" || fb == "TOF" || fb == "TP") return {{"Q", K::BOOL}, {"ET", K::TIME}};
        K ck = K::NONE;
        std::string counter = counter_kind(fb, &ck);
        if (counter == "CTU" || counter == "CTD") return {{"Q", K::BOOL}, {"CV", ck}};
        if (counter == "CTUD") return {{"QU", K::BOOL}, {"QD", K::BOOL}, {"CV", ck}};
        if (fb == "R_TRIG" || fb == "F_TRIG") return {{"Q", K::BOOL}};
        if (fb == "SR" || fb == "RS") return {{"Q1", K::BOOL}};
        for (const auto &s : fbs_)
            if (s.name == fb) return s.out;
        return {};
    }

    Ex var_or_literal(K k, bool exact) {
        auto r = readable(k, exact);
        if (!r.empty() && chance(70)) {
            const Var *v = r[static_cast<size_t>(below(static_cast<int>(r.size())))];
            return {v->name, v->k};
        }
        last_untyped_ = false;
        std::string t = literal(k);
        return {t, k, 0, last_untyped_ && (plci::is_num(k) || plci::is_bit(k))};
    }

    // An expression with a type of its own: no untyped literal alone.
    Ex typed_expr(K k, int depth, bool exact) {
        ++typed_;
        Ex e = expr(k, depth, exact);
        --typed_;
        if (e.lit) e = {literal_typed(k), k};
        return e;
    }
    std::string literal_typed(K k) {
        ++typed_;
        std::string t = literal(k);
        --typed_;
        return t;
    }

    Ex expr(K k, int depth, bool exact = false) {
        if (depth <= 0 || chance(25)) return var_or_literal(k, exact);
        if (k == K::BOOL) return bool_expr(depth);
        if (plci::is_int(k) || plci::is_real(k)) return num_expr(k, depth, exact);
        if (plci::is_bit(k)) return bit_expr(k, depth, exact);
        if (k == K::STRING) return string_expr(depth);
        if (k == K::TIME) return time_expr(depth);
        if (f_.string_to_any && (k == K::DATE || k == K::TOD || k == K::DT) && chance(15)) {
            Ex a = any_text_for(k, depth);
            return {std::string("STRING_TO_") + plci::type_name(k) + "(" + a.text + ")", k, a.impure};
        }
        if (k == K::TOD) {
            if (chance(20)) return {std::string(chance(50) ? "ADD" : "SUB") + "_TOD_TIME(" + expr(K::TOD, depth - 1, true).text + ", " + small_time() + ")", K::TOD};
            if (chance(40)) return {"DT_TO_TOD(" + expr(K::DT, depth - 1, true).text + ")", K::TOD};
            return {"(" + expr(K::TOD, depth - 1, true).text + (chance(50) ? " + " : " - ") + small_time() + ")", K::TOD};
        }
        if (k == K::DATE) return {"DT_TO_DATE(" + expr(K::DT, depth - 1, true).text + ")", K::DATE};
        if (k == K::DT) {
            if (chance(20)) return {"CONCAT_DATE_TOD(" + var_or_literal(K::DATE, true).text + ", " + var_or_literal(K::TOD, true).text + ")", K::DT};
            if (chance(20)) return {std::string(chance(50) ? "ADD" : "SUB") + "_DT_TIME(" + var_or_literal(K::DT, true).text + ", " + small_time() + ")", K::DT};
            if (chance(50)) return {"(" + var_or_literal(K::DT, true).text + " + " + small_time() + ")", K::DT};
            return var_or_literal(K::DT, true);
        }
        return var_or_literal(k, exact);
    }

    std::string small_time() { return duration(chance(50) ? 5000 : 10000000); }

    Ex call_fn(K k, int depth, bool exact) {
        std::vector<const FnSig *> c;
        for (size_t i = 0; i < callable_fns_; ++i) {
            const FnSig &f = fns_[i];
            if ((f.ret == k || (!exact && plci::widens(f.ret, k))) && (!f.impure() || impure_left_ > 0)) c.push_back(&f);
        }
        if (c.empty()) return var_or_literal(k, exact);
        const FnSig &f = *c[static_cast<size_t>(below(static_cast<int>(c.size())))];
        int impure = f.impure() ? 1 : 0;
        if (impure) --impure_left_;
        bool formal = chance(40);
        std::vector<std::string> parts;
        std::set<std::string> bound;
        for (const auto &p : f.in) {
            if (formal && chance(20)) continue;  // left out: its initial value
            Ex a = expr(p.k, depth - 1);
            impure += a.impure;
            parts.push_back(formal ? p.name + " := " + a.text : a.text);
        }
        if (!formal && parts.size() != f.in.size()) formal = true;
        for (const auto &p : f.inout) {
            const Var *v = writable(p.k, p.len, bound);
            if (!v) return var_or_literal(k, exact);
            bound.insert(v->name);
            parts.push_back(formal ? p.name + " := " + v->name : v->name);
        }
        if (formal)
            for (const auto &p : f.out) {
                if (chance(30)) continue;
                std::string b = output_binding(p, bound);
                if (!b.empty()) parts.push_back(b);
            }
        // A function with EN FALSE does not run; ENO says whether it did.
        if (formal && f_.en_eno && chance(25)) impure += en_eno_bindings(parts, bound);
        std::string t = f.name + "(";
        for (size_t i = 0; i < parts.size(); ++i) t += (i ? ", " : "") + parts[i];
        return {t + ")", f.ret, impure};
    }

    // A variable of exactly type k that may be written. `bound` holds those
    // already bound to this call: reused only where aliasing is wanted.
    const Var *writable(K k, int len, const std::set<std::string> &bound, bool widening = false) {
        std::vector<const Var *> c;
        for (const auto &v : vars_) {
            if (locked_.count(v.name) || (in_function_ && is_input(v.name))) continue;
            if (v.sub && !widening) continue;  // an in-out takes a variable of its own type
            if (!(v.k == k || (widening && plci::widens(k, v.k)))) continue;
            if (k == K::STRING && !widening && v.len != len) continue;
            if (bound.count(v.name) && !f_.inout_aliasing) continue;
            if (bound.count("#" + root_of(v.name))) continue;  // a bit of it is bound
            c.push_back(&v);
        }
        if (c.empty()) return nullptr;
        return c[static_cast<size_t>(below(static_cast<int>(c.size())))];
    }
    std::set<std::string> inputs_;
    bool is_input(const std::string &n) const { return inputs_.count(n) > 0; }

    // `p => v` for an output p: to a variable it widens to or, for a BOOL,
    // to one bit of an integer or bit string, perhaps negated (`NOT Q =>
    // x`, of a BOOL into a BOOL). The variable joins `bound`, so that no
    // two outputs of one call write it; empty when none is left.
    std::string output_binding(const Var &p, std::set<std::string> &bound) {
        bool negated = p.k == K::BOOL && f_.negated_outputs && chance(25);
        std::string prefix = negated ? "NOT " : "";
        if (p.k == K::BOOL && f_.bit_access && f_.bit_writes && chance(20)) {
            std::vector<const Var *> c = bit_targets(bound);
            if (!c.empty()) {
                const Var &v = *pick(c);
                bound.insert(v.name);
                // Another element of its array may be this one: no other
                // output of the call goes into the same variable at all.
                bound.insert("#" + root_of(v.name));
                return prefix + p.name + " => " + v.name + "." + std::to_string(bit_number(v.k));
            }
        }
        const Var *v = writable(p.k, p.len, bound, true);
        if (!v) return "";
        bound.insert(v->name);
        if (v->k != K::BOOL) prefix.clear();
        return prefix + p.name + " => " + v->name;
    }

    // Integers and bit strings of the current POU whose bits may be
    // written (of derived types and subranges too, which clamp the result):
    // not loop counters nor a function's inputs, not bound in the call
    // being written.
    std::vector<const Var *> bit_targets(const std::set<std::string> &bound) {
        std::set<std::string> roots;
        for (const auto &b : bound) roots.insert(root_of(b[0] == '#' ? b.substr(1) : b));
        std::vector<const Var *> c;
        for (const auto &v : vars_)
            if ((plci::is_int(v.k) || plci::is_bit(v.k)) && v.en < 0 && !locked_.count(v.name) && !(in_function_ && is_input(v.name)) && !roots.count(root_of(v.name)))
                c.push_back(&v);
        return c;
    }
    // The variable a path starts from: `a` of `a[i].m`.
    static std::string root_of(const std::string &path) { return path.substr(0, path.find_first_of("[.")); }
    int bit_number(K k) { return chance(30) ? plci::bits(k) - 1 : below(plci::bits(k)); }

    // `x.N := c`: one bit written, the others kept.
    std::string bit_write(int ind) {
        std::vector<const Var *> c = bit_targets({});
        if (c.empty()) return "";
        const Var v = *pick(c);  // a copy: the value may add variables
        impure_left_ = f_.left_to_right ? 2 : 0;
        std::string bit = std::to_string(bit_number(v.k));
        Ex e = expr(K::BOOL, 2);
        return indent(ind) + v.name + "." + bit + " := " + e.text + ";\n";
    }

    Ex num_expr(K k, int depth, bool exact) {
        bool real = plci::is_real(k);
        switch (below(13)) {
            case 0: case 1: case 2: {
                // a op b: the operands of the one type, or of types whose
                // common type widens to k.
                static const char *const ops[] = {" + ", " - ", " * ", " / ", " MOD "};
                const char *op = ops[below(real ? 4 : 5)];
                K ka = k, kb = k;
                if (!exact && chance(40)) {
                    // A narrower operand on either side.
                    K n = narrower(k);
                    if (n != K::NONE) (chance(50) ? ka : kb) = n;
                }
                Ex a = expr(ka, depth - 1, true), b = expr(kb, depth - 1, true);
                if (a.lit && b.lit) b = typed_expr(kb, depth - 1, true);
                // An untyped literal of the wider side next to the narrower
                // one would take its type from the narrower operand: that
                // form is written on purpose below (case 3).
                if (ka != kb) {
                    if (a.lit) a = typed_expr(ka, depth - 1, true);
                    if (b.lit) b = typed_expr(kb, depth - 1, true);
                    // A typed REAL literal next to an LREAL.
                    if (!f_.typed_real_widening && (ka == K::REAL || kb == K::REAL) &&
                        (a.text.rfind("REAL#", 0) == 0 || b.text.rfind("REAL#", 0) == 0 ||
                         a.text.rfind("(REAL#", 0) == 0 || b.text.rfind("(REAL#", 0) == 0))
                        return var_or_literal(k, exact);
                }
                K r = plci::common(a.k, b.k);
                return {"(" + a.text + op + b.text + ")", r, a.impure + b.impure};
            }
            case 3: {
                // A literal next to a narrower operand: its type is the
                // operand's own, or a widening of it when it does not fit.
                K n = narrower(k);
                if (n == K::NONE || exact) break;
                Ex a = typed_expr(n, depth - 1, true);
                __int128 v = f_.wide_literals ? int_value(k) : int_value(n);
                // An integer literal next to a real.
                if (plci::is_real(n)) v = f_.big_int_literal_real ? int_value(K::LINT) : below(2001) - 1000;
                K r = plci::literal_next_to(n, v, false);
                if (r == K::NONE || !plci::widens(r, k)) break;
                bool left = chance(50);
                std::string lit = int_literal(v, n, false);
                return {"(" + (left ? lit : a.text) + (chance(50) ? " + " : " - ") + (left ? a.text : lit) + ")", r, a.impure};
            }
            case 4: {
                if (!real || !f_.int_real_literals || exact) break;
                // An integer next to a real literal widens to a real.
                K n = k == K::REAL ? (chance(50) ? K::INT : K::SINT) : (chance(50) ? K::DINT : K::UINT);
                Ex a = expr(n, depth - 1, true);
                K r = plci::literal_next_to(n, 0, true);
                if (r == K::NONE || !plci::widens(r, k)) break;
                return {"(" + a.text + " * " + real_literal(r) + ")", r, a.impure};
            }
            case 5: return call_fn(k, depth, exact);
            case 6: return conversion_to(k, depth);
            case 7: {
                // Literals alone take the context's type.
                if (exact && k != K::DINT && k != K::LREAL) break;
                static const char *const ops[] = {" + ", " * ", " - ", " / "};
                int nops = plci::is_unsigned(k) ? 2 : 4;
                return {"(" + std::to_string(below(10)) + ops[below(nops)] + std::to_string(1 + below(9)) + ")", k, 0, true};
            }
            case 8: {
                Ex a = typed_expr(k, depth - 1, true);
                if (plci::is_signed(k) || real) return {"(-" + a.text + ")", k, a.impure};
                return {"ABS(" + a.text + ")", k, a.impure};
            }
            case 9: {
                static const char *const fns[] = {"MAX", "MIN", "ADD", "MUL", "LIMIT", "SEL", "MUX"};
                std::string fn = fns[below(7)];
                std::vector<Ex> args;
                int n = fn == "LIMIT" ? 3 : fn == "SEL" ? 2 : 2 + below(2);
                for (int i = 0; i < n; ++i) args.push_back(i == 0 ? typed_expr(k, depth - 1, true) : expr(k, depth - 1, true));
                std::string t = fn + "(";
                int impure = 0;
                if (f_.std_formal && chance(30)) {
                    // By name, in any order: still evaluated as written.
                    std::vector<std::string> parts;
                    if (fn == "SEL" || fn == "MUX") {
                        Ex g = fn == "SEL" ? expr(K::BOOL, depth - 1) : expr(K::INT, depth - 1, true);
                        impure += g.impure;
                        parts.push_back((fn == "SEL" ? "G := " : "K := ") + g.text);
                    }
                    static const char *const limit[] = {"MN", "IN", "MX"};
                    for (size_t i = 0; i < args.size(); ++i) {
                        std::string name = fn == "LIMIT" ? limit[i]
                                           : fn == "SEL" || fn == "MUX" ? "IN" + std::to_string(i)
                                                                        : "IN" + std::to_string(i + 1);
                        parts.push_back(name + " := " + args[i].text);
                        impure += args[i].impure;
                    }
                    for (size_t i = parts.size(); i > 1; --i)
                        std::swap(parts[i - 1], parts[static_cast<size_t>(below(static_cast<int>(i)))]);
                    for (size_t i = 0; i < parts.size(); ++i) t += (i ? ", " : "") + parts[i];
                    return {t + ")", k, impure};
                }
                if (fn == "SEL") t += expr(K::BOOL, depth - 1).text + ", ";
                if (fn == "MUX") t += expr(K::INT, depth - 1, true).text + ", ";
                for (size_t i = 0; i < args.size(); ++i) { t += (i ? ", " : "") + args[i].text; impure += args[i].impure; }
                return {t + ")", k, impure};
            }
            case 11: {
                // The other standard functions with a result of type k.
                std::vector<std::string> forms;
                if (k == K::INT) {
                    forms.push_back("LEN(" + expr(K::STRING, depth - 1).text + ")");
                    forms.push_back("FIND(" + expr(K::STRING, depth - 1).text + ", " + expr(K::STRING, depth - 1).text + ")");
                }
                if (k == K::DINT) forms.push_back("TRUNC(" + typed_expr(K::REAL, depth - 1, true).text + ")");
                if (k == K::LINT) forms.push_back("TRUNC(" + typed_expr(K::LREAL, depth - 1, true).text + ")");
                if (real) {
                    forms.push_back("SQRT(" + typed_expr(k, depth - 1, true).text + ")");
                    forms.push_back("EXPT(" + typed_expr(k, depth - 1, true).text + ", " + std::to_string(below(4)) + ")");
                }
                forms.push_back("MOVE(" + typed_expr(k, depth - 1, true).text + ")");
                if (f_.more_functions && real) {
                    static const char *const fns[] = {"LN", "LOG", "EXP", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN"};
                    std::string fn = fns[below(9)];
                    forms.push_back(fn + "(" + typed_expr(k, depth - 1, true).text + ")");
                }
                if (f_.more_functions && plci::is_int(k)) {
                    K from = chance(50) ? K::REAL : K::LREAL;
                    forms.push_back(std::string(plci::type_name(from)) + "_TRUNC_" + plci::type_name(k) + "(" +
                                    typed_expr(from, depth - 1, true).text + ")");
                }
                if (!exact || forms.size() > 1) {
                    forms.push_back("SUB(" + typed_expr(k, depth - 1, true).text + ", " + expr(k, depth - 1, true).text + ")");
                    forms.push_back("DIV(" + typed_expr(k, depth - 1, true).text + ", " + expr(k, depth - 1, true).text + ")");
                }
                return {pick(forms), k};
            }
            case 10: {
                if (!real) break;
                if (f_.power_forms && chance(40)) return literal_base_power(k, depth);
                Ex a = typed_expr(k, depth - 1, true);
                Ex b = chance(50) ? expr(k, depth - 1, true) : Ex{std::to_string(below(4)), K::DINT};
                if (f_.power_unary && chance(30)) return {"(-" + a.text + " ** " + b.text + ")", k, a.impure + b.impure};
                return {"(" + a.text + " ** " + b.text + ")", k, a.impure + b.impure};
            }
            default: break;
        }
        return var_or_literal(k, exact);
    }

    // `2.0 ** x`: a literal base takes the type the context gives the
    // power (REAL in `r := 2.0 ** l`), whatever the exponent's type is; a
    // typed base keeps its own.
    Ex literal_base_power(K k, int depth) {
        static const K exponents[] = {K::REAL, K::LREAL, K::SINT, K::INT, K::DINT, K::UINT, K::LINT};
        static const char *const bases[] = {"2.0", "0.5", "10.0", "1.5", "3.0", "1.0E-2"};
        K ek = exponents[below(static_cast<int>(std::size(exponents)))];
        std::string base = bases[below(static_cast<int>(std::size(bases)))];
        if (chance(25)) {
            Ex b = typed_expr(ek, depth - 1, true);
            return {"(" + std::string(plci::type_name(k)) + "#" + base + " ** " + b.text + ")", k, b.impure};
        }
        // A bare literal base beside a real exponent takes the exponent's
        // type: an LREAL exponent would make the power an LREAL, which a
        // REAL place refuses.
        if (k == K::REAL && ek == K::LREAL) ek = K::REAL;
        Ex b = typed_expr(ek, depth - 1, true);
        return {"(" + base + " ** " + b.text + ")", k, b.impure, true};
    }

    // A type that widens to k, or NONE.
    K narrower(K k) {
        std::vector<K> c;
        for (K t : kElementary)
            if (t != k && plci::widens(t, k) && (f_.int_real_literals || !plci::is_real(k) || plci::is_real(t)))
                c.push_back(t);
        return c.empty() ? K::NONE : c[static_cast<size_t>(below(static_cast<int>(c.size())))];
    }

    Ex bit_expr(K k, int depth, bool exact) {
        switch (below(6)) {
            case 0: case 1: {
                static const char *const ops[] = {" AND ", " OR ", " XOR "};
                Ex a = expr(k, depth - 1, true), b = expr(k, depth - 1, exact);
                return {"(" + a.text + ops[below(3)] + b.text + ")", k, a.impure + b.impure};
            }
            case 2: {
                Ex a = expr(k, depth - 1, true);
                return {"(NOT " + a.text + ")", k, a.impure};
            }
            case 3: {
                static const char *const fns[] = {"SHL", "SHR", "ROL", "ROR"};
                Ex a = expr(k, depth - 1, true);
                return {std::string(fns[below(4)]) + "(" + a.text + ", " + std::to_string(below(plci::bits(k) + 3)) + ")", k, a.impure};
            }
            case 4: return conversion_to(k, depth);
            default: return call_fn(k, depth, true);
        }
    }

    Ex bool_expr(int depth) {
        if (f_.bit_access && chance(10)) return bit_read();
        switch (below(7)) {
            case 0: case 1: {
                // A comparison of two values of one type.
                K t = any_type();
                if (t == K::BOOL) t = K::INT;
                static const char *const ops[] = {" < ", " <= ", " > ", " >= ", " = ", " <> "};
                Ex a = typed_expr(t, depth - 1, true);
                Ex b = expr(t, depth - 1, plci::is_real(t) && !f_.int_real_literals);
                if (f_.more_functions && chance(25)) {
                    // The comparisons as functions: GT(a, b, c) is a > b AND b > c.
                    static const char *const fns[] = {"GT", "GE", "EQ", "LE", "LT", "NE"};
                    std::string fn = fns[below(6)];
                    std::string t3 = fn != "NE" && chance(40) ? ", " + expr(t, depth - 1, true).text : "";
                    return {fn + "(" + a.text + ", " + b.text + t3 + ")", K::BOOL, a.impure + b.impure};
                }
                return {"(" + a.text + ops[below(6)] + b.text + ")", K::BOOL, a.impure + b.impure};
            }
            case 2: {
                if (!f_.wide_literals) break;
                // An out-of-range literal compared with a narrow operand.
                K n = chance(50) ? K::INT : chance(50) ? K::USINT : K::SINT;
                Ex a = expr(n, depth - 1, true);
                __int128 v = chance(50) ? int_value(K::DINT) : (chance(50) ? -1 : 40000);
                return {"(" + a.text + (chance(50) ? " < " : " = ") + int_literal(v, n, false) + ")", K::BOOL, a.impure};
            }
            case 3: case 4: {
                static const char *const ops[] = {" AND ", " OR ", " XOR ", " & "};
                Ex a = expr(K::BOOL, depth - 1), b = expr(K::BOOL, depth - 1);
                return {"(" + a.text + ops[below(4)] + b.text + ")", K::BOOL, a.impure + b.impure};
            }
            case 5: {
                Ex a = expr(K::BOOL, depth - 1);
                return {"(NOT " + a.text + ")", K::BOOL, a.impure};
            }
            default: return conversion_to(K::BOOL, depth);
        }
        return var_or_literal(K::BOOL, false);
    }

    Ex string_expr(int depth) {
        auto s = [&]() { return expr(K::STRING, depth - 1); };
        auto i = [&]() { return expr(K::INT, depth - 1, true).text; };
        switch (below(9)) {
            case 0: { Ex a = s(), b = s(); return {"CONCAT(" + a.text + ", " + b.text + ")", K::STRING, a.impure + b.impure}; }
            case 1: { Ex a = s(); return {"LEFT(" + a.text + ", " + small_int() + ")", K::STRING, a.impure}; }
            case 2: { Ex a = s(); return {"RIGHT(" + a.text + ", " + small_int() + ")", K::STRING, a.impure}; }
            case 3: { Ex a = s(); return {"MID(" + a.text + ", " + small_int() + ", " + small_int() + ")", K::STRING, a.impure}; }
            case 4: { Ex a = s(), b = s(); return {"INSERT(" + a.text + ", " + b.text + ", " + small_int() + ")", K::STRING, a.impure + b.impure}; }
            case 5: { Ex a = s(); return {"DELETE(" + a.text + ", " + small_int() + ", " + small_int() + ")", K::STRING, a.impure}; }
            case 6: { Ex a = s(), b = s(); return {"REPLACE(" + a.text + ", " + b.text + ", " + small_int() + ", " + small_int() + ")", K::STRING, a.impure + b.impure}; }
            case 7: return conversion_to(K::STRING, depth);
            default: (void)i; return call_fn(K::STRING, depth, true);
        }
    }

    std::string small_int() { return chance(80) ? std::to_string(below(9)) : "(-" + std::to_string(1 + below(3)) + ")"; }

    Ex time_expr(int depth) {
        switch (below(9)) {
            case 0: case 1: {
                Ex a = expr(K::TIME, depth - 1), b = expr(K::TIME, depth - 1);
                return {"(" + a.text + (chance(50) ? " + " : " - ") + b.text + ")", K::TIME, a.impure + b.impure};
            }
            case 2: {
                Ex a = expr(K::TIME, depth - 1);
                if (f_.time_factors && chance(40)) {
                    // A factor or divisor of any integer type and size: the
                    // product may pass 64 bits of nanoseconds.
                    std::string op = chance(50) ? " * " : " / ";
                    bool fn = chance(40);
                    Ex n = typed_expr(int_type(), depth - 1, true);
                    if (fn) return {std::string(op == " * " ? "MUL_TIME(" : "DIV_TIME(") + a.text + ", " + n.text + ")", K::TIME, a.impure + n.impure};
                    return {"(" + a.text + op + n.text + ")", K::TIME, a.impure + n.impure};
                }
                return {"(" + a.text + (chance(50) ? " * " : " / ") + std::to_string(below(4)) + ")", K::TIME, a.impure};
            }
            case 3: {
                static const K t[] = {K::DATE, K::TOD, K::DT};
                K k = t[below(3)];
                return {"(" + var_or_literal(k, true).text + " - " + var_or_literal(k, true).text + ")", K::TIME};
            }
            case 4: {
                if (!f_.time_negation) break;
                Ex a = expr(K::TIME, depth - 1);
                return {"(-" + a.text + ")", K::TIME, a.impure};
            }
            case 5:
                if (f_.real_to_time && chance(30)) return real_to_time(depth);
                return conversion_to(K::TIME, depth);
            case 6: return call_fn(K::TIME, depth, true);
            case 7: {
                switch (below(6)) {
                    case 0: return {"ADD_TIME(" + expr(K::TIME, depth - 1).text + ", " + expr(K::TIME, depth - 1).text + ")", K::TIME};
                    case 1: return {"SUB_TIME(" + expr(K::TIME, depth - 1).text + ", " + expr(K::TIME, depth - 1).text + ")", K::TIME};
                    case 2: return {"MUL_TIME(" + expr(K::TIME, depth - 1).text + ", " + std::to_string(below(4)) + ")", K::TIME};
                    case 3: return {"DIV_TIME(" + expr(K::TIME, depth - 1).text + ", " + std::to_string(below(4)) + ")", K::TIME};
                    case 4: return {"SUB_TOD_TOD(" + var_or_literal(K::TOD, true).text + ", " + var_or_literal(K::TOD, true).text + ")", K::TIME};
                    default: return {"SUB_DATE_DATE(" + var_or_literal(K::DATE, true).text + ", " + var_or_literal(K::DATE, true).text + ")", K::TIME};
                }
            }
            default: break;
        }
        return var_or_literal(K::TIME, true);
    }

    // REAL_TO_TIME and LREAL_TO_TIME of milliseconds at the edges: below a
    // nanosecond (rounded), at and beyond the TIME range (clamped), NaN.
    Ex real_to_time(int depth) {
        K r = chance(50) ? K::REAL : K::LREAL;
        std::string fn = std::string(plci::type_name(r)) + "_TO_TIME(";
        static const char *const edges[] = {"1.0E13", "-1.0E13", "2.147483647E12", "-2.147483648E12",
                                            "2.1474836479E12", "1.0E-7", "6.0E-7", "-6.0E-7", "5.0E-4",
                                            "1.0E30", "-3.0E38", "123.4567891"};
        std::string lit = std::string(plci::type_name(r)) + "#" + edges[below(static_cast<int>(std::size(edges)))];
        switch (below(4)) {
            case 0: return {fn + lit + ")", K::TIME};
            case 1: return {fn + "SQRT(" + std::string(plci::type_name(r)) + "#-1.0))", K::TIME};
            case 2: {
                Ex a = typed_expr(r, depth - 1, true);
                return {fn + "(" + a.text + " * " + lit + "))", K::TIME, a.impure};
            }
            default: {
                Ex a = typed_expr(r, depth - 1, true);
                return {fn + a.text + ")", K::TIME, a.impure};
            }
        }
    }

    // FROM_TO_k(x) for a source type the conversion is defined on here.
    Ex conversion_to(K k, int depth) {
        std::vector<K> from;
        for (K s : kElementary) {
            if (s == k) continue;
            if (allowed_conversion(s, k)) from.push_back(s);
        }
        if (from.empty()) return var_or_literal(k, true);
        K s = from[static_cast<size_t>(below(static_cast<int>(from.size())))];
        Ex a;
        bool round_trip = plci::is_int(k) || k == K::BOOL || k == K::TIME;
        if (s == K::STRING && f_.string_to_any && (!round_trip || chance(60))) {
            a = any_text_for(k, depth);
        } else if (s == K::STRING) {
            // Text that is a value of k: a round trip through its own text.
            Ex inner = expr(k, depth - 1, true);
            a = {std::string(plci::type_name(k)) + "_TO_STRING(" + inner.text + ")", K::STRING, inner.impure};
        } else {
            a = expr(s, depth - 1, true);
        }
        return {std::string(plci::type_name(s)) + "_TO_" + plci::type_name(k) + "(" + a.text + ")", k, a.impure};
    }

    // Text for STRING_TO_k: a literal of k (prefixed or not, blanks around
    // it), a near miss of one, text of another type, or any string at all.
    Ex any_text_for(K k, int depth) {
        int r = below(100);
        if (r < 15) return expr(K::STRING, depth - 1);
        std::string t = r < 55 ? valid_text(k) : r < 85 ? near_miss(valid_text(k)) : valid_text(any_type());
        std::string q;
        for (char c : t) q += c == '$' ? "$$" : c == '\'' ? "$'" : std::string(1, c);
        return {"'" + q + "'", K::STRING};
    }

    std::string valid_text(K k) {
        using namespace plci;
        std::string prefix = std::string(type_name(k)) + "#";
        std::string t;
        if (is_int(k) || is_bit(k)) {
            __int128 v = int_value(k);
            t = v < 0 ? "-" + int_text(-v) : chance(30) ? based(static_cast<unsigned __int128>(v), chance(50) ? 16 : 2) : int_text(v);
            if (t.size() > 3 && chance(20)) t.insert(t.size() - 2, "_");
            if (chance(25)) t = prefix + t;
        } else if (is_real(k)) {
            static const char *const forms[] = {"1.5", "-2.25", "1.0E-3", "3.0E2", "2E-3", "0.1", "1.0E20", "-7.75",
                                                "NaN", "INF", "-INF", "3.0E38", "1.0E300", "0.0", "1", "-12"};
            t = forms[below(static_cast<int>(std::size(forms)))];
            if (chance(25)) t = prefix + t;
        } else if (k == K::BOOL) {
            static const char *const forms[] = {"TRUE", "FALSE", "true", "False", "1", "0", "BOOL#TRUE", "BOOL#0"};
            t = forms[below(static_cast<int>(std::size(forms)))];
        } else if (k == K::STRING) {
            t = "text";
        } else {
            t = literal(k);  // TIME, DATE, TOD and DT keep their prefix
            if (chance(20)) {
                static const char *const longer[] = {"TIME#", "DATE#", "TIME_OF_DAY#", "DATE_AND_TIME#"};
                t = std::string(longer[k == K::TIME ? 0 : k == K::DATE ? 1 : k == K::TOD ? 2 : 3]) + t.substr(t.find('#') + 1);
            }
        }
        if (chance(15)) t = " " + t + (chance(50) ? " " : "\t");
        return t;
    }

    std::string near_miss(std::string t) {
        static const char *const wrong[] = {"99999999999999999999", "-99999999999999999999", "18446744073709551616",
                                            "T#1h75m", "T#500ms1s", "T#1.5m30s", "TOD#12:00", "D#2040-06-15",
                                            "D#2024-02-30", "DT#2024-01-31-25:00:00", "16#", "2#102", "1.5.3",
                                            "", " ", "1__0", "_1", "1_", "+", "-", "0x10", "1e", "3.5E38",
                                            "INT#", "#5", "T#", "TOD#24:00:00"};
        switch (below(6)) {
            case 0: return t + "x";
            case 1: return t.empty() ? t : t.substr(0, t.size() - 1);
            case 2: return "SINT#" + t;
            case 3: return "+" + t;
            case 4: return t + " 1";
            default: return wrong[below(static_cast<int>(std::size(wrong)))];
        }
    }

    bool allowed_conversion(K s, K k) {
        using namespace plci;
        auto numeric = [](K t) { return is_num(t) || is_bit(t) || t == K::BOOL; };
        if (k == K::STRING) {
            if (is_real(s)) return f_.real_to_string;
            return numeric(s) || is_time_like(s);
        }
        if (s == K::STRING) return is_int(k) || k == K::BOOL || k == K::TIME || (f_.string_to_any && k != K::STRING);
        if (s == K::DT) return k == K::DATE || k == K::TOD;
        if (is_time_like(s) || is_time_like(k)) {
            if (s == K::TIME) return is_int(k) || is_real(k);
            if (k == K::TIME)
                return s == K::SINT || s == K::INT || s == K::DINT || s == K::USINT || s == K::UINT ||
                       (f_.real_to_time && is_real(s));
            return false;
        }
        if (!numeric(s) || !numeric(k)) return false;
        if (is_real(s) && is_bit(k)) return false;
        if (is_bit(s) && is_int(k)) {
            // A binary transfer; without it only where every value fits.
            if (f_.bit_to_int_transfer) return true;
            return is_unsigned(k) && bits(k) >= bits(s);
        }
        return true;
    }

    // ---------------- arrays, structures, bit access, located variables ----------------

    // A type of an element or member: elementary (or derived, or an
    // enumeration) at the leaves, arrays and structures above them.
    struct AggType {
        enum Kind { leaf, array, structure } kind = leaf;
        Var elem;                               // leaf: its type (no name)
        std::vector<std::pair<int, int>> dims;  // array
        int of = -1;                            // array: the element's AggType
        int st = -1;                            // structure: structs_[st]
        std::string text;                       // as written in a declaration
        size_t count = 1;                       // elementary values in it
    };
    struct StructSig {
        std::string name;
        std::vector<std::pair<std::string, int>> members;  // name, AggType
    };
    enum class Sec { input, output, in_out };
    struct AggParam {
        Sec section;
        std::string name;
        int type;
    };
    std::vector<AggType> aggs_;
    std::vector<StructSig> structs_;
    std::vector<int> used_aggs_;  // array and structure types given to variables, for reuse
    std::map<std::string, std::vector<AggParam>> fb_aggs_;        // a block's aggregate parameters
    std::map<std::string, std::vector<Var>> fb_agg_outputs_;      // their leaves, readable from outside
    // The current POU's aggregates: paths (whole variables, members,
    // elements) with their types, for whole assignments and bindings.
    std::vector<std::pair<std::string, int>> agg_paths_;
    std::string agg_decls_;  // the current POU's aggregate declarations
    std::string ix_;         // the current POU's index variable
    std::vector<std::string> int_inputs_;  // the program's located integer inputs, new values every cycle

    bool aggregates_on() const { return f_.arrays || f_.structures; }

    int add_agg(AggType t) {
        aggs_.push_back(std::move(t));
        return static_cast<int>(aggs_.size()) - 1;
    }

    // An element or member type at a leaf: elementary, derived or enumerated.
    std::vector<int> named_enums() const {
        std::vector<int> out;
        for (size_t i = 0; i < enums_.size(); ++i)
            if (!enums_[i].inline_decl) out.push_back(static_cast<int>(i));
        return out;
    }

    int leaf_type() {
        AggType t;
        int r = below(100);
        if (!types_.empty() && r < 20) {
            t.elem = pick(types_);
            t.text = t.elem.alias;
        } else if (std::vector<int> named = named_enums(); !named.empty() && r < 35) {
            // An inline enumeration has no name to declare an element by.
            t.elem = Var{"", K::DINT};
            t.elem.en = pick(named);
            t.text = enums_[static_cast<size_t>(t.elem.en)].name;
        } else {
            t.elem = new_var();
            t.elem.name.clear();
            t.text = type_text(t.elem.k, t.elem.len);
        }
        return add_agg(t);
    }

    int array_of(int elem) {
        AggType t;
        t.kind = AggType::array;
        t.of = elem;
        int n = chance(70) ? 1 : chance(80) ? 2 : 3;
        t.text = "ARRAY[";
        for (int d = 0; d < n; ++d) {
            int lo = below(7) - 3, hi = lo + below(n == 1 ? 5 : 3);
            t.dims.push_back({lo, hi});
            t.count *= static_cast<size_t>(hi - lo + 1);
            t.text += (d ? ", " : "") + lit_signed(lo) + ".." + lit_signed(hi);
        }
        t.count *= aggs_[static_cast<size_t>(elem)].count;
        t.text += "] OF " + aggs_[static_cast<size_t>(elem)].text;
        return add_agg(t);
    }

    // The type of an aggregate variable or parameter: one used before (so
    // that whole assignments find partners), or a new array.
    int aggregate_type() {
        if (!used_aggs_.empty() && chance(40)) return pick(used_aggs_);
        int t;
        std::vector<int> st;
        for (size_t i = 0; i < aggs_.size(); ++i)
            if (aggs_[i].kind == AggType::structure && aggs_[i].count <= 12) st.push_back(static_cast<int>(i));
        if (f_.structures && !st.empty() && (!f_.arrays || chance(40))) t = pick(st);
        else if (f_.arrays) t = array_of(f_.structures && !st.empty() && chance(30) ? pick(st) : leaf_type());
        else return -1;
        used_aggs_.push_back(t);
        return t;
    }

    // One TYPE block of structures; a later one may hold an earlier one.
    std::string structures() {
        std::string text = "TYPE\n";
        for (int n = 1 + below(2); n > 0; --n) {
            StructSig s{fresh("S"), {}};
            AggType t;
            t.kind = AggType::structure;
            t.st = static_cast<int>(structs_.size());
            t.text = s.name;
            t.count = 0;
            std::string body;
            for (int m = 1 + below(4); m > 0; --m) {
                std::string name = fresh("m");
                int mt;
                int r = below(100);
                std::vector<int> earlier;
                for (size_t i = 0; i < aggs_.size(); ++i)
                    if (aggs_[i].kind == AggType::structure && aggs_[i].count <= 8) earlier.push_back(static_cast<int>(i));
                if (!earlier.empty() && r < 20) mt = pick(earlier);
                else if (f_.arrays && r < 40) mt = array_of(leaf_type());
                else mt = leaf_type();
                const AggType &a = aggs_[static_cast<size_t>(mt)];
                body += "        " + name + " : " + a.text;
                if (a.kind == AggType::leaf && chance(50)) body += " := " + leaf_init(a.elem);
                if (a.kind == AggType::array && f_.aggregate_inits && chance(50)) {
                    const AggType &el = aggs_[static_cast<size_t>(a.of)];
                    if (el.kind == AggType::leaf && el.elem.alias.empty() && el.elem.en < 0) body += " := " + array_list(a);
                }
                body += ";\n";
                s.members.push_back({name, mt});
                t.count += a.count;
            }
            text += "    " + s.name + " : STRUCT\n" + body + "    END_STRUCT;\n";
            structs_.push_back(s);
            add_agg(t);
        }
        return text + "END_TYPE\n\n";
    }

    std::string leaf_init(const Var &v) {
        if (v.en >= 0) return enum_value(v.en, false);
        return init_literal(v);
    }

    // The index variable of the current POU: assigned like any integer, so
    // that an index comes out of the bounds too (it is clamped).
    const std::string &index_var() {
        if (ix_.empty() && !int_inputs_.empty() && chance(50)) ix_ = pick(int_inputs_);
        if (ix_.empty()) {
            // ULINT often: beyond the int64 range it is an index of its own.
            int r = below(10);
            Var v{fresh("ix"), r < 4 ? K::INT : r < 6 ? K::ULINT : int_type()};
            ix_ = v.name;
            decls_.push_back(v);
            vars_.push_back(v);
        }
        return ix_;
    }

    std::string index_text(int lo, int hi, bool constant) {
        if (constant || chance(40)) return lit_signed(lo + below(hi - lo + 1));
        const std::string &ix = index_var();
        switch (below(3)) {
            case 0: return ix;
            case 1: return "(" + ix + " MOD " + std::to_string(hi - lo + 2) + ")";
            default: return "(" + ix + (lo < 0 ? " - " : " + ") + std::to_string(lo < 0 ? -lo : lo) + ")";
        }
    }

    // Makes the leaves of `path` (of type `type`) readable and writable
    // elementary variables of the current POU: each array through one or
    // two index forms. `constant` keeps to constant indexes (for paths read
    // from outside the POU).
    void add_leaves(const std::string &path, int type, bool constant, std::vector<Var> *out) {
        const AggType &t = aggs_[static_cast<size_t>(type)];
        if (t.kind == AggType::leaf) {
            Var v = t.elem;
            v.name = path;
            if (out) out->push_back(v);
            else if (v.en >= 0) evars_.push_back(v);
            else vars_.push_back(v);
            return;
        }
        if (!out) agg_paths_.push_back({path, type});
        if (t.kind == AggType::structure) {
            StructSig s = structs_[static_cast<size_t>(t.st)];
            for (const auto &[m, mt] : s.members) add_leaves(path + "." + m, mt, constant, out);
            return;
        }
        std::vector<std::pair<int, int>> dims = t.dims;
        int of = t.of;
        for (int n = 1 + below(2); n > 0; --n) {
            std::string p = path + "[";
            for (size_t d = 0; d < dims.size(); ++d) p += (d ? ", " : "") + index_text(dims[d].first, dims[d].second, constant);
            add_leaves(p + "]", of, constant, out);
        }
    }

    // `name : type` with an initial value where the compiler takes one:
    // `[..]` of an array of elementary values (with repetitions),
    // `(member := ..)` of a structure's elementary members.
    std::string aggregate_decl(const std::string &name, int type, bool init) {
        const AggType &t = aggs_[static_cast<size_t>(type)];
        std::string d = "        " + name + " : " + t.text;
        if (init && t.kind == AggType::array && chance(50)) {
            const AggType &el = aggs_[static_cast<size_t>(t.of)];
            if (el.kind == AggType::leaf && el.elem.alias.empty() && el.elem.en < 0) d += " := " + array_list(t);
            else if (el.kind == AggType::structure && f_.aggregate_inits)
                if (std::string l = structure_list(t); !l.empty()) d += " := " + l;
        } else if (init && t.kind == AggType::structure && chance(50)) {
            std::string list;
            for (const auto &[m, mt] : structs_[static_cast<size_t>(t.st)].members) {
                const AggType &a = aggs_[static_cast<size_t>(mt)];
                if (a.kind == AggType::leaf && a.elem.alias.empty() && a.elem.en < 0 && chance(60))
                    list += (list.empty() ? "" : ", ") + m + " := " + literal(a.elem.k);
            }
            if (!list.empty()) d += " := (" + list + ")";
        }
        return d + ";\n";
    }

    // `[v, n(v), ...]` of an array of elementary values: the values with
    // repetitions, perhaps fewer than the elements (the rest keep their
    // default).
    std::string array_list(const AggType &t) {
        const AggType &el = aggs_[static_cast<size_t>(t.of)];
        std::string list;
        size_t left = t.count;
        while (left > 0 && (list.empty() || chance(70))) {
            size_t n = 1 + static_cast<size_t>(below(static_cast<int>(std::min<size_t>(left, 3))));
            std::string v = literal(el.elem.k);
            list += (list.empty() ? "" : ", ") + (n > 1 || chance(20) ? std::to_string(n) + "(" + v + ")" : v);
            left -= n;
        }
        return "[" + list + "]";
    }

    // `[(m := v), n((m := v, k := w)), ...]` of an array of structures: a
    // list of elementary members per element, perhaps empty of some and
    // fewer than the elements (what is left out keeps the structure's own
    // initial values).
    std::string structure_list(const AggType &t) {
        const AggType &el = aggs_[static_cast<size_t>(t.of)];
        const StructSig &st = structs_[static_cast<size_t>(el.st)];
        std::string list;
        size_t left = t.count / el.count;
        while (left > 0 && (list.empty() || chance(70))) {
            size_t n = 1 + static_cast<size_t>(below(static_cast<int>(std::min<size_t>(left, 3))));
            std::string members;
            for (const auto &[m, mt] : st.members) {
                const AggType &a = aggs_[static_cast<size_t>(mt)];
                if (a.kind == AggType::leaf && a.elem.alias.empty() && a.elem.en < 0 && chance(60))
                    members += (members.empty() ? "" : ", ") + m + " := " + literal(a.elem.k);
            }
            if (members.empty()) {
                // An element needs one member at least: else it is no list.
                left -= 1;
                continue;
            }
            std::string v = "(" + members + ")";
            list += (list.empty() ? "" : ", ") + (n > 1 || chance(20) ? std::to_string(n) + "(" + v + ")" : v);
            left -= n;
        }
        return list.empty() ? "" : "[" + list + "]";
    }

    // A POU's local arrays and structures, declared in a VAR section of
    // their own.
    void add_aggregate_locals(int n) {
        if (!aggregates_on()) return;
        for (; n > 0; --n) {
            int t = aggregate_type();
            if (t < 0) return;
            std::string name = fresh("a");
            agg_decls_ += aggregate_decl(name, t, true);
            add_leaves(name, t, false, nullptr);
        }
    }

    std::string aggregate_section() const {
        return agg_decls_.empty() ? "" : "    VAR\n" + agg_decls_ + "    END_VAR\n";
    }

    void reset_aggregates() {
        agg_paths_.clear();
        agg_decls_.clear();
        ix_.clear();
        int_inputs_.clear();
    }

    // A block's parameter that is an array or a structure.
    std::string aggregate_params(const std::string &fb) {
        if (!aggregates_on() || !chance(60)) return "";
        static const Sec sections[] = {Sec::input, Sec::output, Sec::in_out};
        static const char *const kw[] = {"VAR_INPUT", "VAR_OUTPUT", "VAR_IN_OUT"};
        std::string text;
        for (int n = 1 + below(2); n > 0; --n) {
            int s = below(3), t = aggregate_type();
            if (t < 0) break;
            AggParam p{sections[s], fresh("p"), t};
            text += std::string("    ") + kw[s] + "\n" + aggregate_decl(p.name, t, s != 2) + "    END_VAR\n";
            add_leaves(p.name, t, false, nullptr);
            if (p.section == Sec::output) add_leaves(p.name, t, true, &fb_agg_outputs_[fb]);
            fb_aggs_[fb].push_back(p);
        }
        return text;
    }

    // For each aggregate parameter of the blocks instantiated here, a local
    // of its type to bind, unless one is there already.
    void aggregate_partners() {
        for (const auto &inst : insts_) {
            auto it = fb_aggs_.find(inst.fb);
            if (it == fb_aggs_.end()) continue;
            for (const auto &p : it->second) {
                bool have = false;
                for (const auto &ap : agg_paths_) have |= ap.second == p.type;
                if (have || chance(20)) continue;
                std::string name = fresh("a");
                agg_decls_ += aggregate_decl(name, p.type, true);
                add_leaves(name, p.type, false, nullptr);
            }
        }
    }

    // A path of the current POU of aggregate type t, or empty.
    std::string aggregate_path(int t, const std::set<std::string> &bound) {
        std::vector<std::string> c;
        for (const auto &[p, pt] : agg_paths_)
            if (pt == t && !bound.count(p) && !locked_.count(p)) c.push_back(p);
        return c.empty() ? "" : pick(c);
    }

    // The bindings of a block's aggregate parameters in a formal call;
    // false when an in-out finds no variable of its type.
    bool aggregate_args(const std::string &fb, std::vector<std::string> &parts) {
        auto it = fb_aggs_.find(fb);
        if (it == fb_aggs_.end()) return true;
        std::set<std::string> bound;
        for (const auto &p : it->second) {
            std::string v = aggregate_path(p.type, bound);
            if (v.empty()) {
                if (p.section == Sec::in_out) return false;
                continue;
            }
            if (p.section != Sec::in_out && chance(30)) continue;
            // Bound once: an output copied over an in-out of the same call
            // would leave the order of the two to the implementation.
            bound.insert(v);
            parts.push_back(p.name + (p.section == Sec::output ? " => " : " := ") + v);
        }
        return true;
    }

    // `a := b` of two arrays or structures of one type.
    std::string aggregate_assignment(int ind) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto &[p, t] : agg_paths_)
            for (const auto &[q, u] : agg_paths_)
                if (t == u && p != q) pairs.push_back({p, q});
        if (pairs.empty()) return assignment(ind);
        const auto &[to, from] = pick(pairs);
        return indent(ind) + to + " := " + from + ";\n";
    }

    // An array of elementary values of the current POU, written element by
    // element: `a[F(..)] := value` where the index's call and the value's
    // have side effects (only one order of the two gives the language's
    // result), or a FOR loop over the bounds of a one-dimensional array.
    std::string indexed_statement(int ind, int depth) {
        std::vector<std::pair<std::string, int>> arrays;
        for (const auto &[p, t] : agg_paths_) {
            const AggType &a = aggs_[static_cast<size_t>(t)];
            if (a.kind != AggType::array) continue;
            const AggType &el = aggs_[static_cast<size_t>(a.of)];
            if (el.kind == AggType::leaf && el.elem.en < 0 && !el.elem.sub) arrays.push_back({p, t});
        }
        if (arrays.empty()) return assignment(ind);
        const auto [path, t] = pick(arrays);
        const AggType a = aggs_[static_cast<size_t>(t)];
        const Var el = aggs_[static_cast<size_t>(a.of)].elem;
        if (a.dims.size() == 1 && chance(40)) {
            Var &c = counter(K::INT);
            std::string n = c.name;
            std::string text = indent(ind) + "FOR " + n + " := " + lit_signed(a.dims[0].first) + " TO " +
                               lit_signed(a.dims[0].second) + " DO\n";
            impure_left_ = f_.left_to_right ? 2 : 0;
            text += indent(ind + 1) + path + "[" + n + "] := " + expr(el.k, 2).text + ";\n";
            ++loop_depth_;
            if (depth > 0) text += block_of(ind + 1, depth - 1);
            --loop_depth_;
            vars_.erase(std::remove_if(vars_.begin(), vars_.end(), [&](const Var &v) { return v.name == n; }), vars_.end());
            return text + indent(ind) + "END_FOR;\n";
        }
        std::string target = path + "[";
        for (size_t d = 0; d < a.dims.size(); ++d) {
            std::vector<const FnSig *> fns;
            for (size_t i = 0; i < callable_fns_; ++i)
                if (plci::is_int(fns_[i].ret)) fns.push_back(&fns_[i]);
            std::string ix;
            if (!fns.empty() && chance(70)) {
                const FnSig &f = *pick(fns);
                impure_left_ = f_.left_to_right ? 1 : 0;
                Ex c = call_fn(f.ret, 1, true);
                // call_fn falls back to a variable or a literal when the
                // call cannot be made; a literal may be out of the bounds.
                if (c.text.rfind(f.name + "(", 0) == 0) ix = c.text;
            }
            if (ix.empty()) ix = index_text(a.dims[d].first, a.dims[d].second, false);
            target += (d ? ", " : "") + ix;
        }
        impure_left_ = f_.left_to_right ? 2 : 0;
        return indent(ind) + target + "] := " + expr(el.k, 2).text + ";\n";
    }

    // x.N of an integer or bit string variable.
    Ex bit_read() {
        std::vector<const Var *> c;
        for (const auto &v : vars_)
            if ((plci::is_int(v.k) || plci::is_bit(v.k)) && !v.sub && v.alias.empty() && v.en < 0) c.push_back(&v);
        if (c.empty()) return var_or_literal(K::BOOL, false);
        const Var &v = *pick(c);
        int bit = chance(30) ? plci::bits(v.k) - 1 : below(plci::bits(v.k));
        return {v.name + "." + std::to_string(bit), K::BOOL};
    }

    // The program's located variables: inputs are read only (the harness
    // writes them before every cycle), outputs and memory are variables
    // like any other.
    std::string located() {
        if (!f_.located) return "";
        std::string text;
        std::set<std::string> taken;
        for (int n = 1 + below(5); n > 0; --n) {
            static const char areas[] = {'I', 'Q', 'M'};
            char area = areas[below(3)];
            static const struct {
                char size;
                std::vector<K> types;
            } sizes[] = {{'X', {K::BOOL}},
                         {'B', {K::BYTE, K::SINT, K::USINT}},
                         {'W', {K::WORD, K::INT, K::UINT}},
                         {'D', {K::DWORD, K::DINT, K::UDINT, K::REAL}},
                         {'L', {K::LWORD, K::LINT, K::ULINT, K::LREAL, K::TIME, K::DATE, K::TOD, K::DT}}};
            const auto &s = sizes[below(5)];
            K k = pick(s.types);
            if (area == 'I' && (k == K::DATE || k == K::TOD || k == K::DT)) k = K::LINT;
            std::string addr = std::string("%") + area + s.size + std::to_string(below(8));
            if (s.size == 'X') addr += "." + std::to_string(below(8));
            if (!taken.insert(addr).second) continue;
            Var v{fresh("l"), k};
            text += "        " + v.name + " AT " + addr + " : " + plci::type_name(k);
            if (area != 'I' && chance(40)) text += " := " + literal(k);
            text += ";\n";
            vars_.push_back(v);
            if (area == 'I') locked_.insert(v.name);
            if (area == 'I' && plci::is_int(k)) int_inputs_.push_back(v.name);
        }
        return "    VAR\n" + text + "    END_VAR\n";
    }

    // `ia : ARRAY[lo..hi] OF T`: instances called, written and read
    // through their elements, at constant indexes and at the index
    // variable (clamped when outside the bounds).
    void block_array(const std::string &type) {
        int lo = below(5) - 2, hi = lo + 1 + below(2);
        std::string name = fresh("ia");
        agg_decls_ += "        " + name + " : ARRAY[" + lit_signed(lo) + ".." + lit_signed(hi) + "] OF " + type + ";\n";
        for (int n = 1 + below(2); n > 0; --n)
            insts_.push_back({name + "[" + index_text(lo, hi, false) + "]", K::FB, plci::kMaxString, type});
    }

    // ---------------- statements ----------------

    std::string indent(int n) { return std::string(static_cast<size_t>(n) * 4, ' '); }

    std::string assignment(int ind) {
        std::vector<const Var *> targets;
        for (const auto &v : vars_)
            if (!locked_.count(v.name) && !(in_function_ && is_input(v.name))) targets.push_back(&v);
        if (targets.empty()) return "";
        const Var t = *targets[static_cast<size_t>(below(static_cast<int>(targets.size())))];
        impure_left_ = f_.left_to_right ? 3 : 0;
        if (!f_.left_to_right && chance(30)) {
            // One call with side effects as the whole value.
            impure_left_ = 1;
            Ex c = call_fn(t.k, 3, t.k == K::STRING && t.len != plci::kMaxString ? false : false);
            if (c.impure) return indent(ind) + t.name + " := " + c.text + ";\n";
            impure_left_ = 0;
        }
        if (t.sub) {
            // A constant outside the subrange is refused at build time; a
            // value that only run time knows is clamped into it.
            std::vector<const Var *> src;
            for (const auto &v : vars_)
                if (v.k == t.k && !v.sub && v.name != t.name) src.push_back(&v);
            if (src.empty() || chance(30))
                return indent(ind) + t.name + " := " + lit_signed(static_cast<int>(t.lo + below(static_cast<int>(t.hi - t.lo + 1)))) + ";\n";
            Ex e = expr(t.k, 1 + below(3), true);
            return indent(ind) + t.name + " := (" + src[static_cast<size_t>(below(static_cast<int>(src.size())))]->name + " + " +
                   e.text + ");\n";
        }
        Ex e = expr(t.k, 1 + below(4));
        return indent(ind) + t.name + " := " + e.text + ";\n";
    }

    std::string block_call(int ind) {
        if (insts_.empty()) return assignment(ind);
        const Var &inst = pick(insts_);
        impure_left_ = f_.left_to_right ? 2 : 0;
        std::vector<Var> ins, outs, inouts;
        std_signature(inst.fb, ins, outs, inouts);
        if (chance(10) && !ins.empty()) {
            const Var &p = pick(ins);
            return indent(ind) + inst.name + "." + p.name + " := " + expr(p.k, 2).text + ";\n";
        }
        bool formal = chance(60) || !inouts.empty() ? chance(70) : false;
        if (fb_aggs_.count(inst.fb)) formal = true;  // its aggregate parameters are bound by name
        std::vector<std::string> parts;
        std::set<std::string> bound;
        for (const auto &p : ins) {
            if (formal && chance(25)) continue;
            Ex a = expr(p.k, 2);
            parts.push_back(formal ? p.name + " := " + a.text : a.text);
        }
        if (!formal && parts.size() != ins.size()) formal = true;
        for (const auto &p : inouts) {
            const Var *v = writable(p.k, p.len, bound);
            if (!v) return assignment(ind);
            bound.insert(v->name);
            parts.push_back(formal ? p.name + " := " + v->name : v->name);
        }
        if (formal)
            for (const auto &p : outs) {
                if (chance(50)) continue;
                std::string b = output_binding(p, bound);
                if (!b.empty()) parts.push_back(b);
            }
        if (!aggregate_args(inst.fb, parts)) return assignment(ind);
        if (formal && f_.en_eno && chance(30)) en_eno_bindings(parts, bound);
        std::string t = indent(ind) + inst.name + "(";
        for (size_t i = 0; i < parts.size(); ++i) t += (i ? ", " : "") + parts[i];
        return t + ");\n";
    }

    // `EN := c` somewhere among a formal call's inputs (evaluated in the
    // order written, like them) and perhaps `ENO => ok` last, to a variable
    // no other output of the call writes: the order in which two outputs
    // bound to one variable are copied out is not the point here.
    // Returns the calls with side effects in EN's value.
    int en_eno_bindings(std::vector<std::string> &parts, std::set<std::string> &bound) {
        Ex en = expr(K::BOOL, 1);
        parts.insert(parts.begin() + below(static_cast<int>(parts.size()) + 1), "EN := " + en.text);
        if (chance(50)) return en.impure;
        const Var *v = writable(K::BOOL, plci::kMaxString, bound, true);
        if (!v || bound.count(v->name)) return en.impure;
        bound.insert(v->name);
        parts.push_back("ENO => " + v->name);
        return en.impure;
    }

    void std_signature(const std::string &fb, std::vector<Var> &ins, std::vector<Var> &outs, std::vector<Var> &inouts) {
        outs = outputs_of(fb);
        if (fb == "TON" || fb == "TOF" || fb == "TP") ins = {{"IN", K::BOOL}, {"PT", K::TIME}};
        else if (K ck = K::NONE; !counter_kind(fb, &ck).empty()) {
            std::string c = counter_kind(fb, &ck);
            if (c == "CTU") ins = {{"CU", K::BOOL}, {"R", K::BOOL}, {"PV", ck}};
            else if (c == "CTD") ins = {{"CD", K::BOOL}, {"LD", K::BOOL}, {"PV", ck}};
            else ins = {{"CU", K::BOOL}, {"CD", K::BOOL}, {"R", K::BOOL}, {"LD", K::BOOL}, {"PV", ck}};
        }
        else if (fb == "R_TRIG" || fb == "F_TRIG") ins = {{"CLK", K::BOOL}};
        else if (fb == "SR") ins = {{"S1", K::BOOL}, {"R", K::BOOL}};
        else if (fb == "RS") ins = {{"S", K::BOOL}, {"R1", K::BOOL}};
        else if (fb == "LOGGER") ins = {{"TRIG", K::BOOL}, {"MSG", K::STRING}, {"LEVEL", K::DINT}};
        else
            for (const auto &s : fbs_)
                if (s.name == fb) { ins = s.in; inouts = s.inout; }
    }

    std::string block_of(int ind, int depth) {
        std::string t;
        int n = 1 + below(3);
        for (int i = 0; i < n && stmt_budget_ > 0; ++i) t += statement(ind, depth);
        return t;
    }

    // A fresh counter variable that only its loop writes.
    Var &counter(K k) {
        Var v{fresh("n"), k};
        decls_.push_back(v);
        vars_.push_back(v);
        locked_.insert(v.name);
        return vars_.back();
    }

    std::string statement(int ind, int depth) {
        --stmt_budget_;
        if (!evars_.empty() && chance(15)) return enum_statement(ind, depth);
        if (!agg_paths_.empty() && chance(10)) return chance(50) ? aggregate_assignment(ind) : indexed_statement(ind, depth);
        if (f_.bit_access && f_.bit_writes && chance(6))
            if (std::string t = bit_write(ind); !t.empty()) return t;
        int r = below(100);
        if (depth <= 0 || r < 45) return assignment(ind);
        if (r < 60) return block_call(ind);
        if (r < 70) {
            std::string t = indent(ind) + "IF " + expr(K::BOOL, 2).text + " THEN\n" + block_of(ind + 1, depth - 1);
            while (chance(30)) t += indent(ind) + "ELSIF " + expr(K::BOOL, 2).text + " THEN\n" + block_of(ind + 1, depth - 1);
            if (chance(50)) t += indent(ind) + "ELSE\n" + block_of(ind + 1, depth - 1);
            return t + indent(ind) + "END_IF;\n";
        }
        if (r < 77) {
            std::vector<const Var *> sel;
            for (const auto &v : vars_)
                if (plci::is_int(v.k) || (f_.case_bit_strings && plci::is_bit(v.k))) sel.push_back(&v);
            if (sel.empty()) return assignment(ind);
            const Var s = *sel[static_cast<size_t>(below(static_cast<int>(sel.size())))];  // a copy: the body adds variables
            std::string t = indent(ind) + "CASE " + s.name + " OF\n";
            std::set<int64_t> used;
            int arms = 1 + below(3);
            for (int a = 0; a < arms; ++a) {
                std::string labels;
                int nl = 1 + below(2);
                for (int l = 0; l < nl; ++l) {
                    int64_t lo = below(12) - (plci::is_signed(s.k) ? 3 : 0);
                    int64_t hi = chance(30) ? lo + below(4) : lo;
                    // A label outside a subrange selector's range can never
                    // match, and is refused.
                    if (s.sub) {
                        lo = s.lo + below(static_cast<int>(s.hi - s.lo + 1));
                        hi = std::min<int64_t>(s.hi, chance(30) ? lo + below(4) : lo);
                    }
                    bool clash = false;
                    for (int64_t x = lo; x <= hi; ++x) clash |= used.count(x) > 0;
                    if (clash) continue;
                    for (int64_t x = lo; x <= hi; ++x) used.insert(x);
                    std::string lt = lo < 0 ? "-" + std::to_string(-lo) : std::to_string(lo);
                    std::string ht = hi < 0 ? "-" + std::to_string(-hi) : std::to_string(hi);
                    // A bit string's first label is typed, the others take
                    // the selector's type.
                    if (plci::is_bit(s.k) && labels.empty()) lt = std::string(plci::type_name(s.k)) + "#" + lt;
                    labels += (labels.empty() ? "" : ", ") + (hi == lo ? lt : lt + ".." + ht);
                }
                if (labels.empty()) continue;
                t += indent(ind + 1) + labels + ":\n" + block_of(ind + 2, depth - 1);
            }
            if (chance(50)) t += indent(ind + 1) + "ELSE\n" + block_of(ind + 2, depth - 1);
            return t + indent(ind) + "END_CASE;\n";
        }
        if (r < 84) {
            K k = chance(50) ? K::INT : chance(50) ? K::DINT : K::SINT;
            Var &c = counter(k);
            std::string name = c.name;
            int from = below(10) - 3, to = below(10) - 3;
            int by = chance(50) ? 1 : (below(3) + 1) * (chance(50) ? 1 : -1);
            if (k == K::SINT && chance(30)) { from = 120; to = 127; by = 1; }
            std::string t = indent(ind) + "FOR " + name + " := " + lit_signed(from) + " TO " + lit_signed(to);
            if (by != 1 || chance(30)) t += " BY " + lit_signed(by);
            ++loop_depth_;
            t += " DO\n" + loop_body(ind + 1, depth - 1);
            --loop_depth_;
            // The control variable's value after the loop is left to the
            // implementation: it is read inside the loop only.
            vars_.erase(std::remove_if(vars_.begin(), vars_.end(), [&](const Var &v) { return v.name == name; }), vars_.end());
            return t + indent(ind) + "END_FOR;\n";
        }
        if (r < 91) {
            Var &c = counter(K::INT);
            std::string name = c.name;
            int limit = 1 + below(5);
            std::string t = indent(ind) + name + " := 0;\n";
            bool repeat = chance(50);
            ++loop_depth_;
            std::string body = indent(ind + 1) + name + " := " + name + " + 1;\n" + loop_body(ind + 1, depth - 1);
            --loop_depth_;
            if (repeat)
                t += indent(ind) + "REPEAT\n" + body + indent(ind) + "UNTIL (" + name + " >= " + std::to_string(limit) + ") OR " +
                     expr(K::BOOL, 1).text + "\n" + indent(ind) + "END_REPEAT;\n";
            else
                t += indent(ind) + "WHILE (" + name + " < " + std::to_string(limit) + ") AND " + expr(K::BOOL, 1).text + " DO\n" +
                     body + indent(ind) + "END_WHILE;\n";
            return t;
        }
        if (r < 94 && depth > 0) return indent(ind) + "IF " + expr(K::BOOL, 1).text + " THEN\n" + indent(ind + 1) + "RETURN;\n" + indent(ind) + "END_IF;\n";
        return block_call(ind);
    }

    std::string lit_signed(int v) { return v < 0 ? "-" + std::to_string(-v) : std::to_string(v); }

    std::string loop_body(int ind, int depth) {
        std::string t = block_of(ind, depth);
        if (chance(40))
            t += indent(ind) + "IF " + expr(K::BOOL, 1).text + " THEN\n" + indent(ind + 1) + (chance(50) ? "EXIT" : "CONTINUE") +
                 ";\n" + indent(ind) + "END_IF;\n" + block_of(ind, depth);
        return t;
    }

    // An initial value for a variable or type: a literal of k, inside the
    // subrange when there is one.
    std::string init_literal(const Var &v) {
        if (v.sub) return lit_signed(static_cast<int>(v.lo + below(static_cast<int>(v.hi - v.lo + 1))));
        return literal(v.k);
    }

    // One TYPE block of derived elementary types; later ones may derive
    // from earlier ones, and the block lists them in a shuffled order, since
    // types may name each other in any order.
    std::string types() {
        std::vector<std::string> lines;
        for (int n = 1 + below(4); n > 0; --n) {
            Var t;
            std::string of;
            int r = below(100);
            if (!types_.empty() && r < 30) {
                t = pick(types_);
                of = t.alias;
            } else if (r < 60) {
                t = Var{"", int_type()};
                t.sub = true;
                t.lo = plci::is_signed(t.k) ? below(20) - 10 : below(10);
                t.hi = t.lo + below(30);
                of = type_text(t.k, t.len) + "(" + lit_signed(static_cast<int>(t.lo)) + ".." +
                     lit_signed(static_cast<int>(t.hi)) + ")";
            } else {
                t = new_var();
                of = type_text(t.k, t.len);
            }
            t.name.clear();
            t.alias = fresh("T");
            std::string line = "    " + t.alias + " : " + of;
            if (chance(50)) {
                line += " := " + init_literal(t);
                t.alias_init = true;
            }
            lines.push_back(line + ";\n");
            types_.push_back(t);
        }
        for (size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[static_cast<size_t>(below(static_cast<int>(i)))]);
        std::string text = "TYPE\n";
        for (const auto &l : lines) text += l;
        return text + "END_TYPE\n\n";
    }

    std::string enumerations() {
        std::string text = "TYPE\n";
        for (int n = 1 + below(2); n > 0; --n) {
            EnumSig e{fresh("E"), {}};
            std::string line = "    " + e.name + " : (";
            for (int i = 2 + below(4); i > 0; --i) {
                e.items.push_back(fresh(e.name.c_str()) + "_" + std::to_string(i));
                line += (e.items.size() > 1 ? ", " : "") + e.items.back();
            }
            line += ")";
            if (chance(50)) line += " := " + pick(e.items);
            text += line + ";\n";
            enums_.push_back(e);
        }
        return text + "END_TYPE\n\n";
    }

    // Enumeration variables of a program or block: declared, and read and
    // written only by the statements made for them.
    void add_enum_vars() {
        if (f_.inline_enums && chance(40)) add_inline_enum_var();
        std::vector<int> named;
        for (size_t i = 0; i < enums_.size(); ++i)
            if (!enums_[i].inline_decl) named.push_back(static_cast<int>(i));
        if (named.empty()) return;
        for (int i = below(3); i > 0; --i) {
            Var v{fresh("v"), K::DINT};
            v.en = pick(named);
            evars_.push_back(v);
            decls_.push_back(v);
        }
    }

    // `state : (Idle, Run, Stop) := Run;`: an enumeration of one variable,
    // whose enumerators are written bare.
    void add_inline_enum_var() {
        EnumSig e{"", {}, true};
        std::string stem = fresh("S");
        for (int i = 2 + below(4); i > 0; --i) e.items.push_back(fresh(stem.c_str()) + "_" + std::to_string(i));
        enums_.push_back(e);
        Var v{fresh("v"), K::DINT};
        v.en = static_cast<int>(enums_.size() - 1);
        evars_.push_back(v);
        decls_.push_back(v);
    }

    std::string enum_type_text(const EnumSig &e) {
        if (!e.inline_decl) return e.name;
        std::string t = "(";
        for (size_t i = 0; i < e.items.size(); ++i) t += (i ? ", " : "") + e.items[i];
        return t + ")";
    }

    // A value of enumeration en: an enumerator, bare or qualified, or a
    // variable of the same type.
    std::string enum_value(int en, bool vars = true) {
        const EnumSig &e = enums_[static_cast<size_t>(en)];
        int r = below(100);
        if (r < 20 && vars) {
            std::vector<std::string> same;
            for (const auto &v : evars_)
                if (v.en == en) same.push_back(v.name);
            if (!same.empty()) return pick(same);
        }
        if (r < 60 && !e.inline_decl) return e.name + "#" + pick(e.items);
        return pick(e.items);
    }

    std::string enum_statement(int ind, int depth) {
        const Var &v = pick(evars_);
        const EnumSig &e = enums_[static_cast<size_t>(v.en)];
        int r = below(100);
        if (r < 40 || depth <= 0) return indent(ind) + v.name + " := " + enum_value(v.en) + ";\n";
        if (r < 65) {
            std::string t = indent(ind) + "IF " + v.name + (chance(50) ? " = " : " <> ") + enum_value(v.en) + " THEN\n" +
                            block_of(ind + 1, depth - 1);
            if (chance(40)) t += indent(ind) + "ELSE\n" + block_of(ind + 1, depth - 1);
            return t + indent(ind) + "END_IF;\n";
        }
        // Every enumerator at most once among the labels.
        std::vector<std::string> items = e.items;
        for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[static_cast<size_t>(below(static_cast<int>(i)))]);
        size_t used = 1 + static_cast<size_t>(below(static_cast<int>(items.size())));
        std::string t = indent(ind) + "CASE " + v.name + " OF\n";
        for (size_t i = 0; i < used;) {
            std::string labels;
            for (size_t n = 1 + static_cast<size_t>(below(2)); n > 0 && i < used; --n, ++i)
                labels += (labels.empty() ? "" : ", ") + (chance(50) && !e.inline_decl ? e.name + "#" + items[i] : items[i]);
            t += indent(ind + 1) + labels + ":\n" + block_of(ind + 2, depth - 1);
        }
        if (chance(50)) t += indent(ind + 1) + "ELSE\n" + block_of(ind + 2, depth - 1);
        return t + indent(ind) + "END_CASE;\n";
    }

    // A variable the statements may name: an aggregate through its leaves.
    void use(const Var &v) {
        if (v.agg >= 0) add_leaves(v.name, v.agg, false, nullptr);
        else if (v.k == K::FB) extern_insts_.push_back(v);
        else vars_.push_back(v);
        if (v.at.rfind("%I", 0) == 0) locked_.insert(v.name);  // an input: the harness writes it
    }
    std::vector<Var> extern_insts_;  // block instances among the current POU's externals

    std::string decl(const Var &v, bool init) {
        if (v.agg >= 0) return aggregate_decl(v.name, v.agg, init);
        if (!v.at.empty() && init) {
            // The location is the global's; its externals name the type alone.
            std::string t = "        " + v.name + " AT " + v.at + " : " + plci::type_name(v.k);
            if (v.at[1] != 'I' && chance(40)) t += " := " + literal(v.k);
            return t + ";\n";
        }
        if (v.en >= 0) {
            std::string t = "        " + v.name + " : " + enum_type_text(enums_[static_cast<size_t>(v.en)]);
            if (init && chance(40)) t += " := " + enum_value(v.en, false);
            return t + ";\n";
        }
        if (!v.alias.empty()) {
            std::string t = "        " + v.name + " : " + v.alias;
            // Without an initial value of its own the variable takes its type's.
            bool must = v.sub && !v.alias_init && !f_.subrange_defaults;
            if (must || (init && chance(40))) t += " := " + init_literal(v);
            return t + ";\n";
        }
        std::string t = "        " + v.name + " : " + (v.fb.empty() ? type_text(v.k, v.len) : v.fb);
        if (v.sub) {
            t += "(" + lit_signed(static_cast<int>(v.lo)) + ".." + lit_signed(static_cast<int>(v.hi)) + ")";
            // Without an initial value a subrange starts at its lower limit.
            if (!f_.subrange_defaults || chance(50))
                t += " := " + lit_signed(static_cast<int>(v.lo + below(static_cast<int>(v.hi - v.lo + 1))));
            return t + ";\n";
        }
        if (init && v.fb.empty() && chance(60)) t += " := " + literal(v.k);
        return t + ";\n";
    }

    // A local that may be a subrange of an integer type.
    Var new_local() {
        if (!types_.empty() && chance(30)) {
            Var v = pick(types_);
            v.name = fresh("v");
            return v;
        }
        Var v = new_var();
        if (plci::is_int(v.k) && chance(25)) {
            v.sub = true;
            int64_t lo = plci::is_signed(v.k) ? below(20) - 10 : below(10);
            v.lo = lo;
            v.hi = lo + below(30);
        }
        return v;
    }

    void reset_scope() {
        vars_.clear();
        locked_.clear();
        insts_.clear();
        decls_.clear();
        evars_.clear();
        inputs_.clear();
        members_.clear();
        extern_insts_.clear();
        in_function_ = false;
        reset_aggregates();
    }

    Var new_var(bool allow_string_size = true) {
        Var v{fresh("v"), any_type()};
        if (v.k == K::STRING && allow_string_size) v.len = string_len();
        return v;
    }

    std::string section(const char *kw, const std::vector<Var> &vs, bool init) {
        if (vs.empty()) return "";
        std::string t = std::string("    ") + kw + "\n";
        for (const auto &v : vs) t += decl(v, init);
        return t + "    END_VAR\n";
    }

    std::string function(int index) {
        reset_scope();
        FnSig f;
        f.name = fresh("F");
        f.ret = any_type();
        if (f.ret == K::STRING) f.retlen = string_len();
        int nin = 1 + below(3);
        for (int i = 0; i < nin; ++i) f.in.push_back(new_var());
        if (chance(50)) f.inout.push_back(new_var());
        if (chance(40)) f.out.push_back(new_var());
        std::vector<Var> locals;
        for (int i = below(3); i > 0; --i) locals.push_back(new_var());
        in_function_ = true;
        for (const auto &v : f.in) { vars_.push_back(v); inputs_.insert(v.name); }
        for (auto *vs : {&f.inout, &f.out, &locals})
            for (const auto &v : *vs) vars_.push_back(v);
        vars_.push_back({f.name, f.ret, f.retlen, ""});
        add_aggregate_locals(below(2));
        callable_fns_ = static_cast<size_t>(index);
        callable_fbs_ = 0;
        stmt_budget_ = 4 + below(5);
        std::string body;
        impure_left_ = 0;
        body += "    " + f.name + " := " + expr(f.ret, 2).text + ";\n";
        while (stmt_budget_ > 0) body += statement(1, 2);
        std::string t = "FUNCTION " + f.name + " : " + type_text(f.ret, f.retlen) + "\n";
        t += section("VAR_INPUT", f.in, true) + section("VAR_IN_OUT", f.inout, false) + section("VAR_OUTPUT", f.out, true);
        std::vector<Var> all_locals = locals;
        all_locals.insert(all_locals.end(), decls_.begin(), decls_.end());
        t += section("VAR", all_locals, true) + aggregate_section();
        t += body + "END_FUNCTION\n\n";
        fns_.push_back(f);
        return t;
    }

    std::string std_block_type() {
        static const char *const t[] = {"TON", "TOF", "TP", "CTU", "CTD", "CTUD", "R_TRIG", "F_TRIG", "SR", "RS"};
        std::string b = t[below(10)];
        if (f_.logger && chance(5)) return "LOGGER";
        if (f_.typed_counters && b.rfind("CT", 0) == 0 && chance(60)) {
            static const char *const types[] = {"_DINT", "_LINT", "_UDINT", "_ULINT"};
            b += types[below(4)];
        }
        return b;
    }

    std::string block(int index) {
        reset_scope();
        FbSig b;
        b.name = fresh("B");
        int nin = 1 + below(3), nout = 1 + below(2);
        for (int i = 0; i < nin; ++i) b.in.push_back(new_var());
        for (int i = 0; i < nout; ++i) b.out.push_back(new_var());
        if (chance(40)) b.inout.push_back(new_var());
        std::vector<Var> locals, temps;
        for (int i = below(3); i > 0; --i) locals.push_back(new_local());
        add_enum_vars();
        // VAR_TEMP starts from its initial value in every execution.
        for (int i = below(2); i > 0; --i) temps.push_back(new_var());
        std::vector<Var> externals;
        for (const auto &g : globals_)
            if (chance(40)) externals.push_back(g);
        for (auto *vs : {&b.in, &b.out, &b.inout, &locals, &temps, &externals})
            for (const auto &v : *vs) use(v);
        std::string agg_params = aggregate_params(b.name);
        add_aggregate_locals(below(2));
        // The body may read and clear its own ENO, which is TRUE as it starts.
        if (f_.en_eno && chance(40)) vars_.push_back({"ENO", K::BOOL});
        callable_fns_ = fns_.size();
        std::vector<Var> insts;
        for (int i = below(3); i > 0; --i) {
            std::string type = index > 0 && chance(30) ? fbs_[static_cast<size_t>(below(index))].name : std_block_type();
            insts.push_back({fresh("i"), K::FB, plci::kMaxString, type});
        }
        insts_ = insts;
        insts_.insert(insts_.end(), extern_insts_.begin(), extern_insts_.end());
        if (f_.arrays && f_.block_arrays && chance(30))
            block_array(index > 0 && chance(30) ? fbs_[static_cast<size_t>(below(index))].name : std_block_type());
        aggregate_partners();
        stmt_budget_ = 5 + below(6);
        std::string body;
        while (stmt_budget_ > 0) body += statement(1, 2);
        std::string t = "FUNCTION_BLOCK " + b.name + "\n";
        t += section("VAR_INPUT", b.in, true) + section("VAR_OUTPUT", b.out, true) + section("VAR_IN_OUT", b.inout, false);
        t += section("VAR_TEMP", temps, true) + section("VAR_EXTERNAL", externals, false);
        std::vector<Var> all = locals;
        all.insert(all.end(), insts.begin(), insts.end());
        all.insert(all.end(), decls_.begin(), decls_.end());
        t += section("VAR", all, true) + agg_params + aggregate_section();
        t += body + "END_FUNCTION_BLOCK\n\n";
        fbs_.push_back(b);
        return t;
    }

    // A PROGRAM; under a configuration it reaches some of the globals
    // through VAR_EXTERNAL, and its name is left in last_program_.
    std::string program(const std::vector<Var> *globals = nullptr) {
        reset_scope();
        std::string name = fresh("P");
        last_program_ = name;
        std::vector<Var> locals, temps, externals;
        for (int i = 4 + below(8); i > 0; --i) locals.push_back(new_local());
        add_enum_vars();
        for (int i = below(2); i > 0; --i) temps.push_back(new_var());
        if (globals)
            for (const auto &g : *globals)
                if (chance(70)) externals.push_back(g);
        for (const auto &v : externals) use(v);
        for (const auto &v : locals) vars_.push_back(v);
        for (const auto &v : temps) vars_.push_back(v);
        // Instances of one program would share a location: located
        // variables only in a program that runs once.
        std::string located_vars = globals ? std::string() : located();
        add_aggregate_locals(below(4));
        std::vector<Var> insts;
        for (int i = below(5); i > 0; --i) {
            std::string type = !fbs_.empty() && chance(50) ? pick(fbs_).name : std_block_type();
            insts.push_back({fresh("i"), K::FB, plci::kMaxString, type});
        }
        insts_ = insts;
        insts_.insert(insts_.end(), extern_insts_.begin(), extern_insts_.end());
        if (f_.arrays && f_.block_arrays && chance(35)) block_array(!fbs_.empty() && chance(50) ? pick(fbs_).name : std_block_type());
        aggregate_partners();
        callable_fns_ = fns_.size();
        // Several programs share a configuration: each is smaller, so that
        // a seed costs about what a program alone does.
        stmt_budget_ = globals ? 4 + below(7) : 8 + below(12);
        std::string body;
        while (stmt_budget_ > 0) body += statement(1, 3);
        std::string t = "PROGRAM " + name + "\n";
        std::vector<Var> all = locals;
        all.insert(all.end(), insts.begin(), insts.end());
        all.insert(all.end(), decls_.begin(), decls_.end());
        t += section("VAR_EXTERNAL", externals, false) + section("VAR", all, true) + aggregate_section() + located_vars +
             section("VAR_TEMP", temps, true);
        t += body + "END_PROGRAM\n";
        return t;
    }
    std::string last_program_;

    // ---------------- configurations ----------------

    // The globals of the configuration and of its resource, which programs
    // and blocks reach through VAR_EXTERNAL.
    std::vector<Var> globals_, config_globals_, resource_globals_;
    // `g AT %IW2 : INT`: a global at a location of its type's size; one at
    // %I is written by the harness before every cycle and read only.
    std::set<std::string> global_locations_;
    Var located_global() {
        static const struct {
            char size;
            std::vector<K> types;
        } sizes[] = {{'X', {K::BOOL}},
                     {'B', {K::BYTE, K::SINT, K::USINT}},
                     {'W', {K::WORD, K::INT, K::UINT}},
                     {'D', {K::DWORD, K::DINT, K::UDINT, K::REAL}},
                     {'L', {K::LWORD, K::LINT, K::ULINT, K::LREAL, K::TIME}}};
        static const char areas[] = {'I', 'Q', 'M'};
        char area = areas[below(3)];
        const auto &sz = sizes[below(5)];
        K k = pick(sz.types);
        std::string addr = std::string("%") + area + sz.size + std::to_string(below(8));
        if (sz.size == 'X') addr += "." + std::to_string(below(8));
        if (!global_locations_.insert(addr).second) return {};
        Var g{fresh("g"), k};
        g.at = addr;
        return g;
    }

    void make_globals() {
        for (int i = 1 + below(4); i > 0; --i) {
            Var g = new_var();
            // An array or a structure now and then, with its initial values.
            if (f_.aggregate_globals && aggregates_on() && chance(30)) {
                int t = aggregate_type();
                if (t >= 0) {
                    g = Var{fresh("g"), K::NONE};
                    g.agg = t;
                }
            } else if (f_.block_globals && chance(15)) {
                g = Var{fresh("g"), K::FB, plci::kMaxString, std_block_type()};
            } else if (f_.located && f_.located_globals && chance(30)) {
                g = located_global();
                if (g.name.empty()) continue;
            }
            (chance(70) ? config_globals_ : resource_globals_).push_back(g);
            globals_.push_back(g);
        }
    }

    // Two or three programs run by two or three periodic tasks of different
    // intervals (multiples of a base tick) and priorities, sharing the
    // globals; a program type may have several instances, and an instance
    // may have no task.
    std::string configuration() {
        const std::vector<Var> &globals = globals_, &config_globals = config_globals_, &resource_globals = resource_globals_;
        std::string text;
        std::vector<std::string> programs;
        for (int i = 2 + below(2); i > 0; --i) {
            text += program(&globals) + "\n";
            programs.push_back(last_program_);
        }
        static const int bases[] = {5, 10, 20};
        int base = bases[below(3)];
        struct Task {
            std::string name;
            int interval_ms, priority;
        };
        std::vector<Task> tasks;
        for (int i = 2 + below(2); i > 0; --i) tasks.push_back({fresh("TASK"), base * (1 + below(5)), below(3)});
        std::string config = fresh("CONFIG"), resource = fresh("RES");
        text += "CONFIGURATION " + config + "\n" + section("VAR_GLOBAL", config_globals, true);
        text += "    RESOURCE " + resource + " ON PLC\n" + section("VAR_GLOBAL", resource_globals, true);
        for (const auto &t : tasks)
            text += "        TASK " + t.name + "(INTERVAL := T#" + std::to_string(t.interval_ms) + "ms, PRIORITY := " +
                    std::to_string(t.priority) + ");\n";
        std::vector<std::string> instances = programs;
        for (int i = below(3); i > 0; --i) instances.push_back(pick(programs));
        for (size_t i = instances.size(); i > 1; --i)
            std::swap(instances[i - 1], instances[static_cast<size_t>(below(static_cast<int>(i)))]);
        for (const auto &p : instances) {
            text += "        PROGRAM " + fresh("inst");
            if (!chance(15)) text += " WITH " + pick(tasks).name;
            text += " : " + p + ";\n";
        }
        return text + "    END_RESOURCE\nEND_CONFIGURATION\n";
    }
};

}  // namespace

Program generate(uint64_t seed, const Features &features) {
    Gen g(seed, features);
    return g.run();
}

}  // namespace plcg
