#include "coordinator/process_limits.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/error.h"
#include "common/log.h"

namespace tarvik {

namespace {

// Descriptors kept for everything but connections and memory files: the
// listening sockets, the event loop's own, the log, and a margin so that a
// new client can always be accepted while others are being closed.
constexpr size_t kDescriptorReserve = 64;

// Memory files are never denied outright: a handful costs nothing.
constexpr size_t kMinMemoryFiles = 8;

}  // namespace

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) logLine("http: setrlimit: " + errnoText(errno));
  }
}

descriptorShares sharesOfFileLimit(size_t files) {
  descriptorShares s;
  s.memoryFiles = std::max(files / 4, kMinMemoryFiles);
  size_t usable = files - files / 4;
  s.connections = usable > 2 * kDescriptorReserve ? usable - kDescriptorReserve
                                                  : std::max<size_t>(usable / 2, 1);
  return s;
}

descriptorShares descriptorSharesNow() {
  rlimit lim{};
  size_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
    files = lim.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(lim.rlim_cur);
  return sharesOfFileLimit(files);
}

}  // namespace tarvik
