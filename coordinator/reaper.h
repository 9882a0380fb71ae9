// The idle-node reaper: a periodic pass that forgets nodes which stopped
// registering and polling.
#pragma once

#include <stop_token>

#include "coordinator/coordinator.h"

namespace tarvik {

// Removes every node idle for more than idleLimit at `now`, releasing its
// address and raising the epoch once per node. A node idle for exactly
// idleLimit stays.
void reapIdle(coordinator& c, monoClock::duration idleLimit, monoClock::time_point now);

// Runs a reapIdle pass at every tick, the first one period after the start,
// until stop is requested. Ticks keep to the start's grid and do not pile up:
// ticks that fall during a pass make one more pass at once, not several.
void reaper(coordinator& c, monoClock::duration period, monoClock::duration idleLimit,
            std::stop_token stop);

}  // namespace tarvik
