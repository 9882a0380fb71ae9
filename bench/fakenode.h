// Nodes that look like real ones to the coordinator, made from a number: a
// WireGuard-like public key, a name, two or three endpoints and, on some, a
// routed subnet. The same number always makes the same node, so a poll
// script and a registration driver agree on the keys without sharing state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/query.h"
#include "proto/records.h"

namespace tarvik {

// The base64 text of 32 bytes drawn from seed: 44 characters ending in "=",
// different for every seed.
std::string fakeKey(uint64_t seed);

// Node i's registration. variant changes one reported endpoint, so that a
// registration of a known key with another variant changes its entry.
RegisterRequest fakeNode(uint64_t i, std::string_view joinKey, int variant = 0);

// "/poll?pubkey=" and node i's escaped key.
std::string pollPath(uint64_t i);

}  // namespace tarvik
