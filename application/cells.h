// cells.h - the access rules through which generated code touches a cell,
// under the names the application's tests use.
//
// value_cell:   read returns value; write stores unless FORCE_FLAG is set;
//               init stores the initial value and ORs RETAIN_FLAG in.
// pointer_cell: read returns forced_value while FORCE_FLAG is set, else the
//               bound element; write stores into the bound element unless
//               forced; init binds the cell to its pointer variable's element,
//               ORs RETAIN_FLAG in and stores the initial value there.
// Init never clears a flag, so a force set before an init survives it.
//
// A located cell may be bound to nothing: before the first init (a host that
// runs cycles without initialising), or after a host set the pointer
// variable to null. Such a cell reads as FALSE and its writes go nowhere,
// exactly as the debugger traces it, so no order of calls can make the
// program dereference a null pointer.
//
// The rules are those of plc_generated.h, which PROGRAM0 (generated from
// program0.st) and every other module plc-build makes are compiled with.
#pragma once

#include "plc_generated.h"
#include "plc_module.h"

namespace plc::cells {

using plc::gen::AND;
using plc::gen::init;
using plc::gen::init_located;
using plc::gen::is_forced;
using plc::gen::NOT;
using plc::gen::OR;
using plc::gen::read;
using plc::gen::retain_bits;
using plc::gen::write;

// Logical results of generated code are exactly 0 or 1.
inline IEC_BOOL AND(IEC_BOOL a, IEC_BOOL b, IEC_BOOL c) noexcept { return (a && b && c) ? 1 : 0; }

}  // namespace plc::cells
