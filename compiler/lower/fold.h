// fold.h - the one constant folder of the middle stage. The resolver folds
// array and subrange bounds with it, the checker labels and ranges, and
// lowering the constants it writes into the plan, so that a constant has the
// same value wherever it appears.
//
// Integer constant expressions are folded over literals, typed integer
// literals, enumerators, CONSTANT variables of the scope and the global
// constants, and unary and binary + - * / MOD, with the run time's rules:
// an operation on literals alone is exact; one with a typed operand (a
// CONSTANT, INT#5) is done in the type the checker gives it (the typed
// operand's, or the one it widens to for the literal) and wraps as that
// type does; division truncates toward zero and MOD takes the dividend's
// sign. A division or MOD by zero, or an operand beyond 2^70, is not a
// constant: it is left to run time, which defines it.
#pragma once

#include "../sema/sema.h"

namespace plcb {

// The value of `e`, looked up in `scope` (null: globals only).
bool fold_int(const Model &m, const PouInfo *scope, const Expr *e, __int128 *out);

}  // namespace plcb
