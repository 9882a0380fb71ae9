// Text shown in double quotes inside a message, so that whatever it holds
// reads on one line and shows every byte.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// `s` in double quotes, readable on one line: a quote and a backslash get a
// backslash before them, the controls that have one take their letter escape
// (\n, \t, ...) and other bytes below 0x20, DEL and bytes that are not UTF-8
// become \xHH; characters that would not show (other controls, separators
// but the blank, format and private-use characters) become \uHHHH or
// \UHHHHHHHH, and the rest of UTF-8 stays as it is.
std::string quote(std::string_view s);

}  // namespace tarvik
