/*
 * Turns the agent's counters into Prometheus text. Each family is declared with its type and help
 * before its samples, and each sample carries the interface name as a label, so the figures of
 * several interfaces can be told apart. The name tables are indexed by the same numbers the
 * counting methods use, which ties their order to the enums.
 */
#include "agent/metrics.h"

#include "common/metrics_text.h"

namespace tarvik {

// Seconds as a double, so fractions of a second survive the conversion.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string agentMetricsText(const agentMetrics& m, std::string_view iface) {
  metricsText out;
  // value stays generic so that whole counts reach sample() as integers and times as doubles.
  auto gauge = [&](std::string_view name, std::string_view help, auto value) {
    out.family(name, "gauge", help);
    out.sample(name, {{"iface", iface}}, value);
  };

  gauge("tarvik_agent_last_poll_success_timestamp_seconds",
        "Unix time of the last poll the coordinator answered (200 or 304); 0 before the first.",
        m.lastPollSuccess);

  out.family("tarvik_agent_polls_total", "counter",
             "Polls of the coordinator by outcome: changed (200), not_modified (304), "
             "unknown_node (404), failed (anything else).");
  // Same order as pollOutcome, whose value is the index into polls; a new outcome needs a name
  // here, a bigger array and a higher loop bound.
  static constexpr std::string_view kPollOutcomes[] = {"changed", "not_modified", "unknown_node",
                                                       "failed"};
  for (int o = 0; o < 4; o++) {
    out.sample("tarvik_agent_polls_total", {{"iface", iface}, {"outcome", kPollOutcomes[o]}},
               m.polls[o]);
  }

  out.family("tarvik_agent_applies_total", "counter",
             "Configurations put in force on the interface, by the way used (restart, or live: "
             "changed in place) and outcome.");
  static constexpr std::string_view kModes[] = {"restart", "live"};
  static constexpr std::string_view kOutcomes[] = {"failed", "ok"};
  for (int mode = 0; mode < 2; mode++) {
    // Counts down so that the ok sample comes before the failed one; ok is the index into both
    // kOutcomes and applies, where 0 is failed.
    for (int ok = 1; ok >= 0; ok--) {
      out.sample("tarvik_agent_applies_total",
                 {{"iface", iface}, {"mode", kModes[mode]}, {"outcome", kOutcomes[ok]}},
                 m.applies[mode][ok]);
    }
  }

  gauge("tarvik_agent_last_apply_duration_seconds",
        "How long the last apply took, whether or not it succeeded.", m.lastApplyDuration);
  gauge("tarvik_agent_last_apply_success_timestamp_seconds",
        "Unix time of the last successful apply; 0 before the first.", m.lastApplySuccess);
  gauge("tarvik_agent_apply_pending",
        "1 while the newest snapshot is not in force: its apply failed and is tried again at "
        "the next poll.",
        uint64_t{m.applyPending ? 1u : 0u});
  gauge("tarvik_agent_peers",
        "Peers in force after the last successful apply, the hub not counted.", m.peers);

  out.family("tarvik_agent_registrations_total", "counter",
             "Registrations again after the coordinator forgot this node (-rejoin); the one at "
             "start-up is not counted.");
  out.sample("tarvik_agent_registrations_total", {{"iface", iface}}, m.registrations);

  gauge("tarvik_agent_start_time_seconds", "Unix time the agent started polling.", m.startTime);
  return out.take();
}

}  // namespace tarvik
