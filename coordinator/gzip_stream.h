// One gzip stream stitched together from pieces compressed on their own, so
// that a piece that does not change is compressed once and sent many times.
//
// Each piece is raw deflate data ended by a sync flush: its last block is an
// empty stored one, so it ends on a byte boundary and marks no end of the
// stream, and the next piece's blocks can follow it directly. A piece starts
// with no history, so it never refers back into the piece before it, and any
// run of whole pieces can be left out or sent elsewhere. Bytes made per reply
// go in stored (uncompressed) blocks, which cost a copy and five bytes a
// block instead of a compression. The stream is the gzip header, the pieces
// in order, and the end: an empty final block, then the CRC-32 and length of
// all the bytes, the CRC combined from the pieces' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Pieces of a longer run are about this long: short enough that a reply
// sends a piece's bytes stored at little cost, long enough that deflate
// finds most of what repeats (entries of a snapshot repeat their names
// within a few hundred bytes).
constexpr size_t kGzipPieceBytes = 16 * 1024;

// zlib's default: level 1 saves a third of the time and loses a twentieth
// of the ratio, and a piece is compressed once for many replies.
constexpr int kGzipLevel = 6;

struct gzipPiece {
  std::string deflated;
  uint32_t crc = 0;   // CRC-32 of the bytes the piece holds
  uint64_t size = 0;  // how many bytes it holds
};

// `bytes` compressed at `level` (zlib's 1 to 9).
gzipPiece deflatePiece(std::string_view bytes, int level = kGzipLevel);

// One piece of a run deflated in pieces: bytes [begin, next piece's begin)
// of the run, in deflate data [deflatedBegin, next piece's deflatedBegin).
struct deflatedPiece {
  uint32_t begin = 0;
  uint32_t deflatedBegin = 0;
  uint32_t crc = 0;    // CRC-32 of its bytes
  uint64_t shift = 0;  // crcShift of its size
};

struct deflatedRun {
  std::string deflated;               // the pieces, one after another
  std::vector<deflatedPiece> pieces;  // in order
  uint32_t crc = 0;                   // CRC-32 of the whole run
};

// `bytes` deflated in pieces of about pieceBytes. A piece ends just before
// the first `cut` at or past pieceBytes from its start, so that pieces
// start where records do; without one it ends at pieceBytes. The pieces are
// a stream's data as they stand, or with any of them left out.
deflatedRun deflatePieces(std::string_view bytes, std::string_view cut,
                          size_t pieceBytes = kGzipPieceBytes, int level = kGzipLevel);

// `bytes` as stored deflate blocks, appended to out: one block for each
// 65,535 bytes, none for none.
void appendStored(std::string& out, std::string_view bytes);

// The fixed ten bytes every stream starts with: no name, no time.
std::string_view gzipHeader();

// CRC-32 arithmetic: crcOf continues `crc` over bytes; crcJoin gives the
// CRC of two runs one after the other from their own, the second run's
// length given as its crcShift (worked out once per length, so that a join
// costs a few dozen operations instead of a few hundred).
uint32_t crcOf(std::string_view bytes, uint32_t crc = 0);
uint64_t crcShift(uint64_t size);
uint32_t crcJoin(uint32_t first, uint32_t second, uint64_t secondShift);

// The final empty block and the trailer for a stream whose pieces together
// hold `size` bytes with CRC-32 `crc`.
std::string gzipEnd(uint32_t crc, uint64_t size);

}  // namespace tarvik
