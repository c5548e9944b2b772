// resolve.h - declarations to types: every POU, type, variable, global,
// task and instance of the unit enters the model, with its type resolved.
// Errors go to the diagnostics and resolution goes on.
#pragma once

#include "../sema/sema.h"

namespace plcb {

void resolve(const Unit &unit, Model &model, Diagnostics &diags);

}  // namespace plcb
