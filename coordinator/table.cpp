#include "coordinator/table.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include "common/json.h"
#include "coordinator/metrics.h"

namespace tarvik {

namespace {

std::atomic<size_t> filesOpen{0};
std::atomic<size_t> supersededBytes{0};

// A quarter of the descriptors this process may open, and at least a few.
size_t fileBudget() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
  return std::max<size_t>(size_t(lim.rlim_cur) / 4, 8);
}

}  // namespace

blockBytes::~blockBytes() {
  if (fd >= 0) {
    close(fd);
    filesOpen--;
  }
  if (superseded) supersededBytes -= size;
  if (gzipCounted) supersededBytes -= gzipBytes;
}

size_t blockFilesOpen() {
  return filesOpen;
}

size_t supersededBlockBytes() {
  return supersededBytes;
}

std::shared_ptr<const blockBytes> makeBlock(std::string bytes, bool inFile) {
  auto b = std::make_shared<blockBytes>();
  b->size = bytes.size();
  // Written, never mapped: mapping fresh pages costs far more than the write.
  int fd = inFile && !bytes.empty() && filesOpen < fileBudget()
               ? memfd_create("tarvik-entries", MFD_CLOEXEC)
               : -1;
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n > 0) {
      done += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      close(fd);  // the bytes are still here: they go to the heap
      fd = -1;
    }
  }
  if (fd >= 0) {
    b->fd = fd;
    filesOpen++;
  } else {
    b->heap = std::move(bytes);
  }
  return b;
}

namespace {

// A block's gzip pieces count as superseded once the block is and they
// exist, whichever comes last: a poll may still compress a block that a
// change has just replaced.
void countGzip(const blockBytes& b) {
  if (b.superseded && b.gzipBytes > 0 && !b.gzipCounted.exchange(true))
    supersededBytes += b.gzipBytes;
}

template <class T>
std::shared_ptr<T> load(const blockBytes& b, const std::shared_ptr<T>& field) {
  std::lock_guard guard(b.gzipGuard);
  return field;
}

template <class T>
void store(const blockBytes& b, std::shared_ptr<T>& field,
           std::type_identity_t<std::shared_ptr<T>> value) {
  std::lock_guard guard(b.gzipGuard);
  field.swap(value);
}

}  // namespace

std::shared_ptr<const blockGzip> gzipIfMade(const blockBytes& b) {
  return load(b, b.gzip);
}

