// plc_debugger.cpp - the debugger's hooks into the cycle.
//
// Not built yet: these are the smallest hooks that let the runtime start, run
// and stop. They trace nothing, force nothing and check no retain file.
#include "plc_module.h"

extern "C" {

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) {}

}  // extern "C"
