// macro_probe.cpp - not compiled: the build preprocesses it with the
// includes of every generated module, and takes the object-like macros it
// defines as names that generated code must not use (compiler/lower/names).
#include <cstddef>
#include <span>

#include "debug_table.h"
#include "plc_generated.h"
#include "plc_runtime.h"
