// Hostile clients against the HTTP service over real loopback sockets:
// thousands of idle connections, requests cut off half way, a reader that
// takes a large snapshot one byte at a time, many bodies at and above the
// limit at once, and a flood of malformed requests. After each, the node
// table and the epoch are as they were, the service still answers, and the
// memory the attack took is given back.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testlog.h"
#include "coordinator/testclient.h"
#include "coordinator/testservice.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVIK_SANITIZED 1
#endif
#endif

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Resident memory of this process (client and server alike), in KiB, after
// handing free heap pages back to the system.
long residentKiB() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Heap bytes in use, all arenas and large blocks together, in KiB.
long liveKiB() {
  struct mallinfo2 m = mallinfo2();
  return long((m.uordblks + m.hblkhd) / 1024);
}

// The table as it matters to others: every key, its address and its entry.
std::string tableOf(coordinator& c) {
  std::lock_guard lock(c.mu);
  std::map<std::string, std::string> sorted;
  for (const auto& [key, n] : c.nodes)
    sorted[key] = dotted(n.overlayIP) + " " + std::string(entryOf(c.entries, n.entry));
  std::string out = "epoch " + std::to_string(c.epoch) + "\n";
  for (const auto& [key, v] : sorted)
    out += key + " " + v + "\n";
  return out;
}

struct hostileTest : ::testing::Test {
  logCapture log;
  service s;
  std::string table;
  long liveBefore = 0;

