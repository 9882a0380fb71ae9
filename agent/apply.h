// Putting a rendered configuration into force on the interface.
#pragma once

#include <string>

#include "common/error.h"

namespace tarvik {

// Writes `conf` to DIR/IFACE.conf (created 0600; an existing file keeps its
// permission and owner), then restarts the interface with `wg-quick down`
// and `wg-quick up`. The error of a failed start carries the tool's output.
Error applyWireGuard(const std::string& dir, const std::string& iface, const std::string& conf);

}  // namespace tarvik
