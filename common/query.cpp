/*
 * Percent-encodes and decodes text in a single pass over its bytes, without regard to character
 * boundaries, so a two-byte UTF-8 character becomes two escapes.
 */
#include "common/query.h"

#include "common/digits.h"

namespace tarvik {

std::string percentEncode(std::string_view s, std::string_view keep, bool blankAsPlus) {
  std::string out;
  // The worst case, where each byte turns into a three-character escape.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(char(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

bool percentDecode(std::string_view s, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: for "%4", i + 2 equals the size 2 and decoding fails, leaving
      // in out what came before.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace tarvik
