/*
 * plc_module.h - the C interface of libplc_module.so: the runtime's exports
 * (plc_runtime.h) and those of the shipped application, configuration
 * Config0 with resource RES0 and program instance RES0__INSTANCE0 of
 * PROGRAM0.
 *
 * A module that plc-build makes from other sources has the same runtime
 * exports and a generated application header of its own in place of the
 * declarations below.
 */
#ifndef PLC_MODULE_H
#define PLC_MODULE_H

#include "plc_runtime.h"

PLC_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* Function blocks and the program                                           */
/* ------------------------------------------------------------------------ */

/* The rising-edge detector. M is the CLK of the previous execution. */
typedef struct {
    value_cell_BOOL EN;
    value_cell_BOOL ENO;
    value_cell_BOOL CLK;
    value_cell_BOOL Q;
    value_cell_BOOL M;
} R_TRIG;

/* Logs MSG at LEVEL on a rising edge of TRIG. */
typedef struct {
    value_cell_BOOL EN;
    value_cell_BOOL ENO;
    value_cell_BOOL TRIG;
    value_cell_STRING MSG;
    value_cell_LEVEL LEVEL;
    value_cell_BOOL TRIG0;
} LOGGER;

typedef struct {
    /* located outputs %QX0.0 .. %QX1.1 */
    pointer_cell_BOOL QX0_0;
    pointer_cell_BOOL QX0_1;
    pointer_cell_BOOL QX0_2;
    pointer_cell_BOOL QX0_3;
    pointer_cell_BOOL QX0_4;
    pointer_cell_BOOL QX0_5;
    pointer_cell_BOOL QX0_6;
    pointer_cell_BOOL QX0_7;
    pointer_cell_BOOL QX1_0;
    pointer_cell_BOOL QX1_1;
    /* located inputs %IX0.0 .. %IX1.0 */
    pointer_cell_BOOL IX0_0;
    pointer_cell_BOOL IX0_1;
    pointer_cell_BOOL IX0_2;
    pointer_cell_BOOL IX0_3;
    pointer_cell_BOOL IX0_4;
    pointer_cell_BOOL IX0_5;
    pointer_cell_BOOL IX0_6;
    pointer_cell_BOOL IX0_7;
    pointer_cell_BOOL IX1_0;
    /* internal variables */
    value_cell_BOOL IX0_0_OFF;
    value_cell_BOOL IX0_0_FELL;
    value_cell_BOOL IX0_1_OFF;
    value_cell_BOOL IX0_1_FELL;
    value_cell_BOOL IX0_2_ROSE;
    value_cell_BOOL IX0_3_ROSE;
    value_cell_BOOL ENABLE_LATCH;
    /* block instances */
    R_TRIG IX0_0_OFF_EDGE;
    R_TRIG IX0_1_OFF_EDGE;
    R_TRIG IX0_2_EDGE;
    R_TRIG IX0_3_EDGE;
} PROGRAM0;

/* ------------------------------------------------------------------------ */
/* The application                                                           */
/* ------------------------------------------------------------------------ */

/* The I/O image: %QX0.0..%QX1.1 are var0..var9 (outputs), %IX0.0..%IX1.0
 * are var10..var18 (inputs). The host supplies the inputs here and reads the
 * outputs; nothing inside the module but the program's init writes an input. */
PLC_API extern IEC_BOOL var0, var1, var2, var3, var4, var5, var6, var7, var8, var9;
PLC_API extern IEC_BOOL var10, var11, var12, var13, var14, var15, var16, var17, var18;
/* Pointer variables of the located variables, each aimed at its byte. */
PLC_API extern IEC_BOOL *__QX0_0, *__QX0_1, *__QX0_2, *__QX0_3, *__QX0_4;
PLC_API extern IEC_BOOL *__QX0_5, *__QX0_6, *__QX0_7, *__QX1_0, *__QX1_1;
PLC_API extern IEC_BOOL *__IX0_0, *__IX0_1, *__IX0_2, *__IX0_3, *__IX0_4;
PLC_API extern IEC_BOOL *__IX0_5, *__IX0_6, *__IX0_7, *__IX1_0;

/* The resource's task flag (TRUE after every run) and the program instance. */
PLC_API extern IEC_BOOL TASK0;
PLC_API extern PROGRAM0 RES0__INSTANCE0;

PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);
PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);
PLC_API void PROGRAM0_init__(PROGRAM0 *data__, IEC_BOOL retain);
PLC_API void PROGRAM0_body__(PROGRAM0 *data__);
PLC_API void LOGGER_init__(LOGGER *data__, IEC_BOOL retain);
PLC_API void LOGGER_body__(LOGGER *data__);

PLC_END_DECLS

#endif /* PLC_MODULE_H */
