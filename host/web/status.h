// status.h - what the web page and /metrics show of the rooms beside the PLC
// (the Modbus server, the I/O devices), gathered from whoever runs them.
//
// A source is called on the web server's threads, at any time while the
// server runs: it must be safe to call from any thread and must not wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plc_host::web {

struct modbus_status {
    std::string listening;     // HOST:PORT
    unsigned clients = 0;      // connected now
    unsigned max_clients = 0;
    uint64_t connections = 0;  // accepted since the start
    struct per_function {
        uint64_t requests = 0;
        uint64_t exceptions = 0;
    };
    std::map<unsigned, per_function> functions;  // by function code
};

struct io_device_status {
    std::string name;   // as configured: modbus-tcp://HOST:PORT?unit=N
    std::string state;  // connected, connecting, failed, ...
    uint64_t exchanges = 0;
    uint64_t errors = 0;
    double last_good_seconds = -1;  // since the last good exchange; < 0: never
    double round_trip_ms = -1;      // of the last good exchange; < 0: none
};

struct watchdog_status {
    uint64_t limit_ns = 0;
    bool recover = false;
    bool fault = false;     // a fault is in place now
    uint64_t faults = 0;    // since the start
    std::string reason;     // the latest fault's message
};

struct status_sources {
    std::function<std::optional<modbus_status>()> modbus;     // empty: no Modbus server runs
    std::function<std::vector<io_device_status>()> io_devices; // empty: no I/O device
    std::function<watchdog_status()> watchdog;                 // empty: no task watchdog
};

}  // namespace plc_host::web
