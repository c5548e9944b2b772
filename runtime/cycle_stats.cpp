// cycle_stats.cpp - cycle-time monitoring. Not measured yet: the hooks are
// called by the cycle thread and do nothing.
#include "cycle_hooks.h"

namespace plc::runtime {

void cycle_woke(const platform::timer_expiry & /*expiry*/) noexcept {}
void cycle_done() noexcept {}

}  // namespace plc::runtime
