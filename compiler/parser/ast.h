// ast.h - the syntax tree. Every node keeps the source range it came from.
//
// Names are kept as written (`name`) and upper-cased (`key`); later stages
// look names up by key and emit the declared spelling.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../common/source.h"

namespace plcb {

struct Name {
    std::string name;
    std::string key;
    Loc loc;
};

struct Expr;
using ExprP = std::unique_ptr<Expr>;

// A type as written in a declaration.
struct TypeRef {
    enum Kind { named, array, string_sized, subrange, inline_enum } kind = named;
    Name name;                         // named; subrange base
    std::vector<std::pair<ExprP, ExprP>> dims;  // array bounds
    std::unique_ptr<TypeRef> element;  // array element
    ExprP low, high;                   // subrange bounds
    ExprP size;                        // STRING[n]
    std::vector<Name> enumerators;     // inline enum
    std::vector<ExprP> enum_values;    // inline enum: each enumerator's value (null: none written)
    Loc loc;
};

enum class ExprKind : uint8_t {
    literal_int, literal_real, literal_bool, literal_string, literal_typed,
    name,      // a variable, enumerator or constant: `ident`
    member,    // base.member: `ident` is the member
    index,     // base[args]
    call,      // callee(args): `ident` is the function
    unary,     // op, args[0]
    binary,    // op, args[0], args[1]
};

enum class Op : uint8_t {
    none, neg, plus, not_, power, mul, div, mod, add, sub,
    lt, le, gt, ge, eq, ne, and_, xor_, or_,
};

struct Arg {
    Name formal;       // empty key: informal
    bool output = false;  // formal => (output binding)
    bool negated = false; // NOT before an output formal: the target gets the output negated
    ExprP value;
    Loc loc;
};

struct Expr {
    ExprKind kind;
    Loc loc;
    Op op = Op::none;
    Name ident;
    std::string text;      // literal spelling / payload
    std::string prefix;    // typed literal type
    std::vector<ExprP> args;  // operands / indices
    ExprP base;               // member/index base
    std::vector<Arg> call_args;
    uint32_t depth = 1;  // height of this subtree, bounded by the parser
    // The bytes it was written in where its nodes do not show them: from an
    // opening '(' to past the closing ')' or ']' of a call, an index or a
    // bracketed subexpression. Unset: UINT32_MAX and 0. For diagnostics only.
    uint32_t written_from = UINT32_MAX, written_to = 0;

