// The subnet a node advertises, checked before it leaves the node.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tarvik {

// Fails unless `text` is what WireGuard takes as one AllowedIPs entry: an
// IPv4 or IPv6 address, optionally followed by "/" and a decimal prefix
// length of at most 32 or 128, with blanks (spaces, tabs) around it allowed.
// The error reads `bad subnet "10.20.0.0/33": prefix length out of range`.
Error checkSubnet(std::string_view text);

}  // namespace tarvik
