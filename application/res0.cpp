// res0.cpp - resource RES0: task TASK0 on every base tick, running the one
// instance RES0__INSTANCE0 of PROGRAM0.
//
// PROGRAM0 is boolean control over nine inputs and ten outputs: four
// self-holding output latches (reset wins over set), each copied to a second
// output, an enable latch and four rising-edge detectors. There is no input
// snapshot: every read of an input reads its I/O byte at that moment.
//
// The cells are written by the cycle thread here and by the debugger on a host
// thread; see cells.h for how they are shared.
#include <cstddef>

#include "cells.h"
#include "plc_module.h"
#include "r_trig.h"

extern "C" {

IEC_BOOL TASK0 = 0;
PROGRAM0 RES0__INSTANCE0;

}  // extern "C"

namespace {

using namespace plc::cells;
using plc::application::R_TRIG_body__;
using plc::application::R_TRIG_init__;

static_assert(sizeof(value_cell_BOOL) == 2);
static_assert(offsetof(pointer_cell_BOOL, flags) == sizeof(IEC_BOOL *));
static_assert(offsetof(value_cell_STRING, flags) == 127);
static_assert(sizeof(R_TRIG) == 10);

}  // namespace

extern "C" {

// A null instance (a host calling the export directly) is left alone.
void PROGRAM0_init__(PROGRAM0 *data__, IEC_BOOL retain) {
    if (data__ == nullptr) return;
    init_located(data__->QX0_0, __QX0_0, 0, retain);
    init_located(data__->QX0_1, __QX0_1, 0, retain);
    init_located(data__->QX0_2, __QX0_2, 0, retain);
    init_located(data__->QX0_3, __QX0_3, 0, retain);
    init_located(data__->QX0_4, __QX0_4, 0, retain);
    init_located(data__->QX0_5, __QX0_5, 0, retain);
    init_located(data__->QX0_6, __QX0_6, 0, retain);
    init_located(data__->QX0_7, __QX0_7, 0, retain);
    init_located(data__->QX1_0, __QX1_0, 0, retain);
    init_located(data__->QX1_1, __QX1_1, 0, retain);
    init_located(data__->IX0_0, __IX0_0, 0, retain);
    init_located(data__->IX0_1, __IX0_1, 0, retain);
    init_located(data__->IX0_2, __IX0_2, 0, retain);
    init_located(data__->IX0_3, __IX0_3, 0, retain);
    init_located(data__->IX0_4, __IX0_4, 0, retain);
    init_located(data__->IX0_5, __IX0_5, 0, retain);
    init_located(data__->IX0_6, __IX0_6, 0, retain);
    init_located(data__->IX0_7, __IX0_7, 0, retain);
    init_located(data__->IX1_0, __IX1_0, 0, retain);
    init(data__->IX0_0_OFF, 0, retain);
    init(data__->IX0_0_FELL, 0, retain);
    init(data__->IX0_1_OFF, 0, retain);
    init(data__->IX0_1_FELL, 0, retain);
    init(data__->IX0_2_ROSE, 0, retain);
    init(data__->IX0_3_ROSE, 0, retain);
    init(data__->ENABLE_LATCH, 0, retain);
    R_TRIG_init__(&data__->IX0_0_OFF_EDGE, retain);
    R_TRIG_init__(&data__->IX0_1_OFF_EDGE, retain);
    R_TRIG_init__(&data__->IX0_2_EDGE, retain);
    R_TRIG_init__(&data__->IX0_3_EDGE, retain);
}

void PROGRAM0_body__(PROGRAM0 *data__) {
    if (data__ == nullptr) return;
    // 1-2: %IX0.0 fell, seen as a rising edge of its negation.
    write(data__->IX0_0_OFF, NOT(read(data__->IX0_0)));
    write(data__->IX0_0_OFF_EDGE.CLK, read(data__->IX0_0_OFF));
    R_TRIG_body__(&data__->IX0_0_OFF_EDGE);
    write(data__->IX0_0_FELL, read(data__->IX0_0_OFF_EDGE.Q));

    // 3-4: %IX0.1 fell.
    write(data__->IX0_1_OFF, NOT(read(data__->IX0_1)));
    write(data__->IX0_1_OFF_EDGE.CLK, read(data__->IX0_1_OFF));
    R_TRIG_body__(&data__->IX0_1_OFF_EDGE);
    write(data__->IX0_1_FELL, read(data__->IX0_1_OFF_EDGE.Q));

    // 5: %QX0.1 is set by %IX0.4 while %IX0.0 is off and the enable latch is
    //    on; reset while %IX0.1 is off.
    write(data__->QX0_1,
          AND(NOT(read(data__->IX0_1_OFF)),
              OR(read(data__->QX0_1),
                 AND(read(data__->IX0_0_OFF), read(data__->IX0_4), read(data__->ENABLE_LATCH)))));

    // 6: %QX0.5 is set by a fall of %IX0.1 while enabled; reset by %IX0.3.
    write(data__->QX0_5,
          AND(NOT(read(data__->IX0_3)),
              OR(read(data__->QX0_5), AND(read(data__->IX0_1_FELL), read(data__->ENABLE_LATCH)))));

    // 7: %QX0.4 is set by the previous cycle's rise of %IX0.3 while enabled;
    //    reset by %IX0.2.
    write(data__->QX0_4,
          AND(NOT(read(data__->IX0_2)),
              OR(read(data__->QX0_4), AND(read(data__->IX0_3_ROSE), read(data__->ENABLE_LATCH)))));

    // 8: %QX0.3 is set by the previous cycle's rise of %IX0.2 while enabled;
    //    reset while %IX0.0 is off.
    write(data__->QX0_3,
          AND(NOT(read(data__->IX0_0_OFF)),
              OR(read(data__->QX0_3), AND(read(data__->IX0_2_ROSE), read(data__->ENABLE_LATCH)))));

    // 9-10: rises of %IX0.2 and %IX0.3, used by statements 7 and 8 next cycle.
    write(data__->IX0_2_EDGE.CLK, read(data__->IX0_2));
    R_TRIG_body__(&data__->IX0_2_EDGE);
    write(data__->IX0_2_ROSE, read(data__->IX0_2_EDGE.Q));

    write(data__->IX0_3_EDGE.CLK, read(data__->IX0_3));
    R_TRIG_body__(&data__->IX0_3_EDGE);
    write(data__->IX0_3_ROSE, read(data__->IX0_3_EDGE.Q));

    // 11: the enable latch is set by %IX0.4 and reset by a fall of %IX0.0.
    write(data__->ENABLE_LATCH,
          AND(NOT(read(data__->IX0_0_FELL)), OR(read(data__->ENABLE_LATCH), read(data__->IX0_4))));

    // 12-15: each latch copied to its second output.
    write(data__->QX0_6, read(data__->QX0_1));
    write(data__->QX0_7, read(data__->QX0_5));
    write(data__->QX1_0, read(data__->QX0_4));
    write(data__->QX1_1, read(data__->QX0_3));
}

void RES0_init__(void) {
    plc::relaxed_store(&TASK0, IEC_BOOL{0});
    PROGRAM0_init__(&RES0__INSTANCE0, 0);
}

void RES0_run__(uint32_t /*tick: the task runs on every tick*/) {
    plc::relaxed_store(&TASK0, IEC_BOOL{1});
    PROGRAM0_body__(&RES0__INSTANCE0);
}

}  // extern "C"
