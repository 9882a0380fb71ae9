#include "coordinator/connections.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// A table of records with names, and the names of those it closed.
struct fixture {
  connTable table;
  std::deque<connRecord> records;
  std::vector<std::string> names;
  std::vector<std::string> closed;
  std::vector<bool> resets;
  std::vector<std::string> checked;
  closeConnection close = [this](connRecord& r, bool reset) {
    closed.push_back(names[indexOf(r)]);
    resets.push_back(reset);
  };
  checkReply check = [this](connRecord& r) { checked.push_back(names[indexOf(r)]); };

  explicit fixture(httpLimits l) : table(l) {}
  ~fixture() {
    for (auto& r : records)
      table.remove(r);
  }

  size_t indexOf(const connRecord& r) {
    for (size_t i = 0; i < records.size(); i++)
      if (&records[i] == &r) return i;
    return 0;
  }

  // The table's counts of connections it closed, by reason, those above 0.
  std::map<std::string, uint64_t> closedBy() {
    std::map<std::string, uint64_t> out;
    for (size_t i = 0; i < kCloseReasons; i++)
      if (uint64_t n = table.closed[i].load()) out[std::string(kCloseReasonNames[i])] = n;
    return out;
  }

  connRecord& add(std::string name, connState s, int64_t since, size_t held = 0) {
    connRecord& r = records.emplace_back();
    names.push_back(std::move(name));
    r.set(s, since);
    table.add(r);
    table.hold(r, held);
    return r;
  }
};

httpLimits shortLimits() {
  httpLimits l;
  l.head = 10ms;
  l.body = 20ms;
  l.idle = 40ms;
  l.send = 30ms;
  l.stall = 30ms;
  l.linger = 5ms;
  l.connections = 100;
  return l;
}

// Each state ends at its own limit, counted from its mark; a reply is
// checked for progress at every sweep, and never closed by it.
TEST(ConnectionTable, SweepEndsEachStateAtItsLimit) {
  fixture f(shortLimits());
  const int64_t t0 = 1000;
  f.add("linger", connState::linger, t0);
  f.add("head", connState::head, t0);
  f.add("body", connState::body, t0);
  f.add("write", connState::write, t0);
  f.add("idle", connState::idle, t0);
  EXPECT_EQ(f.table.byState(), (std::array<size_t, kConnStates>{1, 1, 1, 1, 1}));

  struct Step {
    int64_t at;
    std::vector<std::string> closed;  // all closed so far
    size_t checks;                    // of the reply, so far
  } steps[] = {
      {t0 + 4, {}, 1},
      {t0 + 5, {"linger"}, 2},
      {t0 + 10, {"linger", "head"}, 3},
      {t0 + 29, {"linger", "head", "body"}, 4},
      {t0 + 39, {"linger", "head", "body"}, 5},
      {t0 + 40, {"linger", "head", "body", "idle"}, 6},
      {t0 + 1000, {"linger", "head", "body", "idle"}, 7},  // each closed once
  };
  for (const Step& s : steps) {
    f.table.sweep(s.at, f.close, f.check);
    EXPECT_EQ(f.closed, s.closed) << "at +" << s.at - t0;
    EXPECT_EQ(f.checked.size(), s.checks) << "at +" << s.at - t0;
  }
  EXPECT_EQ(f.resets, (std::vector<bool>{false, false, false, false}));
  // Each counted under the limit that ended it; the reply, not closed, nowhere.
  EXPECT_EQ(f.closedBy(), (std::map<std::string, uint64_t>{
                              {"linger", 1}, {"head", 1}, {"body", 1}, {"idle", 1}}));
  EXPECT_EQ(f.table.open(), 5u);
  EXPECT_EQ(f.table.active(), 1u);
}

