#include "coordinator/block_gzip.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <type_traits>

#include "common/json.h"
#include "coordinator/counters.h"

namespace tarvik {

// The pieces of an earlier version of a block, and how many bytes the two
// versions have in common at the front and at the end: the pieces wholly
// within those are the new version's too.
struct gzipBasis {
  std::shared_ptr<const blockGzip> gzip;
  size_t sameBytes = 0;
  size_t sameTail = 0;
};

namespace {

template <class T>
std::shared_ptr<T> load(std::mutex& guard, const std::shared_ptr<T>& field) {
  std::lock_guard held(guard);
  return field;
}

template <class T>
void store(std::mutex& guard, std::shared_ptr<T>& field,
           std::type_identity_t<std::shared_ptr<T>> value) {
  std::lock_guard held(guard);
  field.swap(value);
}

}  // namespace

gzipCache::~gzipCache() {
  if (counted_) uncountSuperseded(bytes_);
}

std::shared_ptr<const blockGzip> gzipCache::ifMade() const {
  return load(guard_, pieces_);
}

// The pieces count as superseded once the block is and they exist,
// whichever comes last: a poll may still compress a block that a change has
// just replaced.
void gzipCache::count() const {
  if (superseded_ && bytes_ > 0 && !counted_.exchange(true)) countSuperseded(bytes_);
}

void gzipCache::supersede() const {
  superseded_ = true;
  count();
}

void gzipCache::startFrom(const gzipCache& earlier, size_t sameBytes, size_t sameTail) const {
  std::shared_ptr<const gzipBasis> basis;
  if (auto made = earlier.ifMade()) {
    basis = std::make_shared<gzipBasis>(gzipBasis{std::move(made), sameBytes, sameTail});
  } else if (auto before = load(earlier.guard_, earlier.basis_)) {
    basis =
        std::make_shared<gzipBasis>(gzipBasis{before->gzip, std::min(before->sameBytes, sameBytes),
                                              std::min(before->sameTail, sameTail)});
  }
  store(guard_, basis_, std::move(basis));
}

std::shared_ptr<const blockGzip> gzipCache::of(const storedBytes& block, size_t pieceBytes) const {
  if (auto made = load(guard_, pieces_)) return made;
  std::lock_guard making(making_);
  if (auto made = load(guard_, pieces_)) return made;

  std::string plain;
  appendBytes(block, 0, block.size, plain);
  std::string_view body(plain);
  if (!body.empty()) body.remove_suffix(1);  // the last comma

  std::vector<deflatedPiece> pieces;
  std::string deflated;
  // Pieces of the earlier version whose bytes are the same in this one: those
  // before the change, and those after it, which have moved by the change's
  // growth. The last piece ends where the earlier body did, so only the
  // pieces after the change can take it.
  size_t kept = 0;            // bytes the pieces kept from the front hold
  size_t tail = body.size();  // where the pieces kept from the end start now
  size_t tailFrom = 0;        // the first of them in the old version, if any
  std::shared_ptr<const gzipBasis> from = load(guard_, basis_);
  if (from) {
    const std::vector<deflatedPiece>& old = from->gzip->pieces;
    const size_t oldBody = from->gzip->bodySize;
    size_t n = 0;
    while (n + 1 < old.size() && old[n + 1].begin <= std::min(from->sameBytes, body.size()))
      n++;
    if (n > 0) {
      pieces.assign(old.begin(), old.begin() + long(n));
      kept = old[n].begin;
      appendBytes(from->gzip->deflated, 0, old[n].deflatedBegin, deflated);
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
      deflatePieces(body.substr(kept, tail - kept), std::string_view(entryStart, 2), pieceBytes);
  countGzipPieces(fresh.pieces.size(), std::chrono::steady_clock::now() - deflating);
  for (deflatedPiece p : fresh.pieces) {
    p.begin += uint32_t(kept);
    p.deflatedBegin += uint32_t(deflated.size());
    pieces.push_back(p);
  }
  deflated += fresh.deflated;
  if (tailFrom > 0) {
    const std::vector<deflatedPiece>& old = from->gzip->pieces;
    size_t moved = body.size() - from->gzip->bodySize;  // modulo 2^64 when it shrank
    size_t deflatedMoved = deflated.size() - old[tailFrom].deflatedBegin;
    appendBytes(from->gzip->deflated, old[tailFrom].deflatedBegin, from->gzip->commaAt, deflated);
    for (size_t i = tailFrom; i < old.size(); i++) {
      deflatedPiece p = old[i];
      p.begin = uint32_t(p.begin + moved);
      p.deflatedBegin = uint32_t(p.deflatedBegin + deflatedMoved);
      pieces.push_back(p);
    }
  }
  uint32_t crcBody = 0;
  for (const deflatedPiece& p : pieces)
    crcBody = crcJoin(crcBody, p.crc, p.shift);
  size_t commaAt = deflated.size();
  static const gzipPiece comma = deflatePiece(std::string_view(&sep, 1));
  deflated += comma.deflated;

  auto g = std::make_shared<blockGzip>(std::move(deflated), block.fd >= 0);
  g->pieces = std::move(pieces);
  g->commaAt = commaAt;
  g->bodySize = body.size();
  g->crcBody = crcBody;
  g->shiftBody = crcShift(body.size());
  g->crcAll = crcOf(std::string_view(plain).substr(body.size()), crcBody);
  g->shiftAll = crcShift(plain.size());
  bytes_ = g->deflated.size;
  store(guard_, pieces_, g);
  store(guard_, basis_, {});
  count();
  return g;
}

}  // namespace tarvik
