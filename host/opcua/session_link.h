// session_link.h - host_link on plc-host's session: the one place where the
// OPC UA server meets the rest of plc-host.
//
// Cycles come from the session's event stream: the collector publishes each
// sample, which take() copies into a bounded queue under queue_mutex_ (held
// for a copy only; the cycle thread never takes it) and the server thread
// drains the queue. Log messages come from the same stream, through a
// mailbox of this link's, as the session's one log reader publishes them.
// Writes, forces, releases and the cycle timer are commands of plc-host's
// command set, carried out by its execute() as the console's are, with
// writes under a force refused rather than hidden by it.
//
// Threads: prepare() and attach() on the owner's thread before the run;
// take() on the collector; refresh() on the owner's; everything else on
// the server's thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "command.h"
#include "events.h"
#include "host_link.h"
#include "module.h"
#include "variables.h"

namespace plc_host::opcua {

class session_link final : public host_link {
public:
    // `watchdog_fault` (may be empty) gives the task watchdog's current fault.
    session_link(const module &m, const variable_map &map, std::function<std::string()> watchdog_fault);

    // Before the session starts: the subscriptions to its cycles and log messages.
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
    std::optional<reply> run(host_command &&c, const std::function<bool()> &cancel = {}) const;
    outcome carry_out(host_command &&c) const;

    const module &mod_;
    const variable_map &map_;
    std::function<std::string()> watchdog_fault_;
    session *session_ = nullptr;

    // The cycles not yet taken: written by the collector, drained by the
    // server thread, under queue_mutex_.
    mutable std::mutex queue_mutex_;
    std::deque<cycle> queue_;
    uint64_t overflow_ = 0;
    session::counters counters_{};  // from refresh()

    events::subscription cycles_;
    std::shared_ptr<events::mailbox> logs_;
    events::subscription log_subscription_;
};

}  // namespace plc_host::opcua
