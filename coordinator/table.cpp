#include "coordinator/table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvik {

blockBytes::~blockBytes() {
  if (fd < 0) return;
  munmap(const_cast<char*>(data), size);
  close(fd);
}

std::shared_ptr<const blockBytes> makeBlock(std::initializer_list<std::string_view> parts) {
  auto b = std::make_shared<blockBytes>();
  for (auto p : parts)
    b->size += p.size();
  // Out of descriptors or memory maps, the block is kept in the heap and
  // replies copy it: slower, never wrong.
  int fd = b->size ? memfd_create("tarvik-entries", MFD_CLOEXEC) : -1;
  void* map = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, off_t(b->size)) == 0)
    map = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    if (fd >= 0) close(fd);
    b->heap.reserve(b->size);
    for (auto p : parts)
      b->heap += p;
    b->data = b->heap.data();
    return b;
  }
  char* at = static_cast<char*>(map);
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  b->data = static_cast<const char*>(map);
  b->fd = fd;
  return b;
}

namespace {

size_t sizeOf(const tableBlock& b) {
  return b.bytes ? b.bytes->size : 0;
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
  uint32_t shift = uint32_t(sizeOf(into));
  for (uint32_t id : from.members) {
    entryPlace& p = t.places[id];
    p = {last, p.begin + shift, p.end + shift};
    into.members.push_back(id);
  }
  into.bytes = makeBlock({into.bytes->view(), from.bytes->view()});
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

  std::string_view old = blk.bytes ? blk.bytes->view() : std::string_view();
  t.places[id] = {b, uint32_t(old.size()), uint32_t(old.size() + entry.size())};
  blk.bytes = makeBlock({old, entry, ","});
  blk.members.push_back(id);
  t.entries++;
  t.view.reset();
  return id;
}

void replaceEntry(entryTable& t, uint32_t id, std::string_view entry) {
  entryPlace& p = t.places[id];
  tableBlock& blk = t.blocks[p.block];
  std::string_view old = blk.bytes->view();
  uint32_t oldSize = p.end - p.begin;
  if (old.substr(p.begin, oldSize) == entry) return;

  blk.bytes = makeBlock({old.substr(0, p.begin), entry, old.substr(p.end)});
  for (uint32_t other : blk.members) {
    entryPlace& q = t.places[other];
    if (q.begin > p.begin) {
      q.begin = q.begin - oldSize + uint32_t(entry.size());
      q.end = q.end - oldSize + uint32_t(entry.size());
    }
  }
  p.end = p.begin + uint32_t(entry.size());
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

  std::string_view old = blk.bytes->view();
  uint32_t gone = p.end + 1 - p.begin;  // the entry and its comma
  blk.bytes = makeBlock({old.substr(0, p.begin), old.substr(p.end + 1)});
  for (uint32_t other : blk.members) {
    entryPlace& q = t.places[other];
    if (q.begin > p.begin) {
      q.begin -= gone;
      q.end -= gone;
    }
  }

  // Removals spread over many blocks would leave many small ones, and every
  // poll sends each block as a piece of its own.
  uint32_t last = uint32_t(t.blocks.size() - 1);
  if (p.block != last && sizeOf(blk) + sizeOf(t.blocks[last]) <= t.blockBytes)
    mergeIntoLast(t, p.block);
}

std::string_view entryOf(const entryTable& t, uint32_t id) {
  const entryPlace& p = t.places[id];
  return t.blocks[p.block].bytes->view().substr(p.begin, p.end - p.begin);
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
