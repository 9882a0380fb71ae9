// The idle-node reaper: a periodic pass that forgets nodes which stopped
// registering and polling.
#pragma once

#include <chrono>
#include <stop_token>

#include "coordinator/coordinator.h"

namespace tarvik {

// How long a node lives without a word, and how often that is looked at.
// Agents poll every 15 s (5 s after a failure), so a node counts as alive
// while it polls or registers, and one that has said nothing for 180 s has
// missed a dozen polls: its agent is gone or cut off for minutes, not
// behind a short outage or a coordinator restart. A pass every 30 s forgets
// it 180 to 210 s after its last poll, and costs one walk over the table
// under the coordinator lock twice a minute.
constexpr std::chrono::seconds kIdleLimit{180};
constexpr std::chrono::seconds kReapPeriod{30};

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
