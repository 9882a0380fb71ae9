#include "coordinator/reaper.h"

#include <condition_variable>
#include <mutex>

namespace tarvik {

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
    reapIdle(c, idleLimit);
    int64_t last = (monoClock::now() - start) / period;
    tick = last > tick ? last : tick + 1;
  }
}

}  // namespace tarvik
