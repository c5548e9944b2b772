// retain_size.cpp - the size of the application's retained data.
//
// The retained variables of an application are laid out by the code that
// generates it; this application declares none, so the retain file machinery
// is present but never opens a file.
#include "plc_module.h"

extern "C" {

uint32_t GetRetainSize(void) { return 0; }

}  // extern "C"
