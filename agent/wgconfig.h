// The text of the node's WireGuard configuration file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "agent/config.h"
#include "common/error.h"
#include "proto/records.h"

namespace tarvik {

// The first endpoint, or empty text when there is none. The coordinator
// lists the endpoint it observed first, and the agent keeps its order.
std::string firstEndpoint(const std::vector<std::string>& eps);

// The most text the snapshot adds to the file: its [Peer] sections and the
// hub's AllowedIPs, counted with the renderer's own lines, so a line added to
// a section is counted too. The rest comes from the node's own configuration
// and its registration, and is the same whatever the coordinator sends.
size_t snapshotTextSize(const MeshSnapshot& snap);

// Whether the snapshot, read from a reply of bodyBytes, writes no more than
// twice that of configuration: a peer the coordinator writes names all its
// fields, which takes more bytes in the body than its section takes in the
// file, so only a reply of empty records can fail this.
Error checkSnapshotText(const MeshSnapshot& snap, size_t bodyBytes);

// One [Interface] section, a [Peer] section per peer in snapshot order, and the
// relay hub as a last fallback peer when the registration named one.
std::string renderWireGuard(const config& cfg, const RegisterResponse& reg,
                            const MeshSnapshot& snap);

}  // namespace tarvik
