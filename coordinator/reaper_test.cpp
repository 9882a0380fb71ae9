/*
 * Runs the reaper on its own thread against a live coordinator service while nodes register and
 * poll over sockets. Two tests age a node by setting its lastSeen back under the coordinator lock,
 * then check what remains; the last adds concurrent clients and compares the tables once the
 * threads have ended. The reaper thread is declared after the service, so it is stopped and joined
 * before the service goes away.
 */
#include "coordinator/reaper.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/testlog.h"
#include "coordinator/testclient.h"
#include "coordinator/testreply.h"
#include "coordinator/testservice.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

bool known(coordinator& c, const std::string& key) {
  std::lock_guard lock(c.mu);
  return c.nodes.contains(key);
}

TEST(Reaper, RemovesIdleNodesAtItsTicks) {
  logCapture log;
  service s;
  ASSERT_EQ(roundTrip(s.port, post("/register", regJSON("idle"))).status, 200);
  ASSERT_EQ(roundTrip(s.port, post("/register", regJSON("busy"))).status, 200);
  {
    std::lock_guard lock(s.c->mu);
    s.c->nodes["idle"].lastSeen = monoClock::now() - 1h;
  }
  std::jthread task([&](std::stop_token stop) { reaper(*s.c, 5ms, 10min, stop); });
  // Looks at the table for up to about 10 s (2000 waits of 5 ms) instead of polling as the node,
  // since a poll counts as a sign of life.
  for (int i = 0; i < 2000 && known(*s.c, "idle"); i++)
    std::this_thread::sleep_for(5ms);

  EXPECT_EQ(roundTrip(s.port, get("/poll?pubkey=idle")).status, 404);
  MeshSnapshot snap;
  ASSERT_FALSE(fromJSON(roundTrip(s.port, get("/poll?pubkey=busy")).body, snap));
  EXPECT_TRUE(snap.Peers.empty());
  // Two admissions and one removal: 2 + 1 = 3.
  EXPECT_EQ(snap.Epoch, 3);
  // The freed address goes to the next node.
  EXPECT_EQ(overlayIPOf(roundTrip(s.port, post("/register", regJSON("next"))).body),
            "100.96.0.2/32");
}

TEST(Reaper, FirstTickComesAPeriodAfterStartAndStopEndsIt) {
  logCapture log;
  service s;
  ASSERT_EQ(roundTrip(s.port, post("/register", regJSON("idle"))).status, 200);
  {
    std::lock_guard lock(s.c->mu);
    s.c->nodes["idle"].lastSeen = monoClock::now() - 1h;
  }
  {
    // The node is an hour idle against a limit of 1 s, so a pass at the start would remove it.
    // With a period of 1 h, the block ends promptly only if the stop request cuts the wait short.
    std::jthread task([&](std::stop_token stop) { reaper(*s.c, 1h, 1s, stop); });
    std::this_thread::sleep_for(50ms);
  }  // joins: the reaper must leave its wait when asked to stop
  EXPECT_TRUE(known(*s.c, "idle"));
  EXPECT_EQ(s.c->epoch, 1);
}

// Many clients register and poll over real sockets while the reaper keeps
// removing nodes; every snapshot must still be one consistent table.
TEST(Reaper, ClientsAndReaperTogether) {
  logCapture log;
  service s;
  std::jthread task([&](std::stop_token stop) { reaper(*s.c, 1ms, 3ms, stop); });
  constexpr int clients = 4, rounds = 150;
  // One list per client thread, so adding to it needs no lock; the lists are read after those
  // threads have joined.
  std::vector<std::string> faults[clients];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < clients; t++) {
      threads.emplace_back([&, t] {
        int fd = dial("127.0.0.1", s.port);
        std::string buf;
        for (int i = 0; i < rounds; i++) {
          std::string key = "T" + std::to_string(t) + "-" + std::to_string(i % 7);
          std::string once = "O" + std::to_string(t) + "-" + std::to_string(i);  // left to idle
          sendAll(fd, post("/register", regJSON(once)));
          if (readReply(fd, buf).status != 200) faults[t].push_back("register once");
          // Both requests are sent before either reply is read, so the replies must come back in
          // the same order.
          sendAll(fd, post("/register", regJSON(key)) + get("/poll?pubkey=" + key));
          rawReply reg = readReply(fd, buf);
          rawReply poll = readReply(fd, buf);
          if (reg.status != 200) faults[t].push_back("register " + std::to_string(reg.status));
          if (poll.status == 404) continue;  // reaped in between: allowed
          MeshSnapshot snap;
          if (poll.status != 200 || fromJSON(poll.body, snap) || poll.body != toJSON(snap) + "\n") {
            faults[t].push_back("poll " + std::to_string(poll.status) + " " + poll.body);
            continue;
          }
          // Starting with the node's own key and address also catches a peer that repeats them.
          std::set<std::string> keys{snap.Self.PublicKey}, ips{snap.Self.OverlayIP};
          for (const auto& p : snap.Peers) {
            if (!keys.insert(p.PublicKey).second) faults[t].push_back("key twice " + p.PublicKey);
            if (!ips.insert(p.OverlayIP).second) faults[t].push_back("ip twice " + p.OverlayIP);
          }
          if (snap.Self.PublicKey != key) faults[t].push_back("self " + snap.Self.PublicKey);
        }
        close(fd);
      });
    }
  }
  task.request_stop();
  task.join();
  for (int t = 0; t < clients; t++)
    EXPECT_TRUE(faults[t].empty()) << faults[t].front();

  // Addresses in use are exactly the nodes' and the hub's.
  std::lock_guard lock(s.c->mu);
  // Ranges are half-open: [2, 5) counts 3 addresses.
  uint64_t used = 0;
  for (auto [start, end] : s.c->alloc.used)
    used += end - start;
  EXPECT_EQ(used, s.c->nodes.size() + 1);
  // Each admission and each removal moved the epoch once.
  auto lines = log.lines();
  EXPECT_EQ(s.c->epoch, int64_t(lines.size()));
}

}  // namespace
}  // namespace tarvik