  // A mesh of a few hundred nodes, so snapshots are large enough to matter.
  void SetUp() override {
    ASSERT_NE(s.port, 0);
    int fd = dial("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    std::string buf;
    for (int i = 0; i < 300; i++) {
      sendAll(fd, post("/register", toJSON(RegisterRequest{"k",
                                                           "node-" + std::to_string(i),
                                                           "K" + std::to_string(i),
                                                           {"10.1.0.1:51820"},
                                                           {"10.20.0.0/24"},
                                                           51820,
                                                           "speed"})));
      ASSERT_EQ(readReply(fd, buf).status, 200);
    }
    close(fd);
    served();
    table = tableOf(*s.c);
    liveBefore = liveKiB();
  }

  // The service answers a poll with the whole mesh.
  void served() {
    rawReply r = roundTrip(s.port, get("/poll?pubkey=K0"));
    ASSERT_EQ(r.status, 200);
    MeshSnapshot snap;
    ASSERT_FALSE(fromJSON(r.body, snap));
    EXPECT_EQ(snap.Peers.size(), 299u);
  }

  // Runs the attack twice and checks what it left behind: the table and
  // epoch as they were, the service answering, the heap in use back near
  // where it was before the first run, and the resident size after the
  // second run near that after the first. The first run may raise the
  // resident plateau once (the allocator keeps freed pages for reuse, and so
  // does the socket layer with its per-connection bookkeeping); a second run
  // that raises it again holds on to something. The server learns of closed
  // connections a little later, so the checks wait up to 5 s for memory to
  // come back. Under a sanitizer freed memory is held back on purpose, and
  // only its leak check speaks.
  template <class Attack>
  void twiceUnharmed(const char* what, Attack attack) {
    SCOPED_TRACE(what);
    attack();
    if (HasFatalFailure()) return;
    served();
    EXPECT_EQ(tableOf(*s.c), table);
    [[maybe_unused]] long plateau = residentKiB();
    attack();
    if (HasFatalFailure()) return;
    served();
    EXPECT_EQ(tableOf(*s.c), table);
#ifndef TARVIK_SANITIZED
    const long liveSlack = 4 * 1024, rssSlack = 16 * 1024 + plateau / 10;
    long live = liveKiB(), rss = residentKiB();
    for (int i = 0; i < 100 && (live > liveBefore + liveSlack || rss > plateau + rssSlack); i++) {
      std::this_thread::sleep_for(50ms);
      live = liveKiB();
      rss = residentKiB();
    }
    std::printf(
        "[ memory ] %s: heap in use %ld -> %ld KiB; resident after one run %ld, after two %ld "
        "KiB\n",
        what, liveBefore, live, plateau, rss);
    EXPECT_LE(live, liveBefore + liveSlack) << "heap still in use";
    EXPECT_LE(rss, plateau + rssSlack) << "resident size grows with each run";
#endif
  }
};

TEST_F(hostileTest, ThousandsOfIdleConnectionsDoNotStopPolls) {
  constexpr int idle = 5000;
  // Both ends of every connection live in this process.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 12000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 12000);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 12000)
    GTEST_SKIP() << "open files limited to " << lim.rlim_cur << ", need 12000";

  auto wave = [&] {
    std::vector<int> fds;
    fds.reserve(idle);
    for (int i = 0; i < idle; i++) {
      int fd = dial("127.0.0.1", s.port);
      ASSERT_GE(fd, 0) << "connection " << i;
      fds.push_back(fd);
      // Half of them start a request and never finish it.
      if (i % 2) sendAll(fd, "GET /poll?pubkey=K1 HTTP/1.1\r\nHost:");
    }
    // Polls still go through on new connections.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++)
      ASSERT_EQ(roundTrip(s.port, get("/poll?pubkey=K" + std::to_string(i))).status, 200);
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("[ figure ] 20 polls beside %d idle connections: %.1f ms\n", idle, took.count());
    // The idle ones were accepted and are held: the last one can still
    // finish its request.
    ASSERT_TRUE(sendAll(fds.back(), " t\r\n\r\n"));
    std::string buf;
    EXPECT_EQ(readReply(fds.back(), buf).status, 200);
    for (int fd : fds)
      close(fd);
  };
  twiceUnharmed("idle connections", wave);
}

TEST_F(hostileTest, RequestsCutOffHalfWay) {
  const std::string reg = post("/register", regJSON("half"));
  const std::vector<std::string> cuts = {
      "POS",                                               // inside the request line
      "POST /register HTTP/1.1\r\nHost: t\r\nContent-Le",  // inside a header
      "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 9000\r\n\r\n{\"join_key\":\"k\"",
      reg.substr(0, reg.size() - 1),  // all but the last byte
      "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"jo",
  };
  twiceUnharmed("half requests", [&] {
    std::vector<int> stalled;
    for (const std::string& cut : cuts) {
      int fd = dial("127.0.0.1", s.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, cut));
      stalled.push_back(fd);
    }
    // While they stall, others are served; the stalled requests are not.
    served();
    EXPECT_EQ(tableOf(*s.c), table);
    for (int fd : stalled) {
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c;
      EXPECT_LT(recv(fd, &c, 1, 0), 0) << "a reply to a request not yet complete";
    }
    // Going away half way leaves nothing behind.
    for (int fd : stalled) {
      shutdown(fd, SHUT_WR);
      EXPECT_TRUE(closedByPeer(fd));
      close(fd);
    }
  });
}

TEST_F(hostileTest, SnapshotReadOneByteAtATime) {
  const std::string want = roundTrip(s.port, get("/poll?pubkey=K7")).body;
  ASSERT_GT(want.size(), 50000u);
  twiceUnharmed("byte-at-a-time reader", [&] {
    int fd = dial("127.0.0.1", s.port, 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, get("/poll?pubkey=K7")));
    std::string got;
    size_t end = std::string::npos, length = 0;
    char c;
    // Bounded: the reply is far shorter than a million bytes.
    for (int i = 0; i < 1000000 && (end == std::string::npos || got.size() < end + length); i++) {
      if (recv(fd, &c, 1, 0) != 1) break;
      got += c;
      if (end == std::string::npos && got.ends_with("\r\n\r\n")) {
        end = got.size();
        size_t at = got.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos);
        length = std::stoul(got.substr(at + 16));
      }
      // Others are served while this reader dawdles.
      if (i == 1000) served();
    }
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.substr(end), want);
    close(fd);
  });
}

