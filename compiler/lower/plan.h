// plan.h - what lowering decides for the emitter: the C++ name of every
// entity of the checked model, and for each body the order in which its
// statements evaluate what C++ would leave unordered.
//
// The plan is computed from the checked model (compiler/sema/sema.h) after
// checking succeeded, and is a pure function of it: the same model gives the
// same plan. The emitter takes every name and every ordering decision from
// here, so that a second back end (or an interpreter) that follows the plan
// names and orders things exactly as the generated C++ does.
//
// Names (see names.h for the rule):
//   pou(p)        the C++ type of a program's or block's instance, and the
//                 stem of <stem>_init__, <stem>_body__, <stem>_fn__;
//   type(t)       a STRUCT type's C++ type, stem of <stem>_init__;
//   member(t, k)  the k-th member of a STRUCT type;
//   var(v)        a POU's variable: the member of its instance, or (for
//                 functions and VAR_TEMP) the stem of the local l_<stem>
//                 and the parameters in_/io_/out_<stem>;
//   global(v)     the namespace-scope cell of a configuration or resource
//                 global; it ends in "__g_", which no other generated or
//                 ST-derived name does;
//   task(t)       the exported IEC_BOOL of a task;
//   resource(r)   the stem of <stem>_init__ and <stem>_run__.
// Instance symbols are the model's InstanceInfo::symbol: resource and
// instance names joined by "__", each spelled by the same rule.
//
// Constants: `constants` holds the value of every integer constant
// expression of the bodies, initial values and CASE labels, as the one
// folder (fold.h) gives it; the emitter writes these values instead of
// computing them.
//
// Callees: `callee(e)` is the C++ function a call calls (a user function's
// <stem>_fn__, a block's <stem>_body__, a standard function in plc::stdfn),
// and that of an operator done by a function (plc::stdfn::ADD, the time
// arithmetic's ADD_TOD_TIME, ...).
//
// Expressions: `expr(e)` is everything the emitter reads of one
// expression: its type, the variable it denotes, a literal's value (integer
// and time literals parsed, a real literal's text as C++ reads it), and for a
// call its callee and its arguments bound to parameters, with the order in
// which they are written, which is the order they are evaluated in. The
// helper of every operator is its callee: AND, OR and XOR take the BOOL
// helper or the bitwise one by the operands' common type, NOT likewise.
// The emitter reads no checker annotation and parses no literal.
//
// Contexts: what an expression's place asks it to be (the assignment's
// target, the parameter, the other operand, the type a literal-only
// operation is done in) is decided here too (context.h): `as` is the type
// its C++ is computed in, `to` the type that value is converted to (null
// when it needs no conversion). A literal takes the type its place asks for,
// else `concrete`; `constant` marks an expression written as the number
// `value` in `as`. The emitter decides no type of its own.
//
// Evaluation order: `sequenced` holds every expression whose operands (or
// arguments) are evaluated into temporaries, left to right, before the
// expression itself: those in which a later operand calls a user function
// that could change what an earlier one reads. Operands elsewhere have no
// side effects, so their order cannot be observed.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../sema/sema.h"

