// objects.h - the object-oriented part of resolving: methods, EXTENDS,
// INTERFACE and IMPLEMENTS, ABSTRACT and FINAL. Internal to the resolver.
#pragma once

#include "../sema/sema.h"

namespace plcb {

// Enters every interface with its prototypes and every block's methods
// into the model (after the POUs are indexed, before any declaration is
// resolved, so that a variable may be of an interface type).
void index_objects(const Unit &unit, Model &m, Diagnostics &d);

// After every POU's variables are declared: links each block to its parent
// and interfaces, gives a child its parent's variables and methods, checks
// overrides, implementations, ABSTRACT and FINAL, and numbers the classes.
void link_objects(Model &m, Diagnostics &d);

// Whether two methods take the same parameters (name, section and type, in
// order) and give the same result.
bool same_signature(const PouInfo *a, const PouInfo *b);

// Whether block b is c or extends it, through any number of parents.
bool derives_from(const PouInfo *b, const PouInfo *c);

// Whether block or interface `from` can be referred to as interface `to`.
bool implements_interface(const PouInfo *from, const PouInfo *to);

}  // namespace plcb
