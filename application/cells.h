// cells.h - the access rules through which generated code touches a cell.
//
// value_cell:   read returns value; write stores unless FORCE_FLAG is set;
//               init stores the initial value and ORs RETAIN_FLAG in.
// pointer_cell: read returns forced_value while FORCE_FLAG is set, else the
//               bound byte; write stores into the bound byte unless forced;
//               init binds the cell to its pointer variable's byte, ORs
//               RETAIN_FLAG in and stores the initial value into that byte.
// Init never clears a flag, so a force set before an init survives it.
//
// A located cell may be bound to nothing: before the first init (a host that
// runs cycles without initialising), or after a host set the pointer
// variable to null. Such a cell reads as FALSE and its writes go nowhere,
// exactly as the debugger traces it, so no order of calls can make the
// program dereference a null pointer.
//
// Cells are shared with the debugger on host threads and the I/O bytes with
// the host, without a lock: every access is one relaxed atomic byte or word.
#pragma once

#include <cstdint>
#include <type_traits>

#include "plc_module.h"
#include "relaxed_bytes.h"

namespace plc::cells {

// Acquire: whoever set the flag stored the forced value first, so a reader
// that sees the flag also sees that value (a plain load on x86-64).
inline bool is_forced(const uint8_t &flags) noexcept {
    return (std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_acquire) &
            FORCE_FLAG) != 0;
}

inline uint8_t retain_bits(IEC_BOOL retain) noexcept { return retain ? RETAIN_FLAG : 0; }

// ---- value cells of scalar types (BOOL, the LOGGER's LEVEL) ----

template <class Cell>
concept value_cell = requires(Cell &c) {
    c.value;
    c.flags;
};

template <value_cell Cell>
inline auto read(const Cell &cell) noexcept -> std::remove_cvref_t<decltype(cell.value)> {
    return relaxed_load(&cell.value);
}

template <value_cell Cell, class V>
inline void write(Cell &cell, V v) noexcept {
    if (!is_forced(cell.flags)) relaxed_store(&cell.value, static_cast<decltype(cell.value)>(v));
}

template <value_cell Cell, class V>
inline void init(Cell &cell, V initial, IEC_BOOL retain) noexcept {
    relaxed_store(&cell.value, static_cast<decltype(cell.value)>(initial));
    relaxed_set_bits(&cell.flags, retain_bits(retain));
}

// ---- located BOOL cells ----

inline IEC_BOOL read(const pointer_cell_BOOL &cell) noexcept {
    if (is_forced(cell.flags)) return relaxed_load(&cell.forced_value);
    const IEC_BOOL *bound = relaxed_load(&cell.pointer);
    return bound != nullptr ? relaxed_load(bound) : IEC_BOOL{0};
}

inline void write(pointer_cell_BOOL &cell, IEC_BOOL v) noexcept {
    if (is_forced(cell.flags)) return;
    IEC_BOOL *bound = relaxed_load(&cell.pointer);
    if (bound != nullptr) relaxed_store(bound, v);
}

inline void init_located(pointer_cell_BOOL &cell, IEC_BOOL *const &pointer_variable,
                         IEC_BOOL initial, IEC_BOOL retain) noexcept {
    IEC_BOOL *bound = relaxed_load(&pointer_variable);
    relaxed_store(&cell.pointer, bound);
    relaxed_set_bits(&cell.flags, retain_bits(retain));
    if (bound != nullptr) relaxed_store(bound, initial);
}

// Logical results of generated code are exactly 0 or 1.
inline IEC_BOOL NOT(IEC_BOOL a) noexcept { return a ? 0 : 1; }
inline IEC_BOOL AND(IEC_BOOL a, IEC_BOOL b) noexcept { return (a && b) ? 1 : 0; }
inline IEC_BOOL AND(IEC_BOOL a, IEC_BOOL b, IEC_BOOL c) noexcept { return (a && b && c) ? 1 : 0; }
inline IEC_BOOL OR(IEC_BOOL a, IEC_BOOL b) noexcept { return (a || b) ? 1 : 0; }

}  // namespace plc::cells
