// tick_change.cpp - see tick_change.h.
#include "tick_change.h"

#include <algorithm>
#include <vector>

#include "variables.h"

namespace plc_host {

// Writes nanosecond counts as IEC duration literals and builds the warning shown when a program
// runs at a base tick other than its own. The note gathers the distinct task names from the map's
// program instances, turns each interval into a cycle count at the program's own tick, and
// multiplies that count by the new tick. An empty string means there is nothing to warn about.
std::string iec_duration(uint64_t ns) {
    static constexpr struct {
        uint64_t ns;
        const char *unit;
    } units[] = {{86400000000000ull, "d"}, {3600000000000ull, "h"}, {60000000000ull, "m"}, {1000000000ull, "s"},
                 {1000000ull, "ms"},       {1000ull, "us"},         {1ull, "ns"}};
    if (ns == 0) return "T#0ms";
    std::string out = "T#";
    for (const auto &u : units) {
        if (ns < u.ns) continue;
        out += std::to_string(ns / u.ns) + u.unit;
        ns %= u.ns;
    }
    return out;
}

std::string tick_change_note(const variable_map &map, uint64_t tick_ns) {
    const uint64_t own = map.tick_ns();
    if (tick_ns == 0 || own == 0 || tick_ns == own) return "";
    struct task {
        std::string name;
        uint64_t interval_ns;
    };
    std::vector<task> tasks;
    // A task is named by its resource too only where several resources are.
    const bool several = std::any_of(map.instances().begin(), map.instances().end(), [&](const program_instance &p) {
        return p.resource != map.instances().front().resource;
    });
    for (const program_instance &p : map.instances()) {
        if (p.task.empty() || p.interval_ns == 0) continue;
        const std::string name = several ? p.resource + "." + p.task : p.task;
        // Several program instances may share a task; the first one met supplies the interval.
        if (std::none_of(tasks.begin(), tasks.end(), [&](const task &t) { return t.name == name; }))
            tasks.push_back({name, p.interval_ns});
    }
    if (tasks.empty()) return "";
    std::string text = "base tick " + iec_duration(tick_ns) + " instead of the program's " + iec_duration(own) +
                       ": every task runs at a changed interval:";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // The generated code runs a task every interval / tick cycles, at least every cycle.
        const uint64_t every = std::max<uint64_t>(1, tasks[i].interval_ns / own);
        // With an own tick of 10 ms, INTERVAL 100 ms is 10 cycles, so at a tick of 2 ms it becomes
        // 20 ms. An interval of 5 ms divides to 0, is raised to 1 cycle and becomes 2 ms.
        text += std::string(i == 0 ? " " : ", ") + tasks[i].name + " (INTERVAL " + iec_duration(tasks[i].interval_ns) +
                ") every " + iec_duration(every * tick_ns);
    }
    return text;
}

}  // namespace plc_host
