// Every node's encoded Peer entry, stored once, in immutable blocks that
// snapshots send from where they lie.
//
// A block is one buffer of several entries, each followed by a comma, so the
// peers of a snapshot are whole blocks and the two runs around the polling
// node's own entry, with the last comma left off. Blocks are never changed
// once made: a change writes a new copy of the one block it touches, so it
// costs the size of a block, and replies still being sent keep the old copy
// alive. A view of the table is the list of block pointers, taken under the
// coordinator lock and shared by every poll until the next change. The poll
// path as a whole, from registration to the reply budget: snapshot.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/gzip_stream.h"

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

struct blockBytes;

// A block as gzip pieces (gzip_stream.h), for polls that ask for gzip: every
// byte but the last comma in pieces of about kGzipChunkBytes, each starting
// where an entry does, then the comma as a piece of its own, so that a
// snapshot can end its list with the block or go on after it. Made once per
// block, by the first poll that needs it.
struct blockGzip {
  std::shared_ptr<const blockBytes> deflated;  // the pieces, then the comma's
  std::vector<deflatedChunk> chunks;           // of the bytes but the last comma
  size_t commaAt = 0;                          // where the comma's piece starts in deflated
  size_t bodySize = 0;                         // the bytes but the last comma
  uint32_t crcBody = 0;                        // of the bytes but the last comma
  uint64_t shiftBody = 0;
  uint32_t crcAll = 0;  // of all the bytes
  uint64_t shiftAll = 0;
};

// The gzip pieces of an earlier version of a block, and how many bytes the
// two versions have in common at the front and at the end: the pieces wholly
// within those are the new version's too, so a change costs the compression
// of the pieces it touches, not of the whole block. A block holds at most
// one, until its own pieces are made.
struct gzipBasis {
  std::shared_ptr<const blockGzip> gzip;
  size_t sameBytes = 0;
  size_t sameTail = 0;
};

// The bytes of one block, written once. A full block lives in a memory
// file, so that replies hand it to the kernel by reference (sendfile)
// instead of copying it into every socket; the block admissions are
// appending to lives in the heap, where each append costs only a copy.
struct blockBytes {
  size_t size = 0;
  int fd = -1;       // the memory file, or -1 when the bytes are in heap
  std::string heap;  // the bytes, when fd is -1
  // Set once no table holds the block: from then on only replies being
  // written keep it alive, and it counts as superseded until they are done.
  mutable std::atomic<bool> superseded{false};
  // Its gzip pieces, once made (gzipOf), and what they count for in the
  // superseded bytes.
  // Until its own are made, the pieces of an earlier version to start from.
  // gzipGuard is held only to read or set the two; gzipMaking while the
  // pieces are made, so that a change under the coordinator lock never
  // waits for a compression.
  mutable std::mutex gzipGuard, gzipMaking;
  mutable std::shared_ptr<const blockGzip> gzip;
  mutable std::shared_ptr<const gzipBasis> basis;
  mutable std::atomic<size_t> gzipBytes{0};
  mutable std::atomic<bool> gzipCounted{false};

  blockBytes() = default;
  blockBytes(const blockBytes&) = delete;
  blockBytes& operator=(const blockBytes&) = delete;
  ~blockBytes();
};

// A block of the bytes, in a memory file when inFile and one can be made
// (out of descriptors it stays in the heap: slower to send, never wrong).
// Memory files, gzip pieces' included, take at most their share of the
// process's descriptors (a quarter, process_limits.h), so that replies
// holding old versions of blocks can never leave the server without
// descriptors for new connections.
std::shared_ptr<const blockBytes> makeBlock(std::string bytes, bool inFile);

// Memory files of blocks open now, in the whole process.
size_t blockFilesOpen();

// Bytes of blocks that no table holds any more, and of their gzip pieces,
// kept alive by replies still being written, in the whole process.
size_t supersededBlockBytes();

// The block's gzip pieces, made now by the first caller that asks; the
// others wait for it rather than compress the same bytes again. They go in
// a memory file when the block is in one.
// Pieces hold about pieceBytes (tests make them small).
std::shared_ptr<const blockGzip> gzipOf(const blockBytes& b, size_t pieceBytes = kGzipChunkBytes);

// The block's gzip pieces if they are made, else null.
std::shared_ptr<const blockGzip> gzipIfMade(const blockBytes& b);

// Appends bytes [begin, end) of b to out.
void appendBytes(const blockBytes& b, size_t begin, size_t end, std::string& out);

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
