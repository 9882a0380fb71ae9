// Every node's encoded Peer entry, stored once, in immutable blocks that
// snapshots send from where they lie.
//
// A block is one buffer of several entries, each followed by a comma, so the
// peers of a snapshot are whole blocks and the two runs around the polling
// node's own entry, with the last comma left off. Blocks are never changed
// once made: a change writes a new copy of the one block it touches, so it
// costs the size of a block, and replies still being sent keep the old copy
// alive. A view of the table is the list of block pointers, taken under the
// coordinator lock and shared by every poll until the next change. Each
// block version carries its gzip pieces (block_gzip.h). The poll path as a
// whole, from registration to the reply budget: snapshot.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/block_gzip.h"
#include "coordinator/stored_bytes.h"

namespace tarvik {

// Blocks are filled to about this size; an entry larger than it gets a
// block of its own. Larger blocks mean fewer pieces to send per poll, each
// change copies one block.
constexpr size_t kTableBlockBytes = 256 * 1024;

// Which block an entry is in, and where its bytes lie within it (the comma
// after it not included).
struct entryPlace {
  uint32_t block = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// One version of a block: its bytes, and the gzip pieces made of them.
struct blockBytes : storedBytes {
  // Set once no table holds the block: from then on only replies being
  // written keep it alive, and it counts as superseded until they are done.
  mutable std::atomic<bool> superseded{false};
  gzipCache gzip;

  using storedBytes::storedBytes;
  ~blockBytes();
};

// A block of the bytes, in a memory file when inFile and one can be made
// (stored_bytes.h).
std::shared_ptr<const blockBytes> makeBlock(std::string bytes, bool inFile);

struct tableBlock {
  std::shared_ptr<const blockBytes> bytes;  // entries, each followed by a comma
  std::vector<uint32_t> members;            // their ids, in the order of their bytes
};

// The table at one moment: what a poll sends from after the lock is gone.
struct tableView {
  std::vector<std::shared_ptr<const blockBytes>> blocks;
  uint64_t version = 0;  // the table's version when the view was taken
};

// Bytes [begin, end) of one block of a view.
struct tableRun {
  const blockBytes* block = nullptr;
  size_t begin = 0;
  size_t end = 0;
};

struct entryTable {
  size_t blockSize = kTableBlockBytes;  // bytes a block is filled to
  std::vector<tableBlock> blocks;
  std::vector<entryPlace> places;  // by entry id
  std::vector<uint32_t> freeIds;   // ids of removed entries, for reuse
  size_t entries = 0;
  // Raised by every change of the entries' bytes or order, so that two
  // views of one version hold the same bytes.
  uint64_t version = 0;
  // Made by the first poll after a change and shared until the next one.
  std::shared_ptr<const tableView> view;
};

// Adds an entry to the last block with room for it, or to a new block, and
// returns its id.
uint32_t addEntry(entryTable& t, std::string_view entry);

// Fills an empty table with entries in this order, each block written
// once, and returns their ids in the same order: a start from the state
// file loads the whole table, which one addEntry at a time would copy
// block by block.
std::vector<uint32_t> loadEntries(entryTable& t, const std::vector<std::string>& entries);

// Gives entry id new bytes, in place; nothing happens when they are the same.
void replaceEntry(entryTable& t, uint32_t id, std::string_view entry);

// Removes entry id. A block left empty is dropped; one left small enough is
// merged into the last block.
void removeEntry(entryTable& t, uint32_t id);

// Removes many entries at once, writing each block they were in only once:
// a reaper pass after an outage may remove most of the table.
void removeEntries(entryTable& t, std::vector<uint32_t> ids);

std::string entryOf(const entryTable& t, uint32_t id);

// The current view, made now if a change dropped the last one.
std::shared_ptr<const tableView> viewOf(entryTable& t);

// Every entry of the view but the one at self, joined by commas, as runs of
// the view's blocks in order; no runs when self is the only entry.
void othersOf(const tableView& v, entryPlace self, std::vector<tableRun>& out);

// The bytes the blocks hold, commas included.
size_t tableBytes(const entryTable& t);

}  // namespace tarvik
