// ASCII letter case, as HTTP field names, tokens and URL schemes compare:
// A to Z against a to z, and no other byte.
#pragma once

#include <string_view>

namespace tarvik {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

inline bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (asciiLower(s[i]) != asciiLower(prefix[i])) return false;
  return true;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

}  // namespace tarvik
