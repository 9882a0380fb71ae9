#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Longest text, in bytes, that logSafe lets through.
inline constexpr size_t kLogSafeLimit = 1024;

// Text from outside (a coordinator's reply, a node's name), made fit for our log: control bytes
// (below 0x20, and 0x7F), C1 control characters and bytes that are not
// UTF-8 become \xNN so that it can neither start a forged log line nor drive
// the terminal, and it is cut to kLogSafeLimit bytes.
std::string logSafe(std::string_view s);

// Output of the outside tools, which may quote what a coordinator sent (wg
// echoes a key it cannot read): escaped like logSafe, but its line feeds and
// tabs are kept and nothing is cut.
std::string logSafeLines(std::string_view s);

}  // namespace tarvik
