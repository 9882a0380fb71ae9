// The subnet a node advertises: checked by the agent before it leaves the
// node, and by the coordinator before it passes it on to every other node.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tarvik {

// The shortest prefix length a subnet may have, in either family: a /8 is
// the widest range a site routes (10.0.0.0/8, and fd00::/8, every unique
// local IPv6 address in use); anything wider takes a share of the Internet
// itself from every other node, as 0.0.0.0/1 takes half of IPv4.
inline constexpr uint64_t kMinSubnetPrefix = 8;

// Fails unless `text` is what WireGuard takes as one AllowedIPs entry and
// names the network it reads as: an IPv4 or IPv6 address, optionally
// followed by "/" and a decimal prefix length of at most 32 or 128 and at
// least kMinSubnetPrefix, with no address bits set past the prefix, and
// blanks (spaces, tabs) around it allowed.
// The error reads `bad subnet "10.20.0.0/33": prefix length out of range`.
Error checkSubnet(std::string_view text);

}  // namespace tarvik
