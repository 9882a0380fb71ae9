#include "coordinator/gzip_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "coordinator/testreply.h"

namespace tarvik {
namespace {

std::string stitch(const std::vector<std::string_view>& parts) {
  std::string stream(gzipHeader());
  gzipPiece whole;
  for (std::string_view p : parts) {
    gzipPiece piece = deflatePiece(p);
    stream += piece.deflated;
    whole.crc = crcJoin(whole.crc, piece.crc, crcShift(piece.size));
    whole.size += piece.size;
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

// A run deflated in pieces: each piece starts at the cut, and the stream
// stays whole with any piece left out, or sent stored in its place.
TEST(GzipStream, PiecesOfARunStandAlone) {
  const std::string text = meshLike(2000);
  const std::string_view all(text);
  deflatedRun run = deflatePieces(all, ",{", 4096, 6);
  ASSERT_GT(run.pieces.size(), 10u);
  EXPECT_EQ(run.crc, crcOf(all));
  auto plainEnd = [&](size_t i) {
    return i + 1 < run.pieces.size() ? run.pieces[i + 1].begin : all.size();
  };
  auto deflatedEnd = [&](size_t i) {
    return i + 1 < run.pieces.size() ? run.pieces[i + 1].deflatedBegin : run.deflated.size();
  };
  for (size_t i = 0; i < run.pieces.size(); i++) {
    const deflatedPiece& c = run.pieces[i];
    std::string_view part = all.substr(c.begin, plainEnd(i) - c.begin);
    EXPECT_EQ(c.crc, crcOf(part));
    if (i > 0) {
      EXPECT_TRUE(part.starts_with(",{")) << i;
    }
    if (i + 1 < run.pieces.size()) {
      EXPECT_GE(part.size(), 4096u) << i;
    }
  }

  for (size_t left : {size_t(0), run.pieces.size() / 2, run.pieces.size() - 1}) {
    SCOPED_TRACE(left);
    std::string without(gzipHeader()), stored(gzipHeader()), expected;
    uint32_t crcWithout = 0;
    for (size_t i = 0; i < run.pieces.size(); i++) {
      const deflatedPiece& c = run.pieces[i];
      std::string_view deflated(run.deflated.data() + c.deflatedBegin,
                                deflatedEnd(i) - c.deflatedBegin);
      std::string_view part = all.substr(c.begin, plainEnd(i) - c.begin);
      if (i == left) {
        appendStored(stored, part);
        continue;
      }
      without += deflated;
      stored += deflated;
      expected += part;
      crcWithout = crcJoin(crcWithout, c.crc, c.shift);
    }
    bool ok = false;
    EXPECT_EQ(gunzip(without + gzipEnd(crcWithout, expected.size()), ok), expected);
    EXPECT_TRUE(ok);
    EXPECT_EQ(gunzip(stored + gzipEnd(run.crc, all.size()), ok), text);
    EXPECT_TRUE(ok);
  }
}

// Stored blocks hold at most 65,535 bytes each; none for nothing.
// Pieces end at a cut when one comes within twice the piece size, else at
// the piece size: an entry longer than that is split, so no piece is ever
// more than twice the size however the cuts fall.
TEST(GzipStream, PiecesStayWithinTwiceTheirSize) {
  constexpr size_t piece = 4096;
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"entries", meshLike(300)},
      {"an entry of three pieces",
       meshLike(20) + ",{" + std::string(3 * piece + 100, 'x') + meshLike(20)},
      {"an entry just within twice the piece",
       meshLike(20) + ",{" + std::string(2 * piece - 300, 'y') + meshLike(20)},
      {"no cut at all", std::string(5 * piece + 7, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    deflatedRun run = deflatePieces(c.text, ",{", piece, 6);
    std::string joined(gzipHeader());
    for (size_t i = 0; i < run.pieces.size(); i++) {
      size_t end = i + 1 < run.pieces.size() ? run.pieces[i + 1].begin : c.text.size();
      EXPECT_LE(end - run.pieces[i].begin, 2 * piece) << "piece " << i;
    }
    joined += run.deflated;
    bool ok = false;
    EXPECT_EQ(gunzip(joined + gzipEnd(run.crc, c.text.size()), ok), c.text);
    EXPECT_TRUE(ok);
  }
}

TEST(GzipStream, StoredBytesOfAnyLength) {
  const std::string text = meshLike(2000);
  for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(200000)}) {
    std::string_view part = std::string_view(text).substr(0, n);
    std::string stream(gzipHeader());
    appendStored(stream, part);
    EXPECT_EQ(stream.size(), 10 + n + 5 * ((n + 65534) / 65535)) << n;
    bool ok = false;
    EXPECT_EQ(gunzip(stream + gzipEnd(crcOf(part), n), ok), part) << n;
    EXPECT_TRUE(ok) << n;
  }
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
