#include "common/logsafe.h"

#include <algorithm>

namespace tarvik {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (overlong forms
// and surrogates count as invalid), or 0.
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char cc = b(i);
    if (i == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
  }
  return len;
}

// Escapes what logSafe escapes, line feeds and tabs too unless keepLines;
// stops before the first character that would take the text past `limit`.
std::string escapeFor(std::string_view s, size_t limit, bool keepLines) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(s.size(), limit));
  auto escape = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  };
  // Whole characters or whole escapes only: the cut never splits either.
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    size_t len = c < 0x80 ? 1 : utf8Length(s);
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
