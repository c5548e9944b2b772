// session_link.h - host_link on plc-host's session: the one place where the
// OPC UA server meets the rest of plc-host.
//
// Cycles come from the session's collector, which hands each sample to
// take() as it is received; take() copies it into a bounded queue under
// queue_mutex_ (held for a copy only; the cycle thread never takes it) and
// the server thread drains the queue. Writes, forces and the cycle timer go
// to the session's control calls, which any thread may make. Log messages
// are read from the module's log rings with cursors of this link's own.
//
// Threads: prepare() and attach() on the owner's thread before the run;
// take() on the collector; refresh() on the owner's; everything else on
// the server's thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "host_link.h"
#include "module.h"

namespace plc_host::opcua {

class session_link final : public host_link {
public:
    // `watchdog_fault` (may be empty) gives the task watchdog's current fault.
    session_link(const module &m, std::function<std::string()> watchdog_fault);

    // Before the session starts: the sample listener.
    void prepare(session &s);
    // The session the control calls act on.
    void attach(session &s) { session_ = &s; }
    // On the owner's thread, every round of the run: the session's counters,
    // which only that thread may read.
    void refresh(const session &s);

    std::vector<cycle> take_cycles() override;
    std::map<uint32_t, raw_value> forces() const override;
    outcome write(const variable &v, const raw_value &value) override;
    outcome force(const variable &v, const raw_value &value) override;
    outcome release(const variable *v) override;
    uint64_t pause() override;
    uint64_t step(uint64_t n, const std::function<bool()> &cancel) override;
    void resume() override;
    std::vector<log_entry> take_logs() override;
    cycle_figures figures() const override;

private:
    void take(const sample &s);

    const module &mod_;
    std::function<std::string()> watchdog_fault_;
    session *session_ = nullptr;

    // The cycles not yet taken: written by the collector, drained by the
    // server thread, under queue_mutex_.
    mutable std::mutex queue_mutex_;
    std::deque<cycle> queue_;
    uint64_t overflow_ = 0;
    session::counters counters_{};  // from refresh()

    uint32_t log_next_[LOG_LEVELS] = {};  // server thread only
    uint64_t lost_logs_ = 0;              // server thread only
};

}  // namespace plc_host::opcua
