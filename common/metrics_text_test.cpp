/*
 * Checks whole pages and single label values against exact text, so a changed space, line feed or
 * order fails too. The first test covers families and both number overloads; the second sends
 * awkward label values through escapeLabelValue alone and then through sample.
 */
#include "common/metrics_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvik {
namespace {

TEST(MetricsText, FamiliesAndSamplesAreWrittenAsTheFormatSays) {
  metricsText m;
  m.family("tarvik_polls_total", "counter", "Polls answered.\nBy code \\ coding.");
  // The largest uint64_t: had it gone through double, its last digits would come out changed.
  m.sample("tarvik_polls_total", {{"code", "200"}, {"coding", "gzip"}},
           uint64_t{18446744073709551615u});
  m.sample("tarvik_polls_total", {{"code", "304"}, {"coding", "none"}}, uint64_t{0});
  m.family("tarvik_epoch", "gauge", "Mesh change counter.");
  // The overload without labels must leave out the braces altogether.
  m.sample("tarvik_epoch", uint64_t{7});
  m.family("x_seconds", "gauge", "h");
  m.sample("x_seconds", 0.25);
  m.sample("x_seconds", 1e21);
  m.sample("x_seconds", std::numeric_limits<double>::infinity());
  m.sample("x_seconds", -std::numeric_limits<double>::infinity());
  m.sample("x_seconds", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(m.text(),
            "# HELP tarvik_polls_total Polls answered.\\nBy code \\\\ coding.\n"
            "# TYPE tarvik_polls_total counter\n"
            "tarvik_polls_total{code=\"200\",coding=\"gzip\"} 18446744073709551615\n"
            "tarvik_polls_total{code=\"304\",coding=\"none\"} 0\n"
            "# HELP tarvik_epoch Mesh change counter.\n"
            "# TYPE tarvik_epoch gauge\n"
            "tarvik_epoch 7\n"
            "# HELP x_seconds h\n"
            "# TYPE x_seconds gauge\n"
            "x_seconds 0.25\n"
            "x_seconds 1e+21\n"
            "x_seconds +Inf\n"
            "x_seconds -Inf\n"
            "x_seconds NaN\n");
}

TEST(MetricsText, OutsideTextStaysInsideItsLabel) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"tarvik0", "tarvik0"},
      {"a\"} 1\nevil_metric 666", "a\\\"} 1\\nevil_metric 666"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // In the second row the quote and the line feed each become a backslash and a letter or quote,
    // so evil_metric stays inside the label and no second sample starts.
    EXPECT_EQ(escapeLabelValue(c.in), c.want) << c.in;
    metricsText m;
    // The same value through sample: escaping must happen exactly once, or the backslashes would
    // double.
    m.sample("tarvik_agent_peers", {{"iface", c.in}}, uint64_t{3});
    EXPECT_EQ(m.text(), "tarvik_agent_peers{iface=\"" + std::string(c.want) + "\"} 3\n");
  }
}

}  // namespace
}  // namespace tarvik
