// The text of the node's WireGuard configuration file.
#pragma once

#include <string>
#include <vector>

#include "agent/config.h"
#include "proto/records.h"

namespace tarvik {

// The first endpoint, or empty text: the coordinator puts the one it
// observed first, and nothing here second-guesses that order.
std::string bestEndpoint(const std::vector<std::string>& eps);

// One [Interface] section, a [Peer] section per peer in snapshot order, and the
// relay hub as a last fallback peer when the registration named one.
std::string renderWireGuard(const config& cfg, const RegisterResponse& reg,
                            const MeshSnapshot& snap);

}  // namespace tarvik
