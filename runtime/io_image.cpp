// io_image.cpp - the I/O image: nineteen one-byte BOOLs and the pointer
// variables through which the program's located variables find them.
//
// Shared without a lock: the cycle thread reads and writes the bytes while the
// program runs, host threads write inputs and read outputs at any time, and
// the debugger writes forced outputs. Every access inside the module is one
// relaxed atomic byte access (see relaxed_bytes.h).
#include "plc_module.h"

extern "C" {

IEC_BOOL var0 = 0, var1 = 0, var2 = 0, var3 = 0, var4 = 0;
IEC_BOOL var5 = 0, var6 = 0, var7 = 0, var8 = 0, var9 = 0;
IEC_BOOL var10 = 0, var11 = 0, var12 = 0, var13 = 0, var14 = 0;
IEC_BOOL var15 = 0, var16 = 0, var17 = 0, var18 = 0;

IEC_BOOL *__QX0_0 = &var0;
IEC_BOOL *__QX0_1 = &var1;
IEC_BOOL *__QX0_2 = &var2;
IEC_BOOL *__QX0_3 = &var3;
IEC_BOOL *__QX0_4 = &var4;
IEC_BOOL *__QX0_5 = &var5;
IEC_BOOL *__QX0_6 = &var6;
IEC_BOOL *__QX0_7 = &var7;
IEC_BOOL *__QX1_0 = &var8;
IEC_BOOL *__QX1_1 = &var9;
IEC_BOOL *__IX0_0 = &var10;
IEC_BOOL *__IX0_1 = &var11;
IEC_BOOL *__IX0_2 = &var12;
IEC_BOOL *__IX0_3 = &var13;
IEC_BOOL *__IX0_4 = &var14;
IEC_BOOL *__IX0_5 = &var15;
IEC_BOOL *__IX0_6 = &var16;
IEC_BOOL *__IX0_7 = &var17;
IEC_BOOL *__IX1_0 = &var18;

}  // extern "C"
