// plc_debugger.h - the debugger's start hook, split so its warning can be
// exercised without a damaged retain file.
#pragma once

namespace plc::debugger {

// Logs "RETAIN memory invalid - defaults used" at level 1 when the retain
// check's result is 0 (no valid retained data); nothing otherwise.
void report_retain_check(int check_result) noexcept;

}  // namespace plc::debugger
