// debug_table.cpp - the rows of the debug table, generated from PROGRAM0's
// declaration order. Constant: the addresses are fixed at load.
#include "debug_table.h"

#include "plc_module.h"

namespace {

// The member argument may be a dotted path such as IX0_0_OFF_EDGE.EN, since it is pasted after the
// instance name. The cast to void drops the cell's type, so the compiler can't notice a code that
// doesn't match the member; the code alone decides which offsets and sizes the debugger uses.
#define PLC_ROW(member, code) \
    dbgvardsc_row { static_cast<void *>(&RES0__INSTANCE0.member), code }

// Force and trace entries store row positions, so inserting or moving a row redirects them: IX0_0
// is index 10 because ten outputs precede it.
const dbgvardsc_row dbgvardsc[] = {
    PLC_ROW(QX0_0, BOOL_OUTPUT),
    PLC_ROW(QX0_1, BOOL_OUTPUT),
    PLC_ROW(QX0_2, BOOL_OUTPUT),
    PLC_ROW(QX0_3, BOOL_OUTPUT),
    PLC_ROW(QX0_4, BOOL_OUTPUT),
    PLC_ROW(QX0_5, BOOL_OUTPUT),
    PLC_ROW(QX0_6, BOOL_OUTPUT),
    PLC_ROW(QX0_7, BOOL_OUTPUT),
    PLC_ROW(QX1_0, BOOL_OUTPUT),
    PLC_ROW(QX1_1, BOOL_OUTPUT),
    PLC_ROW(IX0_0, BOOL_POINTER),
    PLC_ROW(IX0_1, BOOL_POINTER),
    PLC_ROW(IX0_2, BOOL_POINTER),
    PLC_ROW(IX0_3, BOOL_POINTER),
    PLC_ROW(IX0_4, BOOL_POINTER),
    PLC_ROW(IX0_5, BOOL_POINTER),
    PLC_ROW(IX0_6, BOOL_POINTER),
    PLC_ROW(IX0_7, BOOL_POINTER),
    PLC_ROW(IX1_0, BOOL_POINTER),
    PLC_ROW(IX0_0_OFF, BOOL_VALUE),
    PLC_ROW(IX0_0_FELL, BOOL_VALUE),
    PLC_ROW(IX0_1_OFF, BOOL_VALUE),
    PLC_ROW(IX0_1_FELL, BOOL_VALUE),
    PLC_ROW(IX0_2_ROSE, BOOL_VALUE),
    PLC_ROW(IX0_3_ROSE, BOOL_VALUE),
    PLC_ROW(ENABLE_LATCH, BOOL_VALUE),
    PLC_ROW(IX0_0_OFF_EDGE.EN, BOOL_VALUE),
    PLC_ROW(IX0_0_OFF_EDGE.ENO, BOOL_VALUE),
    PLC_ROW(IX0_0_OFF_EDGE.CLK, BOOL_VALUE),
    PLC_ROW(IX0_0_OFF_EDGE.Q, BOOL_VALUE),
    PLC_ROW(IX0_0_OFF_EDGE.M, BOOL_VALUE),
    PLC_ROW(IX0_1_OFF_EDGE.EN, BOOL_VALUE),
    PLC_ROW(IX0_1_OFF_EDGE.ENO, BOOL_VALUE),
    PLC_ROW(IX0_1_OFF_EDGE.CLK, BOOL_VALUE),
    PLC_ROW(IX0_1_OFF_EDGE.Q, BOOL_VALUE),
    PLC_ROW(IX0_1_OFF_EDGE.M, BOOL_VALUE),
    PLC_ROW(IX0_2_EDGE.EN, BOOL_VALUE),
    PLC_ROW(IX0_2_EDGE.ENO, BOOL_VALUE),
    PLC_ROW(IX0_2_EDGE.CLK, BOOL_VALUE),
    PLC_ROW(IX0_2_EDGE.Q, BOOL_VALUE),
    PLC_ROW(IX0_2_EDGE.M, BOOL_VALUE),
    PLC_ROW(IX0_3_EDGE.EN, BOOL_VALUE),
    PLC_ROW(IX0_3_EDGE.ENO, BOOL_VALUE),
    PLC_ROW(IX0_3_EDGE.CLK, BOOL_VALUE),
    PLC_ROW(IX0_3_EDGE.Q, BOOL_VALUE),
    PLC_ROW(IX0_3_EDGE.M, BOOL_VALUE),
};

#undef PLC_ROW

// The array takes its length from its initialiser, here 10 + 9 + 27 = 46. A row added or dropped
// without changing the constant stops the build; swapped rows or a wrong code pass unnoticed.
static_assert(sizeof(dbgvardsc) / sizeof(dbgvardsc[0]) == plc::debugger::module_table_rows);

}  // namespace

namespace plc::debugger {

// The span views the static array without copying, and its size is the bound force_pass checks
// each entry's index against.
std::span<const dbgvardsc_row> module_table() noexcept { return dbgvardsc; }

// PROGRAM0 retains nothing.
void save_retained() noexcept {}
// __init_debug refers to this whatever the retain check returns, so the empty definition is still
// needed to link.
void restore_retained() noexcept {}

}  // namespace plc::debugger
