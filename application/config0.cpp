// config0.cpp - configuration Config0: its constants and its one resource.
#include "plc_module.h"

extern "C" {

// Base tick of the cycle timer and unit of tick alignment: 20 ms.
uint64_t common_ticktime__ = 20000000ULL;
// Modulus of __tick; 0: the counter wraps only at 2^32.
uint32_t greatest_tick_count__ = 0;

void config_init__(void) { RES0_init__(); }

void config_run__(uint32_t tick) { RES0_run__(tick); }

}  // extern "C"
