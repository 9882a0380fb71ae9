// The poll path: how the reply to a poll is made from bytes stored once,
// and what bounds the memory of replies still being sent.
//
// Blocks. A registration encodes the node's Peer once (handleRegister in
// coordinator.cpp) into the entry table (table.h): blocks of about 256 KiB,
// each a run of entries followed by commas. A block is never changed; a
// change writes a new copy of the one block it touches. Full blocks live in
// memory files, so the kernel sends them by reference (sendfile).
//
// Views and versions. Every change to the entries raises the table's
// version. The first poll after a change takes a view, the list of the
// table's block pointers, under the coordinator lock; later polls share it
// until the next change. A poll's ETag names the run, the epoch and the
// version (coordinator::etagOf), so a poll that names it is answered 304
// without a view.
//
// What a reply holds. snapshotReply lays the MeshSnapshot out as slices: the
// writer's framing, the node's own entry, the runs of blocks around it, and
// a small tail written per poll (hub route, epoch). The reply keeps the view
// alive (httpResponse::keep) and names its version (keepVersion); the server
// sends the slices in order and lets the view go with the last byte. No poll
// copies a block.
//
// The budget. A block no table holds any more is superseded, alive only for
// replies still being sent (supersededBlockBytes). The server is handed that
// count and kMaxSupersededBytes as its reply budget: past it, the connections
// sending the oldest version are reset (replyBudget in http_server.h).
//
// To change what a poll returns: the record and its field table are in
// proto/records.h; a node's part is encoded at registration (toPeer in
// coordinator.cpp), the per-poll tail below (snapshotReply), the framing
// around the entries in common/json (kSnapshotFraming); coordinator_test's
// Poll tests hold the bytes to appendJSON of the whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "coordinator/http.h"
#include "coordinator/table.h"

namespace tarvik {

// Superseded blocks that replies still being sent may keep alive: a few
// versions of the largest mesh. Past it the oldest go, with their connections.
constexpr size_t kMaxSupersededBytes = size_t(64) << 20;

// The snapshot for the node whose entry is at `self` in `view`: its own entry,
// every other entry as its peers, the hub's allowed IPs and the epoch, byte
// for byte what the writer makes of the whole MeshSnapshot, line feed added;
// with gzip, those bytes as one gzip stream. The reply keeps the view alive
// until it is sent.
httpResponse snapshotReply(std::shared_ptr<const tableView> view, entryPlace self,
                           const std::string& hubAllowedIP, int64_t epoch, std::string etag,
                           bool gzip = false);

}  // namespace tarvik
