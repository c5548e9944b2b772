// interp.cpp - the reference interpreter: a type pass over the syntax tree
// of each POU (names, types, the context type of every literal), then a
// tree walk per cycle.
//
// Threads: single-threaded.
#include "interp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "value.h"

namespace plci {

using namespace plcb;

namespace {

// Raised by the type pass for a program the interpreter refuses.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the type pass is, for the message of a refusal.
uint32_t refusal_offset = 0;

// Ends the load of a program with a reason. Interpreter::load catches the exception and adds
// refusal_offset to the message, so code that moves on to another statement or expression sets the
// offset before checking it. Being noreturn, it lets functions with a result end in a refuse call.
[[noreturn]] void refuse(const std::string &why) { throw Refused(why); }

// Selects the built-in behaviour in run_body. Typed counters share one value with the plain ones,
// so CTU and CTU_DINT are both ctu and differ in PouDef::count alone. A user's POU keeps none and
// runs its statement list instead.
enum class StdBlock : uint8_t { none, ton, tof, tp, ctu, ctd, ctud, r_trig, f_trig, sr, rs, logger };

struct PouDef;

// An enumeration: its values are the ordinals of its enumerators, held as
// a DINT, the way a module stores them.
struct EnumDef {
    // Stays empty for an enumeration written inside a variable declaration, since inline_enum does
    // not set it.
    std::string name;
    std::vector<std::string> keys;  // upper-cased enumerators, in order
    int dflt = 0;                   // the declared initial enumerator, else the first
};

struct ArrDef;
struct StructDef;

// A type as a small value that is copied freely. Its pointers own nothing: they lead into the
// tables of Interpreter::Impl or into the syntax tree. A k of NONE with neither arr nor st set
// means not typed yet, or the absent result of a block call.
struct Ty {
    K k = K::NONE;
    int len = kMaxString;           // STRING[n]
    const PouDef *fb = nullptr;     // K::FB
    bool sub = false;               // a subrange lo..hi of the integer type k
    // Held in 128 bits so that one pair of fields can take the negative end of LINT as well as the
    // top of ULINT without a sign problem in comparisons.
    __int128 lo = 0, hi = 0;
    // A derived type's own initial value, which its variables take when
    // they declare none.
    const Expr *init = nullptr;
    const EnumDef *en = nullptr;    // an enumeration, stored as k = DINT
    // Aggregates (k is NONE): an array, or a structure.
    const ArrDef *arr = nullptr;
    const StructDef *st = nullptr;
    // Must be asked before k is looked at, because k is NONE for an array or a structure and would
    // otherwise read as an untyped expression.
    bool aggregate() const { return arr || st; }
    // Holds block instances: a block, or an array of them.
    bool blocks() const;
};

// ARRAY[l..h, ...] OF elem; ARRAY OF ARRAY is one array of all the
// dimensions, as the map lists it.
struct ArrDef {
    // Inclusive lower and upper bounds, outermost dimension first. The last dimension varies
    // fastest, which element and show both depend on when they turn indexes into a position and
    // back.
    std::vector<std::pair<int64_t, int64_t>> dims;
    // Not itself an array, because array_type merges nested arrays into one list of dimensions. It
    // may be a structure or a block.
    Ty elem;
    size_t count = 1;  // elements, row-major
};

// Defined here because it looks inside ArrDef, which is incomplete where Ty is declared.
// Structures need no look, as structure_type refuses a member that is or holds a block instance.
inline bool Ty::blocks() const { return k == K::FB || (arr && arr->elem.k == K::FB); }

// The layout of a structure. The position of a member in this list is also its position in
// Slot::items, so the order must not change after expressions have been typed.
struct StructDef {
    std::string name;
    struct Member {
        std::string name, key;
        Ty ty;
        const Expr *init = nullptr;
        // An array member's `[..]` (repetitions written out): its first
        // elements, in row-major order, in every value of the structure.
        const std::vector<ExprP> *list = nullptr;
    };
    std::vector<Member> members;
    // Gives the member's position, or -1 when there is none; callers test the sign before they
    // cast it to an index.
    int member(const std::string &key) const {
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].key == key) return static_cast<int>(i);
        return -1;
    }
};

// A declared variable or parameter. Its position in PouDef::vars is its slot number in an Inst of
// that POU, and the same number indexes ExprInfo::ordered and outputs for calls of a POU.
struct VarDef {
    std::string name, key;
    VarSection section = VarSection::var;
    Ty ty;
    const Expr *init = nullptr;
    bool priv = false;  // a standard block's private state: not compared
    // A FOR control variable: its value after the loop is the
    // implementation's choice, so it is not compared.
    mutable bool for_control = false;
    const VarDecl *decl = nullptr;  // its array or (member := ...) initial values
    std::string address = {};       // a located variable: IX0.0, QW2, MD4, ...
};

// The static description of a program, function or block, shared by its instances, which hold the
// values. Standard blocks are described the same way as a user's, so binding arguments, building
// instances and taking snapshots work on both without a special case.
struct PouDef {
    PouKind kind = PouKind::program;
    StdBlock std_block = StdBlock::none;
    K count = K::INT;  // a counter's PV and CV: INT, or the type of CTU_DINT, CTD_ULINT, ...
    std::string name, key;
    std::vector<VarDef> vars;
    // Maps a variable's key to its position in vars. Positions rather than pointers are kept,
    // because vars may move in memory when it grows.
    std::unordered_map<std::string, size_t> index;
    Ty result;  // functions
    // Null for standard blocks and for the globals' pseudo POU, which is how load knows which POUs
    // have statements to check.
    const Block *body = nullptr;
    // Does not look for a duplicate: a second entry under one key would hide the first from find
    // while its slot stayed. Callers therefore call find first. A pointer obtained from find lasts
    // until the next add, which may reallocate vars.
    size_t add(VarDef v) {
        index[v.key] = vars.size();
        vars.push_back(std::move(v));
        return vars.size() - 1;
    }
    const VarDef *find(const std::string &k) const {
        auto it = index.find(k);
        return it == index.end() ? nullptr : &vars[it->second];
    }
};

struct Inst;

// The storage of one variable. Which field counts depends on the type: v for an elementary value,
// fb for a block instance, items for an array or structure. For an in-out during a call, and for
// an external, ref leads to the storage elsewhere.
struct Slot {
    V v;
    std::unique_ptr<Inst> fb;
    Slot *ref = nullptr;  // VAR_IN_OUT: the caller's variable, during the call
    std::vector<Slot> items;  // an array's elements (row-major) or a structure's members
    // One step is enough: call_pou binds an in-out to what lval returns, which has already
    // followed the caller's own reference, and an external refers straight to the global's slot.
    // Passing an in-out on through several calls therefore still ends at the first caller's
    // variable.
    Slot *target() { return ref ? ref : this; }
};

// One set of values for a POU: the program's, a block instance's, or a function's for the length
// of one call. The slots run parallel to def->vars and are sized once in make_inst, so pointers to
// them stay good while the instance lives.
struct Inst {
    const PouDef *def;
    std::vector<Slot> slots;
    // Throws std::out_of_range for a key the POU does not have, so it is meant for names the type
    // pass has already found.
    Slot &at(const std::string &key) { return slots[def->index.at(key)]; }
};

// What the type pass decided for an expression.
struct ExprInfo {
    Ty ty;                       // the type the node evaluates to
    // Differs from ty for comparisons, whose result is BOOL: for an INT compared with a DINT this
    // holds the common type, and binary_value widens both sides to it before comparing.
    K operand = K::NONE;         // binary/comparison: the type both operands are brought to
    const PouDef *callee = nullptr;
    // Also carries two markers, "#bit" for a single-bit access and "#enumerator" for a bare
    // enumerator. The leading # keeps them apart from function names.
    std::string fn;              // standard function name
    K conv_from = K::NONE, conv_to = K::NONE;
    // Reused by node kind: the value of an integer literal or folded expression, nanoseconds for a
    // time literal, an enumerator's ordinal, a structure member's position, or the bit number of
    // x.3.
    __int128 lit = 0;            // integer literal value
    double lit_real = 0;
    // Says that the value is a constant. Initial values and the low CASE labels must have it set;
    // a type of LIT_INT or LIT_REAL alone is no proof, since 2.0 ** n is pending too while
    // depending on a variable.
    bool literal_only = false;
    // Indexed in two ways. For a POU's call the index is the position in PouDef::vars; for a
    // standard function it is the parameter position, and the vector stays empty when the
    // arguments were written informally.
    std::vector<const Expr *> ordered;  // call arguments in parameter order (null: not given)
    std::vector<const Expr *> outputs;  // formal => bindings in parameter order
    std::vector<bool> negated;          // NOT q => x: the output stored negated, by parameter
    const Expr *en = nullptr, *eno = nullptr;  // a function call's EN := c and ENO => ok
};

bool is_cmp(Op op) { return op == Op::lt || op == Op::le || op == Op::gt || op == Op::ge || op == Op::eq || op == Op::ne; }
bool is_logic(Op op) { return op == Op::and_ || op == Op::or_ || op == Op::xor_; }

// How a statement ended. exec_block stops at the first result that is not normal and hands it up;
// loops absorb exit_ and continue_, while return_ passes through them to run_body, which drops it.
enum class Flow { normal, exit_, continue_, return_ };

}  // namespace

// Holds the checked program and its running state. Tables are filled by load, instances are built
// by init, and each cycle then walks the statements. Bodies, initial values and the keys of info
// are pointers into the syntax tree, so the Unit given to load must outlive this object and stay
// unchanged.
struct Interpreter::Impl {
    std::map<std::string, std::unique_ptr<PouDef>> pous;  // by key, user's and standard blocks
    // The last PROGRAM declared. Without a configuration it is the one that runs; with one, the
    // instances name their own programs and this serves as a sign that something was loaded.
    const PouDef *program = nullptr;
    // Results of the type pass by syntax node, which the run-time functions look up with at. The
    // checks hold references to entries while deeper checks insert more; that works because an
    // unordered_map keeps references valid when it grows.
    std::unordered_map<const Expr *, ExprInfo> info;
    // The single program's instance, null until init. It stays null under a configuration, where
    // the instances belong to the resources.
    std::unique_ptr<Inst> root;
    // The clock of the current cycle in nanoseconds, set once before the bodies run. All timers
    // called in one cycle therefore measure from the same instant, however long the cycle takes to
    // compute.
    int64_t now = 0;

    // TYPE declarations by key, resolved on first use so that types may
    // name each other in any order.
    struct TypeDef {
        const TypeDecl *decl = nullptr;
        Ty ty;
        int state = 0;  // 0 not yet resolved, 1 being resolved, 2 done
    };
    std::map<std::string, TypeDef> types;
    std::vector<std::unique_ptr<EnumDef>> enums;
    // Each enumerator's types and ordinals: a bare enumerator must name one.
    std::map<std::string, std::vector<std::pair<const EnumDef *, int>>> enumerators;

    // Numbers the enumerators from 0 in the order written and enters each in the table for bare
    // names. With (RED, GREEN, BLUE) := GREEN the ordinals are 0, 1, 2 and dflt is 1. The type
    // counts as resolved at once, because it refers to no other type.
    void declare_enum(const TypeDecl &d, TypeDef &t) {
        auto en = std::make_unique<EnumDef>();
        en->name = d.name.name;
        for (const auto &n : d.enumerators) {
            for (const auto &k : en->keys)
                if (k == n.key) refuse("enumerator " + n.name + " given twice");
            // The raw pointer remains good after the unique_ptr is moved into enums below, since
            // the move leaves the EnumDef itself where it is.
            enumerators[n.key].push_back({en.get(), static_cast<int>(en->keys.size())});
            en->keys.push_back(n.key);
        }
        if (en->keys.empty()) refuse("an enumeration without enumerators");
        if (!d.enum_default.key.empty()) {
            auto it = std::find(en->keys.begin(), en->keys.end(), d.enum_default.key);
            if (it == en->keys.end()) refuse("initial value of " + d.name.name + " is not one of its enumerators");
            en->dflt = static_cast<int>(it - en->keys.begin());
        }
        t.ty = {K::DINT};
        t.ty.en = en.get();
        t.state = 2;
        enums.push_back(std::move(en));
    }

    // An enumeration written in a declaration (`s : (IDLE, RUN) := RUN;`):
    // a type of its own, without a name to qualify its enumerators with.
    std::map<const TypeRef *, const EnumDef *> inline_enums;
    // Remembers the type by the address of its declaration, so asking again for the same TypeRef
    // gives the same EnumDef and does not enter its enumerators twice. Two separate declarations
    // with equal lists are different types, and their shared names are then ambiguous when written
    // bare. A start value comes through the variable's own init, so dflt stays 0.
    Ty inline_enum(const TypeRef &t) {
        const EnumDef *&known = inline_enums[&t];
        if (!known) {
            auto en = std::make_unique<EnumDef>();
            for (const auto &n : t.enumerators) {
                for (const auto &k : en->keys)
                    if (k == n.key) refuse("enumerator " + n.name + " given twice");
                enumerators[n.key].push_back({en.get(), static_cast<int>(en->keys.size())});
                en->keys.push_back(n.key);
            }
            if (en->keys.empty()) refuse("an enumeration without enumerators");
            known = en.get();
            enums.push_back(std::move(en));
        }
        Ty ty{K::DINT};
        ty.en = known;
        return ty;
    }

    // Resolves depth first, with state 1 marking types on the current path. If A is an array of B
    // and B is a structure with a member of type A, resolving A reaches B and then A again in
    // state 1, and the program is refused instead of recursing without end.
    const Ty &resolve_type(TypeDef &t) {
        if (t.state == 2) return t.ty;
        // A type reached again while it is being resolved is defined through itself.
        if (t.state == 1) refuse("type " + t.decl->name.name + " is defined through itself");
        t.state = 1;
        if (t.decl->kind == TypeDecl::structure) {
            t.ty = structure_type(*t.decl);
            t.state = 2;
            return t.ty;
        }
        Ty ty = type_of(*t.decl->alias_of);
        // An alias's own initial value replaces the one inherited from the type it names; without
        // one, the inherited value stays in ty.
        if (t.decl->alias_init) ty.init = t.decl->alias_init.get();
        t.ty = ty;
        t.state = 2;
        return t.ty;
    }

    // ---------------- declarations ----------------

    void add_std_blocks() {
        // Adds one standard block. The list order is the order in which informal arguments bind to
        // the inputs and in which snapshots list the values. Private state has names starting with
        // #, and its priv flag makes bind and member access refuse it.
        auto blk = [&](const std::string &name, StdBlock b, std::vector<std::tuple<const char *, VarSection, K, bool>> vars,
                       K count = K::INT) {
            auto p = std::make_unique<PouDef>();
            p->kind = PouKind::function_block;
            p->std_block = b;
            p->count = count;
            p->name = p->key = name;
            // EN and ENO come first, as load also does for a user's blocks. bind leaves EN out of
            // the informal arguments, so in TON(x, T#1s) the first argument still goes to IN.
            p->add({"EN", "EN", VarSection::input, {K::BOOL}, nullptr, false});
            p->add({"ENO", "ENO", VarSection::output, {K::BOOL}, nullptr, false});
            for (auto &[n, s, k, priv] : vars) p->add({n, n, s, {k}, nullptr, priv});
            pous[name] = std::move(p);
        };
        const auto I = VarSection::input, O = VarSection::output, L = VarSection::var;
        for (auto [name, b] : {std::pair{"TON", StdBlock::ton}, {"TOF", StdBlock::tof}, {"TP", StdBlock::tp}})
            blk(name, b, {{"IN", I, K::BOOL, false}, {"PT", I, K::TIME, false}, {"Q", O, K::BOOL, false},
                          {"ET", O, K::TIME, false}, {"#RUN", L, K::BOOL, true}, {"#START", L, K::TIME, true},
                          {"#PREV", L, K::BOOL, true}});
        // The counters count INT, and their typed variants (CTU_DINT, ...)
        // the type they are named after.
        for (auto [suffix, k] : {std::pair{"", K::INT}, {"_DINT", K::DINT}, {"_LINT", K::LINT}, {"_UDINT", K::UDINT},
                                 {"_ULINT", K::ULINT}}) {
            std::string sfx = suffix;
            blk("CTU" + sfx, StdBlock::ctu,
                {{"CU", I, K::BOOL, false}, {"R", I, K::BOOL, false}, {"PV", I, k, false},
                 {"Q", O, K::BOOL, false}, {"CV", O, k, false}, {"#CU", L, K::BOOL, true}}, k);
            blk("CTD" + sfx, StdBlock::ctd,
                {{"CD", I, K::BOOL, false}, {"LD", I, K::BOOL, false}, {"PV", I, k, false},
                 {"Q", O, K::BOOL, false}, {"CV", O, k, false}, {"#CD", L, K::BOOL, true}}, k);
            blk("CTUD" + sfx, StdBlock::ctud,
                {{"CU", I, K::BOOL, false}, {"CD", I, K::BOOL, false}, {"R", I, K::BOOL, false},
                 {"LD", I, K::BOOL, false}, {"PV", I, k, false}, {"QU", O, K::BOOL, false},
                 {"QD", O, K::BOOL, false}, {"CV", O, k, false}, {"#CU", L, K::BOOL, true},
                 {"#CD", L, K::BOOL, true}}, k);
        }
        blk("R_TRIG", StdBlock::r_trig, {{"CLK", I, K::BOOL, false}, {"Q", O, K::BOOL, false}, {"#M", L, K::BOOL, true}});
        blk("F_TRIG", StdBlock::f_trig, {{"CLK", I, K::BOOL, false}, {"Q", O, K::BOOL, false}, {"#M", L, K::BOOL, true}});
        blk("SR", StdBlock::sr, {{"S1", I, K::BOOL, false}, {"R", I, K::BOOL, false}, {"Q1", O, K::BOOL, false}});
        blk("RS", StdBlock::rs, {{"S", I, K::BOOL, false}, {"R1", I, K::BOOL, false}, {"Q1", O, K::BOOL, false}});
        // LOGGER's message goes to the module's log, which is no variable:
        // what shows is its edge memory TRIG0, a row like any other.
        blk("LOGGER", StdBlock::logger,
            {{"TRIG", I, K::BOOL, false}, {"MSG", I, K::STRING, false}, {"LEVEL", I, K::DINT, false},
             {"TRIG0", L, K::BOOL, false}});
        // This literal is made by hand and is typed here too: the type pass visits initial values
        // of POUs with a body, and LOGGER has none. Without these entries init_slot would find
        // nothing in info when it evaluates the value.
        logger_level.kind = ExprKind::literal_int;
        logger_level.text = "2";
        info[&logger_level].ty = {K::DINT};
        info[&logger_level].lit = 2;
        info[&logger_level].literal_only = true;
        PouDef &logger = *pous["LOGGER"];
        logger.vars[logger.index.at("LEVEL")].init = &logger_level;
    }

