// host_link.h - everything the OPC UA server asks of the rest of plc-host.
//
// The server never touches the session, the module or the debugger itself:
// it reads the published cycles, writes, forces and drives the cycle timer
// through this one interface, so that it can be bound to another source of
// cycles and another command set without a change in the server. One
// adapter (session_link.h) implements it on plc-host's session.
//
// Threads: the server calls every function from its own thread (plc-opcua),
// except step(), which its stepper thread (plc-opcua-step) calls so that
// the server answers others meanwhile: step() may run beside any other
// call. An implementation may be fed by other threads (the session's
// collector hands it samples); it must never make the caller wait for the
// cycle, and the cycle must never wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "variables.h"

namespace plc_host::opcua {

// What a write, a force or a release came to: done, or refused with the
// reason in words.
struct outcome {
    bool ok = true;
    std::string error;
    static outcome done() { return {}; }
    static outcome refused(std::string why) { return {false, std::move(why)}; }
};

// One published cycle and when it was received (nanoseconds since the Unix
// epoch, the SourceTimestamp of its values).
struct cycle {
    sample state;
    int64_t wall_ns = 0;
};

// The cycle statistics the server shows as variables.
struct cycle_figures {
    uint64_t cycles = 0;         // cycles run since the start
    uint64_t samples = 0;        // published cycles received
    uint64_t dropped = 0;        // published cycles known lost
    uint64_t lost_logs = 0;      // log messages overwritten before they were read
    uint64_t overruns = 0;       // wake-ups that found more than one expiry elapsed
    int64_t execution_min_ns = 0, execution_max_ns = 0, execution_mean_ns = 0;
    int64_t latency_max_ns = 0;  // the worst wake-up latency
    bool paused = false;         // the cycle timer is held
    std::string watchdog_fault;  // empty while there is none
};

class host_link {
public:
    virtual ~host_link() = default;

    // The cycles published since the last call, oldest first. Each holds the
    // state of the program at the end of one cycle, every variable of it
    // from that same cycle. When the caller fell behind, the oldest are
    // dropped, never the newest.
    virtual std::vector<cycle> take_cycles() = 0;
    // The forces in place, by variable index.
    virtual std::map<uint32_t, raw_value> forces() const = 0;

    // Writes a located variable's I/O image cell: the next cycle reads it.
    virtual outcome write(const variable &v, const raw_value &value) = 0;
    virtual outcome force(const variable &v, const raw_value &value) = 0;
    // Releases one force (nullptr: every force).
    virtual outcome release(const variable *v) = 0;
    // Holds the cycle timer; the last cycle run.
    virtual uint64_t pause() = 0;
    // Runs n more cycles and holds the timer again, waiting for them until
    // `cancel` returns true; the last cycle run.
    virtual uint64_t step(uint64_t n, const std::function<bool()> &cancel) = 0;
    virtual void resume() = 0;

    // The log messages logged since the last call, in order of level and index.
    virtual std::vector<log_entry> take_logs() = 0;
    virtual cycle_figures figures() const = 0;
};

}  // namespace plc_host::opcua
