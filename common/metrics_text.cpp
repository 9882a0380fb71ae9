/*
 * Builds a metrics page by appending to the one string out_, so lines stand in the order of the
 * calls and family has to come just before its samples. A sample call has head write the name,
 * labels and separating space, then adds the number and line feed itself. Label values pass
 * through escapeLabelValue; names and types are copied as they are.
 */
#include "common/metrics_text.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace tarvik {

namespace {

// Help text: backslash and line feed escaped, as the format asks.
void appendHelp(std::string& out, std::string_view s) {
  // A double quote stays as it is, since help text is not quoted.
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

}  // namespace

std::string escapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '"')
        out += "\\\"";
      else if (c == '\n')
        out += "\\n";
      else
        out += static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    char32_t cp;
    const size_t n = decodeUTF8(s, cp);
    // Only the bad byte is dropped, so decoding resumes at the next one: FF C3 gives two U+FFFD,
    // and a valid character after a stray byte survives.
    if (n == 0) {
      out += kReplacementUTF8;
      s.remove_prefix(1);
    } else {
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

void metricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void metricsText::head(std::string_view name, std::initializer_list<metricLabel> labels) {
  out_ += name;
  if (labels.size() != 0) {
    out_ += '{';
    bool first = true;
    for (const metricLabel& l : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      out_ += escapeLabelValue(l.value);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void metricsText::sample(std::string_view name, std::initializer_list<metricLabel> labels,
                         uint64_t value) {
  head(name, labels);
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  out_ += '\n';
}

void metricsText::sample(std::string_view name, std::initializer_list<metricLabel> labels,
                         double value) {
  head(name, labels);
  // to_chars would write nan and inf, which are not the spellings wanted here.
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out_.append(buf, end);
  }
  out_ += '\n';
}

}  // namespace tarvik
