// sema.h - the checked program: every POU, type, variable, task and
// instance, with the type and meaning of every expression.
//
// check() runs the first two middle stages: resolve (compiler/resolve:
// every type and POU of all files indexed, so the order of declaration never
// matters, then the declarations resolved) and check (compiler/check: the
// bodies). Every error goes to the diagnostics and checking goes on; the
// model is only lowered and emitted when there are none.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../parser/ast.h"
#include "types.h"

namespace plcb {

struct StdFunction;

struct VarInfo {
    std::string name, key;
    VarSection section = VarSection::var;
    const Type *type = nullptr;
    bool constant = false, retain = false, non_retain = false;
    bool located = false;
    char area = 0;   // 'I', 'Q', 'M'
    char size = 0;   // 'X', 'B', 'W', 'D', 'L'
    std::string address;  // "%IX0.0"
    std::string symbol;   // "var3": the I/O image cell
    std::string pointer;  // "__IX0_0": its pointer variable
    bool is_global = false;
    const VarInfo *global = nullptr;  // VAR_EXTERNAL: the global it names
    // A block's variable that it has from the block it extends: that
    // block's variable, which this one stands for inside the parent's part
    // of the instance (named "super__.<its name>").
    const VarInfo *inherited = nullptr;
    const VarDecl *decl = nullptr;
    Loc loc;
};

struct PouInfo {
    PouKind kind;
    std::string name, key;
    const Pou *ast = nullptr;
    std::vector<std::unique_ptr<VarInfo>> vars;  // declaration order
    std::map<std::string, VarInfo *> by_key;
    const Type *return_type = nullptr;  // functions
    const Type *self = nullptr;         // blocks and programs: the instance type
    bool exported = false;              // init/body are module exports
    bool used = false;
    // Object orientation. A method is a POU of kind function with an
    // `owner` (its block, or its interface for a prototype); its body reads
    // the owner's variables through the instance it is called on.
    const PouInfo *owner = nullptr;
    const PouInfo *parent = nullptr;                // EXTENDS
    std::vector<const PouInfo *> implements;        // a block's interfaces; an interface's parents
    // Every method an instance (or an interface) answers to, by key: its
    // own, else the nearest ancestor's (for interfaces, every prototype).
    std::map<std::string, const PouInfo *> methods;
    const PouInfo *overrides = nullptr;  // a method: the ancestor's method it replaces
    bool interface_ = false, is_abstract = false, is_final = false;
    Access access = Access::public_;
    bool typed = true;            // a method declared with a result type
    // Nonzero for a block that has methods, a parent, interfaces or
    // children: its instances carry this number in their `class__`, by which
    // calls through an interface or a parent's body pick the method.
    uint32_t class_id = 0;
};

struct LocatedCell {
    std::string address;  // "%QX0.1"
    std::string symbol;   // "var1"
    std::string pointer;  // "__QX0_1"
    Elem elem;
    Loc loc;
};

struct TaskInfo {
    std::string name;
    int64_t interval_ns = 0;
    int64_t priority = 0;
    size_t order = 0;
};

// A program instance's input read from, or output written to, a global of
// the configuration: before and after each execution of the instance.
struct Connection {
    const VarInfo *param = nullptr;   // the program's VAR_INPUT or VAR_OUTPUT
    const VarInfo *global = nullptr;
    bool output = false;
};

struct InstanceInfo {
    std::string name, symbol;  // INSTANCE0, RES0__INSTANCE0 (exported; spelled as lower/names.h says)
    const PouInfo *program = nullptr;
    const TaskInfo *task = nullptr;  // null: every base tick
    std::string resource;
    std::vector<Connection> connections;  // in the order written
};

// A variable of a program instance named from the configuration (VAR_CONFIG,
// VAR_ACCESS), or a global (VAR_ACCESS): the instance, the variable and the
// members below it.
struct ConfigTarget {
    std::string access;           // VAR_ACCESS: the access path's name
    std::string resource;         // the instance's resource; empty for a global
    std::string instance;         // the instance's name ("INST"); empty for a global
    std::string symbol;           // the instance's C symbol ("RES0__INST")
    const VarInfo *var = nullptr;  // the program's variable, or the global
    // Below var: a structure member (structure and index) or a block's
    // variable (block_var), one step each.
    struct Step {
        const Type *structure = nullptr;
        size_t member = 0;
        const VarInfo *block_var = nullptr;
    };
    std::vector<Step> steps;
    std::string name;             // the map's name below the instance ("x.a")
    const Type *type = nullptr;   // of the variable named
    const Expr *init = nullptr;   // VAR_CONFIG: the initial value
    bool read_only = false;       // VAR_ACCESS
};

struct ResourceInfo {
    std::string name;
    std::vector<std::unique_ptr<TaskInfo>> tasks;
    std::vector<InstanceInfo> instances;
    std::vector<std::unique_ptr<VarInfo>> globals;
};

enum class CallKind : uint8_t { none, std_function, user_function, block, intrinsic };

struct ExprInfo {
    const Type *type = nullptr;
    const VarInfo *var = nullptr;   // a name that denotes a variable
    bool is_const = false;           // integer constant value known
    __int128 value = 0;  // integer constants; TIME/DATE/TOD/DT literals in ns
    bool enumerator = false;
    bool bit = false;     // x.3: bit `value` of the base
    bool result = false;  // a function's own name: its result
    // calls
    CallKind call = CallKind::none;
    const StdFunction *std_function = nullptr;  // std_function: the one called
    const PouInfo *callee = nullptr;
    std::vector<const Type *> arg_types;  // the type each argument is passed as
    std::vector<int> arg_param;           // user function / block: parameter index per argument
    const Type *common = nullptr;         // operators: type both operands are converted to
    // Operators done by a standard function: its name (ADD, SUB_DT_DT, ...).
    std::string op_function;
    // THIS^ or SUPER^: the instance the body runs on (SUPER^: as its parent).
    bool self = false;
    // A method call: the class (block or interface) of the object as
    // written, and whether the method is chosen at run time by the object's
    // class (through an interface, or a method that a child overrides).
    const PouInfo *object_class = nullptr;
    bool dispatch = false;
};

struct Model {
    TypeTable types;
    // Emission order (a block after the blocks it holds and the block it
    // extends); methods are among them, as functions with an owner.
    std::vector<std::unique_ptr<PouInfo>> pous;
    // Interfaces and their method prototypes, which have no code of their own.
    std::vector<std::unique_ptr<PouInfo>> interfaces, prototypes;
    std::map<std::string, PouInfo *> interface_by_key;
    std::map<std::string, PouInfo *> pou_by_key;
    std::vector<const Type *> structs;           // emission order
    std::vector<const Type *> enums;
    std::string config_name = "Config0";
    std::vector<std::unique_ptr<VarInfo>> globals;  // configuration and resource globals
    std::vector<std::unique_ptr<ResourceInfo>> resources;
    std::vector<LocatedCell> located;
    std::vector<ConfigTarget> config_inits;  // VAR_CONFIG, in the order written
    std::vector<ConfigTarget> access_paths;  // VAR_ACCESS
    uint64_t tick_ns = 20000000;
    uint32_t greatest_tick_count = 0;
    // What the resolver indexed, by upper-case key, for the later stages.
    std::map<std::string, const Type *> named_types;
    std::map<std::string, Loc> type_locs;
    std::map<std::string, std::vector<std::pair<const Type *, int64_t>>> enumerators;
    std::map<std::string, const VarInfo *> globals_by_key;
    std::unordered_map<const Expr *, ExprInfo> info;
    std::unordered_map<const Stmt *, const VarInfo *> for_var;
    // Call arguments in parameter order (null: a user function's input left
    // out, which takes its initial value).
    std::unordered_map<const Expr *, std::vector<const Expr *>> call_args;
    // A user function's call with EN := c or ENO => ok: those two values
    // (null when not given). Functions have no EN/ENO variables of their
    // own, so they are not among call_args.
    std::unordered_map<const Expr *, std::pair<const Expr *, const Expr *>> call_en_eno;
};

void check(const Unit &unit, Model &model, Diagnostics &diags);

}  // namespace plcb
