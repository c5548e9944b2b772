// companion.h - the I/O master (master.h) beside plc-host's runner: it runs
// the devices' threads for the length of a run, prints their events in the
// timeline, logs stale inputs at level 0 of the module's log, and reports
// every device's state at the end, before the summary.
//
// Threads: the devices' threads hand their lines to a queue (under mutex_);
// everything else is called from the runner's thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "master.h"
#include "module.h"
#include "runner.h"
#include "variables.h"

namespace plc_host {

// The cells of the map's located variables, for the master (after bind).
std::vector<plc::io::cell_ref> io_cells(const module &m, const variable_map &map);
// The same without their addresses, for checking devices against a map
// before any module is loaded (the master is created, never started).
std::vector<plc::io::cell_ref> io_cells(const variable_map &map);

class io_companion final : public run_companion {
public:
    io_companion(std::unique_ptr<plc::io::master> master, const module &m);
    ~io_companion() override;
    bool start(std::string *error) override;
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;
    // The devices' state: one line each, or JSON.
    std::vector<std::string> status_lines() const;
    // The console's "io": the devices' state now.
    bool console_lines(const std::string &command, std::vector<std::string> *lines) override;
    std::string status_json() const;
    // The devices' state now, from any thread (for the web page).
    std::vector<plc::io::device_status> devices() const { return master_->status(); }
    // From any thread: every device's outputs to 0 while on (master.h).
    void hold_outputs_safe(bool on) { master_->hold_outputs_safe(on); }
    // Follows the session's online changes (follow_swaps).
    void attach(session &s) override;
    // From each program swapped in on `events` on, the devices exchange its
    // cells (master::rebind), and a variable that is gone is said once.
    void follow_swaps(event_stream &events);
    void swapped(const module &m, const variable_map &map);

private:
    struct line {
        steady::time_point at;
        uint32_t tick = 0;
        std::string text;
    };
    void queue(const std::string &text);

    std::unique_ptr<plc::io::master> master_;
    // The module whose tick stamps the lines and whose log takes the stale
    // inputs: read by the devices' threads under module_mutex_, replaced by
    // a swap under it.
    std::mutex module_mutex_;
    const module *mod_;
    bool stopped_ = false, reported_ = false;
    std::mutex mutex_;
    std::deque<line> lines_;  // guarded by mutex_
    unsigned long long dropped_ = 0;
    events::subscription swaps_;  // last: ended before what it touches
};

// Several companions run as one, in order (stopped in reverse).
class companion_group final : public run_companion {
public:
    void add(run_companion *c) { members_.push_back(c); }
    bool empty() const { return members_.empty(); }
    run_companion *single() { return members_.size() == 1 ? members_[0] : this; }
    void prepare(session &s) override {
        for (run_companion *c : members_) c->prepare(s);
    }
    void attach(session &s) override {
        for (run_companion *c : members_) c->attach(s);
    }
    bool start(std::string *error) override;
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;
    bool console_lines(const std::string &command, std::vector<std::string> *lines) override;

private:
    std::vector<run_companion *> members_;
    std::size_t started_ = 0;
};

}  // namespace plc_host
