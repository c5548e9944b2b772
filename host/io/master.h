// master.h - plc-host as a Modbus TCP I/O master: it polls remote I/O
// devices (couplers) and exchanges their coils, discrete inputs and
// registers with the located variables of the module's image.
//
// Each device has a thread of its own, so that a device that does not
// answer, answers late or sends garbage holds up nobody but itself; the
// PLC's cycle never waits for any of them. In every poll period (one base
// tick unless the device says otherwise; with the cycle counter, right after
// a cycle) a device's thread
//   1. reads every input range from the device and, only when all of them
//      were read, writes the values into the image (one relaxed atomic
//      access per variable), so the program takes them at its next cycle;
//   2. writes every output range from the image to the device.
// The device's time-out bounds a whole exchange, every request and reply of
// it together, so a device that trickles its replies gets no more time than
// one that sends nothing. A reply is taken only when it fits its request
// (transaction id, protocol id 0, unit id, function code, byte count, the
// echo of a write; frame.h). A time-out, a reply that does not fit or a lost
// connection closes the connection (a late answer can then never be taken
// for the answer to a later request) and the thread reconnects, backing off
// from 100 ms to 5 s while the device stays away. An exception reply keeps
// the connection. None of these changes the image.
//
// When a device has had no exchange that read all its inputs for its stale
// time, its inputs are stale: that is logged once at level 0 of the
// module's log, counted, and, with fault=safe, every input of the device
// takes its safe value (0 unless configured); with fault=keep they keep
// their last values. Outputs stay as the program sets them. The next
// exchange that reads every input makes the inputs fresh; a write of outputs
// that fails after it is an output fault (counted, its reason kept) and
// leaves the inputs fresh, so the program sees either live inputs or,
// while stale, the safe values, never the one for a cycle amid the other.
//
// Threads: the owner calls create, start, status, rebind and stop; each
// device's thread owns its socket. They share the image cells (relaxed
// atomics; their addresses under a lock that a rebind takes), each device's
// status (under its mutex) and the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "serve.h"

namespace plc::io {

using steady = std::chrono::steady_clock;

// A located variable the master may read or write.
struct cell_ref {
    std::string name;     // as in the program
    std::string address;  // %IW3
    std::string type;     // INT
    void *at = nullptr;   // its cell in the image
    unsigned size = 1;    // bytes
};

struct device_status {
    std::string name;      // HOST:PORT unit N
    bool connected = false;
    bool stale = false;
    std::optional<steady::time_point> last_good;  // last good exchange
    uint64_t exchanges = 0;         // good exchanges
    uint64_t timeouts = 0;          // no answer within the time-out
    uint64_t exceptions = 0;        // exception replies
    uint64_t bad_replies = 0;       // malformed replies, or values out of range
    uint64_t connection_errors = 0; // connects refused or failed, connections lost
    uint64_t reconnects = 0;        // connections made after the first
    uint64_t stale_count = 0;       // times the inputs went stale
    double rtt_ms = 0;              // round trip of the last good exchange
    double rtt_max_ms = 0;
    std::string last_error;
};

// A line for plc-host's timeline ("io: " + device + ": ..."), from a
// device's thread.
using line_sink = std::function<void(const std::string &line)>;

class master {
public:
    // Binds the devices' ranges to the cells. Refused, with every reason in
    // *error: a location no range can reach, a variable that a range covers
    // in part, a type with no Modbus form, an input that two ranges write,
    // a range that binds no variable, a safe value for an input the device
    // does not have. `tick_ns` is the poll period of devices without one.
    static std::unique_ptr<master> create(std::vector<device_config> devices, std::vector<cell_ref> cells,
                                          uint64_t tick_ns, std::string *error);
    ~master();
    master(const master &) = delete;
    master &operator=(const master &) = delete;

    // Starts every device's thread. `line` gets the timeline's lines, `log0`
    // the texts to log at level 0 (stale inputs). `tick`, when given, reads
    // the module's cycle counter (from any thread): each exchange then
    // follows a cycle, so outputs leave right after the cycle that set them
    // and inputs are in place well before the next. False with *error when
    // a thread or a descriptor cannot be had.
    bool start(line_sink line, line_sink log0, std::string *error, std::function<uint32_t()> tick = {});
    // Stops and joins every thread, closing the connections. Idempotent.
    void stop();
    std::vector<device_status> status() const;
    std::size_t size() const;
    // From the owner's thread, for a program swapped in: every variable the
    // devices exchange is found again in `now` by its address and type (the
    // devices are wired by address); one that is not there is no longer
    // exchanged: an input is not written, an output goes to the device as 0.
    // Returns one line for each of those. The old cells are not touched
    // once this returns.
    std::vector<std::string> rebind(const std::vector<cell_ref> &now);
    // From any thread: while on, every device's outputs are written as 0
    // (coils off, registers 0) instead of the image's values, from each
    // device's next exchange on (within a poll period, or two when the
    // cycle counter stands still); inputs are exchanged as before.
    void hold_outputs_safe(bool on);

    struct impl;

private:
    master() = default;
    std::unique_ptr<impl> impl_;
};

// The status as people read it (one line per device) and as JSON.
std::string status_text(const device_status &s, steady::time_point now);
std::string status_json(const std::vector<device_status> &all, steady::time_point now);

}  // namespace plc::io
