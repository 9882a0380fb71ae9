// Writing to a descriptor.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

// Writes `data` in full to `fd`, going on after a partial write and after an
// interrupted one. The error reads "write: REASON" and carries the errno value.
Error writeAll(int fd, std::string_view data);

}  // namespace tarvik
