// Writing to a descriptor, and the system's error texts as they read inside
// a message ("open /etc/wireguard/x.key: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

// Writes `data` in full to `fd`, going on after a partial write and after an
// interrupted one. The error reads "write: REASON" and carries the errno value.
Error writeAll(int fd, std::string_view data);

// The system's reason for errno value `err`, all in lower case ("no such
// file or directory").
std::string errnoText(int err);

// A reason text the system wrote as a sentence of its own ("Address already
// in use"), its first letter lowered to read inside a message.
std::string inSentence(std::string reason);

}  // namespace tarvik
