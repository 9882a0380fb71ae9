/*
 * Pins the exact text agentMetricsText makes from one filled-in agentMetrics. Polls and applies go
 * in through countPoll and countApply and the rest by direct assignment, so the expected text
 * checks both the indexing in those methods and the order in which families and samples are
 * written. A change to a help text, a label or the order of the output has to be made here too.
 */
#include "agent/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

// The whole file, byte for byte: every family with its help and type, every
// label set present, counters as whole numbers and times with their
// fractions. The interface's name is outside text: its quote and line feed
// stay inside the label, so no sample of its own can be made of it.
TEST(AgentMetricsText, WholeFileWithAnEscapedInterfaceName) {
  agentMetrics m;
  // A whole number of seconds: the text must be 1766030000, with neither a fraction nor an
  // exponent, though the field is a double.
  m.startTime = 1766030000;
  // Quarters, halves and eighths are exact in binary, so the expected decimals are short and need
  // no rounding.
  m.lastPollSuccess = 1766030123.25;
  m.lastApplySuccess = 1766030100.5;
  // Adds up to 2 changed, 1 notModified, 3 unknownNode and 1 failed, which the expected text lists
  // in that enum order.
  m.countPoll(pollOutcome::changed);
  m.countPoll(pollOutcome::changed);
  m.countPoll(pollOutcome::notModified);
  m.countPoll(pollOutcome::unknownNode);
  m.countPoll(pollOutcome::unknownNode);
  m.countPoll(pollOutcome::unknownNode);
  m.countPoll(pollOutcome::failed);
  // No failed restart is counted, so its sample must still appear, with the value 0.
  m.countApply(applyMode::restart, true);
  m.countApply(applyMode::live, true);
  m.countApply(applyMode::live, true);
  m.countApply(applyMode::live, false);
  m.lastApplyDuration = 0.125;
  // A bool in the struct, but written as the number 1.
  m.applyPending = true;
  m.peers = 12;
  m.registrations = 2;

  // The label as it stands in the file: the quote becomes a backslash and a quote, the line feed
  // becomes a backslash and the letter n, and the blank stays as it is. The C++ literal needs a
  // further backslash for each of these.
  const std::string l = "iface=\"wg\\\"0\\n1 2\"";
  // Compared as one string, so a missing, extra or reordered line fails as well as a wrong value.
  EXPECT_EQ(
      agentMetricsText(m, "wg\"0\n1 2"),
      "# HELP tarvik_agent_last_poll_success_timestamp_seconds Unix time of the last poll the "
      "coordinator answered (200 or 304); 0 before the first.\n"
      "# TYPE tarvik_agent_last_poll_success_timestamp_seconds gauge\n"
      "tarvik_agent_last_poll_success_timestamp_seconds{" +
          l +
          "} 1766030123.25\n"
          "# HELP tarvik_agent_polls_total Polls of the coordinator by outcome: changed (200), "
          "not_modified (304), unknown_node (404), failed (anything else).\n"
          "# TYPE tarvik_agent_polls_total counter\n"
          "tarvik_agent_polls_total{" +
          l + ",outcome=\"changed\"} 2\ntarvik_agent_polls_total{" + l +
          ",outcome=\"not_modified\"} 1\ntarvik_agent_polls_total{" + l +
          ",outcome=\"unknown_node\"} 3\ntarvik_agent_polls_total{" + l +
          ",outcome=\"failed\"} 1\n"
          "# HELP tarvik_agent_applies_total Configurations put in force on the interface, by "
          "the way used (restart, or live: changed in place) and outcome.\n"
          "# TYPE tarvik_agent_applies_total counter\n"
          "tarvik_agent_applies_total{" +
          l + ",mode=\"restart\",outcome=\"ok\"} 1\ntarvik_agent_applies_total{" + l +
          ",mode=\"restart\",outcome=\"failed\"} 0\ntarvik_agent_applies_total{" + l +
          ",mode=\"live\",outcome=\"ok\"} 2\ntarvik_agent_applies_total{" + l +
          ",mode=\"live\",outcome=\"failed\"} 1\n"
          "# HELP tarvik_agent_last_apply_duration_seconds How long the last apply took, "
          "whether or not it succeeded.\n"
          "# TYPE tarvik_agent_last_apply_duration_seconds gauge\n"
          "tarvik_agent_last_apply_duration_seconds{" +
          l +
          "} 0.125\n"
          "# HELP tarvik_agent_last_apply_success_timestamp_seconds Unix time of the last "
          "successful apply; 0 before the first.\n"
          "# TYPE tarvik_agent_last_apply_success_timestamp_seconds gauge\n"
          "tarvik_agent_last_apply_success_timestamp_seconds{" +
          l +
          "} 1766030100.5\n"
          "# HELP tarvik_agent_apply_pending 1 while the newest snapshot is not in force: its "
          "apply failed and is tried again at the next poll.\n"
          "# TYPE tarvik_agent_apply_pending gauge\n"
          "tarvik_agent_apply_pending{" +
          l +
          "} 1\n"
          "# HELP tarvik_agent_peers Peers in force after the last successful apply, the hub "
          "not counted.\n"
          "# TYPE tarvik_agent_peers gauge\n"
          "tarvik_agent_peers{" +
          l +
          "} 12\n"
          "# HELP tarvik_agent_registrations_total Registrations again after the coordinator "
          "forgot this node (-rejoin); the one at start-up is not counted.\n"
          "# TYPE tarvik_agent_registrations_total counter\n"
          "tarvik_agent_registrations_total{" +
          l +
          "} 2\n"
          "# HELP tarvik_agent_start_time_seconds Unix time the agent started polling.\n"
          "# TYPE tarvik_agent_start_time_seconds gauge\n"
          "tarvik_agent_start_time_seconds{" +
          l + "} 1766030000\n");
}

}  // namespace
}  // namespace tarvik
