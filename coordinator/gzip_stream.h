// One gzip stream stitched together from pieces compressed on their own, so
// that a piece that does not change is compressed once and sent many times.
//
// Each piece is raw deflate data ended by a sync flush: its last block is an
// empty stored one, so it ends on a byte boundary and marks no end of the
// stream, and the next piece's blocks can follow it directly. A piece starts
// with no history, so it never refers back into the piece before it. The
// stream is the gzip header, the pieces in order, and the end: an empty
// final block, then the CRC-32 and length of all the bytes, the CRC combined
// from the pieces' own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

struct gzipPiece {
  std::string deflated;
  uint32_t crc = 0;   // CRC-32 of the bytes the piece holds
  uint64_t size = 0;  // how many bytes it holds
};

// `bytes` compressed at `level` (zlib's 1 to 9).
gzipPiece deflatePiece(std::string_view bytes, int level = 6);

// The fixed ten bytes every stream starts with: no name, no time.
std::string_view gzipHeader();

// The CRC-32 and size of a piece appended to what `whole` already holds.
void appendCRC(gzipPiece& whole, const gzipPiece& next);

// The final empty block and the trailer for a stream whose pieces together
// hold `size` bytes with CRC-32 `crc`.
std::string gzipEnd(uint32_t crc, uint64_t size);

}  // namespace tarvik
