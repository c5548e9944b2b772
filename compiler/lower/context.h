// context.h - the types the context gives: for every expression the plan
// describes, the type its C++ is computed in and the type that value is then
// converted to (PlanExpr::as, PlanExpr::to, PlanExpr::constant).
//
// Lowering only: runs once over a plan whose names, constants, callees and
// expression facts are already in place (lower.cpp), on the thread that
// lowers.
#pragma once

#include "plan.h"

namespace plcb {

// Walks every body, initial value and call of the model as the emitter
// writes them, handing each expression the type its place asks for.
void place_contexts(const Model &m, Plan &plan);

}  // namespace plcb
