/*
 * Makes text fit for one log line: control bytes become hex escapes such as \x0a, and the result
 * never grows past kLogSafeLimit bytes.
 */
#include "agent/logsafe.h"

#include <algorithm>

namespace tarvik {

std::string logSafe(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(s.size(), kLogSafeLimit));
  bool cut = false;
  for (unsigned char c : s) {
    bool control = c < 0x20 || c == 0x7F;
    // An escape counts as four bytes, so it goes in whole or not at all.
    if (out.size() + (control ? 4 : 1) > kLogSafeLimit) {
      cut = true;
      break;
    }
    if (control) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!cut) return out;
  // The cut must not leave the first bytes of a UTF-8 character at the end.
  size_t i = out.size();
  size_t cont = 0;
  while (i > 0 && cont < 3 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++cont;
  }
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(out[i - 1]);
    // Continuation bytes the lead calls for: after E2 82, want is 2 and cont is 1, so both bytes
    // go.
    size_t want = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (lead >= 0xC0 && cont < want) out.resize(i - 1);
  }
  return out;
}

}  // namespace tarvik
