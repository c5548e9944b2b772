// registration.cpp - RegisterDebugVariable and ResetDebugVariables over a
// debug table, and the lists they fill.
//
// No lock here: the debug section (section.h) keeps registration and the
// cycle's passes apart, and the passes only read what registration wrote
// under it, so nothing the cycle touches here can make it wait.
//
// Shared data (see registration.h for the threads):
//   trace_list, force_list, force_buffer   exported; written here by the host
//       thread holding the debug section, read by the cycle thread's passes
//       under the same section. force_buffer slots are also where forced
//       located cells point, so the program (which must not, but may for a
//       moment while it meets a half-registered cell) could write one: slots
//       are accessed as shared memory.
//   registered_values                       private copies of the forced
//       values, one per force_list entry; guarded by the debug section.
//   trace_steps, plan_rows, plan_row_count, plan_mixed
//                                           the trace plan (registration.h):
//       written here and read by the trace pass, both under the debug
//       section, like the lists.
#include "registration.h"

#include <cstring>

#include "cell_access.h"
#include "debug_table.h"
#include "section.h"
#include "type_rules.h"

extern "C" {

uint32_t trace_list[TRACE_LIST_SIZE];
force_entry force_list[FORCE_LIST_SIZE];
uint8_t force_buffer[FORCE_BUFFER_SIZE];

}  // extern "C"

