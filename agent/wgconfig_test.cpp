#include "agent/wgconfig.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tarvik {
namespace {

config speedConfig() {
  config cfg;
  cfg.privKey = "PRIV=";
  cfg.listenPort = 51820;
  cfg.profile = "speed";
  return cfg;
}

RegisterResponse hubReply() {
  RegisterResponse reg;
  reg.OverlayIP = "100.96.0.2/32";
  reg.OverlayCIDR = "100.96.0.0/16";
  reg.HubPublicKey = "HUB=";
  reg.HubEndpoint = "198.51.100.7:51820";
  return reg;
}

Peer peer(std::string name, std::string key, std::vector<std::string> allowed,
          std::vector<std::string> eps) {
  Peer p;
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.OverlayIP = allowed.empty() ? "" : allowed.front();
  p.AllowedIPs = std::move(allowed);
  p.Endpoints = std::move(eps);
  return p;
}

MeshSnapshot twoPeers() {
  MeshSnapshot snap;
  snap.HubAllowedIPs = {"100.96.0.0/16"};
  snap.Peers = {peer("branch-2", "B2=", {"100.96.0.3/32", "10.20.0.0/24"},
                     {"203.0.113.5:51820", "192.168.1.20:51820"}),
                peer("laptop", "LAP=", {"100.96.0.4/32"}, {})};
  return snap;
}

const char kWorkedExample[] =
    "# TarvikVPN \xE2\x80\x94 generated, do not edit by hand\n"
    "[Interface]\n"
    "PrivateKey = PRIV=\n"
    "Address = 100.96.0.2/32\n"
    "ListenPort = 51820\n"
    "\n"
    "[Peer] # branch-2\n"
    "PublicKey = B2=\n"
    "AllowedIPs = 100.96.0.3/32, 10.20.0.0/24\n"
    "Endpoint = 203.0.113.5:51820\n"
    "PersistentKeepalive = 25\n"
    "\n"
    "[Peer] # laptop\n"
    "PublicKey = LAP=\n"
    "AllowedIPs = 100.96.0.4/32\n"
    "PersistentKeepalive = 25\n"
    "\n"
    "[Peer] # relay-hub (fallback)\n"
    "PublicKey = HUB=\n"
    "AllowedIPs = 100.96.0.0/16\n"
    "Endpoint = 198.51.100.7:51820\n"
    "PersistentKeepalive = 25\n";

const char kHeader[] =
    "# TarvikVPN \xE2\x80\x94 generated, do not edit by hand\n"
    "[Interface]\n"
    "PrivateKey = PRIV=\n"
    "Address = 100.96.0.2/32\n"
    "ListenPort = 51820\n";

TEST(RenderWireGuard, WorkedExample) {
  std::string text = renderWireGuard(speedConfig(), hubReply(), twoPeers());
  EXPECT_EQ(text, kWorkedExample);
  EXPECT_EQ(text.find('\n') + 1, 47u) << "the first line is 47 bytes with its line feed";
}

TEST(RenderWireGuard, KeepaliveIsShorterOnlyForExactlyResilience) {
  struct Case {
    std::string profile;
    std::string want;
  } cases[] = {
      {"resilience", "PersistentKeepalive = 15\n"}, {"speed", "PersistentKeepalive = 25\n"},
      {"both", "PersistentKeepalive = 25\n"},       {"", "PersistentKeepalive = 25\n"},
      {"Resilience", "PersistentKeepalive = 25\n"}, {"resilience ", "PersistentKeepalive = 25\n"},
  };
  for (const Case& c : cases) {
    config cfg = speedConfig();
    cfg.profile = c.profile;
    std::string text = renderWireGuard(cfg, hubReply(), twoPeers());
    // Both peers and the hub carry the same value.
    size_t count = 0;
    for (size_t at = text.find(c.want); at != std::string::npos; at = text.find(c.want, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 3u) << "profile \"" << c.profile << "\"";
  }
}

TEST(RenderWireGuard, SectionsFollowTheirRules) {
  MeshSnapshot none;
  none.HubAllowedIPs = {"100.96.0.0/16"};
  RegisterResponse noHub = hubReply();
  noHub.HubPublicKey.clear();
  RegisterResponse hubWithoutEndpoint = hubReply();
  hubWithoutEndpoint.HubEndpoint.clear();
  MeshSnapshot emptyHubRange;

  struct Case {
    const char* what;
    RegisterResponse reg;
    MeshSnapshot snap;
    std::string wantAfterHeader;
  } cases[] = {
      {"no peers and no hub: the five lines alone", noHub, none, ""},
      {"hub endpoint without hub key: no hub section", hubWithoutEndpoint, none, ""},
      {"hub with an empty range still gets its section", hubReply(), emptyHubRange,
       "\n[Peer] # relay-hub (fallback)\nPublicKey = HUB=\nAllowedIPs = \n"
       "Endpoint = 198.51.100.7:51820\nPersistentKeepalive = 25\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderWireGuard(speedConfig(), c.reg, c.snap), kHeader + c.wantAfterHeader) << c.what;
  }
}

TEST(RenderWireGuard, PeerSections) {
  RegisterResponse noHub = hubReply();
  noHub.HubEndpoint.clear();
  struct Case {
    const char* what;
    Peer peer;
    std::string want;
  } cases[] = {
      {"only the first endpoint counts, and an empty one means none",
       peer("a", "K", {"100.96.0.9/32"}, {"", "203.0.113.9:1"}),
       "\n[Peer] # a\nPublicKey = K\nAllowedIPs = 100.96.0.9/32\nPersistentKeepalive = 25\n"},
      {"empty name and empty allowed list keep their trailing blanks", peer("", "K", {}, {}),
       "\n[Peer] # \nPublicKey = K\nAllowedIPs = \nPersistentKeepalive = 25\n"},
      {"line breaks inside values are dropped, so no value makes a line of its own",
       peer("evil\n[Interface]\r\nPrivateKey = x", "K\n", {"100.96.0.9/32\r\n", "\n10.0.0.0/8"},
            {"203.0.113.9\n:1"}),
       "\n[Peer] # evil[Interface]PrivateKey = x\nPublicKey = K\n"
       "AllowedIPs = 100.96.0.9/32, 10.0.0.0/8\nEndpoint = 203.0.113.9:1\n"
       "PersistentKeepalive = 25\n"},
      {"an endpoint of only a line feed is not empty as received",
       peer("b", "K", {"100.96.0.9/32"}, {"\n"}),
       "\n[Peer] # b\nPublicKey = K\nAllowedIPs = 100.96.0.9/32\nEndpoint = \n"
       "PersistentKeepalive = 25\n"},
  };
  for (const Case& c : cases) {
    MeshSnapshot snap;
    snap.Peers = {c.peer};
    EXPECT_EQ(renderWireGuard(speedConfig(), noHub, snap), kHeader + c.want) << c.what;
  }
}

TEST(RenderWireGuard, OwnValuesLoseLineBreaksToo) {
  config cfg = speedConfig();
  cfg.privKey = "PRIV\n=";
  RegisterResponse reg = hubReply();
  reg.OverlayIP = "100.96.0.2/32\r\n";
  reg.HubPublicKey = "HUB\n=";
  reg.HubEndpoint = "198.51.100.7:51820\n";
  MeshSnapshot snap;
  snap.HubAllowedIPs = {"100.96.0.0/16\n", "x"};
  EXPECT_EQ(renderWireGuard(cfg, reg, snap),
            std::string(kHeader) +
                "\n[Peer] # relay-hub (fallback)\nPublicKey = HUB=\nAllowedIPs = 100.96.0.0/16, x\n"
                "Endpoint = 198.51.100.7:51820\nPersistentKeepalive = 25\n");
}

// The client refuses a snapshot whose text here would pass twice its size in
// the reply. The figure must bound what the snapshot really adds to the file,
// to the byte when no value holds a line break, and a snapshot as the
// coordinator writes it (every field named, even empty ones) must always fit,
// however bare or odd its peers.
TEST(SnapshotTextSize, BoundsTheFileAndFitsTwiceTheWrittenSnapshot) {
  MeshSnapshot bare;
  bare.Peers.resize(1000);
  MeshSnapshot routes;
  routes.HubAllowedIPs = std::vector<std::string>(100, "::/0");
  routes.Peers = {peer("", "K", std::vector<std::string>(100, "::/0"), {"1.2.3.4:5"})};
  MeshSnapshot odd;
  odd.Peers = {peer(std::string(100, '\xff'), "\r\n\r\n", {"\n", "<&>"}, {"\xff\xfe", "x"}),
               peer("\u2028", "K", {"\x01"}, {})};
  const struct {
    MeshSnapshot snap;
    bool lineBreaks;  // in some value, which the file leaves out
  } cases[] = {
      {MeshSnapshot{}, false}, {twoPeers(), false}, {bare, false}, {routes, false}, {odd, true}};
  const std::string alone = renderWireGuard(speedConfig(), hubReply(), MeshSnapshot{});
  for (const auto& [snap, lineBreaks] : cases) {
    const size_t bound = snapshotTextSize(snap);
    const size_t added = renderWireGuard(speedConfig(), hubReply(), snap).size() - alone.size();
    EXPECT_LE(added, bound) << toJSON(snap);
    if (!lineBreaks) {
      EXPECT_EQ(added, bound) << toJSON(snap);
    }
    EXPECT_LE(bound, 2 * toJSON(snap).size()) << toJSON(snap);
  }
}

}  // namespace
}  // namespace tarvik
