#include "coordinator/table.h"

#include <algorithm>

namespace tarvik {

namespace {

size_t sizeOf(const tableBlock& b) {
  return b.bytes ? b.bytes->size() : 0;
}

// Takes block b out of the list; the last block moves into its place.
void dropBlock(entryTable& t, uint32_t b) {
  uint32_t last = uint32_t(t.blocks.size() - 1);
  if (b != last) {
    t.blocks[b] = std::move(t.blocks[last]);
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
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(sizeOf(into) + sizeOf(from));
  *bytes += *into.bytes;
  *bytes += *from.bytes;
  uint32_t shift = uint32_t(sizeOf(into));
  for (uint32_t id : from.members) {
    entryPlace& p = t.places[id];
    p = {last, p.begin + shift, p.end + shift};
    into.members.push_back(id);
  }
  into.bytes = std::move(bytes);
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
  if (t.blocks.empty() || sizeOf(t.blocks.back()) + entry.size() + 1 > t.blockBytes)
    t.blocks.emplace_back();
  uint32_t b = uint32_t(t.blocks.size() - 1);
  tableBlock& blk = t.blocks[b];

  auto bytes = std::make_shared<std::string>();
  bytes->reserve(sizeOf(blk) + entry.size() + 1);
  if (blk.bytes) *bytes += *blk.bytes;
  uint32_t begin = uint32_t(bytes->size());
  *bytes += entry;
  t.places[id] = {b, begin, uint32_t(bytes->size())};
  *bytes += ',';
  blk.bytes = std::move(bytes);
  blk.members.push_back(id);
  t.entries++;
  t.view.reset();
  return id;
}

void replaceEntry(entryTable& t, uint32_t id, std::string_view entry) {
  entryPlace& p = t.places[id];
  tableBlock& blk = t.blocks[p.block];
  const std::string& old = *blk.bytes;
  uint32_t oldSize = p.end - p.begin;
  if (std::string_view(old).substr(p.begin, oldSize) == entry) return;

  auto bytes = std::make_shared<std::string>();
  bytes->reserve(old.size() - oldSize + entry.size());
  bytes->append(old, 0, p.begin);
  *bytes += entry;
  bytes->append(old, p.end);
  for (uint32_t other : blk.members) {
    entryPlace& q = t.places[other];
    if (q.begin > p.begin) {
      q.begin = q.begin - oldSize + uint32_t(entry.size());
      q.end = q.end - oldSize + uint32_t(entry.size());
    }
  }
  p.end = p.begin + uint32_t(entry.size());
  blk.bytes = std::move(bytes);
  t.view.reset();
}

void removeEntry(entryTable& t, uint32_t id) {
  entryPlace p = t.places[id];
  tableBlock& blk = t.blocks[p.block];
  blk.members.erase(std::find(blk.members.begin(), blk.members.end(), id));
  t.freeIds.push_back(id);
  t.entries--;
  t.view.reset();
  if (blk.members.empty()) return dropBlock(t, p.block);

  const std::string& old = *blk.bytes;
  uint32_t gone = p.end + 1 - p.begin;  // the entry and its comma
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(old.size() - gone);
  bytes->append(old, 0, p.begin);
  bytes->append(old, p.end + 1);
  for (uint32_t other : blk.members) {
    entryPlace& q = t.places[other];
    if (q.begin > p.begin) {
      q.begin -= gone;
      q.end -= gone;
    }
  }
  blk.bytes = std::move(bytes);

  // Removals spread over many blocks would leave many small ones, and every
  // poll sends each block as a buffer of its own.
  uint32_t last = uint32_t(t.blocks.size() - 1);
  if (p.block != last && sizeOf(blk) + sizeOf(t.blocks[last]) <= t.blockBytes)
    mergeIntoLast(t, p.block);
}

std::string_view entryOf(const entryTable& t, uint32_t id) {
  const entryPlace& p = t.places[id];
  return std::string_view(*t.blocks[p.block].bytes).substr(p.begin, p.end - p.begin);
}

std::shared_ptr<const tableView> viewOf(entryTable& t) {
  if (!t.view) {
    auto v = std::make_shared<tableView>();
    v->blocks.reserve(t.blocks.size());
    for (const auto& b : t.blocks)
      v->blocks.push_back(b.bytes);
    t.view = std::move(v);
  }
  return t.view;
}

void othersOf(const tableView& v, entryPlace self, std::vector<std::string_view>& out) {
  out.clear();
  for (uint32_t b = 0; b < v.blocks.size(); b++) {
    std::string_view bytes = *v.blocks[b];
    if (b != self.block) {
      out.push_back(bytes);
      continue;
    }
    if (self.begin > 0) out.push_back(bytes.substr(0, self.begin));  // ends with a comma
    if (self.end + 1 < bytes.size()) out.push_back(bytes.substr(self.end + 1));
  }
  // Every run ends with the comma after its last entry; the list ends without.
  if (!out.empty()) out.back().remove_suffix(1);
}

size_t tableBytes(const entryTable& t) {
  size_t n = 0;
  for (const auto& b : t.blocks)
    n += sizeOf(b);
  return n;
}

}  // namespace tarvik