namespace plc::debugger {

uint32_t trace_list_addvar_cursor = 0;
uint32_t force_list_addvar_cursor = 0;
uint32_t force_buffer_cursor = 0;

namespace {

// Entry i's value at i * string_size: room for the largest element, so an
// entry never depends on the sizes of the others.
uint8_t registered_values[FORCE_LIST_SIZE * string_size];

// Step i was made when trace_list entry i was registered. The plan holds
// for the table whose rows it was made from; entries registered over another
// table since the list was last emptied leave the pass without a plan.
trace_step trace_steps[TRACE_LIST_SIZE];
const dbgvardsc_row *plan_rows = nullptr;
std::size_t plan_row_count = 0;
bool plan_mixed = false;

bool same_table(std::span<const dbgvardsc_row> table) noexcept {
    return table.data() == plan_rows && table.size() == plan_row_count;
}

void add_trace_step(std::span<const dbgvardsc_row> table, uint32_t entry, uint32_t index) noexcept {
    if (entry == 0) {
        plan_rows = table.data();
        plan_row_count = table.size();
        plan_mixed = false;
    } else if (!same_table(table)) {
        plan_mixed = true;
    }
    make_trace_step(table, index, trace_steps[entry]);
}

uint8_t *registered_value_slot(uint32_t entry) noexcept {
    return registered_values + std::size_t{entry} * string_size;
}

// The binding a located cell had before its first force of this
// registration set: an earlier entry for the same cell knows it; otherwise it
// is the cell's pointer now.
void *original_binding(std::span<const dbgvardsc_row> table, const dbgvardsc_row &row) noexcept {
    for (uint32_t e = 0; e < force_list_addvar_cursor; ++e) {
        uint32_t i = force_list[e].index;
        if (i < table.size() && table[i].cell == row.cell && is_located(table[i].type_code))
            return force_list[e].saved_pointer;
    }
    return bound_pointer(row);
}

// A cell forced again: its earlier entries take the new value, in their
// private copies and, for located cells, in their slots.
void refresh_earlier_entries(std::span<const dbgvardsc_row> table, const dbgvardsc_row &row,
                             const uint8_t *value, std::size_t size) noexcept {
    uint32_t slot_offset = 0;
    for (uint32_t e = 0; e < force_list_addvar_cursor; ++e) {
        uint32_t i = force_list[e].index;
        if (i >= table.size()) continue;
        const dbgvardsc_row &other = table[i];
        bool located = is_located(other.type_code);
        if (other.cell == row.cell && other.type_code == row.type_code) {
            std::memcpy(registered_value_slot(e), value, size);
            if (located && slot_offset + size <= FORCE_BUFFER_SIZE)
                store_shared(force_buffer + slot_offset, value, size);
        }
        if (located) slot_offset += static_cast<uint32_t>(element_size(other.type_code));
    }
}

}  // namespace

void make_trace_step(std::span<const dbgvardsc_row> table, uint32_t index,
                     trace_step &step) noexcept {
    step = trace_step{nullptr, nullptr, index, trace_read::skip};
    if (index >= table.size()) return;
    const dbgvardsc_row &row = table[index];
    const cell_kind kind = kind_of(row.type_code);
    if (kind == cell_kind::none) return;
    if (is_string(row.type_code)) {
        step.read = trace_read::string;
    } else {
        switch (element_size(row.type_code)) {
            case 1: step.read = trace_read::element_1; break;
            case 2: step.read = trace_read::element_2; break;
            case 4: step.read = trace_read::element_4; break;
            case 8: step.read = trace_read::element_8; break;
            default: return;  // no element of another size exists
        }
    }
    step.cell = row.cell;
    step.address = kind == cell_kind::value ? &step.cell : pointer_field_of(row);
}

std::span<const trace_step> trace_plan(std::span<const dbgvardsc_row> table) noexcept {
    if (plan_mixed || !same_table(table)) return {};
    uint32_t entries = trace_list_addvar_cursor < TRACE_LIST_SIZE ? trace_list_addvar_cursor
                                                                  : uint32_t{TRACE_LIST_SIZE};
    return {trace_steps, entries};
}

const uint8_t *registered_value(uint32_t entry) noexcept {
    return entry < FORCE_LIST_SIZE ? registered_value_slot(entry) : nullptr;
}

void forget_registrations() noexcept {
    trace_list_addvar_cursor = 0;
    force_list_addvar_cursor = 0;
    force_buffer_cursor = 0;
}

void reset_variables(std::span<const dbgvardsc_row> table) noexcept {
    trace_list_addvar_cursor = 0;
    for (uint32_t e = 0; e < force_list_addvar_cursor; ++e) {
        uint32_t i = force_list[e].index;
        if (i >= table.size()) continue;
        const dbgvardsc_row &row = table[i];
        switch (kind_of(row.type_code)) {
            case cell_kind::value:
                // value keeps the forced value until the program writes it.
                clear_force_flag(flags_of(row));
                break;
            case cell_kind::pointer:
            case cell_kind::output:
                // Bound again before the flag drops, so the program's first
                // unforced access already goes to the original location.
                set_bound_pointer(row, force_list[e].saved_pointer);
                clear_force_flag(flags_of(row));
                break;
            case cell_kind::none:
                break;
        }
    }
    force_list_addvar_cursor = 0;
    force_buffer_cursor = 0;
}

int32_t register_variable(std::span<const dbgvardsc_row> table, uint32_t index,
                          const void *force) noexcept {
    if (index >= table.size()) return REGISTER_OK;

    if (trace_list_addvar_cursor >= TRACE_LIST_SIZE) {
        reset_variables(table);
        return TRACE_LIST_FULL;
    }
    add_trace_step(table, trace_list_addvar_cursor, index);
    trace_list[trace_list_addvar_cursor++] = index;

    if (force == nullptr) return REGISTER_OK;
    const dbgvardsc_row &row = table[index];
    cell_kind kind = kind_of(row.type_code);
    if (kind == cell_kind::none) return REGISTER_OK;

    if (force_list_addvar_cursor >= FORCE_LIST_SIZE) {
        reset_variables(table);
        return FORCE_LIST_FULL;
    }

    const std::size_t size = element_size(row.type_code);
    const uint32_t entry = force_list_addvar_cursor;
    uint8_t *value = registered_value_slot(entry);

    if (kind == cell_kind::value) {
        std::memcpy(value, force, size);
        refresh_earlier_entries(table, row, value, size);
        force_list[entry] = force_entry{index, nullptr};
        // A program write that tested the flag just before it was set may
        // still overwrite the value; the force pass re-installs it.
        set_force_flag(flags_of(row));
        store_shared(row.cell, value, size);
    } else {
        if (std::size_t{force_buffer_cursor} + size > FORCE_BUFFER_SIZE) {
            reset_variables(table);
            return FORCE_BUFFER_FULL;
        }
        std::memcpy(value, force, size);
        uint8_t *slot = force_buffer + force_buffer_cursor;
        void *saved = original_binding(table, row);
        store_shared(slot, value, size);
        refresh_earlier_entries(table, row, value, size);
        force_list[entry] = force_entry{index, saved};
        // forced_value first, then the flag (a release store), then the
        // pointer: a program that sees the flag reads the new forced value.
        // A program write that tested the flag just before it was set lands
        // either in the bound location (which the force pass overwrites for
        // an output, and which an input's program never writes) or in the
        // slot, which the force pass re-installs from the registered value.
        store_shared(forced_value_of(row), value, size);
        set_force_flag(flags_of(row));
        set_bound_pointer(row, slot);
        force_buffer_cursor += static_cast<uint32_t>(size);
    }
    force_list_addvar_cursor = entry + 1;
    return REGISTER_OK;
}

void for_each_variable(std::span<const dbgvardsc_row> table, variable_visitor visitor) noexcept {
    if (visitor == nullptr) return;
    for (const dbgvardsc_row &row : table) {
        if (kind_of(row.type_code) == cell_kind::none) continue;
        visitor(const_cast<dbgvardsc_row *>(&row));
    }
}

}  // namespace plc::debugger

extern "C" {

// A call from a thread whose section a start or stop ended stores nothing:
// the lists belong to the new run now. It reports a full trace list, the
// result that says nothing was stored.
int32_t RegisterDebugVariable(uint32_t index, void *force) {
    namespace section = plc::debugger::section;
    const section::call_access access = section::begin_call();
    if (access == section::call_access::ended) return TRACE_LIST_FULL;
    int32_t result = plc::debugger::register_variable(plc::debugger::module_table(), index, force);
    section::end_call(access);
    return result;
}

void ResetDebugVariables(void) {
    namespace section = plc::debugger::section;
    const section::call_access access = section::begin_call();
    if (access == section::call_access::ended) return;
    plc::debugger::reset_variables(plc::debugger::module_table());
    section::end_call(access);
}

}  // extern "C"
