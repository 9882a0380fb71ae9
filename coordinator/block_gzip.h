// A block's gzip pieces (gzip_stream.h), for polls that ask for gzip: made
// once per block version, by the first poll that needs them, and, when the
// version replaced one whose pieces were made, from those pieces wherever
// the bytes of the two are the same, so that a change costs the
// compression of the pieces it touches, not of the whole block. How a
// reply is made of them: snapshot.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coordinator/gzip_stream.h"
#include "coordinator/stored_bytes.h"

namespace tarvik {

// The pieces of one block version: every byte but the last comma in pieces
// of about kGzipPieceBytes, each starting where an entry does, then the
// comma as a piece of its own, so that a snapshot can end its list with the
// block or go on after it. In a memory file when the block is in one.
struct blockGzip {
  storedBytes deflated;               // the pieces, then the comma's
  std::vector<deflatedPiece> pieces;  // of the bytes but the last comma
  size_t commaAt = 0;                 // where the comma's piece starts in deflated
  size_t bodySize = 0;                // the bytes but the last comma
  uint32_t crcBody = 0;               // of the bytes but the last comma
  uint64_t shiftBody = 0;
  uint32_t crcAll = 0;  // of all the bytes
  uint64_t shiftAll = 0;

  blockGzip(std::string deflatedBytes, bool inFile) : deflated(std::move(deflatedBytes), inFile) {}
};

struct gzipBasis;

// One block version's pieces once made, and until then the pieces of an
// earlier version to start from. Its block is the bytes each call names:
// the cache holds none of them.
class gzipCache {
 public:
  gzipCache() = default;
  gzipCache(const gzipCache&) = delete;
  gzipCache& operator=(const gzipCache&) = delete;
  ~gzipCache();

  // The pieces of `block`, made now by the first caller that asks; the
  // others wait for it rather than compress the same bytes again. Pieces
  // hold about pieceBytes (tests make them small).
  std::shared_ptr<const blockGzip> of(const storedBytes& block,
                                      size_t pieceBytes = kGzipPieceBytes) const;

  // The pieces if they are made, else null.
  std::shared_ptr<const blockGzip> ifMade() const;

  // This cache's block is a new version of `earlier`'s, whose first
  // sameBytes bytes and last sameTail are the same: its pieces are to start
  // from the earlier version's own, or else from those it would have
  // started from.
  void startFrom(const gzipCache& earlier, size_t sameBytes, size_t sameTail) const;

  // The block is superseded (stored_bytes.h): its pieces count with it,
  // now or once they are made, whichever comes last, for as long as the
  // cache lives.
  void supersede() const;

 private:
  void count() const;

  // guard is held only to read or set pieces_ and basis_; making while the
  // pieces are made, so that a change under the coordinator lock never
  // waits for a compression.
  mutable std::mutex guard_, making_;
  mutable std::shared_ptr<const blockGzip> pieces_;
  mutable std::shared_ptr<const gzipBasis> basis_;  // until pieces_ is made
  mutable std::atomic<size_t> bytes_{0};            // of pieces_, once made
  mutable std::atomic<bool> superseded_{false};
  mutable std::atomic<bool> counted_{false};
};

}  // namespace tarvik
