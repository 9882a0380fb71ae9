#include <gtest/gtest.h>

#include <string>

#include "agent/wgconfig.h"
#include "common/process.h"
#include "common/quote.h"
#include "common/subnet.h"
#include "common/testsubnets.h"

namespace tarvik {
namespace {

// The subnet check is judged by WireGuard on the other nodes: each text goes
// through our renderer into a peer section and `wg setconf` reads it. The
// interface name is too long to exist, so nothing is ever changed.
TEST(CheckSubnet, AgreesWithWireGuardsOwnReader) {
  std::string wg;
  if (lookPath("wg", wg)) GTEST_SKIP() << "no wg here";
  config cfg;
  RegisterResponse reg;
  for (const testing::SubnetCase& c : testing::kSubnetCases) {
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
