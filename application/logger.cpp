// logger.cpp - LOGGER, generated code of the block that logs a fixed text at
// a chosen level on a rising edge of its TRIG input.
//
// The instance's cells are written by whichever thread runs the block and by
// the debugger on a host thread; see cells.h for how they are shared. MSG's
// text goes to LogMessage, which reads it with relaxed byte loads.
#include <cstddef>
#include <cstdint>

#include "cells.h"
#include "plc_module.h"
#include "relaxed_bytes.h"

namespace {

using namespace plc::cells;

// The instance as a host and the debug table address it.
static_assert(sizeof(value_cell_STRING) == 128);
static_assert(offsetof(value_cell_STRING, flags) == 127);
static_assert(offsetof(value_cell_LEVEL, flags) == 4);
static_assert(offsetof(LOGGER, EN) == 0);
static_assert(offsetof(LOGGER, ENO) == 2);
static_assert(offsetof(LOGGER, TRIG) == 4);
static_assert(offsetof(LOGGER, MSG) == 6);
static_assert(offsetof(LOGGER, LEVEL) == 136);
static_assert(offsetof(LOGGER, TRIG0) == 144);
static_assert(sizeof(LOGGER) == 148);

// The empty STRING: length 0 and every text byte zero.
void init_string(value_cell_STRING &cell, IEC_BOOL retain) noexcept {
    plc::relaxed_store(&cell.value.len, int8_t{0});
    for (uint8_t &byte : cell.value.body) plc::relaxed_store(&byte, uint8_t{0});
    plc::relaxed_set_bits(&cell.flags, retain_bits(retain));
}

// MSG's length byte, signed and widened with its sign, so that 128..255 read
// as negative and become sizes LogMessage refuses as too big. 127 is cut to
// the 126 text bytes the cell holds: the byte after them is the flags byte.
uint32_t message_size(const value_cell_STRING &cell) noexcept {
    int32_t length = plc::relaxed_load(&cell.value.len);
    if (length > IEC_STRING_CAPACITY) length = IEC_STRING_CAPACITY;
    return static_cast<uint32_t>(length);
}

}  // namespace

extern "C" {

void LOGGER_init__(LOGGER *data__, IEC_BOOL retain) {
    if (data__ == nullptr) return;
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->TRIG, 0, retain);
    init_string(data__->MSG, retain);
    init(data__->LEVEL, 2, retain);
    init(data__->TRIG0, 0, retain);
}

void LOGGER_body__(LOGGER *data__) {
    if (data__ == nullptr) return;
    if (!read(data__->EN)) {
        write(data__->ENO, 0);
        return;
    }
    write(data__->ENO, 1);
    // TRIG0 holds TRIG of the previous execution: log on its rising edge.
    if (read(data__->TRIG) && !read(data__->TRIG0)) {
        LogMessage(static_cast<uint8_t>(read(data__->LEVEL)),
                   reinterpret_cast<char *>(data__->MSG.value.body), message_size(data__->MSG));
    }
    write(data__->TRIG0, read(data__->TRIG));
}

}  // extern "C"
