// The state file (-state): the node table, the epoch and the last address of
// every key the reaper forgot, in one SQLite database.
//
// What is kept. One row per node, with what a restart needs to give the
// node back exactly as it was: its key, overlay address, listen port and
// profile, and its Peer entry as the snapshots send it (name, endpoints as
// observed, routes), plus its place in the table's order. Poll times are not
// kept: after a start every node counts as seen at the start. The epoch
// goes on from the file, so agents see a change only when there is one.
//
// How it is written. Each change that takes effect (an admission, a
// re-registration that changes a node, a reaper pass) is one transaction,
// committed (WAL, synchronous=FULL) before the change is made in memory and
// before its reply: what a node was told, the file holds. The coordinator
// makes these calls holding its write lock only (durable.h), never the lock
// polls take, so no poll waits for the disk.
//
// The schema has a version (user_version) and a ladder of steps from each
// version to the next, run in one transaction at open; application_id tells
// our files from any other SQLite database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct sqlite3;

namespace tarvik {

// The schema this coordinator writes; files of an earlier version are
// brought up to it at open, files of a later one refused.
constexpr int kStoreSchema = 2;
// "TRVK", in the header of every state file.
constexpr int32_t kStoreApplicationId = 0x5452564b;

// One node as the file keeps it.
struct storedNode {
  std::string key;
  uint32_t addr = 0;  // the overlay address, big-endian value
  int64_t listenPort = 0;
  std::string profile;
  std::string peer;  // the node's entry: its Peer as the writer encodes it
};

struct nodeStore;

// Opens or creates the file, checks it is ours, not from a newer schema and
// not damaged, and brings it up to kStoreSchema. Each error names the file
// and what to do.
Error openStore(const std::string& path, std::shared_ptr<nodeStore>& out);

// The epoch and every node, in the table's order.
Error loadStore(nodeStore& s, int64_t& epoch, std::vector<storedNode>& nodes);

// A new node (admitted: it goes last in the order, its address is no
// longer anyone's last, the epoch is saved) or a known one's new details.
Error saveNode(nodeStore& s, const storedNode& n, bool admitted, int64_t epoch);

// A reaper pass: the nodes go, each key's address is kept as its last, and
// the epoch is saved.
struct forgottenNode {
  std::string key;
  uint32_t addr = 0;
};
Error forgetNodes(nodeStore& s, const std::vector<forgottenNode>& gone, int64_t epoch);

// The table's order, keys first to last, after a pass changed it.
Error saveOrder(nodeStore& s, const std::vector<std::string>& keys);

// The address key held when the reaper forgot it, if it did.
Error lastAddress(nodeStore& s, const std::string& key, std::optional<uint32_t>& out);

// The file's path, for messages.
const std::string& storePath(const nodeStore& s);

}  // namespace tarvik
