// expectation.h - checking an `expect` line against the samples of a run.
//
// An expectation fired at cycle c looks at:
//   moment           the sample of cycle c (the first sample at or after it)
//   within N cycles  the samples of cycles c..c+N-1: holds at the first match
//   for N cycles     the samples of cycles c..c+N-1: fails at the first mismatch
// (c is 1 for a line at the start, whose first sample is that of cycle 1).
// Cycles whose sample was dropped are not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scenario.h"
#include "session.h"

namespace plc_host {

enum class verdict { open, held, failed };

class expectation {
public:
    // `cycle` is the cycle at which the line fired (0: the start).
    expectation(const scenario::step &s, uint64_t cycle);

    // Looks at one sample (in cycle order); returns the verdict so far.
    verdict check(const sample &s);
    // The run ended while the expectation was still open: it failed.
    void end_of_run(uint64_t last_cycle);

    verdict state() const { return state_; }
    const scenario::step &step() const { return step_; }
    std::optional<raw_value> seen() const { return seen_; }
    uint32_t seen_tick() const { return seen_tick_; }
    // For a failure: "expected QX0_1 (%QX0.1) = 1 within 5 cycles (cycles 3 to 7), seen 0".
    const std::string &why() const { return why_; }

private:
    void fail(const std::string &detail);

    const scenario::step &step_;
    uint64_t from_, to_;
    verdict state_ = verdict::open;
    std::optional<raw_value> seen_;
    uint32_t seen_tick_ = 0;
    uint64_t seen_cycle_ = 0;  // messages name cycles, as the timeline does
    std::string why_;
};

}  // namespace plc_host
