// How much one node's entry may hold, and how much an agent takes from a
// coordinator. The coordinator refuses a registration whose entry passes a
// bound here, and an agent leaves out of a snapshot a peer that passes one,
// so one node's entry never stops every other node from taking in the mesh;
// the bounds are chosen so that a whole /16 of the largest entries still
// fits every limit of the agents' reader, those of older agents included.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "proto/records.h"

namespace tarvik {

// The largest mesh: a /16, less its network address, its last address and
// the hub's.
inline constexpr size_t kMaxMeshNodes = 65'533;

// One entry: the bytes of any one text (a name, a key, an endpoint, a
// route) once decoded, its endpoints (the one the coordinator observed
// first, then those the node reported), the routes after its overlay
// address, and its whole Peer as the coordinator writes it, escapes and all.
inline constexpr size_t kMaxEntryText = 255;
inline constexpr size_t kMaxEndpoints = 8;
inline constexpr size_t kMaxRoutes = 4;
inline constexpr size_t kMaxEntryBytes = 1'000;
// Name, public key and overlay address, the endpoints, then allowed_ips:
// the overlay address again and the routes.
inline constexpr size_t kMaxEntryTexts = 3 + kMaxEndpoints + 1 + kMaxRoutes;

// What an agent takes from the coordinator, at most. A reply past these
// fails the exchange, a body past its cap as it arrives and a list, a text or
// a count of texts past its bound as it is read, so what a reply decodes to is
// bounded by these figures and not by what it describes; a peer that passes a
// bound inside its own entry is left out instead (it counts toward `texts`
// only as far as it was kept). A gzip body is held to the cap twice, as sent
// and as decoded.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;
inline constexpr readLimits kReplyLimits{
    .listItems = 65'536,  // peers, or the elements of any other list
    .texts = 1'048'576,   // sixteen for each peer of a full /16
    .textBytes = 4'096,   // a name, a key, an address
    .elementTexts = kMaxEntryTexts,
};

// The arithmetic, for a full /16: a snapshot holds kMaxMeshNodes entries (the
// poller's own and the others'), each in at most kMaxEntryBytes with a comma
// after it, inside a frame of at most 128 bytes ({"self": ,"peers":[ ],
// "hub_allowed_ips":["255.255.255.255/32"],"epoch": and 20 digits, } and a
// line feed): 128 + 65,533 x 1,001 = 65,598,661 bytes, within 67,108,864.
// Its texts: 16 for each entry and the hub's one range, 65,533 x 16 + 1 =
// 1,048,529, within 1,048,576. Its lists: 65,532 peers, 8 endpoints, 5
// allowed IPs, within 65,536; its texts of at most 255 bytes within 4,096.
inline constexpr size_t kMaxSnapshotFrame = 128;
static_assert(kMaxSnapshotFrame + kMaxMeshNodes * (kMaxEntryBytes + 1) <= kMaxReplyBody);
static_assert(kMaxMeshNodes * kMaxEntryTexts + 1 <= kReplyLimits.texts);
static_assert(kMaxMeshNodes - 1 <= kReplyLimits.listItems);
static_assert(kMaxEndpoints <= kReplyLimits.listItems && 1 + kMaxRoutes <= kReplyLimits.listItems);
static_assert(kMaxEntryText <= kReplyLimits.textBytes);

// The longest overlay address text, at which a registration's entry is
// measured, so that where the node lands in the range does not decide.
inline constexpr std::string_view kLongestOverlayIP = "255.255.255.255/32";
// The longest host text of an endpoint the coordinator may observe, at which
// an agent measures its entry before it registers.
inline constexpr std::string_view kLongestEndpointHost =
    "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]";

// Why an agent leaves `p` out of a snapshot: "name longer than 255 bytes"
// (likewise public_key, overlay_ip, endpoint, route), "more than 8
// endpoints", "more than 4 routes".
Error checkEntry(const Peer& p);

// The entry a registration makes, the node as the others see it: its name,
// key and routes from `req`, the overlay address it holds, given as the wire
// carries it, and `endpoints` as the coordinator lists them (the one it
// observed first). The one place a request becomes a Peer, so what the
// coordinator writes and what it measures before admitting are the same.
Peer toPeer(const RegisterRequest& req, std::string_view overlayIP,
            std::vector<std::string> endpoints);

// Why the coordinator refuses a registration: what checkEntry says of the
// entry it makes (toPeer), with `endpoints` as it lists them and at the longest
// overlay address, a route checkSubnet refuses, or the entry written longer
// than kMaxEntryBytes ("entry longer than 1000 bytes").
Error checkRegistration(const RegisterRequest& req, std::vector<std::string> endpoints);

}  // namespace tarvik
