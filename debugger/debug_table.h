// debug_table.h - the table of debuggable variables, which the application
// defines (plc-build generates it with the rest of the application).
#pragma once

#include <cstdint>
#include <span>

#include "plc_runtime.h"

namespace plc::debugger {

// The 46 rows of RES0__INSTANCE0 in instance order: 0-9 the located outputs
// (BOOL_OUTPUT), 10-18 the located inputs (BOOL_POINTER), 19-45 the
// program's own variables and its block members (BOOL_VALUE). A variable's
// index is its row number.
std::span<const dbgvardsc_row> module_table() noexcept;

// The application's retained variables. save_retained passes each retained
// value to Retain, in offset order, between InValidateRetainBuffer and
// ValidateRetainBuffer of every publication (Retain writes only while a save
// is in progress); restore_retained reads each back with Remind after a
// start-up check that accepted a retain file. The cycle thread calls the
// first, the starting thread the second. An application without retained
// variables defines both empty.
void save_retained() noexcept;
void restore_retained() noexcept;

inline constexpr uint32_t module_table_rows = 46;

}  // namespace plc::debugger
