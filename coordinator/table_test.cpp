#include "coordinator/table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "coordinator/testreply.h"

namespace tarvik {
namespace {

std::string joined(const std::vector<tableRun>& runs) {
  std::string out;
  for (auto r : runs)
    appendBytes(*r.block, r.begin, r.end, out);
  return out;
}

// Checks the whole table against what it should hold, and every live
// entry's view of the others against the entries in the table's order.
void expectHolds(entryTable& t, const std::map<uint32_t, std::string>& want) {
  ASSERT_EQ(t.entries, want.size());
  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < t.blocks.size(); b++) {
    const tableBlock& blk = t.blocks[b];
    ASSERT_FALSE(blk.members.empty()) << "empty block " << b;
    std::string bytes;
    for (uint32_t id : blk.members) {
      ASSERT_TRUE(want.contains(id)) << "stale id " << id;
      EXPECT_EQ(t.places[id].block, b) << id;
      EXPECT_EQ(t.places[id].begin, bytes.size()) << id;
      bytes += want.at(id) + ",";
      order.push_back(id);
    }
    std::string held;
    appendBytes(*blk.bytes, 0, blk.bytes->size, held);
    EXPECT_EQ(held, bytes) << "block " << b;
    // Only the block admissions append to may be out of a file.
    if (b + 1 < t.blocks.size()) {
      EXPECT_GE(blk.bytes->fd, 0) << "block " << b;
    }
  }
  ASSERT_EQ(order.size(), want.size());