    // A member rather than a local, because LOGGER's VarDef keeps a pointer to it and info is
    // keyed by its address.
    Expr logger_level;  // LOGGER's LEVEL starts at 2

    // Turns a type as written into a Ty. A name is tried as an elementary type, then as a TYPE
    // declaration, which is resolved on the spot if need be, and last as a function block. While
    // load resolves the TYPE declarations, pous holds just the standard blocks.
    Ty type_of(const TypeRef &t) {
        switch (t.kind) {
            case TypeRef::named: {
                K k = type_by_name(t.name.key);
                if (k != K::NONE) return {k};
                auto ty = types.find(t.name.key);
                if (ty != types.end()) return resolve_type(ty->second);
                auto it = pous.find(t.name.key);
                if (it != pous.end() && it->second->kind == PouKind::function_block) return {K::FB, kMaxString, it->second.get()};
                refuse("type " + t.name.name + " is not modelled");
            }
            case TypeRef::string_sized: {
                if (!t.size || t.size->kind != ExprKind::literal_int) refuse("STRING size is not a literal");
                __int128 n;
                // The size must lie in 1..kMaxString. It ends up in Ty::len, at which widen_to
                // cuts longer values when they are stored.
                if (!parse_int_text(t.size->text, &n) || n < 1 || n > kMaxString) refuse("bad STRING size");
                return {K::STRING, static_cast<int>(n)};
            }
            // Both limits must be literals within the base type, and low may equal high. For
            // INT(-10..10) the Ty keeps k = INT with lo = -10 and hi = 10, and a variable without
            // an initial value starts at -10.
            case TypeRef::subrange: {
                K base = type_by_name(t.name.key);
                if (!is_int(base)) refuse("subrange of a non-integer");
                Ty r{base};
                r.sub = true;
                if (!bound(t.low.get(), &r.lo) || !bound(t.high.get(), &r.hi)) refuse("subrange bound is not a literal");
                if (r.lo > r.hi || r.lo < min_of(base) || r.hi > max_of(base)) refuse("bad subrange");
                return r;
            }
            case TypeRef::array: return array_type(t);
            case TypeRef::inline_enum: return inline_enum(t);
            default: refuse("this kind of type is not modelled");
        }
    }

    // A literal integer, perhaps negated.
    static bool bound(const Expr *e, __int128 *v) {
        // This looks at the written form and not at info, so a typed literal such as INT#5 or a
        // sum of literals yields false. For declarations false leads to a refusal; where constants
        // are checked against a subrange or an index bound, it merely means the value is not
        // tested here.
        if (!e) return false;
        if (e->kind == ExprKind::unary && e->op == Op::neg) {
            if (!bound(e->args[0].get(), v)) return false;
            *v = -*v;
            return true;
        }
        return e->kind == ExprKind::literal_int && parse_int_text(e->text, v);
    }

    // Enters a POU's variables in source order, which fixes their slot numbers. Load adds a
    // block's EN and ENO before this runs, so a user's block that declares either name is refused
    // as a duplicate.
    void declare(PouDef &p, const Pou &pou) {
        for (const auto &d : pou.vars) {
            if (d.section == VarSection::external) {
                declare_external(p, d);
                continue;
            }
            if (d.section == VarSection::global || d.section == VarSection::access)
                refuse("global and access variables are not modelled");
            if (p.find(d.name.key)) refuse("duplicate variable " + d.name.name);
            Ty ty = type_of(*d.type);
            // A variable's own initial value wins over its type's. Both may be null, in which case
            // init_slot picks the default.
            VarDef v{d.name.name, d.name.key, d.section, ty, d.init ? d.init.get() : ty.init, false};
            v.decl = &d;
            // Done before the variable is added, because the search for a second variable at the
            // same location runs over the variables already in p and would otherwise be able to
            // find this one.
            if (d.located) declare_located(p, v, d);
            // A function gets a new instance in each call, so a block inside it could not keep
            // state from one call to the next.
            if (v.ty.blocks() && p.kind == PouKind::function) refuse("a function cannot hold a block instance");
            // An array of instances is a program's or block's own.
            if (v.ty.arr && v.ty.blocks() && v.section != VarSection::var)
                refuse("an array of block instances as a parameter");
            p.add(std::move(v));
        }
    }

    // The steps depend on one another: types before the POUs that use them, POU names before
    // declarations, globals before externals, and all declarations before any body is checked.
    // Recursion comes last because the body checks collect the call graph.
    void load(const Unit &unit) {
        add_std_blocks();
        for (const auto &d : unit.types) {
            if (types.count(d.name.key) || type_by_name(d.name.key) != K::NONE) refuse("duplicate type " + d.name.name);
            types[d.name.key].decl = &d;
            if (d.kind == TypeDecl::enumeration) declare_enum(d, types[d.name.key]);
        }
        // Resolves the rest as well, so that a faulty type is refused even when no variable uses
        // it.
        for (auto &[key, t] : types) resolve_type(t);
        check_type_inits();
        // Every POU is known before any is declared, so order does not matter.
        for (const auto &pou : unit.pous) {
            if (pou.prelude) continue;
            // The standard blocks are already in the table, so a user's POU named TON is refused
            // here as a duplicate too.
            if (pous.count(pou.name.key)) refuse("duplicate POU " + pou.name.name);
            auto p = std::make_unique<PouDef>();
            p->kind = pou.kind;
            p->name = pou.name.name;
            p->key = pou.name.key;
            p->body = &pou.body;
            pous[pou.name.key] = std::move(p);
        }
        // Globals before the POUs: an external takes its global's type.
        if (!unit.configs.empty()) declare_globals(unit.configs);
        for (const auto &pou : unit.pous) {
            if (pou.prelude) continue;
            PouDef &p = *pous[pou.name.key];
            if (p.kind == PouKind::function_block) {
                p.add({"EN", "EN", VarSection::input, {K::BOOL}, nullptr, false});
                p.add({"ENO", "ENO", VarSection::output, {K::BOOL}, nullptr, false});
            }
            declare(p, pou);
            if (p.kind == PouKind::function) {
                p.result = type_of(*pou.return_type);
                if (p.result.k == K::FB) refuse("a function returning a block");
                for (const auto &v : p.vars)
                    if (v.ty.aggregate() && v.section != VarSection::var)
                        refuse("a function taking or handing back an array or a structure");
                if (p.result.aggregate()) refuse("a function returning an array or a structure");
                // The result is stored in a variable under the function's own name, where
                // assignments in the body reach it and call_pou reads it after the run. Another
                // variable with that name would take its place in the index.
                if (p.find(p.key)) refuse("a variable named as its function");
                // The result is a variable of the function named as it.
                p.add({p.name, p.key, VarSection::var, p.result, p.result.init, false});
            }
            if (p.kind == PouKind::program) {
                // Several programs are accepted only with a configuration, which says through its
                // instances which of them run and when.
                if (program && unit.configs.empty()) refuse("more than one PROGRAM");
                program = &p;
            }
        }
        if (!program) refuse("no PROGRAM");
        if (!unit.configs.empty()) configure(unit.configs[0]);
        check_globals();
        for (auto &[key, p] : pous)
            if (p->body) check_pou(*p);
        check_recursion();
    }

    // Callees of each POU, filled by the type pass.
    std::map<const PouDef *, std::vector<const PouDef *>> calls;

    // A call cycle between functions is refused by the language.
    void check_recursion() {
        // Depth-first search over calls. check_call records calls of user functions and not of
        // blocks, so the edges lead to functions. Meeting a POU in state 1 means it is still on
        // the path: for F calling G and G calling F, the visit of G finds F at 1.
        std::map<const PouDef *, int> state;  // 1 on the path, 2 done
        std::function<void(const PouDef *)> visit = [&](const PouDef *p) {
            state[p] = 1;
            // The nested visit may insert new keys into calls while this loop runs over one of its
            // vectors. A std::map does not move its elements on insertion, so the loop stays
            // valid.
            for (const PouDef *q : calls[p]) {
                if (state[q] == 1) refuse("recursion through " + q->name);
                if (state[q] == 0) visit(q);
            }
            state[p] = 2;
        };
        for (auto &[key, p] : pous)
            if (state[p.get()] == 0) visit(p.get());
    }

    // ---------------- configurations ----------------
    //
    // One CONFIGURATION: its globals and its resources' globals in one
    // scope, reached from programs and blocks through VAR_EXTERNAL; periodic
    // tasks on a base tick that is the greatest common divisor of their
    // intervals; program instances bound to a task or to none.

    struct TaskDef {
        // Task names are looked up within their resource, so two resources may each have a task of
        // the same name.
        std::string key;
        int64_t interval_ns = 0;
        // A smaller number runs earlier in a cycle. A task without a PRIORITY gets 0 and so shares
        // the front place.
        int64_t priority = 0;
    };
    struct InstDef {
        std::string key;               // the instance's name, upper-cased: the map's "instance"
        const PouDef *program = nullptr;
        int task = -1;                 // index into its resource's tasks; -1: no task
        std::unique_ptr<Inst> inst;
    };
    struct ResourceDef {
        std::vector<TaskDef> tasks;
        std::vector<InstDef> instances;
    };
    // Decides between two ways to run in init, cycle, inputs, set_input and snapshot: one program
    // in root, or globals with program instances under resources.
    bool configured = false;
    PouDef globals_def;                // the globals, as the variables of a POU without a body
    // The storage that slots of externals point into. It must exist before a program instance is
    // built and live as long as the instances do.
    std::unique_ptr<Inst> globals;
    std::vector<ResourceDef> resources;
    int64_t base_tick_ns = 20000000;   // a program alone runs every 20 ms
    uint32_t tick = 0;                 // the cycle counter the tasks are scheduled by
    uint32_t tick_modulus = 0;         // where it wraps (0: at 2^32)

    // Called for the configuration's list and then for each resource's, into one scope, so the
    // same name in two resources is refused as a duplicate.
    void declare_global_list(const std::vector<VarDecl> &decls) {
        for (const auto &d : decls) {
            if (globals_def.find(d.name.key)) refuse("duplicate global " + d.name.name);
            Ty ty = type_of(*d.type);
            if (ty.arr && ty.blocks()) refuse("arrays of block instances as globals are not modelled");
            VarDef v{d.name.name, d.name.key, VarSection::global, ty, d.init ? d.init.get() : ty.init, false};
            v.decl = &d;  // its [..] or (member := ..) initial values
            if (d.located) declare_located(globals_def, v, d);
            globals_def.add(std::move(v));
        }
    }

    void declare_globals(const std::vector<ConfigDecl> &configs) {
        if (configs.size() > 1) refuse("several configurations");
        globals_def.kind = PouKind::program;
        globals_def.name = configs[0].name.name;
        declare_global_list(configs[0].globals);
        for (const auto &r : configs[0].resources) declare_global_list(r.globals);
    }

    // VAR_EXTERNAL: the global of that name, which must have the same type.
    void declare_external(PouDef &p, const VarDecl &d) {
        // Shares rather than copies: the slot made for this variable refers to the global's
        // storage. A function is refused because its instance is built anew in each call.
        if (p.kind == PouKind::function) refuse("VAR_EXTERNAL in a function");
        const VarDef *g = globals_def.find(d.name.key);
        if (!g) refuse("no global " + d.name.name);
        if (d.init) refuse("an external with an initial value");
        if (p.find(d.name.key)) refuse("duplicate variable " + d.name.name);
        Ty t = type_of(*d.type);
        const Ty &gt = g->ty;
        // same_type compares arrays and structures but answers true for two elementary types, so
        // their kind, enumeration, subrange, string length and block are compared here one by one.
        if (t.k != gt.k || t.en != gt.en || t.sub != gt.sub || t.lo != gt.lo || t.hi != gt.hi ||
            (t.k == K::STRING && t.len != gt.len) || t.fb != gt.fb || !same_type(t, gt))
            refuse("external " + d.name.name + " of another type than its global");
        p.add({d.name.name, d.name.key, VarSection::external, gt, nullptr, false});
    }

    // Builds the tasks and instances of each resource and then derives the base tick. Intervals
    // from all resources go into one list, because a single cycle counter schedules the whole
    // configuration.
    void configure(const ConfigDecl &c) {
        configured = true;
        // Instances of one program would share its locations' cells.
        for (auto &[key, pou] : pous)
            for (const auto &v : pou->vars)
                if (!v.address.empty()) refuse("a located variable of a program in a configuration");
        std::vector<int64_t> intervals;
        std::map<std::string, bool> names;
        for (const auto &rd : c.resources) {
            ResourceDef r;
            for (const auto &td : rd.tasks) {
                refusal_offset = td.loc.offset;
                if (td.single) refuse("event tasks are not modelled");
                TaskDef t{td.name.key, 0, 0};
                const Expr *iv = td.interval.get();
                if (!iv || iv->kind != ExprKind::literal_typed || (iv->prefix != "T" && iv->prefix != "TIME") ||
                    !parse_duration_text(iv->text, &t.interval_ns) || t.interval_ns <= 0)
                    refuse("task " + td.name.name + " needs a positive TIME literal as its INTERVAL");
                // The value stays 0 when no PRIORITY is written, as the test below it is skipped
                // then.
                __int128 pr = 0;
                if (td.priority && (td.priority->kind != ExprKind::literal_int || !parse_int_text(td.priority->text, &pr) ||
                                    pr < 0 || pr > 65535))
                    refuse("PRIORITY of " + td.name.name + " is not a literal 0..65535");
                t.priority = static_cast<int64_t>(pr);
                for (const auto &o : r.tasks)
                    if (o.key == t.key) refuse("task " + td.name.name + " declared twice");
                intervals.push_back(t.interval_ns);
                r.tasks.push_back(t);
            }
            for (const auto &pi : rd.instances) {
                refusal_offset = pi.loc.offset;
                if (names[pi.name.key]) refuse("duplicate program instance " + pi.name.name);
                names[pi.name.key] = true;
                auto p = pous.find(pi.program.key);
                if (p == pous.end() || p->second->kind != PouKind::program) refuse("unknown program " + pi.program.name);
                InstDef in;
                in.key = pi.name.key;
                in.program = p->second.get();
                // Searched among the tasks of this resource alone. An instance that names no task
                // keeps -1 and runs in every cycle, after the task-bound ones of its resource.
                if (!pi.task.key.empty()) {
                    for (size_t i = 0; i < r.tasks.size(); ++i)
                        if (r.tasks[i].key == pi.task.key) in.task = static_cast<int>(i);
                    if (in.task < 0) refuse("unknown task " + pi.task.name);
                }
                r.instances.push_back(std::move(in));
            }
            resources.push_back(std::move(r));
        }
        // Without tasks the base tick keeps its 20 ms, and the counter may wrap at 2^32 since no
        // schedule is read from it.
        if (intervals.empty()) return;
        // With tasks of 20 ms and 30 ms the base tick is 10 ms, their periods are 2 and 3 ticks
        // and the least common multiple is 6. The counter then wraps at 4294967292, the largest
        // multiple of 6 that fits, and both tasks keep their rhythm across the wrap.
        int64_t g = 0;
        for (int64_t i : intervals) g = std::gcd(g, i);
        base_tick_ns = g;
        uint64_t lcm = 1;
        for (int64_t i : intervals) {
            uint64_t k = static_cast<uint64_t>(i / g);
            lcm = lcm / std::gcd(lcm, k) * k;
            if (lcm > 0xFFFFFFFFull) refuse("the task intervals have no common period within 2^32 ticks");
        }
        // The counter wraps at the largest multiple of every task's period
        // below 2^32, so that no task's phase moves when it wraps.
        tick_modulus = lcm > 1 ? static_cast<uint32_t>(0xFFFFFFFFull / lcm * lcm) : 0;
    }

    // Names in the globals' initial values are looked up among the globals, hence cur. Scalars are
    // typed against the variable's type and must be constant; lists for arrays, structures and
    // blocks follow in a second pass.
    void check_globals() {
        cur = &globals_def;
        for (const auto &v : globals_def.vars)
            if (v.init) {
                refusal_offset = v.init->loc.offset;
                Ty t = fix(*v.init, v.ty);
                if (!assignable(t, v.ty)) refuse("initial value of " + v.name + " does not fit its type");
                if (!info[v.init].literal_only) refuse("initial value of " + v.name + " is not a constant");
            }
        for (const auto &v : globals_def.vars) check_aggregate_init(v);
    }

