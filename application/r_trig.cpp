// r_trig.cpp - R_TRIG, generated code of the standard library block.
#include "r_trig.h"

#include "cells.h"

namespace plc::application {

using namespace plc::cells;

void R_TRIG_init__(R_TRIG *data__, IEC_BOOL retain) noexcept {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->CLK, 0, retain);
    init(data__->Q, 0, retain);
    // M is the block's memory of CLK and is retained whatever the owner says.
    init(data__->M, 0, 1);
}

void R_TRIG_body__(R_TRIG *data__) noexcept {
    if (!read(data__->EN)) {
        write(data__->ENO, 0);
        return;
    }
    write(data__->ENO, 1);
    write(data__->Q, AND(read(data__->CLK), NOT(read(data__->M))));
    write(data__->M, read(data__->CLK));
}

}  // namespace plc::application