// A body of `size` bytes of one of three kinds: the registration "K0" has
// already made (it changes nothing others see), filler that is not JSON,
// and a registration with a wrong join key.
std::string bodyOf(int kind, size_t size) {
  std::string b;
  if (kind == 0) {
    b = toJSON(
        RegisterRequest{"k", "node-0", "K0", {"10.1.0.1:51820"}, {"10.20.0.0/24"}, 51820, "speed"});
  } else if (kind == 2) {
    b = R"({"join_key":"nope","public_key":"evil"})";
  }
  b.resize(size, kind == 1 ? 'x' : ' ');
  return b;
}

TEST_F(hostileTest, ManyBodiesAtAndAboveTheLimitAtOnce) {
  struct Case {
    int kind;
    size_t size;
    int status;
  } cases[] = {{0, maxBodyBytes, 200},
               {0, maxBodyBytes + 1, 413},
               {1, maxBodyBytes + 1, 413},
               {2, maxBodyBytes, 401},
               {1, 3 * maxBodyBytes, 413}};
  constexpr int clients = 6, rounds = 5;
  twiceUnharmed("bodies at and above the limit", [&] {
    std::vector<std::string> faults[clients];
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < clients; t++) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < rounds; i++) {
            // Built here and dropped after the exchange: only what the
            // server keeps counts in the heap afterwards.
            const Case& c = cases[(t + i) % 5];
            rawReply r = roundTrip(s.port, post("/register", bodyOf(c.kind, c.size)));
            if (r.status != c.status)
              faults[t].push_back(std::to_string(r.status) + " for a body of " +
                                  std::to_string(c.size));
          }
        });
      }
    }
    for (const auto& f : faults)
      for (const auto& fault : f)
        ADD_FAILURE() << fault;
  });
}

TEST_F(hostileTest, FloodOfMalformedRequests) {
  const std::string valid = post("/register", regJSON("flood"));
  const std::string templates[] = {
      valid,
      get("/poll?pubkey=K1"),
      "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
  };
  std::mt19937 rng(7);  // fixed: a failure can be replayed
  constexpr int clients = 4, perClient = 400;
  std::vector<std::vector<std::string>> requests(clients);
  for (auto& list : requests) {
    for (int i = 0; i < perClient; i++) {
      std::string r = templates[rng() % 3];
      // A few bytes changed, dropped or repeated.
      int edits = 1 + int(rng() % 6);
      for (int e = 0; e < edits && !r.empty(); e++) {
        size_t at = rng() % r.size();
        switch (rng() % 3) {
          case 0:
            r[at] = char(rng());
            break;
          case 1:
            r.erase(at, 1 + rng() % 8);
            break;
          default:
            r.insert(at, r.substr(at, 1 + rng() % 8));
        }
      }
      list.push_back(r);
    }
  }
  twiceUnharmed("malformed flood", [&] {
    std::atomic<int> answered{0}, closed{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < clients; t++) {
        threads.emplace_back([&, t] {
          for (const std::string& req : requests[t]) {
            int fd = dial("127.0.0.1", s.port);
            if (fd < 0) continue;
            timeval tv{0, 300000};  // a request cut short waits for more: do not wait with it
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sendAll(fd, req);
            shutdown(fd, SHUT_WR);
            std::string buf;
            if (readReply(fd, buf).status != 0) {
              answered++;
            } else {
              closed++;
            }
            close(fd);
          }
        });
      }
    }
    std::printf("[ figure ] %d malformed requests: %d answered, %d closed without a reply\n",
                clients * perClient, answered.load(), closed.load());
    EXPECT_GT(answered.load(), 0);
    // A mutation may leave a registration valid, under its own key or a
    // changed one; such admissions are what a valid request may do, so they
    // are taken back out before the table is compared.
    {
      std::lock_guard lock(s.c->mu);
      for (auto it = s.c->nodes.begin(); it != s.c->nodes.end();) {
        if (table.find("\n" + it->first + " ") != std::string::npos) {
          ++it;
          continue;
        }
        s.c->alloc.release(it->second.overlayIP);
        removeEntry(s.c->entries, it->second.entry);
        it = s.c->nodes.erase(it);
        s.c->epoch--;
      }
    }
  });
}

}  // namespace
}  // namespace tarvik
