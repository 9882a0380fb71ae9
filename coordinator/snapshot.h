// The poll path: how the reply to a poll is made from bytes stored once,
// and what bounds the memory of replies still being sent.
//
// Blocks. A registration encodes the node's Peer once (handleRegister in
// coordinator.cpp; with a state file, registerDurably in durable.cpp, which
// saves those same bytes) into the entry table (table.h): blocks of about 256 KiB,
// each a run of entries followed by commas. A block is never changed; a
// change writes a new copy of the one block it touches. Full blocks live in
// memory files (stored_bytes.h), so the kernel sends them by reference
// (sendfile).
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
// gzip. A poll whose Accept-Encoding admits gzip (accept_encoding.h) gets
// the same bytes as one gzip stream, built the same way (gzip_stream.h).
// Each block version has gzip pieces (block_gzip.h), made once, by the first
// such poll that needs them: every byte but its last comma, in pieces of
// about 16 KiB that each start where an entry does and stand alone (no
// reference back into the piece before, a sync flush at the end), then the
// comma on its own. A version that replaced another starts from the
// other's pieces: the table tells it how many bytes at the front and at the
// end the two have in common (the bytes before and after the entries a
// change touched), the pieces wholly within those are taken as they lie,
// those at the end with their places moved by the change's growth, and only
// the bytes between are compressed; so a change costs a piece or two (a
// merge: the block merged in), not a block, and a version no poll asked for
// hands its starting point on to the next.
// A reply is the gzip header; the framing and the node's own entry, made
// per poll and sent as stored (uncompressed) deflate blocks; every other
// block's pieces as they lie, with the comma piece or, for the block that
// ends the list, without; of the poller's own block, the pieces before and
// after the one that holds its entry as they lie, and that one sent stored
// without the entry and one comma; the tail stored; and the end: the CRC-32
// joined from the pieces' own CRCs (kept with them) and the length. So a
// poll compresses nothing: it copies at most a piece and a few hundred
// bytes. The tag has "-gzip" at its end, a poll naming either tag of the
// current bytes is answered 304, and the identity reply is what it was.
//
// The budget. A block no table holds any more is superseded, alive only for
// replies still being sent (supersededBlockBytes in stored_bytes.h), its
// gzip pieces counted with it once they are made, and their memory files
// with the others'. The server is handed that count and kMaxSupersededBytes
// as its reply budget: past it, the connections sending the oldest version
// are reset (replyBudget in http_server.h).
//
// To change what a poll returns: the record and its field table are in
// proto/records.h; a node's part is encoded at registration (toPeer in
// common/entry_limits.h), the per-poll tail below (snapshotReply), the framing
// around the entries in common/json (kSnapshotFraming); coordinator_test's
// Poll tests hold the bytes to appendJSON of the whole record, and the gzip
// form to the identity bytes.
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
