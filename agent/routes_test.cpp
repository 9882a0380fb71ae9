/*
 * Checks route planning and prefix parsing on literal text, without running `ip` or `wg`. The
 * planning test sends the two route listings and the allowed-ips text through their parsers and
 * compares the resulting batch byte for byte, so the order of its lines counts as much as their
 * content. The prefix test covers the layer beneath: which texts parse, how they print once host
 * bits are cleared, and which range contains which.
 */
#include "agent/routes.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

// Before: what `ip -4|-6 route show dev tarvik0` lists; after: what
// `wg show tarvik0 allowed-ips` lists once the new peers are in force.
TEST(PlanRoutes, BringsTheInterfaceRoutesToTheAllowedAddresses) {
  struct Case {
    const char* what;
    std::string ip4, ip6, wgShow;
    std::string want;
  } cases[] = {
      {"nothing changed",
       "100.96.0.5 proto boot scope link \n100.96.0.0/16 proto boot scope link \n", "",
       "k1=\t100.96.0.5/32\nhub=\t100.96.0.0/16\n", ""},
      {"a join: its address and subnet, longest first",
       "100.96.0.5 proto boot scope link \n100.96.0.0/16 proto boot scope link \n", "",
       "k1=\t100.96.0.5/32\nk2=\t10.20.0.0/24 100.96.0.6/32\nhub=\t100.96.0.0/16\n",
       "route add 100.96.0.6/32 dev tarvik0\nroute add 10.20.0.0/24 dev tarvik0\n"},
      {"a removal",
       "100.96.0.5 proto boot scope link \n100.96.0.6 proto boot scope link \n"
       "10.20.0.0/24 proto boot scope link \n",
       "", "k1=\t100.96.0.5/32\n",
       "route del 100.96.0.6/32 dev tarvik0\nroute del 10.20.0.0/24 dev tarvik0\n"},
      {"a subnet that grows: the new range is in before the old one goes",
       "100.96.0.5 proto boot scope link \n10.20.0.0/24 proto boot scope link \n", "",
       "k1=\t100.96.0.5/32 10.20.0.0/16\n",
       "route add 10.20.0.0/16 dev tarvik0\nroute del 10.20.0.0/24 dev tarvik0\n"},
      {"what the interface's own address covers is the kernel's route, left alone",
       "100.96.0.0/16 proto kernel scope link src 100.96.0.3 \n", "",
       "k1=\t100.96.0.5/32\nk2=\t10.20.0.0/24\n", "route add 10.20.0.0/24 dev tarvik0\n"},
      {"host bits as the coordinator passed them, and a listed twice", "", "",
       "k1=\t10.20.0.7/24\nk2=\t10.20.0.0/24 100.96.0.6/32\nk3=\t(none)\n",
       "route add 100.96.0.6/32 dev tarvik0\nroute add 10.20.0.0/24 dev tarvik0\n"},
      {"IPv6, beside the link-local route of the kernel", "100.96.0.5 proto boot scope link \n",
       "fd00:1::/64 proto boot metric 1024 pref medium\n"
       "fe80::/64 proto kernel metric 256 pref medium\n",
       "k1=\t100.96.0.5/32 fd00:2::/64\n",
       "route add fd00:2::/64 dev tarvik0\nroute del fd00:1::/64 dev tarvik0\n"},
      {"a route another tool put on the interface goes, as at a restart",
       "192.0.2.0/24 proto static scope link \n", "", "", "route del 192.0.2.0/24 dev tarvik0\n"},
  };
  for (const Case& c : cases) {
    ifaceRoutes present;
    parseRouteList(c.ip4, false, present);
    parseRouteList(c.ip6, true, present);
    routePlan plan = planRoutes("tarvik0", present, parseAllowedIPs(c.wgShow));
    EXPECT_EQ(plan.batch, c.want) << c.what;
    size_t lines = std::count(c.want.begin(), c.want.end(), '\n');
    EXPECT_EQ(plan.added + plan.deleted, lines) << c.what;
  }
}

TEST(Prefix, ReadsWhatWireGuardAndTheKernelPrint) {
  struct Case {
    std::string text;
    bool ok;
    std::string canonical;
  } cases[] = {
      {"10.20.0.5/24", true, "10.20.0.0/24"},
      {"10.20.0.5", true, "10.20.0.5/32"},
      {"10.20.0.5/0", true, "0.0.0.0/0"},
      {"default", true, "0.0.0.0/0"},
      {"2001:db8::1/33", true, "2001:db8::/33"},
      {"10.20.0.5/33", false, ""},
      {"10.20.0.5/", false, ""},
      {"10.20.0/24", false, ""},
      {"unreachable", false, ""},
  };
  // v6Default is false throughout, which is why "default" is expected as the IPv4 range.
  for (const Case& c : cases) {
    prefix p;
    ASSERT_EQ(parsePrefix(c.text, false, p), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(prefixText(p), c.canonical) << c.text;
    }
  }
  prefix wide, narrow, other;
  ASSERT_TRUE(parsePrefix("100.96.0.0/16", false, wide));
  ASSERT_TRUE(parsePrefix("100.96.7.1", false, narrow));
  ASSERT_TRUE(parsePrefix("100.97.0.0/24", false, other));
  EXPECT_TRUE(covers(wide, narrow));
  EXPECT_FALSE(covers(narrow, wide));
  EXPECT_FALSE(covers(wide, other));
}

}  // namespace
}  // namespace tarvik
