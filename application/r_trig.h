// r_trig.h - the standard rising-edge detector as PROGRAM0 uses it. Its
// operations are generated from compiler/stdlib/r_trig.st; they are internal
// to the module (not exported) and declared here for the tests linked with
// the module's objects.
#pragma once

#include "plc_module.h"

namespace plc::application {

// EN, ENO, CLK, Q TRUE/TRUE/FALSE/FALSE with RETAIN_FLAG when `retain`; M
// FALSE with RETAIN_FLAG always.
void R_TRIG_init__(R_TRIG *data__, IEC_BOOL retain) noexcept;

// One execution: Q := CLK AND NOT M, then M := CLK; nothing but ENO := FALSE
// while EN is FALSE.
void R_TRIG_body__(R_TRIG *data__) noexcept;

}  // namespace plc::application
