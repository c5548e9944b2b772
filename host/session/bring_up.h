// bring_up.h - the one bring-up and tear-down of a PLC that plc-host runs,
// for run, serve and console alike: the session, its event stream, the
// companions (control socket, Modbus server, I/O master, web page, task
// watchdog, service notifier) in one order, and the stop in the reverse
// order. What differs between the commands is data (which companions, which
// forces, whether every sample is queued), not separate code.
//
// The order of a run:
//   1. prepare: every companion adds what it needs to the session (the
//      page's sample subscription), then the session starts the PLC with
//      its first cycle held back (retain file prepared, PLC_ID set);
//   2. force: the forces of the start are put in place;
//   3. open: the companions are attached and started in order, so that
//      whatever listens does so before the first cycle;
//   4. go: the cycles run;
//   5. close: the companions stop in the reverse order, then the PLC.
// Threads: all of it runs on the owner's thread; the companions' own
// threads are theirs to start and end.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "module.h"
#include "output.h"
#include "runner.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

class bring_up {
public:
    // `companions` in their start order (nulls are left out).
    bring_up(const module &m, const variable_map &map, std::vector<run_companion *> companions);
    ~bring_up();
    bring_up(const bring_up &) = delete;
    bring_up &operator=(const bring_up &) = delete;

    session &plc() { return session_; }
    event_stream &events() { return session_.events(); }

    // 1. False when the PLC could not start: what it printed and why are
    // reported as errors on `out`, and nothing runs.
    bool prepare(const session_settings &settings, reporter &out);
    // What the module printed while it started, explained: reported as
    // warnings once the run announces itself.
    std::vector<std::string> start_warnings() const;
    // 2. False when a force was refused (each refusal reported on `out`).
    // The force events of the start are taken: the start's forces are
    // listed at once as such.
    bool force(const std::vector<std::pair<const variable *, raw_value>> &forces, reporter &out);
    // 3. False with the reason when a companion would not start; the ones
    // started before it stay so until close() or abandon().
    bool open(std::string *error);
    // 4.
    void go() { session_.begin_cycles(); }
    // What the companions have to say (every one is asked); false when one
    // has failed on its own, each failure reported on `out`.
    bool poll(reporter &out);
    // 5. Stops the companions (reverse order), calls `between` (what the
    // caller reports before their last words), lets them say their last,
    // then stops the PLC. False when a companion failed meanwhile.
    bool close(reporter &out, const std::function<void()> &between = nullptr);
    // A run given up before it began: the companions started are stopped
    // without a word, then the PLC.
    void abandon();

private:
    void stop_companions();

    session session_;
    std::vector<run_companion *> companions_;
    std::size_t started_ = 0;  // companions_[0, started_) were started
    bool companions_stopped_ = false, closed_ = false;
};

}  // namespace plc_host
