#include "agent/subnet.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/wgconfig.h"
#include "common/process.h"
#include "common/quote.h"

namespace tarvik {
namespace {

struct subnetCase {
  std::string text;
  std::string fault;  // empty: accepted
  // What another node's WireGuard makes of the text in its AllowedIPs; false
  // only where we refuse more than it does.
  bool wgReads;
};

const subnetCase kCases[] = {
    {"10.20.0.0/24", "", true},
    {"10.20.0.7", "", true},
    {"10.20.0.7/32", "", true},
    {"10.20.0.7/24", "", true},  // host bits set: WireGuard masks them
    {"10.20.0.0/024", "", true},
    {" 10.20.0.0/24\t", "", true},
    {"::", "", true},
    {"2001:db8::/32", "", true},
    {"FE80::ABCD/64", "", true},
    {"1:2:3:4:5:6:7:8/128", "", true},
    {"::ffff:10.20.0.1/96", "", true},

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
    {"0.0.0.0/1", "", true},

    // WireGuard would read these, but not as the one subnet that was meant.
    {"10.20. 0.0/24", "not an IP address", true},
    {"10.20.0.0/24 # office", "prefix length is not a number", true},
    {"10.20.0.0/24\n", "prefix length is not a number", true},
    {"10.1.0.0/24,10.2.0.0/24", "more than one subnet", true},
    {std::string("10.20.0.0\0/33", 13), "not an IP address", true},  // cut at the NUL
};

TEST(CheckSubnet, AcceptsOneAllowedIPEntryAndNamesTheFault) {
  for (const subnetCase& c : kCases) {
    Error err = checkSubnet(c.text);
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << quote(c.text) << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "bad subnet " + quote(c.text) + ": " + c.fault) << quote(c.text);
    }
  }
  // The line as the operator reads it, control bytes escaped.
  EXPECT_EQ(checkSubnet("10.20.0.0/33").message(),
            "bad subnet \"10.20.0.0/33\": prefix length out of range");
  EXPECT_EQ(checkSubnet("\x1b[2J10.20.0.0/24\n").message(),
            "bad subnet \"\\x1b[2J10.20.0.0/24\\n\": not an IP address");
}

// The judge that matters is WireGuard on the other nodes: each text goes
// through our renderer into a peer section and `wg setconf` reads it. The
// interface name is too long to exist, so nothing is ever changed.
TEST(CheckSubnet, AgreesWithWireGuardsOwnReader) {
  std::string wg;
  if (lookPath("wg", wg)) GTEST_SKIP() << "no wg here";
  config cfg;
  RegisterResponse reg;
  for (const subnetCase& c : kCases) {
    MeshSnapshot snap;
    Peer p;
    p.PublicKey = "g89Bh5z0o4KjUT/n1rYEG7t8C1qd0VsNRfe+99Pu7U4=";
    p.AllowedIPs = {"100.96.0.3/32", c.text};
    snap.Peers = {p};
    // Only the peer sections: [Interface] holds wg-quick's own keys.
    std::string conf = renderWireGuard(cfg, reg, snap);
    conf.erase(0, conf.find("[Peer]"));
    std::string output;
    // The run fails either way, on the missing interface; its output tells.
    (void)runProcess({.program = wg,
                      .args = {"setconf", "tarvik-no-such-interface", "/dev/stdin"},
                      .input = conf,
                      .capture = captureMode::combined},
                     output);
    bool read = output.find("Configuration parsing error") == std::string::npos;
    EXPECT_EQ(read, c.wgReads) << quote(c.text) << ": " << output;
    if (!checkSubnet(c.text)) {
      EXPECT_TRUE(read) << "accepted, but peers refuse " << quote(c.text);
    }
  }
}

}  // namespace
}  // namespace tarvik