namespace plcb {

// What lowering decided about one expression.
struct PlanExpr {
    const Type *type = nullptr;     // the checked type; the literal kinds for literal-only expressions
    // The type the expression is computed in where its context asks for
    // none: `type`, except that a literal-only integer expression takes the
    // first of DINT, LINT and ULINT that holds its value, and a real one
    // LREAL.
    const Type *concrete = nullptr;
    const Type *common_concrete = nullptr;       // operators: `common` by the same rule
    std::vector<const Type *> arg_concrete;      // standard functions: each of `arg_types` by the same rule
    const VarInfo *var = nullptr;   // a name or member that denotes a variable
    bool enumerator = false;        // an enumerator: `value` is its value
    bool bit = false;               // x.3: bit `value` of the base
    // Enumerators, bit numbers, integer, BOOL and typed integer literals,
    // and TIME/DATE/TOD/DT literals in nanoseconds; where `constant`, the
    // value written (a folded expression's, a comparison's 0 or 1).
    __int128 value = 0;
    std::string real_text;          // a real literal as a C++ floating literal
    CallKind call = CallKind::none;
    const PouInfo *callee = nullptr;      // a user function or block
    std::vector<const Expr *> args;       // by parameter (null: an input left out)
    std::vector<size_t> order;            // positions in `args`, in the order written and evaluated
    // A user function's EN := c and ENO => ok (null when not given); EN is
    // evaluated after the first `en_after` entries of `order`.
    const Expr *en = nullptr, *eno = nullptr;
    size_t en_after = 0;
    std::vector<int> arg_param;           // a block call: the parameter of each written argument
    std::vector<const Type *> arg_types;  // standard functions: the type each argument is passed as
    const Type *common = nullptr;         // operators: the type both operands are converted to
    bool time_arithmetic = false;         // an operator of TIME, TOD, DT or DATE: operands as they are
    bool time_negation = false;           // unary minus of a TIME: its callee subtracts it from zero
    // Its place (see Contexts above). On a variable bound to an output, the
    // output's value as it is stored there: `as` the parameter's type.
    const Type *as = nullptr;             // the type its C++ is computed in
    const Type *to = nullptr;             // the type it is then converted to; null: none
    bool constant = false;                // written as `value` in `as`
    // THIS^ or SUPER^; a method call's object class and whether the method
    // is chosen at run time (the callee is then `dispatcher`'s function).
    bool self = false;
    const PouInfo *object_class = nullptr;
    bool dispatch = false;
};

struct Plan {
    // The declarations the plan names: POUs, types, variables, the
    // configuration. The plan refers into this model and lives no longer.
    const Model *model = nullptr;
    std::unordered_map<const Expr *, PlanExpr> exprs;
    std::unordered_map<const PouInfo *, std::string> pou_names;
    std::unordered_map<const Type *, std::string> type_names;
    std::unordered_map<const Type *, std::vector<std::string>> member_names;
    std::unordered_map<const VarInfo *, std::string> var_names;
    std::unordered_map<const TaskInfo *, std::string> task_names;
    std::unordered_map<const ResourceInfo *, std::string> resource_names;
    std::unordered_set<const Expr *> sequenced;
    // Assignments whose value is computed into a temporary before the target
    // is located: those where a call in either could change what the other
    // reads (an index of the target, a variable of the value). The value
    // comes first, as a call in it must not change which variable is written.
    std::unordered_set<const Stmt *> value_first;
    std::unordered_map<const Expr *, __int128> constants;
    std::unordered_map<const Expr *, std::string> callees;
    // The functions that pick a method by the object's class at run time:
    // one per class (a block, or an interface) and method key called so.
    std::map<std::pair<const PouInfo *, std::string>, std::string> dispatchers;

    const std::string &pou(const PouInfo *p) const { return pou_names.at(p); }
    const std::string &type(const Type *t) const { return type_names.at(t); }
    const std::string &member(const Type *t, size_t k) const { return member_names.at(t).at(k); }
    const std::string &var(const VarInfo *v) const { return var_names.at(v); }
    const std::string &global(const VarInfo *v) const { return var_names.at(v); }
    const std::string &task(const TaskInfo *t) const { return task_names.at(t); }
    const std::string &resource(const ResourceInfo *r) const { return resource_names.at(r); }
    const std::string &callee(const Expr *e) const { return callees.at(e); }
    const PlanExpr &expr(const Expr *e) const {
        static const PlanExpr none;
        auto it = exprs.find(e);
        return it == exprs.end() ? none : it->second;
    }
    bool constant(const Expr *e, __int128 *value) const {
        auto it = constants.find(e);
        if (it == constants.end()) return false;
        *value = it->second;
        return true;
    }
};

// The plan of a model that checked without errors.
Plan lower(const Model &m);

}  // namespace plcb
