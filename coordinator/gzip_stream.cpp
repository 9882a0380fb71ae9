#include "coordinator/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace tarvik {

namespace {

// One compressor per thread and level, reset between pieces: setting one up
// allocates a quarter of a megabyte, which costs more than a small piece.
class deflater {
 public:
  explicit deflater(int level) {
    // Negative window bits: raw deflate, neither zlib's nor gzip's framing.
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater() { deflateEnd(&z_); }

  // Appends `bytes` deflated on their own and ended by a sync flush.
  void piece(std::string_view bytes, std::string& out) {
    // zlib counts in 32 bits; a piece is part of a block, far below that.
    if (bytes.size() > std::numeric_limits<uInt>::max() / 2) throw std::length_error("gzip piece");
    deflateReset(&z_);
    size_t at = out.size();
    // A sync flush adds a few bytes to the bound of the whole input.
    out.resize(at + deflateBound(&z_, uLong(bytes.size())) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = uInt(bytes.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z_.avail_out = uInt(out.size() - at);
    int rc = deflate(&z_, Z_SYNC_FLUSH);
    if (rc != Z_OK || z_.avail_in != 0) {
      out.resize(at);
      throw std::runtime_error("deflate failed");
    }
    out.resize(out.size() - z_.avail_out);
  }

 private:
  z_stream z_{};
};

deflater& deflaterFor(int level) {
  level = std::clamp(level, 1, 9);
  thread_local std::unique_ptr<deflater> byLevel[9];
  if (!byLevel[level - 1]) byLevel[level - 1] = std::make_unique<deflater>(level);
  return *byLevel[level - 1];
}

}  // namespace

uint32_t crcOf(std::string_view bytes, uint32_t crc) {
  return uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

uint64_t crcShift(uint64_t size) {
  return crc32_combine_gen64(z_off64_t(size));
}

uint32_t crcJoin(uint32_t first, uint32_t second, uint64_t secondShift) {
  return uint32_t(crc32_combine_op(first, second, uLong(secondShift)));
}

gzipPiece deflatePiece(std::string_view bytes, int level) {
  gzipPiece piece;
  piece.size = bytes.size();
  piece.crc = crcOf(bytes);
  deflaterFor(level).piece(bytes, piece.deflated);
  return piece;
}

deflatedRun deflatePieces(std::string_view bytes, std::string_view cut, size_t pieceBytes,
                          int level) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("gzip run");
  deflater& d = deflaterFor(level);
  deflatedRun run;
  run.deflated.reserve(bytes.size() / 3);
  size_t begin = 0;
  while (begin < bytes.size()) {
    size_t end = bytes.size();
    if (end - begin > pieceBytes) {
      end = cut.empty() ? std::string_view::npos : bytes.find(cut, begin + pieceBytes);
      if (end == std::string_view::npos || end - begin > 2 * pieceBytes)
        end = std::min(bytes.size(), begin + pieceBytes);
    }
    std::string_view part = bytes.substr(begin, end - begin);
    deflatedPiece p;
    p.begin = uint32_t(begin);
    p.deflatedBegin = uint32_t(run.deflated.size());
    p.crc = crcOf(part);
    p.shift = crcShift(part.size());
    d.piece(part, run.deflated);
    run.pieces.push_back(p);
    run.crc = crcJoin(run.crc, p.crc, p.shift);
    begin = end;
  }
  return run;
}

void appendStored(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 65535);
    // Not final, stored, padded to a byte; then the length and its
    // complement, little-endian.
    const char head[5] = {0, char(n & 0xff), char(n >> 8), char(~n & 0xff), char((~n >> 8) & 0xff)};
    out.append(head, sizeof head);
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

std::string_view gzipHeader() {
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  static constexpr char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  return std::string_view(header, sizeof header);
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