    void init_configuration() {
        tick = 0;
        // The globals first: every external of an instance refers to one.
        globals = make_inst(globals_def);
        for (auto &r : resources)
            for (auto &i : r.instances) i.inst = make_inst(*i.program);
    }

    // One cycle: the tick advances, then each resource runs its due tasks
    // by PRIORITY (0 first), equal priorities in declaration order, each
    // task's instances in declaration order, and last the instances bound
    // to no task, which run in every cycle.
    void run_configuration() {
        // Advances before the tasks are tested, so the first cycle after init has tick 1. A task
        // with a period of 2 ticks first runs in the second cycle, one with 3 ticks in the third,
        // while a period of 1 runs in each.
        tick = tick + 1u;
        if (tick_modulus != 0) tick %= tick_modulus;
        for (auto &r : resources) {
            // Sorts indexes and leaves r.tasks alone, because InstDef::task refers to a task by
            // its position there.
            std::vector<size_t> order(r.tasks.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return r.tasks[a].priority < r.tasks[b].priority; });
            for (size_t t : order) {
                uint64_t k = static_cast<uint64_t>(r.tasks[t].interval_ns / base_tick_ns);
                if (k > 1 && tick % k != 0) continue;
                for (auto &i : r.instances)
                    if (i.task == static_cast<int>(t)) run_instance(i);
            }
            for (auto &i : r.instances)
                if (i.task < 0) run_instance(i);
        }
    }

    // lval finds names through frame, so it must point to this instance before the body starts. It
    // is cleared afterwards, as no instance is current between runs.
    void run_instance(InstDef &i) {
        frame = i.inst.get();
        run_body(*i.program, *i.inst);
        frame = nullptr;
    }

    // ---------------- the type pass ----------------

    const PouDef *cur = nullptr;
    // Used as a stack: check_stmt pushes a loop's variable before checking its body and pops it
    // after. lvalue_type searches it, so a nested loop on the same variable is refused as well as
    // a plain assignment to it.
    std::vector<std::string> for_vars;  // control variables of the enclosing FOR loops

    // Types everything that belongs to one POU. The names in its expressions are looked up through
    // cur, which is why it is set before the first initial value is touched.
    void check_pou(const PouDef &p) {
        cur = &p;
        for (const auto &v : p.vars)
            if (v.init) {
                Ty t = fix(*v.init, v.ty);
                if (!assignable(t, v.ty)) refuse("initial value of " + v.name + " does not fit its type");
                if (!info[v.init].literal_only) refuse("initial value of " + v.name + " is not a constant");
            }
        for (const auto &v : p.vars) check_aggregate_init(v);
        check_block(*p.body);
    }

    // Says whether a value may be stored without an explicit conversion. Subrange limits and
    // string lengths play no part: widen_to clamps or cuts the value when it is stored, so a
    // STRING[80] may be assigned to a STRING[5].
    static bool assignable(const Ty &from, const Ty &to) {
        if (to.k == K::FB || from.k == K::FB) return false;
        if (from.aggregate() || to.aggregate()) return same_type(from, to);
        // An enumeration takes only its own enumerators and variables.
        if (from.en || to.en) return from.en == to.en;
        if (from.k == to.k) return true;
        return widens(from.k, to.k);
    }

    void check_block(const Block &b) {
        for (const auto &s : b) check_stmt(*s);
    }

    // Types an expression that is about to be written and applies the rules for writing it.
    // Besides assignments it serves FOR controls, in-out arguments, output bindings and ENO, so a
    // rule added here holds for them too.
    Ty lvalue_type(const Expr &e) {
        Ty t = natural(e);
        if (e.kind == ExprKind::name) {
            for (auto &f : for_vars)
                if (f == e.ident.key) refuse("assignment to a FOR control variable");
            const VarDef *v = cur->find(e.ident.key);
            if (v && v->section == VarSection::input && cur->kind == PouKind::function)
                refuse("assignment to a function input");
            return t;
        }
        if (e.kind == ExprKind::index) return t;
        if (e.kind == ExprKind::member) {
            // A bit is written by writing its variable back, so that
            // variable must be one that may be written.
            if (info[&e].fn == "#bit") {
                lvalue_type(*e.base);
                return t;
            }
            const Ty &bt = info[e.base.get()].ty;
            if (bt.st) return t;
            // Only a block's inputs may be written from outside.
            const VarDef *m = bt.fb->find(e.ident.key);
            // A block's outputs belong to its own body; a caller may set inputs between calls, as
            // in t.PT := T#1s, and their values stay until written again.
            if (m->section != VarSection::input) refuse("assignment to a block member that is not an input");
            return t;
        }
        refuse("assignment target is not a variable");
    }

    void check_stmt(const Stmt &s) {
        refusal_offset = s.loc.offset;
        switch (s.kind) {
            case StmtKind::assign: {
                Ty t = lvalue_type(*s.target);
                if (t.blocks()) refuse("assignment of a block instance");
                // The context carries kind and length only. What remains of the type is judged
                // below: the subrange by the constant test, an enumeration by assignable.
                Ty v = fix(*s.value, {t.k, t.len});
                __int128 c;
                // A constant written out is tested now, so for a variable of 0..10 the assignment
                // of 11 is refused. A computed 11 passes the type pass and is clamped to 10 when
                // it is stored.
                if (t.sub && bound(s.value.get(), &c) && (c < t.lo || c > t.hi))
                    refuse("constant outside the subrange of " + std::string(type_name(t.k)));
                if (!assignable(v, t)) refuse(std::string("cannot assign ") + type_name(v.k) + " to " + type_name(t.k));
                break;
            }
            case StmtKind::call: {
                const Expr &c = *s.value;
                if (c.kind != ExprKind::call) refuse("statement is not a call");
                check_call(c, true);
                break;
            }
            case StmtKind::if_:
                for (const auto &[cond, body] : s.branches) {
                    if (fix(*cond, {K::BOOL}).k != K::BOOL) refuse("IF condition is not BOOL");
                    check_block(body);
                }
                check_block(s.else_body);
                break;
            // Labels take the selector's kind and must be constants. The selector itself may be an
            // integer, a bit string or an enumeration, and an enumeration accepts just its own
            // enumerators.
            case StmtKind::case_: {
                Ty sel = fix(*s.value, {K::DINT});
                if (!is_int(sel.k) && !is_bit(sel.k)) refuse("CASE selector is not an integer or a bit string");
                for (const auto &arm : s.arms) {
                    for (const auto &l : arm.labels) {
                        Ty lt = fix(*l.low, {sel.k});
                        if (!info[l.low.get()].literal_only) refuse("CASE label is not a literal");
                        if (l.high) {
                            if (sel.en) refuse("a range of enumerators as a CASE label");
                            fix(*l.high, {sel.k});
                        }
                        if (lt.en != sel.en) refuse("CASE label of another type than the selector");
                        __int128 lo, hi;
                        // The comma expression first sets hi to lo and then, if a range was
                        // written, replaces it by the upper limit. Refusal needs the whole range
                        // to lie outside: for a selector of 0..10 the label 8..12 is accepted and
                        // 11..12 is not.
                        if (sel.sub && bound(l.low.get(), &lo) && (hi = lo, !l.high || bound(l.high.get(), &hi)) &&
                            (hi < sel.lo || lo > sel.hi))
                            refuse("CASE label outside the selector's subrange");
                    }
                    check_block(arm.body);
                }
                check_block(s.else_body);
                break;
            }
            case StmtKind::for_: {
                if (s.target->kind != ExprKind::name) refuse("FOR control is not a variable");
                Ty t = lvalue_type(*s.target);
                if (!is_int(t.k)) refuse("FOR control is not an integer");
                // The step may be absent and then is a null pointer here. Start, end and step are
                // typed against the control variable, since exec widens the three to its type.
                for (const Expr *e : {s.value.get(), s.to.get(), s.by.get()})
                    if (e && !assignable(fix(*e, t), t)) refuse("FOR bound does not fit the control variable");
                // Marked although the POU is const here, which is why the field is mutable. The
                // snapshot then lists the variable as skipped instead of giving its value.
                cur->find(s.target->ident.key)->for_control = true;
                for_vars.push_back(s.target->ident.key);
                check_block(s.body);
                for_vars.pop_back();
                break;
            }
            case StmtKind::while_:
            case StmtKind::repeat:
                if (fix(*s.value, {K::BOOL}).k != K::BOOL) refuse("loop condition is not BOOL");
                check_block(s.body);
                break;
            default: break;
        }
    }

    // The type an expression has on its own: a literal stays LIT_* until its
    // context types it.
    Ty natural(const Expr &e) {
        // Types a node once and remembers the answer. That is needed and not just faster: a second
        // pass over a function call with EN would make function_enable refuse it as given twice.
        // Arrays and structures have kind NONE and so are computed again, which gives the same
        // type.
        auto it = info.find(&e);
        if (it != info.end() && it->second.ty.k != K::NONE) return it->second.ty;
        ExprInfo &in = info[&e];
        refusal_offset = e.loc.offset;
        Ty t = compute(e, in);
        info[&e].ty = t;
        return t;
    }

    // Types e for a context that expects `want`; returns the type it then has.
    Ty fix(const Expr &e, Ty want) {
        // A type that is already concrete comes back unchanged, and the caller still has to test
        // it with assignable. Only pending literals adapt: 5 wanted as REAL becomes REAL, while
        // 1.5 wanted as INT becomes a real type so that the mismatch shows up in the caller's
        // test.
        Ty t = natural(e);
        if (t.k != K::LIT_INT && t.k != K::LIT_REAL) return t;
        K k = want.k;
        if (t.k == K::LIT_REAL && !is_real(k)) k = is_int(k) ? (widens(k, K::REAL) ? K::REAL : K::LREAL) : K::LREAL;
        // A whole number where a string or a BOOL is wanted falls back to DINT instead of failing
        // here, leaving it to the caller to refuse with a message about its own context.
        if (t.k == K::LIT_INT && !is_num(k) && !is_bit(k) && k != K::TIME) k = K::DINT;
        if (k == K::TIME) k = K::DINT;
        set_type(e, k);
        return info[&e].ty;
    }

    // Gives a literal-only expression its concrete type, all the way down.
    void set_type(const Expr &e, K k, bool check = true) {
        // Walks down the literals of a pending expression so that each node evaluates in the final
        // type. The first context that types a literal settles it, because fix leaves concrete
        // types alone.
        ExprInfo &in = info[&e];
        in.ty = {k};
        // A minus sign and its literal are judged as one number. For -128 as SINT the test is made
        // on -128, and the inner 128, too large for SINT by itself, is typed with the check
        // switched off.
        bool lit_neg = e.kind == ExprKind::unary && e.op == Op::neg &&
                       (e.args[0]->kind == ExprKind::literal_int || e.args[0]->kind == ExprKind::literal_real);
        // The folded result must fit, so 100 + 100 is refused as SINT. The operands are checked on
        // the way down as well: 200 - 100 is refused too, although 100 would fit, because 200 does
        // not.
        if (check && e.kind == ExprKind::binary && (is_int(k) || is_bit(k)) &&
            (in.lit < min_of(k) || in.lit > max_of(k)))
            refuse("folded literals do not fit " + std::string(type_name(k)));
        if (e.kind == ExprKind::literal_int || e.kind == ExprKind::literal_real || lit_neg) {
            if (check && (is_int(k) || is_bit(k))) {
                if (e.kind == ExprKind::literal_real) refuse("a real literal in an integer context");
                if (in.lit < min_of(k) || in.lit > max_of(k)) refuse("literal does not fit " + std::string(type_name(k)));
            }
            if (lit_neg) set_type(*e.args[0], k, false);
            return;
        }
        if (e.kind == ExprKind::unary) {
            set_type(*e.args[0], k);
            return;
        }
        if (e.kind == ExprKind::binary) {
            in.operand = k;
            set_type(*e.args[0], k);
            // In a power the exponent may already have a type of its own, as n in 2.0 ** n. It
            // keeps that type, and binary_value converts the value when it runs.
            if (e.op != Op::power || info[e.args[1].get()].ty.k == K::LIT_INT || info[e.args[1].get()].ty.k == K::LIT_REAL) set_type(*e.args[1], k);
            return;
        }
    }

    // Works out a node's type and fills in what eval needs later. Literals return a pending type.
    // The order of names matters as well: a variable is tried first and so hides an enumerator of
    // the same name.
    Ty compute(const Expr &e, ExprInfo &in) {
        switch (e.kind) {
            case ExprKind::literal_bool: in.literal_only = true; return {K::BOOL};
            case ExprKind::literal_int:
                if (e.prefix == "<error>") refuse("parse error");
                if (!parse_int_text(e.text, &in.lit)) refuse("bad integer literal");
                in.literal_only = true;
                return {K::LIT_INT};
            case ExprKind::literal_real:
                in.lit_real = std::strtod(e.text.c_str(), nullptr);
                in.literal_only = true;
                return {K::LIT_REAL};
            case ExprKind::literal_string: in.literal_only = true; return {K::STRING};
            case ExprKind::literal_typed: return typed_literal(e, in);
            case ExprKind::name: {
                const VarDef *v = cur->find(e.ident.key);
                if (!v) {
                    auto en = enumerators.find(e.ident.key);
                    if (en == enumerators.end()) refuse("unknown name " + e.ident.name);
                    // A bare enumerator is accepted when exactly one type has it. With RED in two
                    // enumerations, the program has to write the type in front, which
                    // typed_literal handles.
                    if (en->second.size() > 1) refuse("enumerator " + e.ident.name + " of several types needs its type");
                    in.lit = en->second[0].second;
                    in.literal_only = true;
                    in.fn = "#enumerator";
                    Ty t{K::DINT};
                    t.en = en->second[0].first;
                    return t;
                }
                if (v->section == VarSection::output && cur->kind == PouKind::function && false) {}
                return v->ty;
            }
            case ExprKind::member: {
                Ty b = natural(*e.base);
                // A member name that starts with a digit is a bit number, as in x.3, and goes the
                // same way as a structure's member. What is left must be a member of a block.
                if (b.st || std::isdigit(static_cast<unsigned char>(e.ident.key[0]))) return member_type(e, b, in);
                if (b.k != K::FB) refuse("member of a non-block");
                const VarDef *m = b.fb->find(e.ident.key);
                if (!m || m->priv) refuse("unknown block member " + e.ident.name);
                if (m->section == VarSection::in_out) refuse("reading an in-out of a block from outside");
                // Only a block's inputs and outputs are seen from outside it.
                if (m->section != VarSection::input && m->section != VarSection::output)
                    refuse("reading " + e.ident.name + ", internal to " + b.fb->name);
                return m->ty;
            }
            case ExprKind::index: return index_type(e);
            case ExprKind::call: return check_call(e, false);
            case ExprKind::unary: {
                Ty a = natural(*e.args[0]);
                if (a.en) refuse("an operator on an enumeration");
                // The sign is applied to the stored value and the type stays pending, so that the
                // context sees the negative number when it checks the range. Literal status is
                // passed on from the operand, as a pending power is not a constant.
                if (a.k == K::LIT_INT || a.k == K::LIT_REAL) {
                    // Pending, but a constant only when its operand is one.
                    in.literal_only = info[e.args[0].get()].literal_only;
                    if (e.op == Op::neg) {
                        ExprInfo &ai = info[e.args[0].get()];
                        in.lit = -ai.lit;
                        in.lit_real = -ai.lit_real;
                        return a;
                    }
                    if (e.op == Op::not_) refuse("NOT of a literal number");
                    return a;
                }
                if (e.op == Op::not_) {
                    if (a.k != K::BOOL && !is_bit(a.k)) refuse("NOT of a non-bit type");
                    return a;
                }
                if (e.op == Op::neg && !is_signed(a.k) && !is_real(a.k) && a.k != K::TIME)
                    refuse("negation of an unsigned or non-number type");
                return a;
            }
            case ExprKind::binary: return binary(e, in);
        }
        refuse("expression not modelled");
    }

    // The prefix picks the reading: time and date types give nanoseconds, an enumeration's name
    // gives an ordinal, and the elementary types a number. Unlike a bare literal, the result has
    // its type at once and does not adapt to its context.
    Ty typed_literal(const Expr &e, ExprInfo &in) {
        const std::string &p = e.prefix;
        int64_t ns;
        if (p == "T" || p == "TIME") {
            if (!parse_duration_text(e.text, &ns)) refuse("bad TIME literal");
            in.lit = ns;
            in.literal_only = true;
            return {K::TIME};
        }
        if (p == "D" || p == "DATE") {
            if (!parse_date_text(e.text, &ns)) refuse("bad DATE literal");
            in.lit = ns;
            in.literal_only = true;
            return {K::DATE};
        }
        if (p == "TOD" || p == "TIME_OF_DAY") {
            if (!parse_tod_text(e.text, &ns)) refuse("bad TOD literal");
            in.lit = ns;
            in.literal_only = true;
            return {K::TOD};
        }
        if (p == "DT" || p == "DATE_AND_TIME") {
            if (!parse_dt_text(e.text, &ns)) refuse("bad DT literal");
            in.lit = ns;
            in.literal_only = true;
            return {K::DT};
        }
        auto named = types.find(p);
        if (named != types.end() && named->second.ty.en) {
            const EnumDef *en = named->second.ty.en;
            // Enumerator keys are stored in upper case while the literal's text is as written, so
            // a copy is folded before the search.
            std::string u = e.text;
            for (auto &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            auto it = std::find(en->keys.begin(), en->keys.end(), u);
            if (it == en->keys.end()) refuse(e.text + " is not an enumerator of " + en->name);
            in.lit = it - en->keys.begin();
            in.literal_only = true;
            return named->second.ty;
        }
        K k = type_by_name(p);
        in.literal_only = true;
        if (k == K::BOOL) {
            std::string u = e.text;
            for (auto &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            in.lit = u == "TRUE" || u == "1";
            if (!(u == "TRUE" || u == "1" || u == "FALSE" || u == "0")) refuse("bad BOOL literal");
            return {K::BOOL};
        }
        if (is_int(k) || is_bit(k)) {
            if (!parse_int_text(e.text, &in.lit)) refuse("bad typed literal");
            if (in.lit < min_of(k) || in.lit > max_of(k)) refuse("typed literal out of range");
            return {k};
        }
        if (is_real(k)) {
            in.lit_real = std::strtod(e.text.c_str(), nullptr);
            return {k};
        }
        refuse("typed literal " + p + " is not modelled");
    }

    // Two operands of one arithmetic or comparison: the type they are
    // brought to, with a lone literal taking its type from the other.
    K operand_type(const Expr &a, const Expr &b) {
        // NONE is the answer for two pending literals, which binary deals with before it gets
        // here. With one literal, the other side decides; with none, common finds the type or the
        // program is refused.
        Ty ta = natural(a), tb = natural(b);
        bool la = ta.k == K::LIT_INT || ta.k == K::LIT_REAL, lb = tb.k == K::LIT_INT || tb.k == K::LIT_REAL;
        if (la && lb) return K::NONE;
        if (la || lb) {
            const Expr &lit = la ? a : b;
            K c = la ? tb.k : ta.k;
            const ExprInfo &li = info[&lit];
            bool real = (la ? ta.k : tb.k) == K::LIT_REAL;
            if (c == K::TIME || c == K::STRING || c == K::BOOL || c == K::DATE || c == K::TOD || c == K::DT) return c;
            // A literal folded from several literals takes the other's type.
            if (lit.kind != ExprKind::literal_int && lit.kind != ExprKind::literal_real &&
                !(lit.kind == ExprKind::unary && lit.op == Op::neg &&
                  (lit.args[0]->kind == ExprKind::literal_int || lit.args[0]->kind == ExprKind::literal_real))) {
                if (real && !is_real(c)) refuse("real literals next to an integer");
                return c;
            }
            K k = literal_next_to(c, li.lit, real);
            if (k == K::NONE) refuse("literal fits no type its context allows");
            return k;
        }
        K k = common(ta.k, tb.k);
        if (k == K::NONE) refuse(std::string("no common type of ") + type_name(ta.k) + " and " + type_name(tb.k));
        return k;
    }

    Ty binary(const Expr &e, ExprInfo &in) {
        const Expr &a = *e.args[0], &b = *e.args[1];
        Ty ta = natural(a), tb = natural(b);
        // Enumerations are compared by identity of type, so two that list the same names do not
        // mix. Just = and <> are allowed, and the comparison runs on the ordinals as DINT.
        if (ta.en || tb.en) {
            if (ta.en != tb.en) refuse("comparison of an enumeration with another type");
            if (e.op != Op::eq && e.op != Op::ne) refuse("enumerations compare only with = and <>");
            in.operand = K::DINT;
            return {K::BOOL};
        }
        bool la = ta.k == K::LIT_INT || ta.k == K::LIT_REAL, lb = tb.k == K::LIT_INT || tb.k == K::LIT_REAL;
        if (e.op == Op::power) {
            if (la && lb) {
                // A constant power is REAL or LREAL as its context wants,
                // like any expression of literals alone.
                in.literal_only = true;
                return {K::LIT_REAL};
            }
            // A literal base with an integer exponent is REAL or LREAL as
            // its context wants; beside a REAL or LREAL exponent it takes
            // the exponent's type (set_type leaves the exponent as it is).
            if (la && is_int(tb.k)) return {K::LIT_REAL};
            K base = la ? (tb.k == K::REAL ? K::REAL : K::LREAL) : ta.k;
            if (!is_real(base)) refuse("** of a non-real base");
            fix(a, {base});
            Ty t2 = fix(b, {base});
            if (!is_num(t2.k)) refuse("** of a non-number exponent");
            in.operand = base;
            return {base};
        }
        if (la && lb && is_cmp(e.op)) {
            // Literals compared with each other keep the types they have on
            // their own: DINT (or the smallest wider integer) or LREAL.
            K k = K::LREAL;
            if (ta.k == K::LIT_INT && tb.k == K::LIT_INT) {
                k = K::DINT;
                for (const Expr *x : {&a, &b}) {
                    const ExprInfo &xi = info[x];
                    if (xi.lit > max_of(k) || xi.lit < min_of(k)) k = xi.lit > max_of(K::LINT) ? K::ULINT : K::LINT;
                }
            }
            in.operand = k;
            set_type(a, k);
            set_type(b, k);
            return {K::BOOL};
        }
        if (la && lb) {
            if (is_logic(e.op)) refuse("logic on literal numbers");
            // A pending power is typed like a literal but is no constant.
            in.literal_only = info[&a].literal_only && info[&b].literal_only;
            if (ta.k == K::LIT_INT && tb.k == K::LIT_INT) {
                // Folded, so that the context can check the value fits.
                __int128 x = info[&a].lit, y = info[&b].lit;
                switch (e.op) {
                    case Op::add: in.lit = x + y; break;
                    case Op::sub: in.lit = x - y; break;
                    case Op::mul: in.lit = x * y; break;
                    case Op::div: if (y == 0) refuse("division of literals by zero"); in.lit = x / y; break;
                    case Op::mod: if (y == 0) refuse("MOD of literals by zero"); in.lit = x % y; break;
                    default: refuse("operation on literals not modelled");
                }
            }
            return {ta.k == K::LIT_REAL || tb.k == K::LIT_REAL ? K::LIT_REAL : K::LIT_INT};
        }
        // Time and date arithmetic.
        if (is_time_like(ta.k) || is_time_like(tb.k)) return time_binary(e, in, ta, tb);
        // The common type is recorded first and then given to both sides. fix changes nothing on
        // an operand that already has a type, so this types the one literal there may be, and
        // binary_value widens the other at run time.
        K k = operand_type(a, b);
        in.operand = k;
        fix(a, {k});
        fix(b, {k});
        if (is_cmp(e.op)) {
            if (k == K::BOOL && e.op != Op::eq && e.op != Op::ne) {}
            return {K::BOOL};
        }
        if (is_logic(e.op)) {
            if (k != K::BOOL && !is_bit(k)) refuse("logic on a non-bit type");
            return {k};
        }
        if (k == K::STRING || k == K::BOOL || is_bit(k)) refuse("arithmetic on a non-number");
        if (e.op == Op::mod && !is_int(k)) refuse("MOD of a real");
        return {k};
    }

    // Order of operands matters: a TIME may be added to TIME, TOD or DT when it stands on the
    // right, and a TIME may be multiplied or divided by an integer on its right. The difference of
    // two dates, times of day or date-times is a TIME.
    Ty time_binary(const Expr &e, ExprInfo &in, Ty ta, Ty tb) {
        const Expr &a = *e.args[0], &b = *e.args[1];
        if (is_cmp(e.op)) {
            if (ta.k != tb.k) refuse("comparison of different time types");
            in.operand = ta.k;
            return {K::BOOL};
        }
        if (e.op == Op::add || e.op == Op::sub) {
            if (tb.k == K::TIME && (ta.k == K::TIME || ta.k == K::TOD || ta.k == K::DT)) {
                in.operand = ta.k;
                return ta;
            }
            if (e.op == Op::sub && ta.k == tb.k && (ta.k == K::DATE || ta.k == K::TOD || ta.k == K::DT)) {
                in.operand = ta.k;
                return {K::TIME};
            }
            refuse("time arithmetic not defined for these types");
        }
        if ((e.op == Op::mul || e.op == Op::div) && ta.k == K::TIME) {
            Ty n = fix(b, {K::DINT});
            if (!is_int(n.k)) refuse("TIME * / by a non-integer is not modelled");
            in.operand = n.k;
            return {K::TIME};
        }
        if (e.op == Op::mul && tb.k == K::TIME) refuse("number * TIME is not modelled");
        (void)a;
        refuse("time operation not defined");
    }

    // Binds call arguments to a POU's parameters (informal: inputs, then
    // in-outs, in declaration order).
    void bind(const Expr &c, const PouDef &p, ExprInfo &in) {
        // Checks the arguments and records where each one goes, by slot number, for call_pou.
        // Inputs left out are allowed: a block keeps the value of its last call, a function starts
        // with the initial one. An in-out must be given, since it has no storage of its own.
        std::vector<const VarDef *> params;
        for (const auto &v : p.vars)
            if ((v.section == VarSection::input && v.key != "EN") || v.section == VarSection::in_out) params.push_back(&v);
        std::vector<const VarDef *> ins, inouts;
        for (auto *v : params) (v->section == VarSection::input ? ins : inouts).push_back(v);
        // Informal arguments fill the inputs first and then the in-outs, whatever order the
        // declarations mix them in. With VAR_IN_OUT x before VAR_INPUT a, the call f(1, y) gives 1
        // to a and y to x.
        std::vector<const VarDef *> order = ins;
        order.insert(order.end(), inouts.begin(), inouts.end());
        in.ordered.assign(p.vars.size(), nullptr);
        in.outputs.assign(p.vars.size(), nullptr);
        in.negated.assign(p.vars.size(), false);
        size_t informal = 0;
        for (const auto &a : c.call_args) {
            const VarDef *v;
            if (a.formal.key.empty()) {
                if (informal >= order.size()) refuse("too many arguments");
                v = order[informal++];
            } else {
                v = p.find(a.formal.key);
                // Tried after the name was not found, so a function that declares a variable EN of
                // its own gets the argument there. Blocks have EN and ENO as ordinary variables
                // and do not come this way.
                if (!v && p.kind == PouKind::function && function_enable(a, in)) {
                    if (a.negated) refuse("a negated ENO of a function");
                    continue;
                }
                if (!v || v->priv) refuse("unknown parameter " + a.formal.name);
            }
            size_t idx = p.index.at(v->key);
            if (a.output) {
                if (v->section != VarSection::output) refuse("=> to a non-output");
                Ty t = lvalue_type(*a.value);
                // The direction is reversed here: the parameter's value flows to the caller's
                // variable, so an INT output may go to a DINT but not the other way round.
                if (!assignable(v->ty, t)) refuse("output binding of another type");
                if (in.outputs[idx]) refuse("parameter given twice");
                if (a.negated && (v->ty.k != K::BOOL || v->ty.aggregate() || t.k != K::BOOL || t.en))
                    refuse("a negated output that is not BOOL");
                in.outputs[idx] = a.value.get();
                in.negated[idx] = a.negated;
                continue;
            }
            if (v->section == VarSection::output) refuse(":= to an output");
            if (in.ordered[idx]) refuse("parameter given twice");
            in.ordered[idx] = a.value.get();
            if (v->section == VarSection::in_out) {
                // Both names stand for one storage during the call, so the types must be equal and
                // not merely assignable. A single bit is refused because it has no slot that a
                // reference could point to.
                Ty t = lvalue_type(*a.value);
                if (info[a.value.get()].fn == "#bit") refuse("a single bit as an in-out");
                if (t.k != v->ty.k || t.k == K::FB || t.en != v->ty.en || t.sub != v->ty.sub || t.lo != v->ty.lo ||
                    t.hi != v->ty.hi || !same_type(t, v->ty))
                    refuse("in-out of another type");
                if (t.k == K::STRING && t.len != v->ty.len) refuse("in-out string of another size");
            } else {
                Ty t = fix(*a.value, v->ty);
                if (!assignable(t, v->ty)) refuse("argument " + v->name + " of type " + type_name(t.k));
            }
        }
        for (auto *v : inouts)
            if (!in.ordered[p.index.at(v->key)]) refuse("in-out " + v->name + " not given");
    }

    // A function's EN := c and ENO => ok: a function has no EN or ENO of
    // its own; with EN FALSE it does not run.
    bool function_enable(const Arg &a, ExprInfo &in) {
        // Returns false when the argument is neither of the two, so that bind reports an unknown
        // parameter. The expressions are kept apart from the ordinary arguments because a function
        // has no slots for them.
        bool en = a.formal.key == "EN" && !a.output, eno = a.formal.key == "ENO" && a.output;
        if (!en && !eno) return false;
        const Expr *&slot = en ? in.en : in.eno;
        if (slot) refuse("parameter " + a.formal.name + " given twice");
        slot = a.value.get();
        if (en) {
            if (fix(*a.value, {K::BOOL}).k != K::BOOL) refuse("EN is not BOOL");
        } else if (!assignable({K::BOOL}, lvalue_type(*a.value))) {
            refuse("ENO bound to a variable that cannot take a BOOL");
        }
        return true;
    }

    Ty check_call(const Expr &c, bool statement) {
        // Finds what a call means: an array element's block, then a block instance of this name,
        // then a user's function, and finally a standard function. A block call yields no value
        // and is therefore accepted as a statement only.
        ExprInfo &in = info[&c];
        if (c.base) {
            // a[i](...): the element's block, called as a statement.
            Ty bt = natural(*c.base);
            if (bt.k != K::FB) refuse("a call of an element that is no block instance");
            if (!statement) refuse("a block call in an expression");
            in.callee = bt.fb;
            bind(c, *bt.fb, in);
            info[&c].ty = {K::NONE};
            return {K::NONE};
        }
        const std::string &name = c.ident.key;
        const VarDef *inst = cur->find(name);
        if (inst && inst->ty.k == K::FB) {
            if (!statement) refuse("a block call in an expression");
            in.callee = inst->ty.fb;
            bind(c, *inst->ty.fb, in);
            info[&c].ty = {K::NONE};
            return {K::NONE};
        }
        auto it = pous.find(name);
        if (it != pous.end() && it->second->kind == PouKind::function) {
            in.callee = it->second.get();
            // The edge for check_recursion. A call that is not recorded here would let functions
            // recurse without being noticed.
            calls[cur].push_back(in.callee);
            bind(c, *in.callee, info[&c]);
            return in.callee->result;
        }
        return std_function(c, info[&c]);
    }

    // The inputs of a standard function by name, in order; an extensible
    // one's "IN" names go on as IN3, IN4, ... (MUX: IN2, ...).
    static std::vector<std::string> std_parameters(const std::string &n, size_t given) {
        // Functions with fixed names come from the table; the rest have as many inputs as were
        // given. MUX with four arguments has K, IN0, IN1 and IN2, while MAX with three has IN1,
        // IN2 and IN3. A single argument is called IN.
        static const std::map<std::string, std::vector<std::string>> named = {
            {"EXPT", {"IN1", "IN2"}}, {"SHL", {"IN", "N"}}, {"SHR", {"IN", "N"}}, {"ROL", {"IN", "N"}},
            {"ROR", {"IN", "N"}}, {"SEL", {"G", "IN0", "IN1"}}, {"LIMIT", {"MN", "IN", "MX"}},
            {"LEFT", {"IN", "L"}}, {"RIGHT", {"IN", "L"}}, {"MID", {"IN", "L", "P"}},
            {"INSERT", {"IN1", "IN2", "P"}}, {"DELETE", {"IN", "L", "P"}}, {"REPLACE", {"IN1", "IN2", "L", "P"}}};
        if (auto it = named.find(n); it != named.end()) return it->second;
        std::vector<std::string> v;
        if (n == "MUX") {
            v.push_back("K");
            for (size_t i = 0; i + 1 < std::max<size_t>(given, 3); ++i) v.push_back("IN" + std::to_string(i));
            return v;
        }
        if (given <= 1) return {"IN"};
        for (size_t i = 1; i <= given; ++i) v.push_back("IN" + std::to_string(i));
        return v;
    }

    // The arguments of a standard function in parameter order: informal
    // ones as written, or all formal (`LIMIT(MN := 0, IN := x, MX := 9)`),
    // which are still evaluated in the order written.
    std::vector<const Expr *> positional(const Expr &c) {
        std::vector<const Expr *> v;
        // The first argument sets the style, and one written in the other style is refused. Formal
        // calls must name each parameter exactly once: the counts have to match, and unknown or
        // repeated names are refused.
        bool formal = !c.call_args.empty() && !c.call_args[0].formal.key.empty();
        for (const auto &a : c.call_args) {
            if (a.output) refuse("an output of a standard function");
            if (a.formal.key.empty() == formal) refuse("formal and informal arguments mixed in one call");
            v.push_back(a.value.get());
        }
        if (!formal) return v;
        std::vector<std::string> names = std_parameters(c.ident.key, v.size());
        if (names.size() != v.size()) refuse("arguments of " + c.ident.name);
        std::vector<const Expr *> ordered(names.size(), nullptr);
        for (const auto &a : c.call_args) {
            size_t i = std::find(names.begin(), names.end(), a.formal.key) - names.begin();
            if (i == names.size()) refuse(c.ident.name + " has no input " + a.formal.name);
            if (ordered[i]) refuse("parameter " + a.formal.name + " given twice");
            ordered[i] = a.value.get();
        }
        // Stored so that call can put the values into place after evaluating them as written. It
        // stays empty for informal calls, which need no reordering.
        info[&c].ordered = ordered;
        return ordered;
    }

    // The type several generic arguments share.
    K generic_type(const std::vector<const Expr *> &args) {
        // Works in passes, since literals must wait for the typed arguments. These settle a common
        // type first; without them it is LREAL if there is a real literal and DINT otherwise.
        // Integer literals may then change it through literal_next_to, and only after that are the
        // pending arguments given the result.
        K k = K::NONE;
        for (auto *a : args) {
            Ty t = natural(*a);
            if (t.k == K::LIT_INT || t.k == K::LIT_REAL) continue;
            k = k == K::NONE ? t.k : common(k, t.k);
            if (k == K::NONE) refuse("arguments of no common type");
        }
        bool real = false;
        for (auto *a : args) real |= natural(*a).k == K::LIT_REAL;
        if (k == K::NONE) k = real ? K::LREAL : K::DINT;
        for (auto *a : args) {
            Ty t = natural(*a);
            if (t.k == K::LIT_INT && (a->kind == ExprKind::literal_int || a->kind == ExprKind::unary)) {
                K w = literal_next_to(k, info[a].lit, false);
                if (w == K::NONE) refuse("literal argument fits no type");
                k = w;
            }
        }
        for (auto *a : args) fix(*a, {k});
        return k;
    }

    Ty std_function(const Expr &c, ExprInfo &in) {
        const std::string &n = c.ident.key;
        // call dispatches on this name at run time, so a function accepted here needs a branch
        // there as well, and its type in ty or operand must suit that branch.
        in.fn = n;
        auto args = positional(c);
        auto need = [&](size_t count) {
            if (args.size() != count) refuse(n + " takes " + std::to_string(count) + " arguments");
        };
        // The name is split around the separator: INT_TO_REAL gives INT from the front and REAL
        // from position 7 on. Both must be elementary types, and the argument may be any value
        // that is assignable to the first.
        size_t to = n.find("_TO_");
        if (to != std::string::npos) {
            K from = type_by_name(n.substr(0, to)), dest = type_by_name(n.substr(to + 4));
            if (from == K::NONE || dest == K::NONE) refuse("conversion " + n + " is not modelled");
            need(1);
            Ty t = fix(*args[0], {from});
            if (!assignable(t, {from})) refuse("argument of " + n + " is not " + type_name(from));
            in.conv_from = from;
            in.conv_to = dest;
            return {dest};
        }
        if (n == "TRUNC") {
            need(1);
            Ty t = fix(*args[0], {K::LREAL});
            if (!is_real(t.k)) refuse("TRUNC of a non-real");
            in.conv_from = t.k;
            // The plain name gives DINT for a REAL and LINT for an LREAL. call reads the target
            // from the node's type, so this choice is what bounds the result.
            return {t.k == K::REAL ? K::DINT : K::LINT};
        }
        // REAL_TRUNC_INT and the like: toward zero, into the named type.
        if (size_t tr = n.find("_TRUNC_"); tr != std::string::npos) {
            K from = type_by_name(n.substr(0, tr)), dest = type_by_name(n.substr(tr + 7));
            if (!is_real(from) || !is_int(dest)) refuse("function " + c.ident.name + " is not modelled");
            need(1);
            Ty t = fix(*args[0], {from});
            if (!assignable(t, {from})) refuse("argument of " + n + " is not " + type_name(from));
            in.conv_from = from;
            // Renamed so that REAL_TRUNC_INT shares the run-time branch of TRUNC; the named target
            // is kept as the node's type. conv_to stays unset, or call would treat it as an
            // ordinary conversion.
            in.fn = "TRUNC";
            return {dest};
        }
        const bool real_fn = n == "SQRT" || n == "LN" || n == "LOG" || n == "EXP" || n == "SIN" || n == "COS" ||
                             n == "TAN" || n == "ASIN" || n == "ACOS" || n == "ATAN";
        if (n == "ABS" || n == "MOVE" || real_fn) {
            need(1);
            // The context matters for a pending literal only: SQRT(2.0) is computed as LREAL and
            // ABS(-5) as DINT. A typed argument keeps its type, and the function returns that
            // type.
            Ty t = fix(*args[0], {real_fn ? K::LREAL : K::DINT});
            if (n == "ABS" && !is_num(t.k)) refuse("ABS of a non-number");
            if (real_fn && !is_real(t.k)) refuse(n + " of a non-real");
            if (n == "MOVE" && (t.k == K::FB || t.aggregate())) refuse("MOVE of a block or an aggregate");
            return t;
        }
        if (n == "ADD" || n == "MUL" || n == "MAX" || n == "MIN" || n == "SUB" || n == "DIV" || n == "MOD") {
            if (args.size() < 2 || ((n == "SUB" || n == "DIV" || n == "MOD") && args.size() != 2)) refuse("arguments of " + n);
            K k = generic_type(args);
            if ((n == "MAX" || n == "MIN") ? (k == K::FB) : !is_num(k)) refuse(n + " of " + type_name(k));
            if (n == "MOD" && !is_int(k)) refuse("MOD of a non-integer");
            in.operand = k;
            return {k, kMaxString};
        }
        // GT(a, b, c) is a > b AND b > c; NE takes two.
        if (n == "GT" || n == "GE" || n == "EQ" || n == "LE" || n == "LT" || n == "NE") {
            if (args.size() < 2 || (n == "NE" && args.size() != 2)) refuse("arguments of " + n);
            K k = generic_type(args);
            if (k == K::FB || k == K::NONE) refuse(n + " of " + type_name(k));
            in.operand = k;
            return {K::BOOL};
        }
        if (n == "LIMIT") {
            need(3);
            K k = generic_type(args);
            in.operand = k;
            return {k};
        }
        if (n == "SEL") {
            need(3);
            if (fix(*args[0], {K::BOOL}).k != K::BOOL) refuse("SEL selector is not BOOL");
            // The selector has its own type and is left out of the search for a common one, as the
            // K of MUX is below.
            K k = generic_type({args[1], args[2]});
            in.operand = k;
            return {k};
        }
        if (n == "MUX") {
            if (args.size() < 3) refuse("MUX needs inputs");
            if (!is_int(fix(*args[0], {K::DINT}).k)) refuse("MUX selector is not an integer");
            K k = generic_type(std::vector<const Expr *>(args.begin() + 1, args.end()));
            in.operand = k;
            return {k};
        }
        if (n == "SHL" || n == "SHR" || n == "ROL" || n == "ROR") {
            need(2);
            // Asked with natural and not fix: the width decides what shifting and rotating do, and
            // a bare literal has none.
            Ty t = natural(*args[0]);
            if (!is_bit(t.k)) refuse(n + " of a non-bit-string");
            if (!is_int(fix(*args[1], {K::DINT}).k)) refuse(n + " count is not an integer");
            return t;
        }
        // The typed time and date functions: the operators under a name.
        static const std::map<std::string, std::tuple<K, K, K>> timefns = {
            {"ADD_TIME", {K::TIME, K::TIME, K::TIME}}, {"SUB_TIME", {K::TIME, K::TIME, K::TIME}},
            {"ADD_TOD_TIME", {K::TOD, K::TIME, K::TOD}}, {"SUB_TOD_TIME", {K::TOD, K::TIME, K::TOD}},
            {"ADD_DT_TIME", {K::DT, K::TIME, K::DT}}, {"SUB_DT_TIME", {K::DT, K::TIME, K::DT}},
            {"SUB_DATE_DATE", {K::DATE, K::DATE, K::TIME}}, {"SUB_TOD_TOD", {K::TOD, K::TOD, K::TIME}},
            {"SUB_DT_DT", {K::DT, K::DT, K::TIME}}, {"CONCAT_DATE_TOD", {K::DATE, K::TOD, K::DT}},
            {"MUL_TIME", {K::TIME, K::DINT, K::TIME}}, {"DIV_TIME", {K::TIME, K::DINT, K::TIME}}};
        if (auto it = timefns.find(n); it != timefns.end()) {
            need(2);
            auto [k1, k2, kr] = it->second;
            if (natural(*args[0]).k != k1) refuse(n + " of another type");
            Ty t2 = fix(*args[1], {k2});
            // A DINT in the second place stands for an integer of any width, which covers the
            // factor of MUL_TIME and the divisor of DIV_TIME. The other types must match exactly.
            if (k2 == K::DINT ? !is_int(t2.k) : t2.k != k2) refuse(n + " of another type");
            return {kr};
        }
        if (n == "EXPT") {
            need(2);
            Ty base = natural(*args[0]);
            if (!is_real(base.k)) refuse("EXPT of a non-real base");
            Ty e = fix(*args[1], base);
            if (!is_num(e.k)) refuse("EXPT of a non-number exponent");
            in.operand = base.k;
            return base;
        }
        if (n == "LEN") {
            need(1);
            if (fix(*args[0], {K::STRING}).k != K::STRING) refuse("LEN of a non-string");
            return {K::INT};
        }
        if (n == "FIND") {
            need(2);
            for (auto *a : args)
                if (natural(*a).k != K::STRING) refuse("FIND of a non-string");
            return {K::INT};
        }
        // One letter per parameter, so the length of the shape is also the number of arguments.
        // "ssii" for REPLACE means two strings followed by the length and the position.
        struct S { const char *name; const char *shape; };  // s: string, i: integer
        static const S strfns[] = {{"LEFT", "si"}, {"RIGHT", "si"}, {"MID", "sii"}, {"INSERT", "ssi"},
                                   {"DELETE", "sii"}, {"REPLACE", "ssii"}};
        for (const auto &f : strfns)
            if (n == f.name) {
                need(std::strlen(f.shape));
                for (size_t i = 0; i < args.size(); ++i) {
                    Ty t = fix(*args[i], {f.shape[i] == 's' ? K::STRING : K::DINT});
                    if (f.shape[i] == 's' ? t.k != K::STRING : !is_int(t.k)) refuse("argument of " + n);
                }
                return {K::STRING};
            }
        if (n == "CONCAT") {
            if (args.size() < 2) refuse("CONCAT needs two inputs");
            for (auto *a : args)
                if (natural(*a).k != K::STRING) refuse("CONCAT of a non-string");
            return {K::STRING};
        }
        refuse("function " + c.ident.name + " is not modelled");
    }

    // ---------------- arrays, structures, bit access, located variables ----------------

    std::vector<std::unique_ptr<ArrDef>> arrays;
    std::vector<std::unique_ptr<StructDef>> structs;

    Ty array_type(const TypeRef &t) {
        auto a = std::make_unique<ArrDef>();
        for (const auto &[lo, hi] : t.dims) {
            __int128 l, h;
            if (!bound(lo.get(), &l) || !bound(hi.get(), &h)) refuse("array bound is not a literal");
            // Bounds are inclusive, hence the + 1 in the count: -1..2 has four elements. The span
            // is limited before the conversion to 64 bits and size_t.
            if (l > h || h - l >= 1000000) refuse("bad array bounds");
            a->dims.push_back({static_cast<int64_t>(l), static_cast<int64_t>(h)});
            a->count *= static_cast<size_t>(h - l + 1);
        }
        Ty el = type_of(*t.element);
        // ARRAY[1..2] OF ARRAY[0..3] OF INT becomes one array with the dimensions 1..2 and 0..3
        // and eight INT elements. Since an inner array type was flattened the same way, one step
        // is enough here.
        if (el.arr) {
            a->dims.insert(a->dims.end(), el.arr->dims.begin(), el.arr->dims.end());
            a->count *= el.arr->count;
            el = el.arr->elem;
        }
        if (a->count > 1000000) refuse("an array of more than a million elements");
        a->elem = el;
        Ty r;
        r.arr = a.get();
        arrays.push_back(std::move(a));
        return r;
    }

    // Member types are resolved as they are met, so a structure may contain arrays and other
    // structures. A member's own initial value takes the place of its type's, and a bracketed list
    // is kept by pointer into the declaration.
    Ty structure_type(const TypeDecl &d) {
        auto s = std::make_unique<StructDef>();
        s->name = d.name.name;
        for (const auto &m : d.members) {
            if (s->member(m.name.key) >= 0) refuse("member " + m.name.name + " given twice");
            Ty t = type_of(*m.type);
            if (t.blocks()) refuse("a block instance in a structure");
            if (m.init && t.aggregate()) refuse("an initial value of an aggregate member");
            s->members.push_back({m.name.name, m.name.key, t, m.init ? m.init.get() : t.init,
                                  m.init_list.empty() ? nullptr : &m.init_list});
        }
        if (s->members.empty()) refuse("a structure without members");
        Ty r;
        r.st = s.get();
        structs.push_back(std::move(s));
        return r;
    }

    // Two aggregates are one type when they are one structure, or arrays
    // of the same bounds and element type.
    static bool same_type(const Ty &a, const Ty &b) {
        // Two elementary types give true here, so a caller must compare their fields itself.
        // Bounds have to be equal and not just the number of elements: 0..9 and 1..10 are
        // different types although both hold ten.
        if (a.st || b.st) return a.st == b.st;
        if (!a.arr && !b.arr) return true;
        if (!a.arr || !b.arr) return false;
        if (a.arr == b.arr) return true;
        const Ty &x = a.arr->elem, &y = b.arr->elem;
        return a.arr->dims == b.arr->dims && x.k == y.k && x.len == y.len && x.en == y.en && x.sub == y.sub &&
               x.lo == y.lo && x.hi == y.hi && same_type(x, y);
    }

    // Besides testing the value, this types the literal, and eval depends on that when an instance
    // is built.
    void check_constant(const Expr &e, const Ty &t, const std::string &what) {
        Ty got = fix(e, t);
        if (!assignable(got, t)) refuse("initial value of " + what + " does not fit its type");
        if (!info[&e].literal_only) refuse("initial value of " + what + " is not a constant");
    }

    // The initial values of types and structure members, which elements
    // and members take wherever the type is used.
    void check_type_inits() {
        // Names are looked up in cur, and an empty POU makes sure that no variable is found, which
        // leaves the enumerators. cur is reset at the end because it would otherwise point to a
        // local that is gone.
        PouDef none;
        cur = &none;
        for (auto &[key, t] : types)
            if (t.ty.init && !t.ty.aggregate()) check_constant(*t.ty.init, t.ty, "type " + t.decl->name.name);
        for (const auto &sd : structs)
            for (const auto &m : sd->members) {
                if (m.init) check_constant(*m.init, m.ty, sd->name + "." + m.name);
                if (m.list) check_list(*m.list, m.ty, sd->name + "." + m.name);
            }
        cur = nullptr;
    }

    // `[1, 2, 3(0)]` of an array of elementary values.
    void check_list(const std::vector<ExprP> &list, const Ty &t, const std::string &what) {
        if (!t.arr) refuse("[..] initialises arrays only");
        // Fewer values than elements are allowed; the remaining elements keep the element type's
        // initial value, which build has already stored.
        if (list.size() > t.arr->count) refuse("more initial values than elements of " + what);
        if (t.arr->elem.aggregate()) refuse("initial values of an array of aggregates");
        for (const auto &e : list) check_constant(*e, t.arr->elem, what);
    }

    // `[1, 2, 3(0)]` of an array, `(member := value, ...)` of a structure
    // or a block instance.
    void check_aggregate_init(const VarDef &v) {
        // Variables made by load itself, such as a function's result, have no declaration and
        // nothing to check. The three forms below are lists of plain values, lists of member
        // lists, and a single member list; init_aggregate stores them later in the same shapes.
        if (!v.decl) return;
        const VarDecl &d = *v.decl;
        if (!d.init_list.empty()) check_list(d.init_list, v.ty, v.name);
        if (!d.element_inits.empty()) {
            // [(a := 1), 2((a := 2))]: one list of members per element.
            if (!v.ty.arr || !v.ty.arr->elem.st) refuse("[(..)] initialises arrays of structures only");
            if (d.element_inits.size() > v.ty.arr->count) refuse("more initial values than elements of " + v.name);
            const StructDef &st = *v.ty.arr->elem.st;
            for (const auto &el : d.element_inits)
                for (const auto &[n, e] : el) {
                    int i = st.member(n.key);
                    if (i < 0) refuse(st.name + " has no member " + n.name);
                    const Ty &mt = st.members[static_cast<size_t>(i)].ty;
                    if (mt.aggregate()) refuse("an initial value of an aggregate member");
                    check_constant(*e, mt, v.name + "." + n.name);
                }
        }
        for (const auto &[n, e] : d.struct_init) {
            const Ty *mt = nullptr;
            if (v.ty.st) {
                int i = v.ty.st->member(n.key);
                if (i < 0) refuse(v.ty.st->name + " has no member " + n.name);
                mt = &v.ty.st->members[static_cast<size_t>(i)].ty;
            } else if (v.ty.k == K::FB) {
                const VarDef *m = v.ty.fb->find(n.key);
                // EN and ENO are excluded, as init_slot starts them TRUE. Inputs, outputs and
                // internal variables of a block may be given a start value, while private state,
                // in-outs, externals and temporaries may not.
                if (!m || m->priv || m->key == "EN" || m->key == "ENO" ||
                    (m->section != VarSection::input && m->section != VarSection::output && m->section != VarSection::var))
                    refuse(v.ty.fb->name + " has no member " + n.name + " to initialise");
                mt = &m->ty;
            } else {
                refuse("(member := ..) initialises structures and block instances only");
            }
            if (mt->aggregate() || mt->k == K::FB) refuse("an initial value of an aggregate member");
            check_constant(*e, *mt, v.name + "." + n.name);
        }
    }

    Ty member_type(const Expr &e, const Ty &b, ExprInfo &in) {
        if (b.st) {
            int i = b.st->member(e.ident.key);
            if (i < 0) refuse(b.st->name + " has no member " + e.ident.name);
            // The position is stored so that lval can index Slot::items directly, without
            // searching by name at run time.
            in.lit = i;
            return b.st->members[static_cast<size_t>(i)].ty;
        }
        // x.3: one bit of a bit string or an integer.
        if (!(is_int(b.k) || is_bit(b.k)) || b.en || b.aggregate()) refuse("bit access of a non-bit-string");
        __int128 bit;
        // Bits count from 0, so a BYTE has 0 to 7 and x.8 is refused. The marker set below sends
        // reads and writes around lval, as a single bit has no slot.
        if (!parse_int_text(e.ident.key, &bit) || bit >= bits(b.k)) refuse("bit number outside the type");
        in.lit = bit;
        in.fn = "#bit";
        return {K::BOOL};
    }

    Ty index_type(const Expr &e) {
        Ty b = natural(*e.base);
        if (!b.arr) refuse("[..] of a non-array");
        const ArrDef &a = *b.arr;
        // One index node must cover all dimensions, those of merged inner arrays included.
        if (e.args.size() != a.dims.size()) refuse("an array indexed with another number of indexes");
        for (size_t k = 0; k < e.args.size(); ++k) {
            Ty t = fix(*e.args[k], {K::DINT});
            if (!is_int(t.k) || t.en) refuse("an array index is not an integer");
            __int128 c;
            // Only an index written as a literal is judged here, and one outside the bounds is
            // refused. A computed index is accepted and clamped by element when it is used.
            if (bound(e.args[k].get(), &c) && (c < a.dims[k].first || c > a.dims[k].second))
                refuse("a constant index outside the bounds");
        }
        return a.elem;
    }

    void declare_located(const PouDef &p, VarDef &v, const VarDecl &d) {
        if (p.kind != PouKind::program || (d.section != VarSection::var && d.section != VarSection::global))
            refuse("a location outside a program's VAR or a VAR_GLOBAL");
        const Ty &t = v.ty;
        if (t.aggregate() || t.k == K::STRING || t.k == K::FB || t.sub || t.en) refuse("a located variable of this type");
        std::string a = d.address;
        // Stored in upper case because inputs and set_input compare the first letter with I, and
        // because %ix0.0 and %IX0.0 are to count as the same location.
        for (auto &c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (a.size() < 3 || (a[0] != 'I' && a[0] != 'Q' && a[0] != 'M')) refuse("location %" + d.address + " is not modelled");
        // The second letter gives the width in bits, and it must equal the type's: QW takes a
        // 16-bit type such as INT or WORD. A letter outside the five gives 0, which matches no
        // type here.
        int width = a[1] == 'X' ? 1 : a[1] == 'B' ? 8 : a[1] == 'W' ? 16 : a[1] == 'D' ? 32 : a[1] == 'L' ? 64 : 0;
        if (width != bits(t.k)) refuse("location %" + d.address + " of another size than its type");
        for (const auto &o : p.vars)
            if (o.address == a) refuse("two variables at %" + d.address + " are not modelled");
        v.address = a;
    }

    void init_aggregate(Slot &s, const VarDef &v, Inst *owner) {
        // Initial values are evaluated in the frame of the instance being built, not of the one
        // that caused the building, and the old frame is put back at the end.
        Inst *saved = frame;
        frame = owner;
        // The defaults come first, since building gives items its size; the listed values below
        // are written over them by position. In the other order the defaults would erase the list.
        if (v.ty.k == K::FB) s.fb = make_inst(*v.ty.fb);
        else build(s, v.ty, nullptr);
        if (v.decl) {
            const VarDecl &d = *v.decl;
            // Listed values fill the elements in row-major order; the rest
            // keep their type's initial value.
            for (size_t n = 0; n < d.init_list.size(); ++n)
                s.items[n].v = widen_to(eval(*d.init_list[n]), v.ty.arr->elem);
            // An array of structures: what an element's list leaves out
            // keeps the structure's own initial values.
            for (size_t n = 0; n < d.element_inits.size(); ++n)
                for (const auto &[m, e] : d.element_inits[n]) {
                    const StructDef &st = *v.ty.arr->elem.st;
                    size_t i = static_cast<size_t>(st.member(m.key));
                    s.items[n].items[i].v = widen_to(eval(*e), st.members[i].ty);
                }
            for (const auto &[n, e] : d.struct_init) {
                if (v.ty.st) {
                    size_t i = static_cast<size_t>(v.ty.st->member(n.key));
                    s.items[i].v = widen_to(eval(*e), v.ty.st->members[i].ty);
                } else {
                    s.fb->at(n.key).v = widen_to(eval(*e), v.ty.fb->find(n.key)->ty);
                }
            }
        }
        frame = saved;
    }

    // A value of type t at its initial value: `init` (a member's own), else
    // the type's, else a subrange's lower limit, an enumeration's default,
    // zero.
    void build(Slot &s, const Ty &t, const Expr *init) {
        // Clearing matters for VAR_TEMP, whose slot is built again in each execution and must not
        // keep elements from the last one.
        s.items.clear();
        if (t.arr) {
            s.items.resize(t.arr->count);
            for (auto &x : s.items) {
                if (t.arr->elem.k == K::FB) x.fb = make_inst(*t.arr->elem.fb);
                else build(x, t.arr->elem, nullptr);
            }
            return;
        }
        if (t.st) {
            s.items.resize(t.st->members.size());
            for (size_t i = 0; i < s.items.size(); ++i) {
                const StructDef::Member &m = t.st->members[i];
                // The member is built whole before its list is applied, so elements beyond the
                // list keep the values of their type.
                build(s.items[i], m.ty, m.init);
                if (m.list)
                    for (size_t n = 0; n < m.list->size(); ++n)
                        s.items[i].items[n].v = widen_to(eval(*(*m.list)[n]), m.ty.arr->elem);
            }
            return;
        }
        // The chain goes from the member's own value to the type's and then to the default of the
        // kind of type. For a subrange 5..9 without any value that is 5, not zero.
        if (!init) init = t.init;
        s.v = init ? widen_to(eval(*init), t)
              : t.sub ? make_int(t.k, t.lo)
              : t.en  ? make_int(K::DINT, t.en->dflt)
                      : default_value(t.k);
    }

    // a[i, j]: the base first, then the indexes left to right; an index
    // outside its bounds is clamped to the nearer bound.
    Slot &element(const Expr &e) {
        // With the dimensions 1..2 and 0..3, a[2,1] first gives 1 for the row and then 1 * 4 + 1 =
        // 5 as the position. An index of 7 in the first place is clamped to 2 and reaches the same
        // element.
        Slot &b = lval(*e.base);
        const ArrDef &a = *info.at(e.base.get()).ty.arr;
        size_t off = 0;
        for (size_t k = 0; k < a.dims.size(); ++k) {
            __int128 x = as_int(eval(*e.args[k]));
            auto [lo, hi] = a.dims[k];
            x = x < lo ? lo : x > hi ? hi : x;
            off = off * static_cast<size_t>(hi - lo + 1) + static_cast<size_t>(x - lo);
        }
        return b.items[off];
    }

    // Slot holds a unique_ptr and so cannot be copied by the language. This copies values and
    // nested items; fb and ref are left out, as arrays with block instances are refused in
    // assignments and as parameters.
    static Slot copy_of(const Slot &src) {
        Slot r;
        r.v = src.v;
        r.items.reserve(src.items.size());
        for (const auto &x : src.items) r.items.push_back(copy_of(x));
        return r;
    }

    // An array or structure assigned as a whole: the source is read (its
    // indexes evaluated) before the target's.
    void assign_aggregate(const Expr &target, const Expr &value) {
        // Taking a full copy before the target is located also makes a := a harmless, because the
        // items are not moved out of the storage they go to.
        Slot v = copy_of(lval(value));
        lval(target).items = std::move(v.items);
    }

    // Flattens a variable into rows of elementary values, with paths such as A[1,0].X. Block
    // instances inside go back to snapshot, so their own rules for skipping values apply.
    void show(const Slot &s, const Ty &t, const std::string &path, std::vector<Shown> &out,
              std::vector<std::string> &skipped) const {
        if (t.k == K::FB) {
            snapshot(*s.fb, path + ".", out, skipped);
            return;
        }
        if (t.arr) {
            const ArrDef &a = *t.arr;
            std::vector<int64_t> ix;
            for (const auto &d : a.dims) ix.push_back(d.first);
            for (size_t n = 0; n < a.count; ++n) {
                std::string p = path + "[";
                for (size_t k = 0; k < ix.size(); ++k) p += (k ? "," : "") + std::to_string(ix[k]);
                show(s.items[n], a.elem, p + "]", out, skipped);
                // Counts up like an odometer from the last dimension, matching the row-major order
                // of items. For 1..2, 0..1 the paths run [1,0], [1,1], [2,0], [2,1]; a dimension
                // past its upper bound returns to its lower one and carries.
                for (size_t k = ix.size(); k-- > 0;) {
                    if (++ix[k] <= a.dims[k].second) break;
                    ix[k] = a.dims[k].first;
                }
            }
            return;
        }
        if (t.st) {
            for (size_t i = 0; i < t.st->members.size(); ++i)
                show(s.items[i], t.st->members[i].ty, path + "." + t.st->members[i].key, out, skipped);
            return;
        }
        Shown sh;
        sh.path = path;
        sh.type = type_name(t.k);
        sh.i = s.v.i;
        sh.r = s.v.r;
        sh.s = s.v.s;
        if (t.k == K::STRING) sh.size = t.len + 1;
        out.push_back(std::move(sh));
    }

    // ---------------- run time ----------------

    std::unique_ptr<Inst> make_inst(const PouDef &p) {
        // The slots get their final number before the first is filled, so references to them are
        // not invalidated by growth. Nested block instances are built on the way through
        // init_slot.
        auto in = std::make_unique<Inst>();
        in->def = &p;
        in->slots.resize(p.vars.size());
        for (size_t i = 0; i < p.vars.size(); ++i) init_slot(in->slots[i], p.vars[i], in.get());
        return in;
    }

    void init_slot(Slot &s, const VarDef &v, Inst *owner) {
        if (v.section == VarSection::external) {
            // Needs globals to exist already, which is why init_configuration builds them before
            // the program instances.
            s.ref = &globals->at(v.key);
            return;
        }
        if (v.ty.k == K::FB || v.ty.aggregate()) {
            init_aggregate(s, v, owner);
            return;
        }
        if (v.init) {
            Inst *saved = frame;
            frame = owner;
            s.v = eval(*v.init);
            frame = saved;
            s.v = widen_to(s.v, v.ty);
        } else {
            // A subrange starts at its lower limit, as its first value.
            s.v = v.ty.sub  ? make_int(v.ty.k, v.ty.lo)
                  : v.ty.en ? make_int(K::DINT, v.ty.en->dflt)
                            : default_value(v.ty.k);
        }
        // A block instance starts enabled, and with ENO set: no execution
        // has failed yet.
        if (v.key == "EN" || v.key == "ENO") s.v = make_bool(true);
    }

    V widen_to(const V &v, const Ty &t) {
        // The last step before a value is stored. It brings the value to the variable's kind, cuts
        // a string to its declared length and clamps a subrange: for 0..10 a 15 becomes 10.
        // Writing to a slot without it can break the limits that the type promises.
        if (t.sub) {
            // A value outside the subrange is clamped into it.
            __int128 x = as_int(widen(v, t.k));
            return make_int(t.k, x < t.lo ? t.lo : x > t.hi ? t.hi : x);
        }
        if (t.k == K::STRING) {
            V r = v;
            if (static_cast<int>(r.s.size()) > t.len) r.s.resize(static_cast<size_t>(t.len));
            return r;
        }
        return widen(v, t.k);
    }

    // The instance whose variables a bare name refers to. call_pou switches it for the length of a
    // body, and building an instance does so while initial values are evaluated; each puts the old
    // one back.
    Inst *frame = nullptr;

    Slot &lval(const Expr &e) {
        // Returns the storage behind a variable expression, with references already followed, so
        // the result may be kept as an in-out's target. A node that is a single bit must not come
        // here; eval and store handle it themselves.
        if (e.kind == ExprKind::name) return *frame->at(e.ident.key).target();
        if (e.kind == ExprKind::index) return element(e);
        Slot &b = lval(*e.base);
        // A base without an instance is a structure, whose member was located by the type pass.
        if (!b.fb) return b.items[static_cast<size_t>(info.at(&e).lit)];
        return *b.fb->at(e.ident.key).target();
    }

    void store(const Expr &target, const V &v) {
        const ExprInfo &ti = info.at(&target);
        if (ti.fn == "#bit") {
            // The variable is read after the value was computed, the bit
            // changed and the variable written back once (its indexes
            // evaluated once); a subrange clamps what comes back.
            const Ty &bt = info.at(target.base.get()).ty;
            Slot &b = lval(*target.base);
            // Setting a bit changes the whole value: with x = 5, x.1 := TRUE gives 5 or 2, which
            // is 7, and x.0 := FALSE on 5 gives 4.
            uint64_t x = static_cast<uint64_t>(b.v.i), m = uint64_t{1} << ti.lit;
            x = v.i ? x | m : x & ~m;
            // A negative value is sign-extended in 64 bits, so the pattern is cut to the type's
            // width before it is turned back. The 64-bit case is separate because shifting a
            // 64-bit number by 64 is undefined in C++.
            uint64_t mask = bits(bt.k) == 64 ? ~uint64_t{0} : (uint64_t{1} << bits(bt.k)) - 1;
            b.v = widen_to(make_int(bt.k, static_cast<__int128>(x & mask)), bt);
            return;
        }
        Slot &s = lval(target);
        s.v = widen_to(v, ti.ty);
    }

    V eval(const Expr &e) {
        // Relies on the type pass: info.at throws for a node that was not typed. Values come back
        // in the node's own type, and widening to what the surroundings need is done by the
        // caller.
        const ExprInfo &in = info.at(&e);
        switch (e.kind) {
            case ExprKind::literal_bool: return make_bool(e.text == "1");
            case ExprKind::literal_int:
                // An integer literal in a real context, such as 2 in r * 2, was given a real type
                // and so must produce a real value from its integer digits.
                return is_real(in.ty.k) ? make_real(in.ty.k, static_cast<double>(in.lit)) : make_int(in.ty.k, in.lit);
            case ExprKind::literal_real: return make_real(in.ty.k, in.lit_real);
            case ExprKind::literal_string: {
                V r;
                r.k = K::STRING;
                r.s = e.text.substr(0, kMaxString);
                return r;
            }
            case ExprKind::literal_typed:
                if (is_real(in.ty.k)) return make_real(in.ty.k, in.lit_real);
                return make_int(in.ty.k, in.lit);
            case ExprKind::name:
                if (in.fn == "#enumerator") return make_int(K::DINT, in.lit);
                return lval(e).v;
            case ExprKind::member:
                if (in.fn == "#bit") return make_bool((static_cast<uint64_t>(eval(*e.base).i) >> in.lit) & 1);
                return lval(e).v;
            case ExprKind::index: return lval(e).v;
            case ExprKind::call: return call(e, in);
            case ExprKind::unary: {
                V a = eval(*e.args[0]);
                if (e.op == Op::plus) return a;
                // For a bit string the complement is taken in 128 bits and make_int brings it back
                // to the type. BOOL needs its own branch, since inverting the bits of 1 does not
                // give 0.
                if (e.op == Op::not_) return a.k == K::BOOL ? make_bool(!a.i) : make_int(a.k, ~as_int(a));
                if (is_real(in.ty.k)) return make_real(in.ty.k, -widen(a, in.ty.k).r);
                return make_int(in.ty.k, -as_int(widen(a, in.ty.k)));
            }
            case ExprKind::binary: return binary_value(e, in);
            default: throw std::logic_error("unmodelled expression at run time");
        }
    }

    // Both operands must already be of type k. Integers are computed in 128 bits and reduced to k
    // by make_int at the end, so sums and differences of 64-bit values cannot overflow on the way.
    static V arith(Op op, K k, const V &a, const V &b) {
        if (is_real(k)) {
            double x = a.r, y = b.r;
            if (k == K::REAL) {
                // REAL is computed in float from start to end. Computing in double and rounding
                // once at the end could differ in the last digit for a power, and the operands
                // would carry more precision than the type has.
                float fx = static_cast<float>(x), fy = static_cast<float>(y);
                switch (op) {
                    case Op::add: return make_real(k, fx + fy);
                    case Op::sub: return make_real(k, fx - fy);
                    case Op::mul: return make_real(k, fx * fy);
                    case Op::div: return make_real(k, fx / fy);
                    case Op::power: return make_real(k, std::pow(fx, fy));
                    default: break;
                }
            }
            switch (op) {
                case Op::add: return make_real(k, x + y);
                case Op::sub: return make_real(k, x - y);
                case Op::mul: return make_real(k, x * y);
                case Op::div: return make_real(k, x / y);
                case Op::power: return make_real(k, std::pow(x, y));
                default: throw std::logic_error("real op");
            }
        }
        __int128 x = as_int(a), y = as_int(b);
        switch (op) {
            case Op::add: return make_int(k, x + y);
            case Op::sub: return make_int(k, x - y);
            // The product of two large ULINTs can exceed a signed 128-bit number, so the
            // multiplication is done in unsigned 64 bits, which wraps. The low 64 bits are the
            // same for signed and unsigned operands and are enough for every integer type up to
            // that width.
            case Op::mul: return make_int(k, static_cast<__int128>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y)));
            case Op::div:
                // Division by zero has a defined result here, 0, as has MOD. Otherwise both follow
                // C++ and cut toward zero: -7 / 2 is -3 and -7 MOD 2 is -1.
                if (y == 0) return make_int(k, 0);
                return make_int(k, x / y);
            case Op::mod:
                if (y == 0) return make_int(k, 0);
                return make_int(k, x % y);
            default: throw std::logic_error("int op");
        }
    }

    static bool compare(Op op, const V &a, const V &b) {
        // The kind is read from the first operand, so both must have been brought to one type.
        // With a NaN on either side each comparison but <> is false.
        if (is_real(a.k)) {
            double x = a.r, y = b.r;
            switch (op) {
                case Op::lt: return x < y;
                case Op::le: return x <= y;
                case Op::gt: return x > y;
                case Op::ge: return x >= y;
                case Op::eq: return x == y;
                default: return x != y;
            }
        }
        int c;
        if (a.k == K::STRING) c = a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
        else {
            __int128 x = as_int(a), y = as_int(b);
            c = x < y ? -1 : x == y ? 0 : 1;
        }
        switch (op) {
            case Op::lt: return c < 0;
            case Op::le: return c <= 0;
            case Op::gt: return c > 0;
            case Op::ge: return c >= 0;
            case Op::eq: return c == 0;
            default: return c != 0;
        }
    }

    static constexpr int64_t kDay = 86400LL * 1000000000LL;

    V binary_value(const Expr &e, const ExprInfo &in) {
        const Expr &ea = *e.args[0], &eb = *e.args[1];
        // Left to right, both operands always: AND and OR do not short-cut,
        // so a call in the right operand runs whatever the left gave.
        V a = eval(ea);
        V b = eval(eb);
        K k = in.operand;
        // Decided on the values' kinds, before operand is used: in TIME * n that field holds the
        // factor's type, and widening the TIME to it would be wrong.
        if (is_time_like(a.k) || is_time_like(b.k)) {
            if (is_cmp(e.op)) return make_bool(compare(e.op, a, b));
            if (e.op == Op::add || e.op == Op::sub) {
                __int128 r = e.op == Op::add ? static_cast<__int128>(a.i) + b.i : static_cast<__int128>(a.i) - b.i;
                // A time of day stays within one day: 23:00 plus 2 h is 25 h and wraps to 01:00,
                // and 01:00 minus 2 h is -1 h and wraps to 23:00. The added day is needed because
                // % keeps the sign in C++.
                if (a.k == K::TOD && b.k == K::TIME) r = ((r % kDay) + kDay) % kDay;
                return make_int(in.ty.k, r);
            }
            __int128 n = as_int(b);
            if (e.op == Op::mul) return make_int(K::TIME, static_cast<__int128>(a.i) * n);
            if (n == 0) return make_int(K::TIME, 0);
            return make_int(K::TIME, static_cast<__int128>(a.i) / n);
        }
        // The exponent keeps its own type from the type pass, for instance DINT beside a REAL
        // base, so it goes through convert while the base is merely widened.
        if (e.op == Op::power) return arith(Op::power, k, widen(a, k), convert(b, k));
        a = widen(a, k);
        b = widen(b, k);
        if (is_cmp(e.op)) return make_bool(compare(e.op, a, b));
        if (is_logic(e.op)) {
            // Works on the raw 64-bit pattern. BOOL shares this path, since 0 and 1 give 0 or 1
            // under the three operators.
            uint64_t x = static_cast<uint64_t>(a.i), y = static_cast<uint64_t>(b.i);
            uint64_t r = e.op == Op::and_ ? x & y : e.op == Op::or_ ? x | y : x ^ y;
            return make_int(k, static_cast<__int128>(r));
        }
        return arith(e.op, k, a, b);
    }

    // A float and a double version of one function. The lambdas capture nothing and so turn into
    // plain function pointers, and their parameter type picks the matching overload from <cmath>.
    struct RealFunction {
        float (*single)(float);
        double (*dbl)(double);
    };
    static const RealFunction *real_function(const std::string &n) {
        static const std::map<std::string, RealFunction> fns = {
            {"LN", {[](float x) { return std::log(x); }, [](double x) { return std::log(x); }}},
            {"LOG", {[](float x) { return std::log10(x); }, [](double x) { return std::log10(x); }}},
            {"EXP", {[](float x) { return std::exp(x); }, [](double x) { return std::exp(x); }}},
            {"SIN", {[](float x) { return std::sin(x); }, [](double x) { return std::sin(x); }}},
            {"COS", {[](float x) { return std::cos(x); }, [](double x) { return std::cos(x); }}},
            {"TAN", {[](float x) { return std::tan(x); }, [](double x) { return std::tan(x); }}},
            {"ASIN", {[](float x) { return std::asin(x); }, [](double x) { return std::asin(x); }}},
            {"ACOS", {[](float x) { return std::acos(x); }, [](double x) { return std::acos(x); }}},
            {"ATAN", {[](float x) { return std::atan(x); }, [](double x) { return std::atan(x); }}},
        };
        auto it = fns.find(n);
        // Null for a name outside the table, which lets call go on to the next branch.
        return it == fns.end() ? nullptr : &it->second;
    }

    V call(const Expr &c, const ExprInfo &in) {
        if (in.callee) return call_pou(c, in);
        const std::string &n = in.fn;
        std::vector<V> a;
        // The arguments are evaluated before the function is looked at, so SEL and MUX run the
        // calls in inputs they do not choose, too.
        for (const auto &arg : c.call_args) a.push_back(eval(*arg.value));
        if (!in.ordered.empty()) {
            // Formal arguments: evaluated as written, used by parameter.
            std::vector<V> by_parameter(a.size());
            for (size_t i = 0; i < a.size(); ++i) {
                // For LIMIT(MX := 9, MN := 0, IN := x) the value 9 was evaluated first but belongs
                // at position 2. The expression's address finds its place in the order that
                // positional stored.
                size_t at = std::find(in.ordered.begin(), in.ordered.end(), c.call_args[i].value.get()) - in.ordered.begin();
                by_parameter[at] = std::move(a[i]);
            }
            a = std::move(by_parameter);
        }
        // Must stay ahead of the tests by name: REAL_TO_TIME contains "_TIME" and would otherwise
        // be taken for one of the time functions below. TRUNC sets conv_from alone and is not
        // caught here.
        if (in.conv_to != K::NONE) return convert(widen(a[0], in.conv_from), in.conv_to);
        if (n == "TRUNC") {
            K to = in.ty.k;
            // The fraction is dropped before convert sees the value, so its treatment of fractions
            // has no influence: 2.7 arrives as 2 and -2.7 as -2.
            double d = std::trunc(widen(a[0], in.conv_from).r);
            V r = make_real(K::LREAL, d);
            return convert(r, to);
        }
        // The type in which the function computes. Functions without a common operand type, ABS
        // for one, use the type of their result.
        K k = in.operand != K::NONE ? in.operand : in.ty.k;
        auto W = [&](size_t i) { return widen(a[i], k); };
        if (n == "ABS") {
            if (is_real(a[0].k)) return make_real(a[0].k, std::fabs(a[0].r));
            __int128 x = as_int(a[0]);
            return make_int(a[0].k, x < 0 ? -x : x);
        }
        if (n == "SQRT") return a[0].k == K::REAL ? make_real(K::REAL, std::sqrt(static_cast<float>(a[0].r))) : make_real(K::LREAL, std::sqrt(a[0].r));
        if (auto f = real_function(n)) {
            // A REAL is computed in float, as the module's single-precision
            // overloads do.
            if (a[0].k == K::REAL) return make_real(K::REAL, f->single(static_cast<float>(a[0].r)));
            return make_real(K::LREAL, f->dbl(a[0].r));
        }
        if (n == "GT" || n == "GE" || n == "EQ" || n == "LE" || n == "LT" || n == "NE") {
            static const std::map<std::string, Op> ops = {{"GT", Op::gt}, {"GE", Op::ge}, {"EQ", Op::eq},
                                                          {"LE", Op::le}, {"LT", Op::lt}, {"NE", Op::ne}};
            Op op = ops.at(n);
            bool r = true;
            // Neighbours are compared in pairs, so GT(5, 3, 4) is false because 3 > 4 fails. The
            // arguments have been evaluated already, and stopping early skips comparisons only.
            for (size_t i = 0; i + 1 < a.size(); ++i) r = r && compare(op, W(i), W(i + 1));
            return make_bool(r);
        }
        if (n == "MOVE") return a[0];
        // Recognised by parts of the name, since the type pass let through only functions from its
        // table. SUB_DT_DT contains none of the three parts and is therefore named in full.
        if (n.size() > 5 && (n.find("_TIME") != std::string::npos || n.find("_TOD") != std::string::npos ||
                             n.find("_DATE") != std::string::npos || n == "SUB_DT_DT")) {
            K r = in.ty.k;
            __int128 x = a[0].i, y = a[1].i;
            // The factor is read with as_int, which respects its type, rather than from the raw y.
            // The divisor in the next line is read the same way, and zero gives a TIME of 0.
            if (n == "MUL_TIME") return make_int(K::TIME, x * as_int(a[1]));
            if (n == "DIV_TIME") return as_int(a[1]) == 0 ? make_int(K::TIME, 0) : make_int(K::TIME, x / as_int(a[1]));
            if (n == "CONCAT_DATE_TOD") return make_int(K::DT, x + y);
            __int128 v = n.rfind("ADD", 0) == 0 ? x + y : x - y;
            if (r == K::TOD) v = ((v % kDay) + kDay) % kDay;
            return make_int(r, v);
        }
        if (n == "EXPT") return arith(Op::power, k, widen(a[0], k), convert(a[1], k));
        if (n == "ADD" || n == "MUL") {
            // Folds from the left, with each partial result reduced to the type. In real types the
            // order matters, since every step rounds.
            V r = W(0);
            for (size_t i = 1; i < a.size(); ++i) r = arith(n == "ADD" ? Op::add : Op::mul, k, r, W(i));
            return r;
        }
        if (n == "SUB") return arith(Op::sub, k, W(0), W(1));
        if (n == "DIV") return arith(Op::div, k, W(0), W(1));
        if (n == "MOD") return arith(Op::mod, k, W(0), W(1));
        if (n == "MAX" || n == "MIN") {
            V r = W(0);
            for (size_t i = 1; i < a.size(); ++i) {
                V x = W(i);
                // A NaN anywhere makes the result NaN: once r holds it, the remaining turns keep
                // it. The plain comparisons could not do this, because they are false for NaN and
                // would pass over it.
                if (is_real(k) && (std::isnan(r.r) || std::isnan(x.r))) { r = make_real(k, NAN); continue; }
                if (n == "MAX" ? compare(Op::gt, x, r) : compare(Op::lt, x, r)) r = x;
            }
            return r;
        }
        if (n == "LIMIT") {
            V mn = W(0), x = W(1), mx = W(2);
            if (is_real(k) && (std::isnan(mn.r) || std::isnan(x.r) || std::isnan(mx.r))) return make_real(k, NAN);
            // The lower limit is applied first and the upper one last, so the upper wins when they
            // cross: LIMIT(10, 5, 3) raises 5 to 10 and then lowers it to 3.
            if (compare(Op::lt, x, mn)) x = mn;
            if (compare(Op::gt, x, mx)) x = mx;
            return x;
        }
        if (n == "SEL") return a[0].i ? W(2) : W(1);
        if (n == "MUX") {
            // A selector outside the range takes the nearest input. With three inputs 7 becomes 2
            // and picks the last, and -1 becomes 0 and picks the first; the + 1 steps over the
            // selector itself.
            __int128 s = as_int(a[0]);
            size_t count = a.size() - 1;
            if (s < 0) s = 0;
            if (s >= static_cast<__int128>(count)) s = static_cast<__int128>(count) - 1;
            return W(static_cast<size_t>(s) + 1);
        }
        if (n == "SHL" || n == "SHR" || n == "ROL" || n == "ROR") {
            K t = a[0].k;
            int w = bits(t);
            uint64_t x = static_cast<uint64_t>(a[0].i);
            __int128 cnt = as_int(a[1]);
            if (n == "SHL" || n == "SHR") {
                // A count that is negative or at least the width gives 0. The test also keeps C++
                // from shifting a 64-bit value by 64 or more, which is undefined.
                if (cnt < 0 || cnt >= w) return make_int(t, 0);
                return make_int(t, static_cast<__int128>(n == "SHL" ? x << cnt : x >> cnt));
            }
            // Brings the count into 0..w-1, so rotating a BYTE left by -1 is rotating it by 7, and
            // by 9 is rotating by 1.
            int r = static_cast<int>(((cnt % w) + w) % w);
            // Not just a shortcut: with r = 0 the expression below would shift by the full width,
            // which is undefined for a 64-bit type.
            if (r == 0) return a[0];
            uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
            // Rotating the BYTE 16#81 left by 1 gives 16#102 from the first part and 1 from the
            // second; the mask cuts the sum 16#103 to 16#03.
            uint64_t v = n == "ROL" ? ((x << r) | (x >> (w - r))) : ((x >> r) | (x << (w - r)));
            return make_int(t, static_cast<__int128>(v & mask));
        }
        if (n == "LEN") return make_int(K::INT, static_cast<__int128>(a[0].s.size()));
        if (n == "FIND") {
            // Positions count from 1 and 0 means not found. An empty pattern is answered here,
            // because std::string::find would report a match at the start.
            if (a[1].s.empty()) return make_int(K::INT, 0);
            size_t p = a[0].s.find(a[1].s);
            return make_int(K::INT, p == std::string::npos ? 0 : static_cast<__int128>(p + 1));
        }
        V r;
        r.k = K::STRING;
        auto clampi = [](__int128 v, __int128 lo, __int128 hi) { return v < lo ? lo : v > hi ? hi : v; };
        const std::string &s = a[0].s;
        __int128 sz = static_cast<__int128>(s.size());
        if (n == "LEFT" || n == "RIGHT") {
            size_t l = static_cast<size_t>(clampi(as_int(a[1]), 0, sz));
            r.s = n == "LEFT" ? s.substr(0, l) : s.substr(s.size() - l);
        } else if (n == "MID") {
            // Positions are clamped to one past the end and lengths to what is left, so odd
            // arguments give a shorter or empty string and substr does not throw. MID('abcdef', 3,
            // 2) has p = 1 and l = 3 and gives 'bcd'.
            size_t p = static_cast<size_t>(clampi(as_int(a[2]), 1, sz + 1)) - 1;
            size_t l = static_cast<size_t>(clampi(as_int(a[1]), 0, sz - static_cast<__int128>(p)));
            r.s = s.substr(p, l);
        } else if (n == "INSERT") {
            // The position counts the characters kept in front, so 0 is allowed and puts the text
            // first: INSERT('ab', 'X', 1) is 'aXb'.
            size_t p = static_cast<size_t>(clampi(as_int(a[2]), 0, sz));
            r.s = s.substr(0, p) + a[1].s + s.substr(p);
        } else if (n == "DELETE") {
            size_t p = static_cast<size_t>(clampi(as_int(a[2]), 1, sz + 1)) - 1;
            size_t l = static_cast<size_t>(clampi(as_int(a[1]), 0, sz - static_cast<__int128>(p)));
            r.s = s.substr(0, p) + s.substr(p + l);
        } else if (n == "REPLACE") {
            size_t p = static_cast<size_t>(clampi(as_int(a[3]), 1, sz + 1)) - 1;
            size_t l = static_cast<size_t>(clampi(as_int(a[2]), 0, sz - static_cast<__int128>(p)));
            r.s = s.substr(0, p) + a[1].s + s.substr(p + l);
        } else if (n == "CONCAT") {
            for (auto &x : a) r.s += x.s;
        }
        if (r.s.size() > static_cast<size_t>(kMaxString)) r.s.resize(kMaxString);
        return r;
    }

    // A call of a user function, or of a block instance (as a statement).
    V call_pou(const Expr &c, const ExprInfo &in) {
        // Runs a user's function or a block in its own frame. Arguments are evaluated in the
        // caller's frame and stored after the last of them, then the body runs, and then the
        // outputs go back to the caller. Because of that delay, an argument that reads the called
        // block's own output sees the value from before this call.
        const PouDef &p = *in.callee;
        bool block = p.kind == PouKind::function_block;
        Inst *target;
        std::unique_ptr<Inst> fresh;
        if (block) {
            // An element's index is evaluated once, before the arguments.
            target = c.base ? lval(*c.base).fb.get() : frame->at(c.ident.key).target()->fb.get();
        } else {
            // A new instance for each call gives the function fresh locals and a result at its
            // initial value. It is released when this call returns.
            fresh = make_inst(p);
            target = fresh.get();
        }
        // Arguments in the order written, left to right.
        std::vector<std::pair<size_t, V>> values;
        // Arrays and structures are passed by value, so a full copy is taken at the moment the
        // argument is reached; later arguments cannot change it.
        std::vector<std::pair<size_t, Slot>> aggregates;
        std::vector<std::pair<size_t, Slot *>> refs;
        bool enabled = true;
        for (const auto &a : c.call_args) {
            if (a.output) continue;
            if (a.value.get() == in.en) {
                enabled = eval(*a.value).i != 0;
                continue;
            }
            // bind stored the expression's address at the parameter's slot number, so the search
            // recovers that number.
            size_t idx = 0;
            while (in.ordered[idx] != a.value.get()) ++idx;
            const VarDef &v = p.vars[idx];
            if (v.section == VarSection::in_out) refs.emplace_back(idx, &lval(*a.value));
            else if (v.ty.aggregate()) aggregates.emplace_back(idx, copy_of(lval(*a.value)));
            else values.emplace_back(idx, eval(*a.value));
        }
        // Reached with FALSE for functions alone, since a block's EN is an ordinary input. The
        // arguments have been evaluated by now, so calls inside them did run.
        if (!enabled) {
            // Not run: the result is its initial value, no output is written.
            if (in.eno) store(*in.eno, make_bool(false));
            return target->at(p.key).v;
        }
        for (auto &[idx, v] : values) target->slots[idx].v = widen_to(v, p.vars[idx].ty);
        for (auto &[idx, v] : aggregates) target->slots[idx].items = std::move(v.items);
        for (auto &[idx, s] : refs) target->slots[idx].ref = s;
        // The switch comes after the arguments, whose names belong to the caller, and is undone
        // before the outputs are stored, whose targets do as well.
        Inst *saved = frame;
        frame = target;
        if (block) {
            // An EN that is not given keeps its last value, so a block disabled once stays so
            // until EN is TRUE again. A disabled block skips its body, yet its outputs are still
            // copied to the caller with the values they had.
            Slot &en = target->at("EN");
            if (en.v.i) {
                // Set before the body, which may clear it to report a failure.
                target->at("ENO").v = make_bool(true);
                run_body(p, *target);
            } else {
                target->at("ENO").v = make_bool(false);
            }
        } else {
            run_body(p, *target);
        }
        frame = saved;
        // An in-out's reference is good for this call only: the caller's variable may be gone by
        // the next one.
        for (auto &[idx, s] : refs) target->slots[idx].ref = nullptr;
        for (size_t idx = 0; idx < in.outputs.size(); ++idx)
            if (in.outputs[idx]) {
                if (p.vars[idx].ty.aggregate()) lval(*in.outputs[idx]).items = copy_of(target->slots[idx]).items;
                else if (in.negated[idx]) store(*in.outputs[idx], make_bool(!target->slots[idx].v.i));
                else store(*in.outputs[idx], target->slots[idx].v);
            }
        // A function's ENO is copied after its outputs.
        if (in.eno) store(*in.eno, make_bool(true));
        if (block) return {};
        return target->at(p.key).v;
    }

    // Runs one execution on the given instance. The caller must have set frame to that instance,
    // because the statements find their variables through it. A RETURN ends here, as the result of
    // exec_block is not used.
    void run_body(const PouDef &p, Inst &self) {
        if (p.std_block != StdBlock::none) {
            std_block(p, self);
            return;
        }
        // VAR_TEMP starts from its initial value in every execution.
        for (size_t i = 0; i < p.vars.size(); ++i)
            if (p.vars[i].section == VarSection::temp) init_slot(self.slots[i], p.vars[i], &self);
        exec_block(*p.body);
    }

    void std_block(const PouDef &p, Inst &s) {
        // A reference to the raw 64-bit number of a slot, used for BOOL and TIME alike. Counters
        // go through C and setI instead, because their values may be unsigned.
        auto B = [&](const char *k) -> int64_t & { return s.at(k).v.i; };
        auto set = [&](const char *k, bool v) { s.at(k).v = make_bool(v); };
        auto setT = [&](const char *k, int64_t v) { s.at(k).v = make_int(K::TIME, v); };
        // A counter's CV and PV, exact in their type (a ULINT beyond 2^63 too).
        const K ck = p.count;
        auto C = [&](const char *k) { return as_int(s.at(k).v); };
        auto setI = [&](const char *k, __int128 v) { s.at(k).v = make_int(ck, v); };
        const __int128 cmin = min_of(ck), cmax = max_of(ck);
        switch (p.std_block) {
            // The output is computed before the memory takes the new CLK. The memory starts FALSE,
            // so R_TRIG reports an edge when CLK is TRUE in the very first call, while F_TRIG
            // needs to have seen a TRUE first.
            case StdBlock::r_trig: set("Q", B("CLK") && !B("#M")); set("#M", B("CLK")); break;
            case StdBlock::f_trig: set("Q", !B("CLK") && B("#M")); set("#M", B("CLK")); break;
            // Set wins in SR and reset wins in RS: with both inputs TRUE, Q1 becomes TRUE here and
            // FALSE in the next case.
            case StdBlock::sr: set("Q1", B("S1") || (!B("R") && B("Q1"))); break;
            case StdBlock::rs: set("Q1", !B("R1") && (B("S") || B("Q1"))); break;
            case StdBlock::logger: set("TRIG0", B("TRIG")); break;
            case StdBlock::ctu: {
                bool rise = B("CU") && !B("#CU");
                // Reset goes before counting, and an edge in the same call is lost. At the type's
                // maximum the count stays put rather than wrapping. The edge memory is updated in
                // either case, so holding CU during a reset does not count afterwards.
                if (B("R")) setI("CV", 0);
                else if (rise && C("CV") < cmax) setI("CV", C("CV") + 1);
                set("Q", C("CV") >= C("PV"));
                set("#CU", B("CU"));
                break;
            }
            case StdBlock::ctd: {
                bool rise = B("CD") && !B("#CD");
                // Loading takes the place of counting in this call. Q depends on the count being
                // at or below zero, so a counter that was not loaded yet shows Q TRUE from its
                // first call.
                if (B("LD")) setI("CV", C("PV"));
                else if (rise && C("CV") > cmin) setI("CV", C("CV") - 1);
                set("Q", C("CV") <= 0);
                set("#CD", B("CD"));
                break;
            }
            case StdBlock::ctud: {
                // Priority is reset, then load, then counting. Edges on both inputs in one call
                // cancel out and leave the count as it is.
                bool up = B("CU") && !B("#CU"), down = B("CD") && !B("#CD");
                if (B("R")) setI("CV", 0);
                else if (B("LD")) setI("CV", C("PV"));
                else if (up && !down) { if (C("CV") < cmax) setI("CV", C("CV") + 1); }
                else if (down && !up) { if (C("CV") > cmin) setI("CV", C("CV") - 1); }
                set("QU", C("CV") >= C("PV"));
                set("QD", C("CV") <= 0);
                set("#CU", B("CU"));
                set("#CD", B("CD"));
                break;
            }
            case StdBlock::ton: {
                if (!B("IN")) { set("#RUN", false); set("Q", false); setT("ET", 0); break; }
                if (!B("#RUN")) { set("#RUN", true); setT("#START", now); }
                // PT is read in each call, so a change takes effect while the timer runs. With PT
                // = 50 ms and a start at 20 ms, calls at 40 and 60 ms show ET 20 and 40; at 80 ms
                // ET would be 60, so Q turns TRUE and ET stops at 50.
                int64_t et = now - B("#START"), pt = B("PT");
                if (et >= pt) { set("Q", true); setT("ET", pt); }
                else { set("Q", false); setT("ET", et); }
                break;
            }
            case StdBlock::tof: {
                if (B("IN")) { set("#RUN", false); set("Q", true); setT("ET", 0); }
                else {
                    // The delay starts at a falling edge. If IN was not TRUE before, nothing
                    // starts and Q stays FALSE.
                    if (B("#PREV")) { set("#RUN", true); setT("#START", now); }
                    if (B("#RUN")) {
                        int64_t et = now - B("#START"), pt = B("PT");
                        // Clearing #RUN ends the delay: ET stays at PT until IN is TRUE again,
                        // which sets it to 0.
                        if (et >= pt) { set("#RUN", false); set("Q", false); setT("ET", pt); }
                        else { set("Q", true); setT("ET", et); }
                    }
                }
                set("#PREV", B("IN"));
                break;
            }
            case StdBlock::tp: {
                // A pulse starts on a rising edge when none is running. Changes of IN during the
                // pulse neither shorten nor restart it.
                if (!B("#RUN") && B("IN") && !B("#PREV") && !B("Q")) { set("#RUN", true); setT("#START", now); }
                if (B("#RUN")) {
                    int64_t et = now - B("#START"), pt = B("PT");
                    if (et >= pt) { set("#RUN", false); set("Q", false); setT("ET", pt); }
                    else { set("Q", true); setT("ET", et); }
                }
                // After the pulse ET stays at PT while IN is still TRUE, and returns to 0 once IN
                // is FALSE.
                if (!B("#RUN") && !B("IN")) setT("ET", 0);
                set("#PREV", B("IN"));
                break;
            }
            case StdBlock::none: break;
        }
    }

    // Stops at the first statement that does not end normally and passes the reason on, so an EXIT
    // inside nested IFs reaches the loop around them.
    Flow exec_block(const Block &b) {
        for (const auto &s : b) {
            Flow f = exec(*s);
            if (f != Flow::normal) return f;
        }
        return Flow::normal;
    }

    // Runs one statement that has passed the type pass. Conditions are tested on the raw integer,
    // which is 0 or 1 for a BOOL.
    Flow exec(const Stmt &s) {
        switch (s.kind) {
            case StmtKind::assign: {
                // The value first, then the target: a call in the value may
                // change nothing about which variable is written.
                if (info.at(s.target.get()).ty.aggregate()) {
                    assign_aggregate(*s.target, *s.value);
                    return Flow::normal;
                }
                V v = eval(*s.value);
                store(*s.target, v);
                return Flow::normal;
            }
            case StmtKind::call: call(*s.value, info.at(s.value.get())); return Flow::normal;
            case StmtKind::if_:
                for (const auto &[cond, body] : s.branches)
                    if (eval(*cond).i) return exec_block(body);
                return exec_block(s.else_body);
            case StmtKind::case_: {
                // The selector is evaluated once and the labels in source order. The first match
                // wins, so of two arms that both cover 5, the earlier runs. A range written with
                // its limits reversed matches nothing.
                __int128 sel = as_int(eval(*s.value));
                for (const auto &arm : s.arms)
                    for (const auto &l : arm.labels) {
                        __int128 lo = as_int(eval(*l.low));
                        __int128 hi = l.high ? as_int(eval(*l.high)) : lo;
                        if (sel >= lo && sel <= hi) return exec_block(arm.body);
                    }
                return exec_block(s.else_body);
            }
            case StmtKind::for_: {
                K k = info.at(s.target.get()).ty.k;
                // Start, end and step are evaluated once, before the first turn, so changing a
                // variable used in them does not alter the number of turns. The counter is kept in
                // 128 bits: going up to 255 in a USINT it can reach 256 and end the loop.
                __int128 i = as_int(widen(eval(*s.value), k));
                __int128 end = as_int(widen(eval(*s.to), k));
                __int128 step = s.by ? as_int(widen(eval(*s.by), k)) : 1;
                // Stored even if the body does not run at all. A step of 0 then ends the
                // statement, as the loop could not get anywhere.
                store(*s.target, make_int(k, i));
                if (step == 0) return Flow::normal;
                while (step > 0 ? i <= end : i >= end) {
                    Flow f = exec_block(s.body);
                    if (f == Flow::exit_) break;
                    if (f == Flow::return_) return f;
                    // A CONTINUE in the body comes through here too, and so still takes the step.
                    // i is the counter that decides; the variable receives a copy for the body to
                    // read.
                    i += step;
                    store(*s.target, make_int(k, i));
                }
                return Flow::normal;
            }
            case StmtKind::while_:
                while (eval(*s.value).i) {
                    Flow f = exec_block(s.body);
                    if (f == Flow::exit_) break;
                    if (f == Flow::return_) return f;
                }
                return Flow::normal;
            case StmtKind::repeat:
                for (;;) {
                    Flow f = exec_block(s.body);
                    if (f == Flow::exit_) break;
                    if (f == Flow::return_) return f;
                    // Tested after the body, which therefore runs at least once. CONTINUE leads
                    // here as well and does not skip the condition.
                    if (eval(*s.value).i) break;
                }
                return Flow::normal;
            case StmtKind::exit_: return Flow::exit_;
            case StmtKind::continue_: return Flow::continue_;
            case StmtKind::return_: return Flow::return_;
            case StmtKind::empty: return Flow::normal;
        }
        return Flow::normal;
    }

    // The standard blocks' private state as the library names it in the map.
    static std::vector<std::string> private_names(StdBlock b) {
        // Names reported as skipped in place of this interpreter's # variables. They differ in
        // number from those, since TP keeps #PREV here where the list has DONE, so the values
        // cannot be paired up.
        switch (b) {
            case StdBlock::ton: case StdBlock::tof: return {"RUNNING", "START"};
            case StdBlock::tp: return {"RUNNING", "DONE", "START"};
            case StdBlock::ctu: return {"CU_M"};
            case StdBlock::ctd: return {"CD_M"};
            case StdBlock::ctud: return {"CU_M", "CD_M"};
            case StdBlock::r_trig: case StdBlock::f_trig: return {"M"};
            default: return {};
        }
    }

    void snapshot(const Inst &in, const std::string &prefix, std::vector<Shown> &out,
                  std::vector<std::string> &skipped) const {
        // Collects an instance's values by walking its variables in declaration order, going into
        // nested blocks with a longer prefix such as PUMP.TIMER. What is left out is named in
        // skipped, apart from externals and the private # variables, so a caller can tell an
        // omitted row from an unknown one.
        for (const auto &n : private_names(in.def->std_block)) skipped.push_back(prefix + n);
        for (size_t i = 0; i < in.def->vars.size(); ++i) {
            const VarDef &v = in.def->vars[i];
            // An external is its global's row, listed once with the globals.
            if (v.priv || v.section == VarSection::external) continue;
            std::string path = prefix + v.key;
            // An in-out is the caller's variable, and a VAR_TEMP lives for
            // one execution: neither is a value of the instance.
            if (v.section == VarSection::in_out || v.section == VarSection::temp || v.for_control) {
                skipped.push_back(path);
                continue;
            }
            const Slot &s = in.slots[i];
            if (v.ty.k == K::FB) {
                snapshot(*s.fb, path + ".", out, skipped);
                continue;
            }
            show(s, v.ty, path, out, skipped);
        }
    }
};

}  // namespace plci

