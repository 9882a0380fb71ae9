// Subnet texts and what the subnet check says of each: the one table that
// the agent's start-up, its renderer under WireGuard's own reader, and the
// coordinator's registration all run.
#pragma once

#include <string>

namespace tarvik::testing {

struct SubnetCase {
  std::string text;
  std::string fault;  // empty: accepted
  // What another node's WireGuard makes of the text in its AllowedIPs; false
  // only where we refuse more than it does.
  bool wgReads;
};

inline const SubnetCase kSubnetCases[] = {
    {"10.20.0.0/24", "", true},
    {"10.20.0.7", "", true},
    {"10.20.0.7/32", "", true},
    {"10.20.0.0/024", "", true},
    {" 10.20.0.0/24\t", "", true},
    {"10.0.0.0/8", "", true},
    {"::", "", true},
    {"2001:db8::/32", "", true},
    {"FE80:0:0:ABCD::/64", "", true},
    {"fd00::/8", "", true},
    {"1:2:3:4:5:6:7:8/128", "", true},
    {"::ffff:10.20.0.0/112", "", true},

    {"10.20.0.0/33", "prefix length out of range", false},
    {"::1/129", "prefix length out of range", false},
    {"::ffff:10.20.0.1/129", "prefix length out of range", false},
    {"10.20.0.0/0033", "prefix length out of range", false},
    {"10.20.0.0/99999999999999999999999", "prefix length out of range", false},
    {"10.20.0.0/", "prefix length is not a number", false},
    {"10.20.0.0/24x", "prefix length is not a number", false},
    {"10.20.0.0/+24", "prefix length is not a number", false},
    {"10.20.0.0/-0", "prefix length is not a number", false},
    {"10.20.0.0/32/1", "prefix length is not a number", false},
    {"10.20.0/24x", "not an IP address", false},
    {"10.20.0/24", "not an IP address", false},
    {"010.20.0.0/24", "not an IP address", false},
    {"256.0.0.0", "not an IP address", false},
    {"0x0a.0.0.0", "not an IP address", false},
    {"office-lan", "not an IP address", false},
    {"1::2::3", "not an IP address", false},
    {"1:2:3:4:5:6:7:8:9", "not an IP address", false},
    {"fe80::1%eth0", "not an IP address", false},
    {"[::1]/128", "not an IP address", false},
    {"\u00A010.20.0.0/24", "not an IP address", false},  // a no-break space before
    {"", "no address", false},
    {" \t ", "no address", false},

    // A default route would take every node's traffic, whatever the address.
    {"0.0.0.0/0", "prefix length 0 takes every address", true},
    {"::/0", "prefix length 0 takes every address", true},
    {"10.20.0.0/0", "prefix length 0 takes every address", true},
    {"2001:db8::/00", "prefix length 0 takes every address", true},

    // WireGuard masks the address to its prefix: these name wider or other
    // networks than they read as, a slipped digit taking half of IPv4.
    {"10.20.0.0/1", "host bits set past the prefix length", true},
    {"10.20.0.7/24", "host bits set past the prefix length", true},
    {"10.20.0.1/31", "host bits set past the prefix length", true},
    {"FE80::ABCD/64", "host bits set past the prefix length", true},
    {"::ffff:10.20.0.1/96", "host bits set past the prefix length", true},
    {"fd12:3456::/4", "host bits set past the prefix length", true},
    {"0.0.0.0/1", "prefix length shorter than 8", true},
    {"8.0.0.0/7", "prefix length shorter than 8", true},
    {"fc00::/7", "prefix length shorter than 8", true},
    {"::/1", "prefix length shorter than 8", true},

    // WireGuard would read these, but not as the one subnet that was meant.
    {"10.20. 0.0/24", "not an IP address", true},
    {"10.20.0.0/24 # office", "prefix length is not a number", true},
    {"10.20.0.0/24\n", "prefix length is not a number", true},
    {"10.1.0.0/24,10.2.0.0/24", "more than one subnet", true},
    {std::string("10.20.0.0\0/33", 13), "not an IP address", true},  // cut at the NUL
};

}  // namespace tarvik::testing
