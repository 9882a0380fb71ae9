// The text that Prometheus scrapes (exposition format 0.0.4): the
// coordinator's /metrics page and the agent's file for node_exporter's
// textfile collector are both written with this.
//
// A family is announced once, with its help and type, and its samples follow
// it. Label values may be outside text (an interface name from the command
// line): they are escaped as the format says (backslash, double quote, line
// feed) and bytes that are not UTF-8 become U+FFFD, so no value can end its
// label, start a sample of its own or make the page unreadable. Names and
// help texts are the program's own constants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvik {

struct metricLabel {
  std::string_view name;
  std::string_view value;
};

class metricsText {
 public:
  // "# HELP name help" and "# TYPE name type"; type is "counter", "gauge" or
  // "untyped".
  void family(std::string_view name, std::string_view type, std::string_view help);

  // One sample: name{label="value",...} value. Whole numbers are written
  // exactly, whatever their size; other values in the shortest form that
  // reads back the same.
  void sample(std::string_view name, std::initializer_list<metricLabel> labels, double value);
  void sample(std::string_view name, std::initializer_list<metricLabel> labels, uint64_t value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  void sample(std::string_view name, uint64_t value) { sample(name, {}, value); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::initializer_list<metricLabel> labels);
  std::string out_;
};

// A label value as the format quotes it, without the quotes.
std::string escapeLabelValue(std::string_view s);

// The Content-Type of the page.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tarvik