    Expr() = default;
    Expr(Expr &&) = default;
    Expr &operator=(Expr &&) = default;
    // Takes the subtree apart with a work list: freeing a tree as high as a
    // long chain of operators must not recurse once per level.
    ~Expr() {
        std::vector<ExprP> work;
        auto take = [&work](Expr &e) {
            for (ExprP &a : e.args)
                if (a) work.push_back(std::move(a));
            if (e.base) work.push_back(std::move(e.base));
            for (Arg &a : e.call_args)
                if (a.value) work.push_back(std::move(a.value));
        };
        take(*this);
        while (!work.empty()) {
            ExprP e = std::move(work.back());
            work.pop_back();
            take(*e);
        }
    }
};

// Inside an initial value only, two nodes stand for values of aggregates:
// a bracketed list `[a, 2(b)]` for an element or member that is an array
// (kind index, no base, the values in `args` with repeats written out), and
// `(m := v, ..)` for one that is a structure (kind call, no name, no base,
// each member a formal argument). They appear in no body.
inline bool is_init_list(const Expr *e) { return e && e->kind == ExprKind::index && !e->base; }
inline bool is_init_members(const Expr *e) { return e && e->kind == ExprKind::call && !e->base && e->ident.key.empty(); }

struct Stmt;
using StmtP = std::unique_ptr<Stmt>;
using Block = std::vector<StmtP>;

struct CaseLabel {
    ExprP low, high;  // high null: a single value
    Loc loc;
};

struct CaseArm {
    std::vector<CaseLabel> labels;
    Block body;
};

enum class StmtKind : uint8_t { assign, call, if_, case_, for_, while_, repeat, exit_, continue_, return_, empty };

struct Stmt {
    StmtKind kind;
    Loc loc;
    ExprP target;   // assign; for: control variable
    ExprP value;    // assign value; call expression; case selector; while/repeat condition; for start
    ExprP to, by;   // for
    std::vector<std::pair<ExprP, Block>> branches;  // if/elsif
    Block else_body;
    bool has_else = false;
    std::vector<CaseArm> arms;
    Block body;     // for/while/repeat
};

enum class VarSection : uint8_t { var, input, output, in_out, temp, external, global, access };

struct VarDecl {
    Name name;
    VarSection section = VarSection::var;
    bool constant = false;
    bool retain = false;
    bool non_retain = false;
    bool located = false;
    std::string address;  // IX0.0 etc. (without %)
    Loc address_loc;
    std::unique_ptr<TypeRef> type;
    ExprP init;                 // scalar initial value
    std::vector<ExprP> init_list;  // array initial values (flattened, repeats expanded)
    std::vector<std::pair<Name, ExprP>> struct_init;  // (x := 1, y := 2)
    // An array of structures: [(x := 1), (x := 2, y := 3)], one list per
    // element in row-major order.
    std::vector<std::vector<std::pair<Name, ExprP>>> element_inits;
    Loc loc;
};

enum class PouKind : uint8_t { program, function_block, function };

// Who may call a method: PUBLIC anyone, PROTECTED its block and the blocks
// that extend it, PRIVATE its own block only; INTERNAL is PUBLIC within one
// module, which is all a build holds.
enum class Access : uint8_t { public_, private_, protected_, internal };

struct Pou {
    PouKind kind;
    Name name;
    std::unique_ptr<TypeRef> return_type;  // functions
    std::vector<VarDecl> vars;
    Block body;
    Loc loc;
    uint32_t file = 0;
    bool prelude = false;
    // Object-oriented blocks: a FUNCTION_BLOCK's parent and interfaces, or an
    // INTERFACE's parents (in `implements`); its methods; ABSTRACT, FINAL.
    // A method is a Pou of kind function with `method` set (its result type
    // is null when it has none).
    Name extends;
    std::vector<Name> implements;
    std::vector<Pou> methods;
    bool method = false, is_abstract = false, is_final = false, is_override = false;
    Access access = Access::public_;
};

struct StructMember {
    Name name;
    std::unique_ptr<TypeRef> type;
    ExprP init;
    std::vector<ExprP> init_list;  // an array member's initial values (repeats expanded)
};

struct TypeDecl {
    Name name;
    enum Kind { alias, structure, enumeration } kind = alias;
    std::unique_ptr<TypeRef> alias_of;   // alias, subrange, array, sized string
    ExprP alias_init;
    std::vector<StructMember> members;
    std::vector<Name> enumerators;
    // Each enumerator's value, null where none is written: (A := 1, B).
    std::vector<ExprP> enum_values;
    Name enum_base;     // the base type of `E : DWORD (...)`; empty key: none
    Name enum_default;  // initial enumerator, if given
    Loc loc;
};

struct TaskDecl {
    Name name;
    ExprP interval;  // TIME literal
    ExprP priority;
    ExprP single;
    Loc loc;
};

struct ProgramInstance {
    Name name;
    Name task;      // empty key: no task
    Name program;   // program type
    // (in1 := G_IN, out1 => G_OUT): the program's inputs read from and its
    // outputs written to variables of the configuration.
    std::vector<Arg> connections;
    Loc loc;
};

// VAR_CONFIG: `RES0.INST.x AT %QX0.1 : BOOL := TRUE;` and VAR_ACCESS:
// `name : RES0.INST.x : INT READ_ONLY;`, a path to a variable of a program
// instance (or, for an access path, a global) with its declared type.
struct ConfigPath {
    Name access;             // VAR_ACCESS: the access path's name
    std::vector<Name> path;  // RES0, INST, x, member...
    std::string address;     // AT %.. (without %), empty when not given
    Loc address_loc;
    std::unique_ptr<TypeRef> type;
    ExprP init;              // := value (an initial value tree, see above)
    bool read_only = false;  // VAR_ACCESS: READ_ONLY (READ_WRITE is the default)
    Loc loc;
};

struct ResourceDecl {
    Name name;
    Name on;  // ON <processor>
    std::vector<VarDecl> globals;
    std::vector<TaskDecl> tasks;
    std::vector<ProgramInstance> instances;
    Loc loc;
};

struct ConfigDecl {
    Name name;
    std::vector<VarDecl> globals;
    std::vector<ConfigPath> config_vars;  // VAR_CONFIG
    std::vector<ConfigPath> access;       // VAR_ACCESS, of the configuration and its resources
    std::vector<ResourceDecl> resources;
    Loc loc;
};

struct Unit {
    std::vector<Pou> pous;
    std::vector<Pou> interfaces;  // INTERFACE: `methods` are prototypes
    std::vector<TypeDecl> types;
    std::vector<ConfigDecl> configs;
};

}  // namespace plcb
