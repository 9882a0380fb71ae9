// The field syntax of HTTP that the request reader and the fields it hands
// on share (RFC 9110 section 5.6): tokens, and comma-separated lists.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/trim.h"

namespace tarvik {

inline bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

inline bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(c); });
}

// Calls f with each non-empty element of a comma-separated list, trimmed.
template <class F>
void forEachElement(std::string_view list, F f) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = trimBlanks(list.substr(0, comma));
    if (!e.empty()) f(e);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

}  // namespace tarvik
