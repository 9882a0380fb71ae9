#pragma once

#include <string_view>

namespace tarvik {

// `s` without leading and trailing Unicode white space (the ASCII blanks and
// line ends, NEL, no-break space and the other space separators). A byte
// that is not valid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// A blank as HTTP fields and WireGuard's configuration reader know it: the
// space and the tab, and nothing else.
inline bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// `s` without leading and trailing blanks.
std::string_view trimBlanks(std::string_view s);

}  // namespace tarvik
