// debug_table.h - the table of debuggable variables of this build.
#pragma once

#include <cstdint>
#include <span>

#include "plc_module.h"

namespace plc::debugger {

// The 46 rows of RES0__INSTANCE0 in instance order: 0-9 the located outputs
// (BOOL_OUTPUT), 10-18 the located inputs (BOOL_POINTER), 19-45 the
// program's own variables and its block members (BOOL_VALUE). A variable's
// index is its row number.
std::span<const dbgvardsc_row> module_table() noexcept;

inline constexpr uint32_t module_table_rows = 46;

}  // namespace plc::debugger
