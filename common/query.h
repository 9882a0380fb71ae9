#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// URL query-component escaping: letters, digits and -_.~ stay, a blank
// becomes +, every other byte %XX in upper-case hex. A base64 key thus
// travels with + as %2B, / as %2F and = as %3D.
std::string queryEscape(std::string_view s);

}  // namespace tarvik
