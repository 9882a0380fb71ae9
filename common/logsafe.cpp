#include "common/logsafe.h"

#include <algorithm>

#include "common/digits.h"
#include "common/utf8.h"

namespace tarvik {

namespace {

// Escapes what logSafe escapes, line feeds and tabs too unless keepLines;
// stops before the first character that would take the text past `limit`.
std::string escapeFor(std::string_view s, size_t limit, bool keepLines) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  auto escape = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 15];
    }
  };
  // Whole characters or whole escapes only: the cut never splits either.
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    char32_t cp;
    size_t len = c < 0x80 ? 1 : decodeUTF8(s, cp);
    // C0 controls and DEL; C1 controls (U+0080 to U+009F, which terminals
    // take as CSI and friends); and bytes that are not UTF-8, which a
    // terminal in an 8-bit mode would read as C1 controls.
    bool control = ((c < 0x20 && !(keepLines && (c == '\n' || c == '\t'))) || c == 0x7F ||
                    len == 0 || (c == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F));
    size_t take = len == 0 ? 1 : len;
    if (out.size() + (control ? 4 * take : take) > limit) break;
    if (control) {
      escape(s.substr(0, take));
    } else {
      out.append(s.substr(0, take));
    }
    s.remove_prefix(take);
  }
  return out;
}

}  // namespace

std::string logSafe(std::string_view s) {
  return escapeFor(s, kLogSafeLimit, false);
}

std::string logSafeLines(std::string_view s) {
  return escapeFor(s, std::string_view::npos, true);
}

}  // namespace tarvik
