// server.h - plc-host's OPC UA server (--opcua HOST:PORT): the module's
// variables as an address space (address_space.h), values of one published
// cycle at a time, subscriptions, writes, methods and diagnostics.
//
// It is a companion of the run (runner.h). Everything it asks of the rest
// of plc-host goes through a host_link (host_link.h).
//
// One thread, plc-opcua, owns the OPC UA stack once start() has opened it:
// every request, every sample of a monitored item and every event is
// handled there. Between two rounds of the stack the thread applies the
// cycles published since the round before, in order, so a request is always
// answered from one cycle: the values of one Read are consistent with each
// other, and their SourceTimestamp is that cycle's. The cycle thread never
// waits for the server; the server takes the cycles from the link's queue.
//
// Subscriptions: a monitored item of a PLC variable is sampled per cycle:
// the server applies the queued cycles one at a time and samples the items
// due on each (their sampling interval counted in cycles of the base tick),
// so a server thread that fell behind still samples every cycle. Publishing
// intervals start at one base tick. Dead bands (absolute, and percent of the
// EURange that each number variable carries) and queue sizes are the
// client's.
//
// Writes land in the I/O image before the next cycle (located inputs,
// outputs and memory variables); a forced variable refuses them
// (Bad_NotWritable), a value out of the type's or the subrange's range gets
// Bad_OutOfRange, a value of another type Bad_TypeMismatch, and a session
// that may not write (access.h) Bad_UserAccessDenied.
//
// Methods of the PLC object: Force(Variable, Value), Release(Variable),
// ReleaseAll(), Pause(), Step(Cycles), Resume(). (The Call service calls
// methods of objects, so a variable's force is named by its NodeId.) Step
// is answered asynchronously: its cycles run on plc-opcua-step while this
// thread serves on.
//
// Diagnostics, under PLC/Diagnostics: the cycle statistics and the watchdog
// fault as variables; log messages of levels 0 and 1 as events of the PLC
// object.
//
// Threads: the owner's thread runs prepare, attach, start, poll and stop;
// plc-opcua the rest, but for the Step calls' cycles (plc-opcua-step).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "access.h"
#include "runner.h"
#include "users.h"
#include "session_link.h"
#include "variables.h"

namespace plc_host::opcua {

inline constexpr uint16_t default_port = 4840;

struct options {
    std::string host = "127.0.0.1";
    uint16_t port = default_port;
    access_policy access;
    security::users_config users;  // [opcua] users and anonymous access (security/users.h)
    // The folder of the server's own certificate and of the trust folder:
    // relative to the run's working directory, or absolute.
    std::string security_folder = "opcua";
    uint64_t tick_ns = 0;  // the module's base tick: the shortest sampling and publishing interval
};

// Parses HOST:PORT ("[::1]:4840" for IPv6) into opts; "" on success, else
// what is wrong (opts unchanged).
std::string parse_listen(std::string_view text, options &opts);

class server final : public run_companion {
public:
    server(const options &opts, const module &m, const variable_map &map,
           std::function<std::string()> watchdog_fault = {});
    ~server() override;
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    void prepare(session &s) override;
    void attach(session &s) override;
    bool start(std::string *error) override;
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;

    // While the task watchdog holds the PLC in its safe state, writes are
    // refused (Bad_NotWritable), as the Modbus server refuses them. Any thread.
    void refuse_writes(bool refuse) { refuse_writes_ = refuse; }

    struct impl;  // the stack's state (server.cpp)

private:
    options opts_;
    const module &mod_;
    const variable_map &map_;
    session_link link_;
    std::unique_ptr<impl> impl_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refuse_writes_{false};
    bool announced_ = false;

    // Lines for the timeline (the server's own messages), taken by poll().
    std::mutex lines_mutex_;
    std::deque<std::string> lines_;
    friend struct impl;
};

}  // namespace plc_host::opcua
