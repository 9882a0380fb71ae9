/*
 * Drops nodes that have gone quiet, on a schedule. reaper sleeps until the next tick or a stop
 * request, then calls reapIdle, which hands over to reapDurably when the coordinator has a store.
 * Otherwise one hold of c.mu covers the whole walk, so addresses, epoch, nodes and entries change
 * together.
 */
#include "coordinator/reaper.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/logsafe.h"
#include "coordinator/durable.h"

namespace tarvik {

void reapIdle(coordinator& c, monoClock::duration idleLimit, monoClock::time_point now) {
  if (c.store) return reapDurably(c, idleLimit, now);
  std::lock_guard lock(c.mu);
  std::vector<uint32_t> gone;
  for (auto it = c.nodes.begin(); it != c.nodes.end();) {
    node& n = it->second;
    if (now - n.lastSeen <= idleLimit) {
      ++it;
      continue;
    }
    c.alloc.release(n.overlayIP);
    c.epoch++;
    logLine("reap: " + logSafe(n.name) + " (" + dotted(n.overlayIP) + ") idle");
    gone.push_back(n.entry);
    it = c.nodes.erase(it);
  }
  bump(c.counters.reaped, gone.size());
  removeEntries(c.entries, std::move(gone));
}

void reaper(coordinator& c, monoClock::duration period, monoClock::duration idleLimit,
            std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  auto start = monoClock::now();
  int64_t tick = 1;
  for (;;) {
    {
      std::unique_lock lock(m);
      wake.wait_until(lock, stop, start + tick * period, [] { return false; });
      if (stop.stop_requested()) return;
    }
    reapIdle(c, idleLimit, monoClock::now());
    // With a 30 s period, a first pass ending at 100 s gives last = 3: tick 3, due at 90 s, runs
    // at once, and tick 4 is due at 120 s.
    int64_t last = (monoClock::now() - start) / period;
    tick = last > tick ? last : tick + 1;
  }
}

}  // namespace tarvik
