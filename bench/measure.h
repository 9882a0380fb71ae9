// Small figures the load drivers share: quantiles of samples and the
// memory of a process as /proc tells it.
#pragma once

#include <string>
#include <vector>

namespace tarvik {

// The q-quantile of xs by nearest rank; 0 for none.
double quantile(std::vector<double> xs, double q);

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long statusKiB(long pid, const std::string& field);

}  // namespace tarvik
