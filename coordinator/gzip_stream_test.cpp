#include "coordinator/gzip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// What zlib's gzip reader makes of `stream`: it checks the CRC and the size
// in the trailer, and that nothing follows the end.
std::string gunzip(const std::string& stream, bool& ok) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = uInt(stream.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

std::string stitch(const std::vector<std::string_view>& parts) {
  std::string stream(gzipHeader());
  gzipPiece whole;
  for (std::string_view p : parts) {
    gzipPiece piece = deflatePiece(p);
    stream += piece.deflated;
    appendCRC(whole, piece);
  }
  return stream + gzipEnd(whole.crc, whole.size);
}

// Text like a snapshot's: records much alike, some bytes random.
std::string meshLike(size_t peers) {
  std::mt19937 rng(7);
  std::string s = "{\"Peers\":[";
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < peers; ++i) {
    s += "{\"PublicKey\":\"";
    for (int k = 0; k < 43; ++k)
      s += b64[rng() % 64];
    s += "=\",\"AllowedIPs\":[\"100.96." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
         "/32\"],\"Endpoints\":[\"10.0.0." + std::to_string(i % 250) + ":51820\"]},";
  }
  s += "]}";
  return s;
}

TEST(GzipStream, PiecesCompressedAloneMakeOneStream) {
  const std::string text = meshLike(3000);
  const std::string_view all(text);
  const struct {
    const char* what;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"nothing at all", {}},
      {"one empty piece", {std::string_view()}},
      {"one piece", {all}},
      {"two halves", {all.substr(0, all.size() / 2), all.substr(all.size() / 2)}},
      {"an empty piece between", {all.substr(0, 1000), std::string_view(), all.substr(1000)}},
      {"one byte first and last",
       {all.substr(0, 1), all.substr(1, all.size() - 2), all.substr(all.size() - 1)}},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (std::string_view p : c.parts)
      expected += p;
    bool ok = false;
    EXPECT_EQ(gunzip(stitch(c.parts), ok), expected) << c.what;
    EXPECT_TRUE(ok) << c.what << ": the stream did not end cleanly or its trailer is wrong";
  }

  // Many pieces of every size: compressing apart costs little.
  std::vector<std::string_view> pieces;
  for (size_t at = 0, n = 1; at < all.size(); at += n, n = n * 3 + 1)
    pieces.push_back(all.substr(at, n));
  bool ok = false;
  std::string stream = stitch(pieces);
  EXPECT_EQ(gunzip(stream, ok), text);
  EXPECT_TRUE(ok);
  EXPECT_LT(stream.size(), text.size() / 2);
}

TEST(GzipStream, AWrongTrailerIsCaught) {
  // The reader is strict, so the tests above prove the trailer right.
  const std::string text = meshLike(10);
  gzipPiece piece = deflatePiece(text);
  std::string stream = std::string(gzipHeader()) + piece.deflated;
  bool ok = true;
  gunzip(stream + gzipEnd(piece.crc ^ 1, piece.size), ok);
  EXPECT_FALSE(ok);
  gunzip(stream + gzipEnd(piece.crc, piece.size + 1), ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace tarvik
