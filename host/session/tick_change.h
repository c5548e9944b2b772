// tick_change.h - what a base tick of the user's choice does to the tasks of
// a compiled program.
//
// plc-build schedules a task of INTERVAL i on a program of base tick t as
// "every i / t cycles", so a different base tick (--tick-ms, tick_ms)
// changes every such task's interval in proportion. Nothing refuses that
// (a test runs faster at a short tick), but it must never happen unseen: the
// start says what each task's interval becomes.
#pragma once

#include <cstdint>
#include <string>

namespace plc_host {

class variable_map;

// "T#10ms", "T#1s500ms", "T#0ms".
std::string iec_duration(uint64_t ns);

// The warning for running `map`'s program at a base tick of `tick_ns`: each
// task with an interval and what it becomes. Empty when tick_ns is 0 (the
// module's own), when it is the program's own, or when the map names no
// task with an interval (a map that gives no base tick counts as none).
std::string tick_change_note(const variable_map &map, uint64_t tick_ns);

}  // namespace plc_host