// At capacity the cheapest go first: finished ones, then idle ones, then
// replies stalled longest, then the heads and bodies waited for longest;
// replies that move never. A reply chosen is reset, the rest closed.
TEST(ConnectionTable, RoomIsMadeFromTheCheapestConnections) {
  httpLimits l = shortLimits();
  l.connections = 64;  // a batch is two
  l.stall = 50ms;
  const int64_t now = 100;
  fixture f(l);
  for (int i = 0; i < 56; i++)
    f.add("write" + std::to_string(i), connState::write, now - 49 + i % 10);
  f.add("stalled-new", connState::write, now - 50);
  f.add("stalled-old", connState::write, now - 90);
  f.add("head-old", connState::head, 10);
  f.add("head-new", connState::head, 90);
  f.add("body-old", connState::body, 5);
  f.add("idle-new", connState::idle, 80);
  f.add("idle-old", connState::idle, 20);
  f.table.makeRoom(now, f.close);
  EXPECT_TRUE(f.closed.empty()) << "63 connections are below the capacity";

  f.add("linger", connState::linger, 100);
  f.table.makeRoom(now, f.close);  // 64: down to 62
  EXPECT_EQ(f.closed, (std::vector<std::string>{"linger", "idle-old"}));
  f.closed.clear();

  // Those chosen count as gone; the next ones come in order.
  f.add("fresh1", connState::head, 100);
  f.add("fresh2", connState::head, 101);
  f.table.makeRoom(now, f.close);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"idle-new", "stalled-old"}));
  f.closed.clear();

  // Out of descriptors below the capacity, a batch goes all the same; with
  // nothing left but replies that move, nothing does.
  const std::vector<std::vector<std::string>> batches = {
      {"stalled-new", "head-old"}, {"head-new", "fresh1"}, {"fresh2", "body-old"}, {}};
  for (const auto& batch : batches) {
    f.table.makeRoom(now, f.close, true);
    EXPECT_EQ(f.closed, batch);
    f.closed.clear();
  }
  EXPECT_EQ(f.resets, (std::vector<bool>{false, false, false, true, true, false, false, false,
                                         false, false}));
  EXPECT_EQ(f.closedBy(), (std::map<std::string, uint64_t>{{"capacity", 10}}));
}

// Past their own bound, replies that have stalled longest are reset until
// the rest hold well under it; replies that move, and connections that
// hold no reply, are left alone however much there is.
TEST(ConnectionTable, RepliesHoldABoundedTotal) {
  httpLimits l = shortLimits();
  l.replyBytes = 1000;
  l.stall = 50ms;
  const int64_t now = 1000;
  fixture f(l);
  connRecord& moving = f.add("moving", connState::write, now - 10);
  connRecord& stalledOld = f.add("stalled-old", connState::write, now - 300);
  connRecord& stalledMid = f.add("stalled-mid", connState::write, now - 200);
  connRecord& stalledNew = f.add("stalled-new", connState::write, now - 100);
  f.add("idle", connState::idle, 0);
  f.table.holdReply(moving, 900);
  f.table.holdReply(stalledMid, 50);
  f.table.trimReplies(now, f.close);
  EXPECT_TRUE(f.closed.empty()) << "950 bytes are within the bound";

  // 1350 in all: down to 875 or less, oldest stall first, those holding
  // nothing skipped.
  f.table.holdReply(stalledNew, 400);
  f.table.trimReplies(now, f.close);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"stalled-mid", "stalled-new"}));
  EXPECT_EQ(f.resets, (std::vector<bool>{true, true}));
  EXPECT_EQ(stalledOld.replyHeld.load(), 0u);
  f.closed.clear();

  // A reply that moves is never reset, even over the bound alone.
  f.table.holdReply(moving, 5000);
  f.table.trimReplies(now, f.close);
  EXPECT_TRUE(f.closed.empty());
  f.table.holdReply(moving, 0);
  EXPECT_EQ(f.table.replies.load(), 450u);
  EXPECT_EQ(f.closedBy(), (std::map<std::string, uint64_t>{{"reply_bytes", 2}}));
}

// Past the bound on unfinished requests, those waited for longest go until
// the rest hold well under it; idle connections and replies hold nothing
// that counts and are left alone.
TEST(ConnectionTable, UnfinishedRequestsHoldABoundedTotal) {
  httpLimits l = shortLimits();
  l.partialBytes = 1000;
  fixture f(l);
  f.add("idle", connState::idle, 1, 0);
  // A refusal being read out: the trim would cut its reply short.
  f.add("linger", connState::linger, 0, 100);
  f.add("body-newest", connState::body, 50, 300);
  f.add("head-old", connState::head, 10, 200);
  f.add("body-old", connState::body, 20, 300);
  f.table.trimPartial(f.close);
  EXPECT_TRUE(f.closed.empty());
  EXPECT_EQ(f.table.partial.load(), 900u);

  connRecord& grown = f.add("write", connState::write, 5, 100);
  f.table.hold(grown, 350);  // 1250 in all: down to 875 or less
  EXPECT_EQ(f.table.partial.load(), 1250u);
  f.table.trimPartial(f.close);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"head-old", "body-old"}));
  EXPECT_EQ(f.closedBy(), (std::map<std::string, uint64_t>{{"partial_bytes", 2}}));
  f.table.remove(grown);
  f.records.pop_back();
  EXPECT_EQ(f.table.partial.load(), 900u);  // removal gives a record's bytes back

  // Once they are gone, the flood is over, and said so once.
  EXPECT_FALSE(f.table.floodOver());
  for (auto& r : f.records)
    f.table.hold(r, 0);
  EXPECT_TRUE(f.table.floodOver());
  EXPECT_FALSE(f.table.floodOver());
}

}  // namespace
}  // namespace tarvik
