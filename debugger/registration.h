// registration.h - the trace list, the force list and the force buffer, and
// the registration of traced and forced variables over a debug table.
//
// Threads: everything here is guarded by the debug section (section.h). A
// host control thread registers and resets while it holds the section
// (between suspendDebug(0) and resumeDebug()), in every state of the module;
// the force and trace passes (the cycle thread, or the host thread calling
// __run) read the lists while the publication holds it; __init_debug empties
// them while it holds it. The section
// orders all of these accesses; the lists and cursors need nothing else.
// Cells are different: the program reads and writes them on the cycle thread
// without the section, so every cell access goes through cell_access.h.
//
// The functions take the table as a parameter so that they work on any table
// of rows; the exported RegisterDebugVariable and ResetDebugVariables pass
// the module's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "plc_module.h"

namespace plc::debugger {

// Used parts of the lists, guarded by the debug section: entries of
// trace_list, entries of force_list, bytes of force_buffer. They are the
// "addvar" cursors: the next free element of each array.
extern uint32_t trace_list_addvar_cursor;
extern uint32_t force_list_addvar_cursor;
extern uint32_t force_buffer_cursor;

// RegisterDebugVariable over `table`: 0 registered (or index outside the
// table: nothing changed); 1, 2, 3 trace list, force list or force buffer
// full, after which every registration has been dropped as by
// reset_variables. `force` null: trace only; otherwise exactly the element
// size is read from it and the variable is forced to that value. A force on
// a row without a type is taken as trace only: nothing is read from `force`,
// and the row takes no force_list entry.
//
// A failed registration does not touch trace_buffer_state: a sample that a
// collector may still be reading stays the collector's until FreeDebugData.
//
// Forcing a located variable that is forced already keeps the binding it had
// before its first force as the entry's saved_pointer, and gives every
// earlier entry of the same cell the new value, so the force pass never
// writes an older value to the output and a reset always restores the
// original binding.
int32_t register_variable(std::span<const dbgvardsc_row> table, uint32_t index,
                          const void *force) noexcept;

// ResetDebugVariables over `table`: every forced cell is released (located
// cells bound again to their saved location) and the lists become empty.
// trace_buffer, its state, __DEBUG, the bytes of force_buffer, forced_value
// and the outputs' bound locations stay as they are.
void reset_variables(std::span<const dbgvardsc_row> table) noexcept;

// Empties the lists without touching any cell (the start of a run).
void forget_registrations() noexcept;

// The value registered for force_list entry `entry` (element-sized; a
// private copy the force pass re-installs in every pass, so a write the
// program made while it met the cell half-registered cannot outlive one
// publication).
const uint8_t *registered_value(uint32_t entry) noexcept;

// ---- the trace plan ----
//
// What the trace pass does for one trace_list entry, decoded once from the
// row's code when the entry is registered, so that the pass, run every cycle,
// only follows it.
// What the value is: an element of 1, 2, 4 or 8 bytes, or a STRING (its
// length byte, then that many characters).
enum class trace_read : uint8_t {
    element_1, element_2, element_4, element_8, string,
    skip,  // no value: no type, or an index outside the table
};

// Where the value lies is read, in every kind of cell, as one pointer at
// `address`: a located cell's `pointer`, or, for a value cell, `cell` of the
// step itself (the value lies at the start of the cell). So the pass follows
// one pointer for every entry, whatever its kind, with no branch on it.
struct trace_step {
    const void *const *address;
    const void *cell;  // the row's cell
    uint32_t index;    // the trace_list value this step was made for
    trace_read read;
};

// Makes `step` the step for table row `index` (skip when it is outside the
// table). `step` points into itself: a copy of it is no step.
void make_trace_step(std::span<const dbgvardsc_row> table, uint32_t index,
                     trace_step &step) noexcept;

// The steps made at registration for trace_list entries 0, 1, ... when the
// entries were registered over `table` (the same rows at the same address),
// else empty. Guarded by the debug section like the lists. trace_list is
// exported and a host may write it, so a step is only followed while its
// `index` equals the entry; otherwise the entry is decoded afresh, checked
// against the table. The rows of a table are fixed while registrations over
// it stand (the module's own table is constant).
std::span<const trace_step> trace_plan(std::span<const dbgvardsc_row> table) noexcept;

// __for_each_variable_do over `table`: every row whose code is not NO_TYPE,
// in index order.
void for_each_variable(std::span<const dbgvardsc_row> table, variable_visitor visitor) noexcept;

}  // namespace plc::debugger
