#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Percent-encoding: ASCII letters and digits and the bytes in keep stay as
// they are, a blank becomes + when blankAsPlus, and every other byte %XX in
// upper-case hex.
std::string percentEncode(std::string_view s, std::string_view keep, bool blankAsPlus);

// The reverse: "%XX" escapes decoded, and "+" as a blank when plusIsBlank.
// False for a "%" not followed by two hex digits.
bool percentDecode(std::string_view s, bool plusIsBlank, std::string& out);

// URL query-component escaping: letters, digits and -_.~ stay, a blank
// becomes +, every other byte %XX in upper-case hex. A base64 key thus
// travels with + as %2B, / as %2F and = as %3D.
inline std::string queryEscape(std::string_view s) {
  return percentEncode(s, "-_.~", /*blankAsPlus=*/true);
}

}  // namespace tarvik
