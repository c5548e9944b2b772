// expectation.cpp - the verdicts of moment and window expectations.
#include "expectation.h"

namespace plc_host {

// A line at the start (cycle 0) is checked from cycle 1 on; a window of N
// cycles covers N cycles, the first one included.
expectation::expectation(const scenario::step &s, uint64_t cycle)
    : step_(s),
      from_(cycle == 0 ? 1 : cycle),
      to_(from_ + (s.span == scenario::window::moment ? 0 : s.span_cycles - 1)) {}

// Closes the expectation with the reason in why_. The window is spelled out only for within and
// for lines; a moment line names just the variable and the value, followed by the caller's detail.
void expectation::fail(const std::string &detail) {
    const variable &v = *step_.vars.at(0);
    why_ = "expected " + v.label() + " = " + format_value(v, step_.value);
    if (step_.span != scenario::window::moment) {
        why_ += std::string(step_.span == scenario::window::within ? " within " : " for ") +
                std::to_string(step_.span_cycles) + " cycles (cycles " + std::to_string(from_) + " to " +
                std::to_string(to_) + ")";
    }
    why_ += ", " + detail;
    state_ = verdict::failed;
}

verdict expectation::check(const sample &s) {
    // A verdict is final: later samples change neither it nor seen_, so the value and tick
    // reported stay those that decided it.
    if (state_ != verdict::open) return state_;
    const variable &v = *step_.vars.at(0);
    const bool match = same_value(v, s.values.at(v.index), step_.value);
    // Must run before fail() in the branches below, whose messages read seen_ and seen_cycle_.
    auto see = [&] {
        seen_ = s.values.at(v.index);
        seen_tick_ = s.tick;
        seen_cycle_ = s.cycle;
    };
    switch (step_.span) {
        case scenario::window::moment:
            see();
            if (match) state_ = verdict::held;
            else fail("seen " + format_value(v, *seen_) + " at cycle " + std::to_string(s.cycle));
            break;
        case scenario::window::within:
            if (s.cycle > to_) {
                // This sample lies past the window, so it is not recorded: the message names the
                // last value seen inside. With a window of cycles 3 to 7 and the samples of 6 and
                // 7 dropped, cycle 8 reports the value of cycle 5.
                fail(seen_ ? "seen " + format_value(v, *seen_) + " until cycle " + std::to_string(seen_cycle_)
                           : "no sample of these cycles came");
                break;
            }
            see();
            if (match) state_ = verdict::held;
            // The window's last cycle without the value: it failed at this
            // cycle, not at the first sample after it.
            else if (s.cycle == to_)
                fail("seen " + format_value(v, *seen_) + " until cycle " + std::to_string(seen_cycle_));
            break;
        case scenario::window::throughout:
            if (s.cycle > to_) {
                state_ = verdict::held;  // every sample of the window matched
                break;
            }
            see();
            if (!match) fail("seen " + format_value(v, *seen_) + " at cycle " + std::to_string(s.cycle));
            else if (s.cycle == to_) state_ = verdict::held;
            break;
    }
    return state_;
}

// Fails what is still open. A throughout window that matched so far fails too, since its remaining
// cycles never ran: cycles 3 to 7 with a run ending at 5 is a failure.
void expectation::end_of_run(uint64_t last_cycle) {
    if (state_ != verdict::open) return;
    const variable &v = *step_.vars.at(0);
    std::string seen = seen_ ? "seen " + format_value(v, *seen_) + " at cycle " + std::to_string(seen_cycle_) + ", "
                             : std::string();
    if (step_.span == scenario::window::throughout && seen_)
        fail(seen + "but the run ended at cycle " + std::to_string(last_cycle) + " before the window did");
    else if (seen_)
        fail(seen + "and the run ended at cycle " + std::to_string(last_cycle));
    else
        fail("but no sample came before the run ended at cycle " + std::to_string(last_cycle));
}

}  // namespace plc_host
