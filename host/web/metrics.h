// metrics.h - GET /metrics: the PLC's figures in the Prometheus text
// exposition format (version 0.0.4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plc_module.h"
#include "status.h"

namespace plc_host::web {

struct metrics_input {
    std::optional<plc_cycle_statistics> statistics;  // none: the module keeps none
    uint64_t samples = 0, dropped = 0;               // trace samples received and dropped
    uint64_t cycles_seen = 0;                        // cycles since the session started
    uint32_t logs[4] = {};                           // messages per level (GetLogCount)
    uint64_t writes = 0, refused_writes = 0;         // through the page
    uint64_t refused_connections = 0;                // ended at once, their peer past its limit
    std::optional<modbus_status> modbus;
    std::vector<io_device_status> io_devices;
    std::optional<watchdog_status> watchdog;
    std::string program, program_id;                 // the program running now, and its identifier
    uint64_t program_changes = 0;                    // programs swapped in since the start
};

// The exposition text. Wake-up latency, execution and period are histograms
// whose `le` buckets are the module's own bounds; a bucket holds what lies
// below its bound (the module's bins), which the format's "less or equal"
// differs from only at the bound itself.
std::string render_metrics(const metrics_input &in);

}  // namespace plc_host::web
