/*
 * Shows that the entry bounds and the agent's reply limits agree, by building the worst case and
 * reading it back. largestEntry supplies an entry of exactly the allowed size, which the first
 * test multiplies into a full mesh and the second pushes one byte over. The second test also
 * passes each bound of checkEntry in turn and compares the message.
 */
#include "common/entry_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/json.h"

namespace tarvik {
namespace {

// The largest entry a registration can make: every endpoint and route there
// may be, each as long as it comes, and a name of escapes that takes the
// written entry to exactly kMaxEntryBytes.
Peer largestEntry() {
  Peer p;
  p.PublicKey = std::string(44, 'K');
  p.OverlayIP = kLongestOverlayIP;
  p.Endpoints.push_back(std::string(kLongestEndpointHost) + ":65535");
  while (p.Endpoints.size() < kMaxEndpoints)
    p.Endpoints.push_back("255.255.255.255:65535");
  p.AllowedIPs.push_back(p.OverlayIP);
  while (p.AllowedIPs.size() < 1 + kMaxRoutes)
    p.AllowedIPs.push_back("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00/120");
  // Taken while the name is still empty, so what is left belongs to the name alone. With 400 bytes
  // left it would be 66 of "<" at six bytes each and 4 of "n".
  const size_t room = kMaxEntryBytes - toJSON(p).size();
  p.Name = std::string(room / 6, '<') + std::string(room % 6, 'n');  // "<" is written \u003c
  return p;
}

TEST(EntryLimits, AFullSixteenOfTheLargestEntriesFitsTheAgentsReader) {
  const Peer largest = largestEntry();
  ASSERT_EQ(toJSON(largest).size(), kMaxEntryBytes);
  ASSERT_FALSE(checkEntry(largest));
  RegisterRequest req{"k", largest.Name, largest.PublicKey, {}, {}, 65535, ""};
  // Skips the overlay address at the front, which toPeer puts back itself.
  req.Routes.assign(largest.AllowedIPs.begin() + 1, largest.AllowedIPs.end());
  Error err = checkRegistration(req, largest.Endpoints);
  ASSERT_FALSE(err) << err.message();

  MeshSnapshot worst;
  worst.Self = largest;
  // Self is the remaining node, so the snapshot holds kMaxMeshNodes entries in all.
  worst.Peers.assign(kMaxMeshNodes - 1, largest);
  worst.HubAllowedIPs = {std::string(kLongestOverlayIP)};
  // The longest an epoch can be written: a minus sign and 19 digits, the 20 characters the frame
  // allows for.
  worst.Epoch = INT64_MIN;
  const std::string body = toJSON(worst) + "\n";
  EXPECT_LE(body.size(), kMaxSnapshotFrame + kMaxMeshNodes * (kMaxEntryBytes + 1));
  EXPECT_LE(body.size(), kMaxReplyBody);

  MeshSnapshot got;
  std::vector<leftOutPeer> leftOut;
  err = fromJSON(body, got, kReplyLimits, &leftOut);
  ASSERT_FALSE(err) << err.message();
  // A peer past a bound is left out without failing the read, so success alone would not show that
  // all were kept.
  EXPECT_TRUE(leftOut.empty());
  EXPECT_EQ(got.Peers.size(), kMaxMeshNodes - 1);
  EXPECT_EQ(got.Peers.back(), largest);
  std::printf("[ figures ] a full /16 of the largest entries: %zu bytes of %zu, %zu texts of %zu\n",
              body.size(), kMaxReplyBody, kMaxMeshNodes * kMaxEntryTexts + 1, kReplyLimits.texts);
}

TEST(EntryLimits, EachBoundNamesWhatPassedIt) {
  const std::string longText(kMaxEntryText + 1, 'x');
  const std::string fits(kMaxEntryText, 'x');
  // Starts from an empty peer and lets the row fill one field, so no other bound can be the one
  // that answers.
  auto peer = [](auto fill) {
    Peer p;
    fill(p);
    return p;
  };
  struct Case {
    const char* what;
    Peer peer;
    const char* reason;  // empty: taken
  } cases[] = {
      {"every text at its bound",
       {fits, fits, fits, std::vector<std::string>(kMaxEndpoints, fits),
        std::vector<std::string>(1 + kMaxRoutes, fits)},
       ""},
      {"nothing at all", {}, ""},
      {"name", peer([&](Peer& p) { p.Name = longText; }), "name longer than 255 bytes"},
      {"key", peer([&](Peer& p) { p.PublicKey = longText; }), "public_key longer than 255 bytes"},
      {"address", peer([&](Peer& p) { p.OverlayIP = longText; }),
       "overlay_ip longer than 255 bytes"},
      {"endpoint", peer([&](Peer& p) {
         // The long text comes second, so the check has to look past the first item.
         p.Endpoints = {"a:1", longText};
       }),
       "endpoint longer than 255 bytes"},
      {"route", peer([&](Peer& p) {
         p.AllowedIPs = {"100.96.0.3/32", longText};
       }),
       "route longer than 255 bytes"},
      {"endpoints", peer([](Peer& p) { p.Endpoints.assign(kMaxEndpoints + 1, "a:1"); }),
       "more than 8 endpoints"},
      {"routes", peer([](Peer& p) { p.AllowedIPs.assign(kMaxRoutes + 2, "10.0.0.0/8"); }),
       "more than 4 routes"},
  };
  for (const Case& c : cases) {
    Error err = checkEntry(c.peer);
    EXPECT_EQ(err ? err.message() : "", c.reason) << c.what;
  }

  // A registration is held to the same, and to its written size: one byte
  // over is refused.
  Peer largest = largestEntry();
  // One more plain letter adds one byte, making 1001, while the name itself stays within its own
  // bound.
  RegisterRequest req{"k", largest.Name + "n", "K", {}, {}, 51820, ""};
  req.PublicKey = largest.PublicKey;
  req.Routes.assign(largest.AllowedIPs.begin() + 1, largest.AllowedIPs.end());
  EXPECT_EQ(checkRegistration(req, largest.Endpoints).message(), "entry longer than 1000 bytes");
  // The entry is now too long and has five routes. The route count is reported because checkEntry
  // runs before the entry is measured.
  req.Routes.push_back("10.0.0.0/8");
  EXPECT_EQ(checkRegistration(req, largest.Endpoints).message(), "more than 4 routes");
  // A /1 keeps only the first bit, and 10 is 00001010 in binary, so bits are set beyond it.
  req.Routes = {"10.20.0.0/1"};
  EXPECT_EQ(checkRegistration(req, {}).message(),
            "bad subnet \"10.20.0.0/1\": host bits set past the prefix length");
}

}  // namespace
}  // namespace tarvik
