#include "coordinator/table.h"

#include <algorithm>
#include <cstdint>

#include "common/json.h"

namespace tarvik {

blockBytes::~blockBytes() {
  if (superseded) uncountSuperseded(size);
}

std::shared_ptr<const blockBytes> makeBlock(std::string bytes, bool inFile) {
  return std::make_shared<blockBytes>(std::move(bytes), inFile);
}

namespace {

size_t sizeOf(const tableBlock& b) {
  return b.bytes ? b.bytes->size : 0;
}

// From here on the block's bytes are alive only for replies that hold them.
void supersede(tableBlock& b) {
  if (b.bytes && !b.bytes->superseded.exchange(true)) {
    countSuperseded(b.bytes->size);
    b.bytes->gzip.supersede();
  }
}

// Every change of a block's bytes goes through here, so that the version
// it replaces is counted as superseded for as long as replies hold it, and
// the new version starts its gzip pieces from the old one's: its first
// sameBytes bytes and its last sameTail are the old version's.
void setBytes(tableBlock& b, std::string bytes, bool inFile, size_t sameBytes, size_t sameTail) {
  auto next = makeBlock(std::move(bytes), inFile);
  if (b.bytes && (sameBytes > 0 || sameTail > 0))
    next->gzip.startFrom(b.bytes->gzip, sameBytes, sameTail);
  supersede(b);
  b.bytes = std::move(next);
}

// The same bytes, moved from the heap into a memory file.
void refile(tableBlock& b) {
  setBytes(b, b.bytes->heap, true, b.bytes->size, b.bytes->size);
}

// Bytes [begin, end) of block b, or all of it.
void append(const tableBlock& b, std::string& out, size_t begin = 0, size_t end = SIZE_MAX) {
  if (b.bytes) appendBytes(*b.bytes, begin, std::min(end, b.bytes->size), out);
}

// Every block but the last, where admissions append, is kept in a file.
bool isFile(const entryTable& t, uint32_t b) {
  return b + 1 < t.blocks.size();
}

// Takes block b out of the list; the last block moves into its place.
void dropBlock(entryTable& t, uint32_t b) {
  uint32_t last = uint32_t(t.blocks.size() - 1);
  supersede(t.blocks[b]);
  t.blocks[b].bytes.reset();
  if (b != last) {
    t.blocks[b] = std::move(t.blocks[last]);
    if (t.blocks[b].bytes->fd < 0) refile(t.blocks[b]);
    for (uint32_t id : t.blocks[b].members)
      t.places[id].block = b;
  }
  t.blocks.pop_back();
}

// Appends block b's entries to the last block and drops b.
void mergeIntoLast(entryTable& t, uint32_t b) {
  uint32_t last = uint32_t(t.blocks.size() - 1);
  tableBlock& from = t.blocks[b];
  tableBlock& into = t.blocks[last];
  uint32_t shift = uint32_t(sizeOf(into));
  for (uint32_t id : from.members) {
    entryPlace& p = t.places[id];
    p = {last, p.begin + shift, p.end + shift};
    into.members.push_back(id);
  }
  std::string bytes;
  bytes.reserve(sizeOf(into) + sizeOf(from));
  append(into, bytes);
  append(from, bytes);
  setBytes(into, std::move(bytes), false, sizeOf(into), 0);
  from.members.clear();
  dropBlock(t, b);
}

}  // namespace

uint32_t addEntry(entryTable& t, std::string_view entry) {
  uint32_t id;
  if (!t.freeIds.empty()) {
    id = t.freeIds.back();
    t.freeIds.pop_back();
  } else {
    id = uint32_t(t.places.size());
    t.places.emplace_back();
  }
  if (t.blocks.empty() || sizeOf(t.blocks.back()) + entry.size() + 1 > t.blockSize) {
    // The full block moves to a file once, not at each of its admissions.
    if (!t.blocks.empty() && t.blocks.back().bytes->fd < 0) refile(t.blocks.back());
    t.blocks.emplace_back();
  }
  uint32_t b = uint32_t(t.blocks.size() - 1);
  tableBlock& blk = t.blocks[b];

  std::string bytes;
  bytes.reserve(sizeOf(blk) + entry.size() + 1);
  append(blk, bytes);
  t.places[id] = {b, uint32_t(bytes.size()), uint32_t(bytes.size() + entry.size())};
  bytes += entry;
  bytes += kSnapshotFraming.separator;
  setBytes(blk, std::move(bytes), false, sizeOf(blk), 0);
  blk.members.push_back(id);
  t.entries++;
  t.version++;
  t.view.reset();
  return id;
}

std::vector<uint32_t> loadEntries(entryTable& t, const std::vector<std::string>& entries) {
  std::vector<uint32_t> ids;
  ids.reserve(entries.size());
  std::string bytes;
  std::vector<uint32_t> members;
  auto close = [&](bool inFile) {
    t.blocks.push_back({makeBlock(std::move(bytes), inFile), std::move(members)});
    bytes.clear();
    members.clear();
  };
  for (const auto& entry : entries) {
    if (!bytes.empty() && bytes.size() + entry.size() + 1 > t.blockSize) close(true);
    uint32_t id = uint32_t(t.places.size());
    t.places.push_back(
        {uint32_t(t.blocks.size()), uint32_t(bytes.size()), uint32_t(bytes.size() + entry.size())});
    bytes += entry;
    bytes += kSnapshotFraming.separator;
    members.push_back(id);
    ids.push_back(id);
  }
  // The last block, where admissions append, stays in the heap.
  if (!members.empty()) close(false);
  t.entries += entries.size();
  t.version++;
  t.view.reset();
  return ids;
}

void replaceEntry(entryTable& t, uint32_t id, std::string_view entry) {
  entryPlace& p = t.places[id];
  tableBlock& blk = t.blocks[p.block];
  uint32_t oldSize = p.end - p.begin;
  std::string bytes;
  bytes.reserve(sizeOf(blk) - oldSize + entry.size());
  append(blk, bytes, p.begin, p.end);
  if (bytes == entry) return;

  bytes.clear();
  append(blk, bytes, 0, p.begin);
  bytes += entry;
  append(blk, bytes, p.end);
  setBytes(blk, std::move(bytes), isFile(t, p.block), p.begin, sizeOf(blk) - p.end);
  for (uint32_t other : blk.members) {
    entryPlace& q = t.places[other];
    if (q.begin > p.begin) {
      q.begin = q.begin - oldSize + uint32_t(entry.size());
      q.end = q.end - oldSize + uint32_t(entry.size());
    }
  }
  p.end = p.begin + uint32_t(entry.size());
  t.version++;
  t.view.reset();
}

void removeEntry(entryTable& t, uint32_t id) {
  removeEntries(t, {id});
}

void removeEntries(entryTable& t, std::vector<uint32_t> ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  std::vector<uint32_t> touched;
  for (uint32_t id : ids)
    touched.push_back(t.places[id].block);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  // From the highest block down: dropping or merging a block moves only
  // the last one, which is then done already.
  for (auto b = touched.rbegin(); b != touched.rend(); ++b) {
    tableBlock& blk = t.blocks[*b];
    std::string old, bytes;
    append(blk, old);
    bytes.reserve(old.size());
    std::vector<uint32_t> kept;
    // The bytes before the first entry removed, and after the last.
    size_t same = old.size(), sameTail = old.size();
    for (uint32_t id : blk.members) {
      if (std::binary_search(ids.begin(), ids.end(), id)) {
        same = std::min(same, bytes.size());
        sameTail = old.size() - (t.places[id].end + 1);
        continue;
      }
      entryPlace& q = t.places[id];
      uint32_t begin = uint32_t(bytes.size());
      bytes.append(old, q.begin, q.end + 1 - q.begin);  // with its comma
      q.end = begin + (q.end - q.begin);
      q.begin = begin;
      kept.push_back(id);
    }
    blk.members = std::move(kept);
    if (blk.members.empty()) {
      dropBlock(t, *b);
      continue;
    }
    setBytes(blk, std::move(bytes), isFile(t, *b), same, sameTail);
    // Removals spread over many blocks would leave many small ones, and
    // every poll sends each block as a piece of its own.
    uint32_t last = uint32_t(t.blocks.size() - 1);
    if (*b != last && sizeOf(blk) + sizeOf(t.blocks[last]) <= t.blockSize) mergeIntoLast(t, *b);
  }
  t.freeIds.insert(t.freeIds.end(), ids.begin(), ids.end());
  t.entries -= ids.size();
  t.version++;
  t.view.reset();
}

std::string entryOf(const entryTable& t, uint32_t id) {
  const entryPlace& p = t.places[id];
  std::string out;
  append(t.blocks[p.block], out, p.begin, p.end);
  return out;
}

std::shared_ptr<const tableView> viewOf(entryTable& t) {
  if (!t.view) {
    auto v = std::make_shared<tableView>();
    v->blocks.reserve(t.blocks.size());
    for (const auto& b : t.blocks)
      v->blocks.push_back(b.bytes);
    v->version = t.version;
    t.view = std::move(v);
  }
  return t.view;
}

void othersOf(const tableView& v, entryPlace self, std::vector<tableRun>& out) {
  out.clear();
  for (uint32_t b = 0; b < v.blocks.size(); b++) {
    const blockBytes* bytes = v.blocks[b].get();
    if (b != self.block) {
      out.push_back({bytes, 0, bytes->size});
      continue;
    }
    if (self.begin > 0) out.push_back({bytes, 0, self.begin});  // ends with a comma
    if (self.end + 1 < bytes->size) out.push_back({bytes, self.end + 1, bytes->size});
  }
  // Every run ends with the comma after its last entry; the list ends without.
  if (!out.empty()) out.back().end--;
}

size_t tableBytes(const entryTable& t) {
  size_t n = 0;
  for (const auto& b : t.blocks)
    n += sizeOf(b);
  return n;
}

}  // namespace tarvik