  auto view = viewOf(t);
  std::vector<tableRun> runs;
  for (auto [self, entry] : want) {
    EXPECT_EQ(entryOf(t, self), entry);
    std::string others;
    for (uint32_t id : order) {
      if (id == self) continue;
      if (!others.empty()) others += ',';
      others += want.at(id);
    }
    othersOf(*view, t.places[self], runs);
    for (auto r : runs)
      EXPECT_LT(r.begin, r.end);
    EXPECT_EQ(joined(runs), others) << "others of " << self;
  }
}

// A block's gzip pieces, with and without the comma piece, read back as a
// gzip stream, give its bytes with and without the last comma; each piece
// holds the bytes it says.
void expectGzipHolds(const blockBytes& b, size_t pieceBytes) {
  std::shared_ptr<const blockGzip> g = b.gzip.of(b, pieceBytes);
  std::string plain, deflated;
  appendBytes(b, 0, b.size, plain);
  appendBytes(g->deflated, 0, g->deflated.size, deflated);
  ASSERT_FALSE(g->pieces.empty());
  for (size_t i = 0; i < g->pieces.size(); i++) {
    size_t end = i + 1 < g->pieces.size() ? g->pieces[i + 1].begin : plain.size() - 1;
    EXPECT_EQ(g->pieces[i].crc,
              crcOf(std::string_view(plain).substr(g->pieces[i].begin, end - g->pieces[i].begin)));
  }
  std::string head(gzipHeader());
  bool ok = false;
  EXPECT_EQ(gunzip(head + deflated + gzipEnd(g->crcAll, plain.size()), ok), plain);
  EXPECT_TRUE(ok);
  std::string body = plain.substr(0, plain.size() - 1);
  EXPECT_EQ(gunzip(head + deflated.substr(0, g->commaAt) + gzipEnd(g->crcBody, body.size()), ok),
            body);
  EXPECT_TRUE(ok);
}

// Entries of many lengths, with commas of their own, so a fault in an offset
// or a separator shows as wrong bytes.
std::string entryText(int i, size_t size) {
  std::string s = "{\"n\":" + std::to_string(i) + ",\"x\":\"";
  s.resize(std::max(size, s.size() + 2), char('a' + i % 26));
  s.back() = '}';
  return s;
}

TEST(Table, AdmissionsAcrossBlockBoundaries) {
  entryTable t;
  t.blockSize = 64;
  std::map<uint32_t, std::string> want;
  expectHolds(t, want);
  // Sizes up to past a whole block: an entry larger than a block gets one alone.
  for (int i = 0; i < 40; i++) {
    std::string e = entryText(i, 12 + (i * 7) % 70);
    want[addEntry(t, e)] = e;
    expectHolds(t, want);
  }
  EXPECT_GT(t.blocks.size(), 10u);
  for (const auto& b : t.blocks)
    EXPECT_TRUE(b.members.size() == 1 || b.bytes->size <= t.blockSize);

  // The only entry: its own view has no others at all.
  entryTable one;
  uint32_t id = addEntry(one, "{}");
  std::vector<tableRun> runs(1);
  othersOf(*viewOf(one), one.places[id], runs);
  EXPECT_TRUE(runs.empty());
}

TEST(Table, ReplacementsGrowAndShrinkInPlace) {
  entryTable t;
  t.blockSize = 64;
  std::map<uint32_t, std::string> want;
  for (int i = 0; i < 12; i++) {
    std::string e = entryText(i, 15);
    want[addEntry(t, e)] = e;
  }
  size_t blocks = t.blocks.size();
  // First, middle and last of a block, each grown, then shrunk, then grown
  // past the block size.
  for (size_t size : {40, 6, 100}) {
    for (auto& [id, e] : want) {
      e = entryText(int(id) + 100, size);
      replaceEntry(t, id, e);
      expectHolds(t, want);
    }
  }
  EXPECT_EQ(t.blocks.size(), blocks);

  // Unchanged bytes keep the view; changed ones make the next poll take a new one.
  auto before = viewOf(t);
  replaceEntry(t, want.begin()->first, want.begin()->second);
  EXPECT_EQ(viewOf(t), before);
  want.begin()->second = "{}";
  replaceEntry(t, want.begin()->first, "{}");
  EXPECT_NE(viewOf(t), before);
}

// The version rises with every change of the bytes, and only then: polls
// tag their replies with it.
TEST(Table, VersionRisesWithEveryChangeOfTheBytes) {
  entryTable t;
  t.blockSize = 64;
  uint32_t a = addEntry(t, entryText(0, 25));
  uint32_t b = addEntry(t, entryText(1, 25));
  uint32_t c = 0;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool raises;
  };
  const Case cases[] = {
      {"an admission into a new block", [&] { c = addEntry(t, entryText(2, 25)); }, true},
      {"the same bytes again", [&] { replaceEntry(t, a, entryText(0, 25)); }, false},
      {"other bytes of the same length", [&] { replaceEntry(t, a, entryText(3, 25)); }, true},
      {"a longer entry", [&] { replaceEntry(t, a, entryText(3, 40)); }, true},
      {"a removal", [&] { removeEntry(t, b); }, true},
      {"removing none", [&] { removeEntries(t, {}); }, false},
      {"emptying the table",
       [&] {
         removeEntries(t, std::vector<uint32_t>{a, c});
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto before = viewOf(t);
    EXPECT_EQ(before->version, t.version);
    tc.change();
    EXPECT_EQ(t.version, before->version + (tc.raises ? 1 : 0));
    EXPECT_EQ(viewOf(t)->version, t.version);
  }
  EXPECT_TRUE(t.blocks.empty());
}

TEST(Table, RemovalsDropEmptyBlocksAndMergeSmallOnes) {
  entryTable t;
  t.blockSize = 64;
  std::map<uint32_t, std::string> want;
  for (int i = 0; i < 30; i++) {
    std::string e = entryText(i, 25);  // two to a block
    want[addEntry(t, e)] = e;
  }
  ASSERT_EQ(t.blocks.size(), 15u);

  // Emptying a block drops it; the view taken before keeps its bytes.
  auto old = viewOf(t);
  std::string oldFirst, oldFirstAfter;
  appendBytes(*old->blocks[0], 0, old->blocks[0]->size, oldFirst);
  for (uint32_t id : std::vector<uint32_t>(t.blocks[0].members)) {
    removeEntry(t, id);
    want.erase(id);
    expectHolds(t, want);
  }
  EXPECT_EQ(t.blocks.size(), 14u);
  appendBytes(*old->blocks[0], 0, old->blocks[0]->size, oldFirstAfter);
  EXPECT_EQ(oldFirstAfter, oldFirst);

  // A block left with one entry folds into a last block that has room.
  uint32_t lastOne = t.blocks.back().members[0];
  removeEntry(t, lastOne);
  want.erase(lastOne);
  uint32_t middle = t.blocks[3].members[0];
  removeEntry(t, middle);
  want.erase(middle);
  expectHolds(t, want);
  EXPECT_EQ(t.blocks.size(), 13u);

  // Removed ids come back for new entries, and everything can go.
  std::string e = entryText(99, 30);
  uint32_t again = addEntry(t, e);
  EXPECT_TRUE(again == lastOne || again == middle);
  want[again] = e;
  expectHolds(t, want);
  // Many at once: every block touched, some emptied, each written once.
  for (int i = 0; i < 20; i++) {
    std::string e = entryText(200 + i, 10 + i * 5);
    want[addEntry(t, e)] = e;
  }
  std::vector<uint32_t> batch;
  for (const auto& [id, e] : want)
    if (id % 3 != 1) batch.push_back(id);
  for (uint32_t id : batch)
    want.erase(id);
  removeEntries(t, batch);
  expectHolds(t, want);
  while (!want.empty()) {
    removeEntry(t, want.begin()->first);
    want.erase(want.begin());
    expectHolds(t, want);
  }
  EXPECT_TRUE(t.blocks.empty());
}

// Out of descriptors, blocks are made in memory, with the same bytes.
TEST(Table, BlocksWithoutDescriptorsStayInMemory) {
  auto readAll = [](const blockBytes& b) {
    std::string out = "<";
    appendBytes(b, 0, b.size, out);
    appendBytes(b, 1, 3, out);
    return out;
  };
  auto inFile = makeBlock("abc,", true);
  EXPECT_GE(inFile->fd, 0);
  EXPECT_EQ(readAll(*inFile), "<abc,bc");
  EXPECT_EQ(makeBlock("abc,", false)->fd, -1);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: allow no more.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit none = saved;
  none.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto inHeap = makeBlock("abc,", true);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(inHeap->fd, -1);
  EXPECT_EQ(readAll(*inHeap), "<abc,bc");
}

// A block's gzip pieces are made once, live in a memory file beside a block
// in one, and count as superseded with their block, whichever came first.
TEST(Table, GzipPiecesCountWithTheirBlock) {
  entryTable t;
  t.blockSize = 4096;
  for (int i = 0; i < 60; i++)
    addEntry(t, entryText(i, 100));
  ASSERT_GE(t.blocks.size(), 2u);
  ASSERT_EQ(supersededBlockBytes(), 0u);
  auto view = viewOf(t);
  const blockBytes& first = *view->blocks[0];
  size_t files = blockFilesOpen();
  std::shared_ptr<const blockGzip> g = first.gzip.of(first);
  EXPECT_EQ(first.gzip.of(first), g);
  EXPECT_GE(g->deflated.fd, 0);
  EXPECT_EQ(blockFilesOpen(), files + 1);
  std::string plain;
  appendBytes(first, 0, first.size, plain);
  EXPECT_EQ(g->crcAll, crcOf(plain));
  EXPECT_EQ(g->crcBody, crcOf(std::string_view(plain).substr(0, plain.size() - 1)));

  // Made before the change: counted when it comes.
  replaceEntry(t, t.blocks[0].members[0], entryText(0, 90));
  EXPECT_EQ(supersededBlockBytes(), first.size + g->deflated.size);
  // Made after it, for a reply that still holds the old view: counted then.
  const blockBytes& second = *view->blocks[1];
  removeEntry(t, t.blocks[1].members[0]);
  size_t before = supersededBlockBytes();
  std::shared_ptr<const blockGzip> late = second.gzip.of(second);
  EXPECT_EQ(supersededBlockBytes(), before + late->deflated.size);

  g.reset();
  late.reset();
  view.reset();
  EXPECT_EQ(supersededBlockBytes(), 0u);
  // The first block's new version holds the old pieces, most of them its
  // own too, until it makes its own; then they go.
  EXPECT_EQ(blockFilesOpen(), files + 1);
  const blockBytes& firstNow = *t.blocks[0].bytes;
  EXPECT_GE(firstNow.gzip.of(firstNow)->deflated.fd, 0);
  EXPECT_EQ(blockFilesOpen(), files + 1);
}

// Admissions, re-registrations and removals in a fixed pseudo-random mix;
// views of one version hold the same bytes, and every block's gzip pieces,
// made from those of its earlier version where they are the same, hold its
// bytes.
TEST(Table, MixedChangesKeepEveryViewExact) {
  entryTable t;
  t.blockSize = 100;
  std::map<uint32_t, std::string> want;
  std::map<uint64_t, std::string> byVersion;
  uint32_t r = 12345;
  auto next = [&r](uint32_t n) {
    r = r * 1103515245 + 12345;
    return (r >> 16) % n;
  };
  for (int step = 0; step < 600; step++) {
    uint32_t op = next(10);
    if (want.empty() || op < 4) {
      std::string e = entryText(step, 8 + next(60));
      want[addEntry(t, e)] = e;
    } else {
      auto it = want.begin();
      std::advance(it, next(uint32_t(want.size())));
      if (op < 7) {
        it->second = entryText(step, 8 + next(60));
        replaceEntry(t, it->first, it->second);
      } else if (op < 9) {
        removeEntry(t, it->first);
        want.erase(it);
      } else {
        std::vector<uint32_t> some;
        for (auto& [id, e] : want)
          if (next(4) == 0) some.push_back(id);
        for (uint32_t id : some)
          want.erase(id);
        removeEntries(t, some);
      }
    }
    if (step % 10 == 0) expectHolds(t, want);
    auto view = viewOf(t);
    // Gzip pieces, some versions made from the pieces of the one before.
    if (step % 3 == 0) {
      for (const auto& b : view->blocks)
        expectGzipHolds(*b, 24);
    }
    std::string bytes;
    for (const auto& b : view->blocks)
      appendBytes(*b, 0, b->size, bytes);
    auto [seen, fresh] = byVersion.try_emplace(view->version, bytes);
    if (!fresh) {
      EXPECT_EQ(seen->second, bytes) << "step " << step;
    }
  }
  expectHolds(t, want);
}

}  // namespace
}  // namespace tarvik
