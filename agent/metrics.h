// What the sync loop counts, and the file it writes for node_exporter's
// textfile collector (-metrics-file): Prometheus then scrapes the agent's
// figures with the node's own, with nothing listening in the agent.
//
// The file is written whole after every pass, temporary file and rename, so
// the collector never reads half of one; it names no times of its own, and
// the collector stamps each scrape. Every sample is there from the first
// file on, zero until counted, so rate() and absent() need no special cases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/apply.h"

namespace tarvik {

// Where the figures' times come from: Unix time for the timestamps, a steady
// clock for how long an apply took. Tests set their own.
struct agentClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
};

// How a poll ended, as the file names it.
enum class pollOutcome { changed, notModified, unknownNode, failed };

struct agentMetrics {
  // Unix seconds; 0 until it happened.
  double startTime = 0;
  double lastPollSuccess = 0;  // a poll answered 200 or 304
  double lastApplySuccess = 0;

  uint64_t polls[4] = {};       // by pollOutcome
  uint64_t applies[2][2] = {};  // by applyMode, then failed (0) or ok (1)
  // The last apply tried, whether or not it succeeded, in seconds.
  double lastApplyDuration = 0;
  // The newest snapshot is not in force: its apply failed and waits for the
  // next poll to try again.
  bool applyPending = false;
  uint64_t peers = 0;  // in force after the last successful apply
  // Registrations after the coordinator forgot the node (-rejoin); the one at
  // start-up is not counted.
  uint64_t registrations = 0;

  void countPoll(pollOutcome o) { ++polls[static_cast<int>(o)]; }
  void countApply(applyMode mode, bool ok) { ++applies[static_cast<int>(mode)][ok ? 1 : 0]; }
};

// Unix seconds of a wall-clock reading, as the file writes times.
double unixSeconds(std::chrono::system_clock::time_point t);

// The file's text: every family with its help and type, each sample
// labelled with the interface's name (escaped: it is the -iface option).
std::string agentMetricsText(const agentMetrics& m, std::string_view iface);

}  // namespace tarvik