namespace plci {

Interpreter::Interpreter() : impl_(std::make_unique<Impl>()) {}
// Defined in this file because Impl is complete here, which the unique_ptr needs in order to
// delete it.
Interpreter::~Interpreter() = default;

// Turns a refusal into false with a message; other exceptions pass through. The tables are
// replaced after a refusal, so no half-loaded program remains and another load may follow. A
// successful load leaves them filled, and loading again would add to them.
bool Interpreter::load(const plcb::Unit &unit, std::string *why) {
    try {
        impl_->load(unit);
        return true;
    } catch (const Refused &r) {
        if (why) *why = std::string(r.what()) + " (at byte " + std::to_string(refusal_offset) + ")";
        impl_ = std::make_unique<Impl>();
        return false;
    }
}

// Needs a successful load. It builds new instances with initial values and drops the old ones, so
// calling it again restarts the program from the beginning.
void Interpreter::init() {
    impl_->now = 0;
    if (impl_->configured) {
        impl_->init_configuration();
        return;
    }
    impl_->root = impl_->make_inst(*impl_->program);
}

// Runs one cycle after init. The clock is the caller's and serves the timers; which tasks are due
// depends on the number of cycles since init and not on the clock, so the two should advance
// together by tick_ns.
void Interpreter::cycle(int64_t clock_ns) {
    impl_->now = clock_ns;
    if (impl_->configured) {
        impl_->run_configuration();
        return;
    }
    impl_->frame = impl_->root.get();
    impl_->run_body(*impl_->program, *impl_->root);
    impl_->frame = nullptr;
}

// Names the variables located at %I.. with their types and without values. Callers give them
// values through set_input, using the same path.
std::vector<Shown> Interpreter::inputs() const {
    std::vector<Shown> out;
    if (!impl_->program) return out;
    // Under a configuration the located variables are globals.
    const PouDef &p = impl_->configured ? impl_->globals_def : *impl_->program;
    for (const auto &v : p.vars)
        if (!v.address.empty() && v.address[0] == 'I') {
            Shown sh;
            sh.path = v.key;
            sh.type = type_name(v.ty.k);
            out.push_back(sh);
        }
    return out;
}

bool Interpreter::set_input(const Shown &v) {
    if (!impl_->program) return false;
    const PouDef &p = impl_->configured ? impl_->globals_def : *impl_->program;
    Inst *owner = impl_->configured ? impl_->globals.get() : impl_->root.get();
    const VarDef *d = p.find(v.path);
    // Refuses anything that is not an input location, and also a call before init, when there is
    // no instance to write to yet.
    if (!d || d->address.empty() || d->address[0] != 'I' || !owner) return false;
    K k = d->ty.k;
    V &to = owner->at(d->key).v;
    if (is_real(k)) to = make_real(k, v.r);
    else if (is_unsigned(k) || is_bit(k)) to = make_int(k, static_cast<__int128>(static_cast<uint64_t>(v.i)));
    else to = make_int(k, v.i);
    return true;
}

// Needs init to have built the instances. Under a configuration the rows of each instance start
// with its name, and the globals follow without a prefix. The list of skipped paths is handed over
// only if the caller asks for it.
std::vector<Shown> Interpreter::snapshot(std::vector<std::string> *unmodelled) const {
    std::vector<Shown> out;
    std::vector<std::string> skipped;
    if (impl_->configured) {
        for (const auto &r : impl_->resources)
            for (const auto &i : r.instances) impl_->snapshot(*i.inst, i.key + ".", out, skipped);
        impl_->snapshot(*impl_->globals, "", out, skipped);
    } else {
        impl_->snapshot(*impl_->root, "", out, skipped);
    }
    if (unmodelled) *unmodelled = std::move(skipped);
    return out;
}

}  // namespace plci

namespace plci {

bool Interpreter::configured() const { return impl_->configured; }
// The time one cycle stands for: 20 ms by default, or the common divisor of the task intervals.
int64_t Interpreter::tick_ns() const { return impl_->base_tick_ns; }

}  // namespace plci
