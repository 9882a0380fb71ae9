// Digits as the wire formats write them: hexadecimal in escapes (URLs, JSON,
// log quoting) and chunk sizes, decimal in lengths, ports and prefixes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// 0 to 15 for 0-9, a-f and A-F; -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `s` is one or more ASCII digits and nothing else (no sign, no blank).
inline bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of the digits `s` (isDecimal), or `cap` when it is `cap` or more:
// no number of digits, leading zeros included, can overflow.
inline uint64_t decimalValue(std::string_view s, uint64_t cap) {
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + uint64_t(c - '0');
    if (v >= cap) return cap;
  }
  return v;
}

}  // namespace tarvik
