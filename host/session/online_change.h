// online_change.h - replacing the running program by a rebuilt one: the
// mapping of the two variable maps, the change report, and the copy of the
// state at the cycle boundary.
//
// The mapping is by instance path and type over every row of the maps (the
// members of block instances included: a timer's start time and state, a
// counter's count, an edge memory), made by the same pairing the retained
// area's migration uses (retain_migration.h). A located variable keeps its
// value only at the same address. A variable whose type changed starts from
// its initial value and is reported as a warning; an array whose size changed
// keeps its common elements (each element is a row of its own).
//
// Threads: plan_change is pure and runs on any thread. copy_state runs on
// the thread that performs the change, while neither module runs a cycle
// (the old one's run has ended, the new one's has not begun).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "change_report.h"
#include "module.h"
#include "variables.h"

namespace plc_host {

struct change_plan {
    change_report report;
    std::vector<std::pair<uint32_t, uint32_t>> copies;  // (old index, new index) of every carried variable
};

// The mapping of `from` (the running program's map) onto `to`.
change_plan plan_change(const variable_map &from, const variable_map &to);

// Copies every carried value from the old module's cells (and I/O image)
// into the new one's, in one pass. Both modules must be bound to their maps.
void copy_state(const module &from, const variable_map &from_map, const module &to, const variable_map &to_map,
                const change_plan &plan);

// The report as people read it, one line each:
//   online change from 0A1B... to 2C3D...: 41 carried, 1 new, 0 dropped, 1 type changed
//   new: PHASE_TIME
//   warning: type changed, reset to its initial value: N (INT -> DINT)
std::string report_text(const change_report &r);

}  // namespace plc_host