std::shared_ptr<const blockGzip> gzipOf(const blockBytes& b, size_t pieceBytes) {
  if (auto made = load(b, b.gzip)) return made;
  std::lock_guard making(b.gzipMaking);
  if (auto made = load(b, b.gzip)) return made;

  std::string plain;
  appendBytes(b, 0, b.size, plain);
  std::string_view body(plain);
  if (!body.empty()) body.remove_suffix(1);  // the last comma

  auto g = std::make_shared<blockGzip>();
  std::string deflated;
  // Pieces of the earlier version whose bytes are the same in this one: those
  // before the change, and those after it, which have moved by the change's
  // growth. The last piece ends where the earlier body did, so only the
  // pieces after the change can take it.
  size_t kept = 0;            // bytes the pieces kept from the front hold
  size_t tail = body.size();  // where the pieces kept from the end start now
  size_t tailFrom = 0;        // the first of them in the old version, if any
  std::shared_ptr<const gzipBasis> from = load(b, b.basis);
  if (from) {
    const std::vector<deflatedChunk>& old = from->gzip->chunks;
    const size_t oldBody = from->gzip->bodySize;
    size_t n = 0;
    while (n + 1 < old.size() && old[n + 1].begin <= std::min(from->sameBytes, body.size()))
      n++;
    if (n > 0) {
      g->chunks.assign(old.begin(), old.begin() + long(n));
      kept = old[n].begin;
      appendBytes(*from->gzip->deflated, 0, old[n].deflatedBegin, deflated);
    }
    // The same bytes at the end, the last comma left out.
    size_t same = std::min({from->sameTail > 0 ? from->sameTail - 1 : 0, oldBody, body.size()});
    for (size_t i = 1; i < old.size(); i++) {
      size_t at = old[i].begin + body.size() - oldBody;  // where it starts now
      if (old[i].begin >= oldBody - same && at >= kept) {
        tail = at;
        tailFrom = i;
        break;
      }
    }
  }
  // Every entry but the first starts after a separator, with its brace.
  const char sep = kSnapshotFraming.separator;
  const char entryStart[] = {sep, '{'};
  auto deflating = std::chrono::steady_clock::now();
  deflatedRun fresh =
      deflateChunks(body.substr(kept, tail - kept), std::string_view(entryStart, 2), pieceBytes);
  countGzipPieces(fresh.chunks.size(), std::chrono::steady_clock::now() - deflating);
  for (deflatedChunk c : fresh.chunks) {
    c.begin += uint32_t(kept);
    c.deflatedBegin += uint32_t(deflated.size());
    g->chunks.push_back(c);
  }
  deflated += fresh.deflated;
  if (tailFrom > 0) {
    const std::vector<deflatedChunk>& old = from->gzip->chunks;
    size_t moved = body.size() - from->gzip->bodySize;  // modulo 2^64 when it shrank
    size_t deflatedMoved = deflated.size() - old[tailFrom].deflatedBegin;
    appendBytes(*from->gzip->deflated, old[tailFrom].deflatedBegin, from->gzip->commaAt, deflated);
    for (size_t i = tailFrom; i < old.size(); i++) {
      deflatedChunk c = old[i];
      c.begin = uint32_t(c.begin + moved);
      c.deflatedBegin = uint32_t(c.deflatedBegin + deflatedMoved);
      g->chunks.push_back(c);
    }
  }
  g->bodySize = body.size();
  uint32_t crc = 0;
  for (const deflatedChunk& c : g->chunks)
    crc = crcJoin(crc, c.crc, c.shift);
  g->crcBody = crc;
  g->shiftBody = crcShift(body.size());
  g->crcAll = crcOf(std::string_view(plain).substr(body.size()), g->crcBody);
  g->shiftAll = crcShift(plain.size());
  g->commaAt = deflated.size();
  static const gzipPiece comma = deflatePiece(std::string_view(&sep, 1));
  deflated += comma.deflated;
  g->deflated = makeBlock(std::move(deflated), b.fd >= 0);
  b.gzipBytes = g->deflated->size;
  store(b, b.gzip, g);
  store(b, b.basis, {});
  countGzip(b);
  return g;
}

void appendBytes(const blockBytes& b, size_t begin, size_t end, std::string& out) {
  if (b.fd < 0) {
    out.append(b.heap, begin, end - begin);
    return;
  }
  size_t at = out.size();
  out.resize(at + end - begin);
  while (begin < end) {
    ssize_t n = pread(b.fd, out.data() + at, end - begin, off_t(begin));
    if (n > 0) {
      at += size_t(n);
      begin += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // a memory file does not come up short
    }
  }
}

namespace {

size_t sizeOf(const tableBlock& b) {
  return b.bytes ? b.bytes->size : 0;
}

// From here on the block's bytes are alive only for replies that hold them.
void supersede(tableBlock& b) {
  if (b.bytes && !b.bytes->superseded.exchange(true)) {
    supersededBytes += b.bytes->size;
    countGzip(*b.bytes);
  }
}

// Every change of a block's bytes goes through here, so that the version
// it replaces is counted as superseded for as long as replies hold it, and
// the new version starts its gzip pieces from the old one's: its first
// sameBytes bytes and its last sameTail are the old version's.
void setBytes(tableBlock& b, std::string bytes, bool inFile, size_t sameBytes, size_t sameTail) {
  auto next = makeBlock(std::move(bytes), inFile);
  if (b.bytes && (sameBytes > 0 || sameTail > 0)) {
    // The old version's own pieces, or else those it would have started from.
    std::shared_ptr<const gzipBasis> basis;
    if (auto made = load(*b.bytes, b.bytes->gzip)) {
      basis = std::make_shared<gzipBasis>(gzipBasis{std::move(made), sameBytes, sameTail});
    } else if (auto earlier = load(*b.bytes, b.bytes->basis)) {
      basis = std::make_shared<gzipBasis>(gzipBasis{earlier->gzip,
                                                    std::min(earlier->sameBytes, sameBytes),
                                                    std::min(earlier->sameTail, sameTail)});
    }
    store(*next, next->basis, std::move(basis));
  }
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
