#include "coordinator/block_gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/testreply.h"

namespace tarvik {
namespace {

std::string blockOf(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries)
    out += e + ",";
  return out;
}

// The pieces, without the comma piece, read back as a gzip stream.
std::string bodyOf(const blockGzip& g) {
  std::string deflated;
  appendBytes(g.deflated, 0, g.commaAt, deflated);
  bool ok = false;
  std::string body =
      gunzip(std::string(gzipHeader()) + deflated + gzipEnd(g.crcBody, g.bodySize), ok);
  EXPECT_TRUE(ok);
  return body;
}

// A new version of a block keeps the earlier version's pieces before and
// after the entry a change touched, also through a version whose own pieces
// were never made. The new version's pieces are made with a piece size
// larger than the block, so every piece it did not keep is one long piece:
// small pieces on either side of the change are kept ones.
TEST(BlockGzip, NewVersionKeepsThePiecesAroundAChange) {
  struct testCase {
    const char* what;
    size_t changed;      // the entry that changes
    bool throughUnmade;  // by way of a version whose pieces are never made
  };
  const testCase cases[] = {
      {"an entry in the middle", 20, false},
      {"an entry in the middle, by way of an unmade version", 20, true},
      {"the first entry", 0, false},
      {"the last entry", 39, false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::string> entries;
    for (int i = 0; i < 40; i++)
      entries.push_back("{\"n\":" + std::to_string(i) + ",\"name\":\"node-" + std::to_string(i) +
                        "\"}");
    auto version = [&](const gzipCache* earlier, const storedBytes* earlierBytes, size_t& begin,
                       size_t& oldEnd, std::string text) {
      std::string before =
          blockOf(std::vector<std::string>(entries.begin(), entries.begin() + long(tc.changed)));
      begin = before.size();
      oldEnd = begin + entries[tc.changed].size();
      entries[tc.changed] = std::move(text);
      auto bytes = std::make_unique<storedBytes>(blockOf(entries), false);
      auto cache = std::make_unique<gzipCache>();
      if (earlier) cache->startFrom(*earlier, begin, earlierBytes->size - oldEnd);
      return std::make_pair(std::move(bytes), std::move(cache));
    };
    size_t begin = 0, oldEnd = 0;
    auto [firstBytes, first] = version(nullptr, nullptr, begin, oldEnd, entries[tc.changed]);
    const size_t firstEnd = oldEnd;  // of the changed entry, in the first version
    std::shared_ptr<const blockGzip> old = first->of(*firstBytes, 64);
    ASSERT_GT(old->pieces.size(), 10u);

    auto [bytes, cache] =
        version(first.get(), firstBytes.get(), begin, oldEnd, "{\"n\":\"changed\"}");
    if (tc.throughUnmade) {
      auto [nextBytes, next] =
          version(cache.get(), bytes.get(), begin, oldEnd, "{\"n\":\"changed again, longer\"}");
      bytes = std::move(nextBytes);
      cache = std::move(next);
    }
    const size_t growth = bytes->size - firstBytes->size;  // modulo 2^64 when it shrank
    std::shared_ptr<const blockGzip> now = cache->of(*bytes, 1 << 20);
    EXPECT_EQ(cache->ifMade(), now);

    std::string plain;
    appendBytes(*bytes, 0, bytes->size, plain);
    EXPECT_EQ(bodyOf(*now), plain.substr(0, plain.size() - 1));

    // The old pieces wholly before the change, and wholly after it, with
    // their places moved by its growth.
    std::vector<std::pair<size_t, uint32_t>> kept, want;
    for (size_t i = 0; i < old->pieces.size(); i++) {
      size_t pieceBegin = old->pieces[i].begin;
      size_t pieceEnd = i + 1 < old->pieces.size() ? old->pieces[i + 1].begin : old->bodySize;
      if (pieceEnd <= begin) want.push_back({pieceBegin, old->pieces[i].crc});
      if (pieceBegin >= firstEnd) want.push_back({pieceBegin + growth, old->pieces[i].crc});
    }
    for (const deflatedPiece& p : now->pieces)
      kept.push_back({p.begin, p.crc});
    for (const auto& w : want)
      EXPECT_NE(std::find(kept.begin(), kept.end(), w), kept.end()) << "piece at " << w.first;
    // Besides those, one fresh piece, or two when the change's own piece
    // was cut short by a kept one on either side.
    EXPECT_LE(now->pieces.size(), want.size() + 2);
  }
}

}  // namespace
}  // namespace tarvik
