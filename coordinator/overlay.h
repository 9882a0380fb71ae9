// The overlay range: the IPv4 network whose addresses the coordinator hands
// to nodes, and the text forms of its addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

// An IPv4 address, most significant byte first.
using ipv4 = std::array<uint8_t, 4>;

// A range reduced to its network address (host bits cleared) and prefix length.
struct cidr {
  ipv4 ip{};
  int ones = 0;
};

// Parses dotted-decimal IPv4 CIDR notation ("100.96.3.4/16"). A valid IPv6
// range is refused with its own reason, since the allocator serves IPv4 only.
Error parseOverlay(std::string_view text, cidr& out);

// "a.b.c.d".
std::string dotted(const ipv4& ip);

// The overlay range text: network address, "/" and the prefix length.
std::string cidrText(const cidr& c);

}  // namespace tarvik
