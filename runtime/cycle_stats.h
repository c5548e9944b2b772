// cycle_stats.h - what cycle-time monitoring and the real-time settings offer
// the runtime core beyond the hooks of cycle_hooks.h.
#pragma once

#include <cstdint>

#include "platform.h"

namespace plc::runtime {

// Brackets one arming of the cycle timer, so that the cycle thread always
// knows when the expiries it wakes for were due. Construct it right before
// platform::timer_arm and call armed() when the arming succeeded; the arming
// is published when the object goes out of scope.
//
// Writers are host threads (startPLC, PLC_SetTimer, tick alignment); they are
// serialised by a mutex that the object holds for its lifetime and that the
// cycle thread never takes. The cycle thread reads the arming without waiting:
// while an arming is in progress (or changes under its read) it leaves that
// cycle's latency unmeasured rather than use a due time that may belong to
// the other setting.
class timer_arming {
public:
    timer_arming() noexcept;
    ~timer_arming();
    timer_arming(const timer_arming &) = delete;
    timer_arming &operator=(const timer_arming &) = delete;

    // The timer now expires first at `first_due_ns` (monotonic) and then
    // every `period_ms` milliseconds.
    void armed(int64_t first_due_ns, uint32_t period_ms) noexcept;

private:
    int64_t first_due_ns_ = 0;
    int64_t period_ns_ = 0;
    bool armed_ = false;
};

// cycle_done with the end-of-cycle clock reading given (cycle_done takes it
// from platform::monotonic_ns); lets tests feed fabricated times.
void cycle_done_at(int64_t now_ns) noexcept;

// Applies the request of PLC_SetRealtime to a freshly created cycle thread.
// Called by startPLC on its own thread. A refusal is printed on standard
// output and changes nothing else: the PLC runs on with normal scheduling.
void apply_realtime_request(plc_thread *thread) noexcept;

}  // namespace plc::runtime
