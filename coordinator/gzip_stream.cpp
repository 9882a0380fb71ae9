#include "coordinator/gzip_stream.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace tarvik {

gzipPiece deflatePiece(std::string_view bytes, int level) {
  gzipPiece piece;
  piece.size = bytes.size();
  piece.crc = 0;
  // zlib counts in 32 bits; a piece is a block of a table, far below that.
  if (bytes.size() > std::numeric_limits<uInt>::max()) throw std::length_error("gzip piece");
  piece.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));

  z_stream z{};
  // Negative window bits: raw deflate, neither zlib's nor gzip's framing.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  // A sync flush adds at most a few bytes to the bound of the whole input.
  piece.deflated.resize(deflateBound(&z, uLong(bytes.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.deflated.data());
  z.avail_out = uInt(piece.deflated.size());
  int rc = deflate(&z, Z_SYNC_FLUSH);
  size_t used = piece.deflated.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate failed");
  piece.deflated.resize(used);
  return piece;
}

std::string_view gzipHeader() {
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  static constexpr char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  return std::string_view(header, sizeof header);
}

void appendCRC(gzipPiece& whole, const gzipPiece& next) {
  whole.crc = uint32_t(crc32_combine(whole.crc, next.crc, z_off_t(next.size)));
  whole.size += next.size;
}

std::string gzipEnd(uint32_t crc, uint64_t size) {
  // A final block of fixed codes holding only its end code: bits 1 (final),
  // 01 (fixed), then the seven zero bits of code 256, padded to a byte.
  std::string end = {'\x03', '\x00'};
  // The trailer: CRC-32, then the size modulo 2^32, both little-endian.
  for (int i = 0; i < 4; ++i)
    end += char((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i)
    end += char((size >> (8 * i)) & 0xff);
  return end;
}

}  // namespace tarvik
