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
// A program swapped in online (events::swap) is handed to the server
// thread, which rebuilds its address space from the new map between two
// rounds of the stack (take_swap, swap_applied); the swap's handler waits
// for that, so no request is answered from the old map after it returns.
// Cycles of the old program still queued are dropped.
//
// Threads: prepare() and attach() on the owner's thread before the run;
// take() on the collector; refresh() and the swap's handler on the
// owner's; everything else on the server's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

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

    // ---- online change ----
    struct program {
        const module *mod = nullptr;
        const variable_map *map = nullptr;
        uint64_t first_cycle = 0;   // the first cycle it runs
        std::vector<bool> traced;   // by variable index: the samples hold it
    };
    // The owner's side, for one swap: returns once the server thread has
    // taken the new program (at once while no server thread runs).
    void swapped(const module &m, const variable_map &map, uint64_t cycle);
    // The server thread's side: whether it runs (a swap waits for it only
    // then), the program to rebuild for, and that it is done: from then on
    // the link acts on the new program.
    void serving(bool on);
    std::optional<program> take_swap();
    void swap_applied(const program &p);

private:
    void take(const sample &s);
    std::optional<reply> run(host_command &&c, const std::function<bool()> &cancel = {}) const;
    outcome carry_out(host_command &&c) const;

    // The program the commands act on: replaced by the server thread as it
    // takes a swap (or by the swap itself while no server thread runs).
    const module *mod_;
    const variable_map *map_;
    std::function<std::string()> watchdog_fault_;
    session *session_ = nullptr;

    // The cycles not yet taken: written by the collector, drained by the
    // server thread, under queue_mutex_.
    mutable std::mutex queue_mutex_;
    std::deque<cycle> queue_;
    uint64_t overflow_ = 0;
    session::counters counters_{};  // from refresh()

    uint64_t first_cycle_ = 0;  // under queue_mutex_: earlier cycles are a swapped-out program's

    // The swap waiting for the server thread, under swap_mutex_.
    std::mutex swap_mutex_;
    std::condition_variable swap_taken_;
    std::optional<program> pending_;
    bool serving_ = false;

    events::subscription cycles_, swaps_;
    std::shared_ptr<events::mailbox> logs_;
    events::subscription log_subscription_;
};

}  // namespace plc_host::opcua
