/*
 * Picks quantiles from a sorted copy of the samples and scans /proc status text for one number.
 */
#include "bench/measure.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tarvik {

double quantile(std::vector<double> xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  // Adding just under 1 before truncating rounds up: q 0.5 of 5 samples gives 3.499999, so rank 3.
  size_t rank = size_t(q * double(xs.size()) + 0.999999);
  return xs[std::clamp<size_t>(rank, 1, xs.size()) - 1];
}

long statusKiB(long pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // A process that is gone yields no lines, so the result is -1.
  while (std::getline(f, line))
    if (line.starts_with(field + ":"))
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

}  // namespace tarvik
