// sema.cpp - the checked model from the syntax tree: resolution of the
// declarations, then checking of the bodies.
#include "sema.h"

#include "../check/check.h"
#include "../resolve/resolve.h"

namespace plcb {

void check(const Unit &unit, Model &model, Diagnostics &diags) {
    resolve(unit, model, diags);
    check_bodies(unit, model, diags);
}

}  // namespace plcb
