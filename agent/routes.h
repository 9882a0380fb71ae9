// The routes of the interface in live mode: what `wg-quick up` would have
// put in the main table for the peers' allowed addresses, and the one
// `ip -batch` text that brings the kernel's routes there from what it holds.
//
// wg-quick (with no Table, as the agent writes its files) adds, for each
// allowed address `wg show <iface> allowed-ips` lists, longest prefix first,
// `ip route add <prefix> dev <iface>` in the main table, unless a route of
// the interface already covers it; right after its addresses are set, the
// only such routes are the ones the kernel made for those addresses. Here the
// kernel's routes ("proto kernel") are those, and every other route of the
// interface is one an earlier bring-up or plan added for an allowed address.
// Planning from what the kernel holds, not from the last file, makes a plan
// that failed half-way right on the next try.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// An address range, its host bits cleared, as WireGuard and the kernel keep it.
struct prefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // the first 4 bytes for IPv4
  int len = 0;
  auto operator<=>(const prefix&) const = default;
};

// "10.20.0.5/24", "10.20.0.5" (a host), "2001:db8::/32" or "default".
bool parsePrefix(std::string_view text, bool v6Default, prefix& out);
std::string prefixText(const prefix& p);  // "10.20.0.0/24"
bool covers(const prefix& outer, const prefix& inner);

// The prefixes of `wg show <iface> allowed-ips` ("<key>\t<prefix> <prefix>",
// or "(none)"), as wg-quick reads them.
std::vector<prefix> parseAllowedIPs(std::string_view wgOutput);

// The routes of `ip -4|-6 route show dev <iface>`, split into the kernel's own
// and the others.
struct ifaceRoutes {
  std::vector<prefix> kernel;
  std::vector<prefix> added;
};
void parseRouteList(std::string_view ipOutput, bool v6, ifaceRoutes& out);

// The lines of `ip -batch -` that make the interface's added routes exactly
// the allowed addresses not covered by a kernel route: new ones first, longest
// prefix first as wg-quick adds them, so a range that changes size is never
// left without a route, then the routes no allowed address asks for.
struct routePlan {
  std::string batch;
  size_t added = 0;
  size_t deleted = 0;
};
routePlan planRoutes(const std::string& iface, const ifaceRoutes& present,
                     const std::vector<prefix>& allowed);

}  // namespace tarvik
