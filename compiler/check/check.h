// check.h - types and meanings of the bodies: fills the model's expression
// information (types, callees, argument order) for the resolved model.
// Errors go to the diagnostics and checking goes on.
#pragma once

#include "../sema/sema.h"

namespace plcb {

void check_bodies(const Unit &unit, Model &model, Diagnostics &diags);

}  // namespace plcb
