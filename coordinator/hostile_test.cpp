// Hostile clients against the HTTP service over real loopback sockets:
// thousands of idle connections, requests cut off half way, a reader that
// takes a large snapshot one byte at a time, many bodies at and above the
// limit at once, and a flood of malformed requests. After each, the node
// table and the epoch are as they were, the service still answers, and the
// memory the attack took is given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testlog.h"
#include "coordinator/request_reader.h"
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

// Registers `count` more nodes straight through the handler, each with a
// name of nameBytes (at most an entry's bound on a text), so that a snapshot
// passes the sizes that matter.
void growMesh(service& s, int count, size_t nameBytes, int first = 1000) {
  const std::string name(nameBytes, 'n');
  for (int i = first; i < first + count; i++) {
    std::string body = toJSON(RegisterRequest{"k", name, "K" + std::to_string(i), {}, {}, 1, ""});
    httpRequest r;
    r.body = body;
    r.remoteAddr = "127.0.0.1:1";
    ASSERT_EQ(s.c->handleRegister(r).status, 200);
  }
}

// Idle keep-alive connections hold nothing that counts as a request still
// arriving, however long their last request was: beside hundreds that each
// sent a target of almost the head's bound, more than the bound on
// unfinished requests together, a newcomer gets its whole snapshot.
TEST_F(hostileTest, IdleConnectionsAfterLongTargetsDoNotStarveNewcomers) {
  growMesh(s, 1400, 250);
  const std::string want = roundTrip(s.port, get("/poll?pubkey=K1")).body;
  ASSERT_GT(want.size(), size_t(400) << 10);

  constexpr int idle = 600;
  const std::string longTarget = get("/healthz?" + std::string(63 * 1000, 'q'));
  ASSERT_GT(idle * longTarget.size(), httpLimits{}.partialBytes);
  std::vector<int> fds;
  for (int i = 0; i < idle; i++) {
    int fd = dial("127.0.0.1", s.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
    std::string buf;
    ASSERT_TRUE(sendAll(fd, longTarget));
    ASSERT_EQ(readReply(fd, buf).status, 200) << "connection " << i;
  }
  for (int i = 0; i < 5; i++) {
    rawReply r = roundTrip(s.port, get("/poll?pubkey=K" + std::to_string(i + 1)));
    ASSERT_EQ(r.status, 200) << "poll " << i;
    EXPECT_EQ(r.body.size(), want.size()) << "poll " << i;
  }
  // The idle ones are still held, and each can go on with its next request.
  for (int fd : {fds.front(), fds.back()}) {
    std::string buf;
    ASSERT_TRUE(sendAll(fd, get("/healthz")));
    EXPECT_EQ(readReply(fd, buf).status, 200);
  }
  for (int fd : fds)
    close(fd);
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
  } cases[] = {{0, kMaxBodyBytes, 200},
               {0, kMaxBodyBytes + 1, 413},
               {1, kMaxBodyBytes + 1, 413},
               {2, kMaxBodyBytes, 401},
               {1, 3 * kMaxBodyBytes, 413}};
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

// Whether the connection is still open: nothing to read, no end seen.
bool stillOpen(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether the server reset the connection, seen without reading from it:
// a client that never reads must not start reading to find out.
bool resetUnread(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Limits short enough to be seen within a test.
httpLimits quickLimits() {
  httpLimits l;
  l.head = 400ms;
  l.body = 600ms;
  l.idle = 1000ms;
  l.send = 600ms;
  l.linger = 400ms;
  return l;
}

// Every state a connection can wait in ends by itself: a head that never
// ends, even one that keeps trickling in; a body one byte short; a
// keep-alive connection left idle, though not while it is used on time; the
// lingering close after an HTTP/1.0 reply.
TEST(HostileLimits, EveryWaitEnds) {
  logCapture log;
  service s("127.0.0.1:0", {}, quickLimits());
  const auto bound = 5000ms;  // far above every limit: only a missing limit reaches it

  int nothing = dial("127.0.0.1", s.port);
  int bodyShort = dial("127.0.0.1", s.port);
  sendAll(bodyShort, "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
                         std::string(99, ' '));
  int lingering = dial("127.0.0.1", s.port);
  sendAll(lingering, "GET /healthz HTTP/1.0\r\n\r\n");
  int idle = dial("127.0.0.1", s.port);
  std::string buf;
  sendAll(idle, get("/healthz"));
  ASSERT_EQ(readReply(idle, buf).status, 200);

  // A head trickled a byte every 100 ms would take 6 s; its limit counts
  // from the first byte.
  int trickle = dial("127.0.0.1", s.port);
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(20, 'a');
  size_t sent = 0;
  for (; sent < head.size() && stillOpen(trickle); sent++) {
    sendAll(trickle, head.substr(sent, 1));
    std::this_thread::sleep_for(100ms);
    // The idle connection, used well within its limit, stays.
    if (sent == 6) {
      sendAll(idle, get("/healthz"));
      EXPECT_EQ(readReply(idle, buf).status, 200) << "an idle connection used on time";
    }
  }
  EXPECT_LT(sent, head.size()) << "trickling kept the head alive";
  ending e = readUntilEnded(trickle, bound);
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.bytes, 0) << "a reply to a head never finished";

  struct Case {
    const char* what;
    int fd;
    bool replied;
  } cases[] = {
      {"nothing sent", nothing, false},
      {"body one byte short", bodyShort, false},
      {"HTTP/1.0 reply never closed", lingering, true},
      {"idle keep-alive", idle, false},
  };
  for (const Case& c : cases) {
    ending got = readUntilEnded(c.fd, bound);
    EXPECT_TRUE(got.ended) << c.what;
    EXPECT_EQ(got.bytes > 0, c.replied) << c.what;
  }
  for (int fd : {nothing, bodyShort, lingering, idle, trickle})
    close(fd);
  for (int i = 0; i < 100 && httpConnections(*s.server) > 0; i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(httpConnections(*s.server), 0u);
  EXPECT_EQ(roundTrip(s.port, get("/healthz")).status, 200);
}

// Each limit counts from where it says. A kept-alive connection's next head
// is held to the head limit from its first byte, not to the idle limit from
// the last reply; a body is held to the body limit from the end of its
// head, not to the head limit.
TEST(HostileLimits, EachLimitStartsWhereItSays) {
  logCapture log;
  httpLimits l = quickLimits();
  l.idle = 10s;  // longer than the trickle takes to finish its head
  l.body = 3000ms;
  service s("127.0.0.1:0", {}, l);

  int kept = dial("127.0.0.1", s.port);
  std::string buf;
  sendAll(kept, get("/healthz"));
  ASSERT_EQ(readReply(kept, buf).status, 200);
  const std::string head = get("/healthz");
  auto first = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (; sent < head.size() && stillOpen(kept); sent++) {
    sendAll(kept, head.substr(sent, 1));
    std::this_thread::sleep_for(100ms);
  }
  ending e = readUntilEnded(kept, 5000ms);
  auto lasted = std::chrono::steady_clock::now() - first;
  EXPECT_LT(sent, head.size()) << "the trickled head was let finish";
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.bytes, 0) << "a reply to a head never finished";
  EXPECT_LT(lasted, l.head + 1000ms) << "the next head lived on the idle limit";

  // A registration's body over 1.2 s, three times the head limit.
  const std::string body = regJSON("slow-body");
  int slow = dial("127.0.0.1", s.port);
  ASSERT_TRUE(sendAll(
      slow, post("/register", body).substr(0, post("/register", body).size() - body.size())));
  for (size_t i = 0; i < 6; i++) {
    std::this_thread::sleep_for(200ms);
    sendAll(slow, std::string_view(body).substr(i * body.size() / 6,
                                                (i + 1) * body.size() / 6 - i * body.size() / 6));
  }
  buf.clear();
  EXPECT_EQ(readReply(slow, buf).status, 200) << "the body was cut at the head limit";
  close(kept);
  close(slow);
}

// A request answered no longer counts toward the bound on requests still
// arriving: after connections that each posted a large registration, and
// stay open, a fresh slow body that alone is well within the bound is
// served.
TEST(HostileLimits, AnsweredBodiesLeaveTheUnfinishedCount) {
  logCapture log;
  httpLimits l;
  l.partialBytes = size_t(2) << 20;
  service s("127.0.0.1:0", {}, l);
  ASSERT_EQ(roundTrip(s.port, post("/register", bodyOf(0, 1000))).status, 200);

  std::vector<int> done;
  for (int i = 0; i < 3; i++) {
    done.push_back(dial("127.0.0.1", s.port));
    std::string buf;
    ASSERT_TRUE(sendAll(done.back(), post("/register", bodyOf(0, 600 * 1000))));
    ASSERT_EQ(readReply(done.back(), buf).status, 200) << "large registration " << i;
  }
  const std::string request = post("/register", bodyOf(0, 400 * 1000));
  int fresh = dial("127.0.0.1", s.port);
  for (size_t at = 0, i = 0; i < 4; i++) {
    size_t next = request.size() * (i + 1) / 4;
    ASSERT_TRUE(sendAll(fresh, std::string_view(request).substr(at, next - at)));
    at = next;
    std::this_thread::sleep_for(50ms);
  }
  std::string buf;
  EXPECT_EQ(readReply(fresh, buf).status, 200);
  for (int fd : done) {
    EXPECT_TRUE(stillOpen(fd)) << "a connection that posted a large body was dropped";
    close(fd);
  }
  close(fresh);
}

// Registers nodes straight through the handler until a snapshot is larger
// than loopback's socket buffers can take at once.
std::string largeMesh(service& s) {
  const std::string name(250, 'n');
  for (int i = 0; i < 20000; i++) {
    std::string body = toJSON(RegisterRequest{"k", name, "K" + std::to_string(i), {}, {}, 1, ""});
    httpRequest r;
    r.body = body;
    r.remoteAddr = "127.0.0.1:1";
    EXPECT_EQ(s.c->handleRegister(r).status, 200);
  }
  httpRequest direct;
  direct.rawQuery = "pubkey=K0";
  httpResponse w = s.c->handlePoll(direct);
  std::string body;
  for (const auto& sl : w.slices) {
    if (sl.file >= 0) {
      std::string part(sl.end - sl.begin, '\0');
      EXPECT_EQ(pread(sl.file, part.data(), part.size(), off_t(sl.begin)), ssize_t(part.size()));
      body += part;
    } else {
      body.append((sl.from ? sl.from : w.text.data()) + sl.begin, sl.end - sl.begin);
    }
  }
  return body;
}

// A reply that makes no progress is given up, and its connection reset, at
// the send limit counted from its last progress (give or take one look of
// the sweep); one whose reader keeps taking bytes goes on however long the
// whole takes.
TEST(HostileLimits, RepliesNobodyReadsAreGivenUpSlowReadersAreNot) {
  logCapture log;
  httpLimits l = quickLimits();
  l.send = 1000ms;  // the sweep looks every 100 ms
  service s("127.0.0.1:0", {}, l);
  const std::string want = largeMesh(s);
  ASSERT_GT(want.size(), size_t(6) << 20);

  int stalled = dial("127.0.0.1", s.port, 4096);
  int slow = dial("127.0.0.1", s.port, 128 * 1024);
  // The stalled reply fills the kernel's buffers at once, and its writer
  // waits from then on.
  auto asked = std::chrono::steady_clock::now();
  sendAll(stalled, get("/poll?pubkey=K0"));
  std::chrono::steady_clock::duration stalledFor{};
  std::jthread watch([&] {
    for (int i = 0; i < 1000 && !resetUnread(stalled); i++)
      std::this_thread::sleep_for(5ms);
    stalledFor = std::chrono::steady_clock::now() - asked;
  });
  sendAll(slow, get("/poll?pubkey=K0"));

  // 128 KiB every 100 ms: the writer itself waits on full kernel buffers
  // for longer than the limit (the socket wakes it only once a third of its
  // megabytes are gone), though the client takes bytes all the time.
  std::string got;
  auto start = std::chrono::steady_clock::now();
  std::vector<char> chunk(128 * 1024);
  for (int i = 0; i < 1000; i++) {
    std::this_thread::sleep_for(100ms);
    ssize_t n = recv(slow, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) got.append(chunk.data(), size_t(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() - end - 4 >= want.size()) break;
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == want) << got.size() << " bytes read";
  EXPECT_GT(took, 2 * l.send) << "the slow reader was not slow enough to show anything";

  watch.join();
  ASSERT_TRUE(resetUnread(stalled)) << "never given up";
  // Half a limit of slack above: a second look would be a whole limit late.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stalledFor);
  EXPECT_GE(ms, l.send) << "given up before its limit";
  EXPECT_LT(ms, l.send * 3 / 2) << "given up a look or more after its limit";
  EXPECT_EQ(httpTable(*s.server).closed[size_t(closeReason::send)].load(), 1u);
  close(stalled);
  close(slow);
}

// With the capacity filled by replies whose clients read nothing, a
// newcomer takes the place of the one stalled longest: /healthz and a poll
// are answered at once, not after the send limit.
TEST(HostileLimits, StalledRepliesMakeWayAtCapacity) {
  logCapture log;
  httpLimits l;
  l.connections = 40;  // a batch is one
  l.stall = 300ms;
  service s("127.0.0.1:0", {}, l);
  growMesh(s, 1400, 250, 0);
  const size_t snapshot = roundTrip(s.port, get("/poll?pubkey=K0")).body.size();
  ASSERT_GT(snapshot, size_t(400) << 10);

  // Polls pipelined, never read: more replies than the largest send buffer
  // the kernel grows to takes, so that every writer comes to wait.
  size_t sendBufferMax = size_t(4) << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> sendBufferMax >> sendBufferMax >> sendBufferMax;
  std::string polls;
  for (size_t i = 0; i < std::max<size_t>(sendBufferMax / snapshot + 2, 8); i++)
    polls += get("/poll?pubkey=K1");
  std::vector<int> stalled;
  struct closeAll {
    std::vector<int>& fds;
    ~closeAll() {
      for (int fd : fds)
        close(fd);
    }
  } closer{stalled};
  // Once the server holds nothing but stalled replies (the last newcomer,
  // and the reply reset for it, gone), fills the capacity less one with
  // more. Each is dialled only once the server counts the one before: one
  // too many would make room by itself. Then waits until the server sees
  // every one of them stalled, so that a reply of a later filling has
  // stalled for less long than any before it, however slowly each writer
  // met its full socket.
  auto settled = [&] {
    for (int i = 0; i < 500 && httpConnections(*s.server) != httpStalledReplies(*s.server); i++)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(httpConnections(*s.server), httpStalledReplies(*s.server));
  };
  auto fill = [&] {
    settled();
    if (HasFatalFailure()) return;
    for (size_t open = httpConnections(*s.server); open + 1 < l.connections; open++) {
      stalled.push_back(dial("127.0.0.1", s.port, 4096));
      ASSERT_GE(stalled.back(), 0);
      ASSERT_TRUE(sendAll(stalled.back(), polls));
      for (int i = 0; i < 1000 && httpConnections(*s.server) == open; i++)
        std::this_thread::sleep_for(2ms);
      ASSERT_EQ(httpConnections(*s.server), open + 1);
    }
    for (int i = 0; i < 500 && httpStalledReplies(*s.server) + 1 < l.connections; i++)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(httpStalledReplies(*s.server) + 1, l.connections);
    ASSERT_EQ(httpConnections(*s.server) + 1, l.connections);
  };
  auto timed = [&](const std::string& request) {
    auto start = std::chrono::steady_clock::now();
    rawReply r = roundTrip(s.port, request);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << request.substr(0, 20);
    return r;
  };
  for (int i = 0; i < 2; i++) {
    fill();
    if (HasFatalFailure()) return;
    EXPECT_EQ(timed(get("/healthz")).body, "ok") << "round " << i;
    fill();
    if (HasFatalFailure()) return;
    rawReply r = timed(get("/poll?pubkey=K2"));
    EXPECT_EQ(r.status, 200) << "round " << i;
    EXPECT_EQ(r.body.size(), snapshot) << "round " << i;
  }
  // Each newcomer took the place of a reply of the first filling, reset;
  // those that filled its place later, stalled for less long, still wait.
  settled();
  size_t first = l.connections - 1, reset = 0;
  for (size_t i = 0; i < stalled.size(); i++) {
    if (i < first) {
      reset += resetUnread(stalled[i]);
    } else {
      EXPECT_FALSE(resetUnread(stalled[i])) << "a reply stalled for less long, " << i;
    }
  }
  EXPECT_EQ(reset, 4u);
  EXPECT_EQ(stalled.size(), first + 3);
}

// Near its capacity the server closes idle keep-alive connections first,
// then the unfinished heads waited for longest, and every new client is
// served; the newest unfinished heads are kept and can still be finished.
TEST(HostileLimits, AtCapacityTheCheapestConnectionsGo) {
  logCapture log;
  httpLimits l;
  l.connections = 100;
  service s("127.0.0.1:0", {}, l);
  ASSERT_EQ(roundTrip(s.port, post("/register", regJSON("K1"))).status, 200);

  std::vector<int> idle, heads;
  std::string buf;
  for (int i = 0; i < 30; i++) {
    idle.push_back(dial("127.0.0.1", s.port));
    sendAll(idle.back(), get("/healthz"));
    ASSERT_EQ(readReply(idle.back(), buf).status, 200);
  }
  for (int i = 0; i < 110; i++) {
    heads.push_back(dial("127.0.0.1", s.port));
    ASSERT_GE(heads.back(), 0);
    sendAll(heads.back(), "GET /poll?pubkey=K1 HTTP/1.1\r\nHost:");
    std::this_thread::sleep_for(2ms);  // each waits a little longer than the next
  }
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(roundTrip(s.port, get("/poll?pubkey=K1")).status, 200) << "new client " << i;
  EXPECT_LE(httpConnections(*s.server), l.connections + 10);

  for (int fd : idle)
    EXPECT_TRUE(readUntilEnded(fd, 2000ms).ended) << "an idle connection kept";
  // The oldest unfinished heads went; the newest half can still finish.
  int oldestGone = 0;
  for (int i = 0; i < 10; i++)
    oldestGone += readUntilEnded(heads[size_t(i)], 2000ms).ended;
  EXPECT_EQ(oldestGone, 10);
  for (size_t i = heads.size() - 50; i < heads.size(); i++) {
    ASSERT_TRUE(sendAll(heads[i], " t\r\n\r\n"));
    std::string b;
    EXPECT_EQ(readReply(heads[i], b).status, 200) << "newest head " << i;
  }
  for (int fd : idle)
    close(fd);
  for (int fd : heads)
    close(fd);
}

// The same against the built program with its open-files limit lowered: a
// flood of idle connections larger than the limit neither stops /healthz
// nor polls, and the server never holds more descriptors than it may.
TEST(HostileLimits, FloodBeyondTheFileLimit) {
  // A free port: bind one, note it, let it go.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint16_t port = ntohs(a.sin_port);
  close(ls);

  const std::string listen = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("TARVIK_JOIN_KEY", "k", 1);
    execlp("prlimit", "prlimit", "--nofile=256:256", COORDINATOR_BIN, "-listen", listen.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  struct reap {
    pid_t pid;
    ~reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  rawReply up;
  for (int i = 0; i < 100 && up.status != 200; i++) {
    std::this_thread::sleep_for(50ms);
    up = roundTrip(port, get("/healthz"));
  }
  ASSERT_EQ(up.status, 200);
  ASSERT_EQ(roundTrip(port, post("/register", regJSON("K1"))).status, 200);

  auto descriptors = [pid] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n++;
    return n;
  };
  std::vector<int> flood;
  for (int i = 0; i < 600; i++) {
    int fd = dial("127.0.0.1", port);
    if (fd >= 0) flood.push_back(fd);
    if (i % 2) sendAll(fd, "GET /poll?pubkey=K1 HTTP/1.1\r\nHost:");
  }
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(roundTrip(port, get("/healthz")).status, 200) << "health " << i;
    EXPECT_EQ(roundTrip(port, get("/poll?pubkey=K1")).status, 200) << "poll " << i;
  }
  EXPECT_LE(descriptors(), 256);
  for (int fd : flood)
    close(fd);
}

// Almost complete bodies of the largest size, from many connections at
// once, hold no more than the bound on unfinished requests: past it those
// waited for longest are closed, and registrations go on.
TEST(HostileLimits, UnfinishedBodiesHoldABoundedTotal) {
  logCapture log;
  httpLimits l;
  l.partialBytes = size_t(8) << 20;
  service s("127.0.0.1:0", {}, l);
  const long before = liveKiB();
  const std::string head =
      "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxBodyBytes) +
      "\r\n\r\n";
  const std::string almost(kMaxBodyBytes - 1, ' ');
  std::vector<int> fds;
  for (int i = 0; i < 40; i++) {
    int fd = dial("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, head);
    sendAll(fd, almost);  // fails part way for those already closed
    fds.push_back(fd);
  }
  // What the server reads of the last ones it may still be reading.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(roundTrip(s.port, post("/register", regJSON("fresh"))).status, 200);
  [[maybe_unused]] long grown = liveKiB() - before;
  int closed = 0;
  for (int fd : fds)
    closed += readUntilEnded(fd, 100ms).ended;
  std::printf("[ figure ] 40 bodies of 1 MiB less a byte: %d closed, heap grew %ld KiB\n", closed,
              grown);
  EXPECT_GE(closed, 30);
#ifndef TARVIK_SANITIZED
  EXPECT_LE(grown, long(l.partialBytes / 1024) + 4096);
#endif
  for (int fd : fds)
    close(fd);
}

// A lingering close ends after lingerBytes of what the client still sends,
// long before its time limit, and counts as closed by the linger limit.
TEST(HostileLimits, LingeringEndsAfterItsBytes) {
  logCapture log;
  httpLimits l;
  l.linger = 30s;
  l.lingerBytes = 1000;
  service s("127.0.0.1:0", {}, l);
  int fd = dial("127.0.0.1", s.port);
  sendAll(fd, "GET /healthz HTTP/1.0\r\n\r\n");
  std::string buf;
  EXPECT_EQ(readReply(fd, buf).body, "ok");
  EXPECT_EQ(httpTable(*s.server).closed[size_t(closeReason::linger)].load(), 0u);
  sendAll(fd, std::string(4000, 'x'));
  auto start = std::chrono::steady_clock::now();
  ending e = readUntilEnded(fd, 5000ms);
  EXPECT_TRUE(e.ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(httpTable(*s.server).closed[size_t(closeReason::linger)].load(), 1u);
  close(fd);
}

// A reply lets go of the table version it was sent from as soon as it is
// written, not when the connection is gone: HTTP/1.0 polls whose clients
// keep their connections open through the lingering close pin nothing, so
// re-registrations that each supersede a block leave nothing behind.
TEST(HostileLimits, LingeringClosesHoldNoReply) {
  logCapture log;
  httpLimits l;
  l.linger = 30s;  // longer than the test: the connections stay lingering
  service s("127.0.0.1:0", {supersededBlockBytes, size_t(64) << 20}, l);
  // K0's block is a whole one, of nodes that fill it with long names.
  for (int i = 0; i < 1000; i++) {
    httpRequest r;
    std::string body = toJSON(RegisterRequest{
        "k", std::string(i ? 250 : 1, 'n'), "K" + std::to_string(i), {}, {}, 1, ""});
    r.body = body;
    r.remoteAddr = "127.0.0.1:1";
    ASSERT_EQ(s.c->handleRegister(r).status, 200);
  }
  std::vector<int> open;
  for (int round = 0; round < 20; round++) {
    std::string body = toJSON(
        RegisterRequest{"k", "big", "K0", {"10.9.9." + std::to_string(round) + ":1"}, {}, 1, ""});
    ASSERT_EQ(roundTrip(s.port, post("/register", body)).status, 200);
    int fd = dial("127.0.0.1", s.port);
    sendAll(fd, "GET /poll?pubkey=K0 HTTP/1.0\r\n\r\n");
    std::string buf;
    rawReply got = readReply(fd, buf);
    ASSERT_EQ(got.status, 200);
    ASSERT_GT(got.body.size(), size_t(200) << 10);
    open.push_back(fd);
  }
  for (int i = 0; i < 100 && supersededBlockBytes() > 0; i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(supersededBlockBytes(), 0u);
  EXPECT_GE(httpConnections(*s.server), open.size())
      << "no longer lingering: the test shows nothing";
  for (int fd : open)
    close(fd);
}

// Past the budget the replies of the oldest table version are reset, by
// version and not by the order in which replies were made: a reply of an
// older version made after one of a newer version goes first, and the
// newest version held is served to the end, even while it is the only one
// held and the budget stays over.
TEST(HostileLimits, TheBudgetResetsTheOldestVersion) {
  logCapture log;
  auto blob = std::make_shared<const std::string>(size_t(8) << 20, 'x');
  std::atomic<bool> over{false};
  std::shared_ptr<httpServer> server;
  Error err = startHTTP(
      "127.0.0.1:0",
      [&blob](const httpRequest& r) {
        httpResponse w;
        w.keep = blob;
        w.keepVersion = std::stoull(std::string(r.rawQuery));
        w.slices.push_back({blob->data(), 0, blob->size()});
        return w;
      },
      2, replyBudget{[&over] { return over ? size_t(2) : size_t(0); }, 1},
      [] {
        httpLimits l;
        l.linger = 100ms;  // a sweep, and with it a check of the budget, every 25 ms
        return l;
      }(),
      server);
  ASSERT_FALSE(err) << err.message();
  uint16_t port = httpPort(*server);

  int newer = dial("127.0.0.1", port, 4096);
  sendAll(newer, get("/v?5"));
  std::this_thread::sleep_for(100ms);
  int older = dial("127.0.0.1", port, 4096);
  sendAll(older, get("/v?3"));
  std::this_thread::sleep_for(100ms);
  over = true;
  int another = dial("127.0.0.1", port, 4096);
  sendAll(another, get("/v?5"));

  ending e = readUntilEnded(older, 5000ms);
  EXPECT_TRUE(e.ended);
  EXPECT_TRUE(e.reset) << "closed in order: the kernel still sends what it held";
  EXPECT_LT(size_t(e.bytes), blob->size());
  EXPECT_EQ(httpTable(*server).closed[size_t(closeReason::replyBudget)].load(), 1u);
  // Only the newest version is held now, and the budget is still over: many
  // sweeps check it while its readers take nothing.
  std::this_thread::sleep_for(300ms);
  for (int fd : {newer, another}) {
    std::string buf;
    rawReply r = readReply(fd, buf);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), blob->size());
  }
  for (int fd : {newer, older, another})
    close(fd);
  stopHTTP(*server);
}

// Replies of the oldest version that were reset count as still letting go
// of their bytes until they have let go: nothing more is reset meanwhile,
// though the budget is over and the flight list holds an older version
// than the newest. Here the budget is over only while a reply of version 1
// holds its bytes, and letting go of them takes a while: the two newer
// versions finish whole.
TEST(HostileLimits, ResetRepliesLettingGoStopFurtherResets) {
  logCapture log;
  auto blob = std::make_shared<const std::string>(size_t(8) << 20, 'x');
  std::atomic<bool> over{false}, oldestHeld{true};
  std::shared_ptr<httpServer> server;
  Error err = startHTTP(
      "127.0.0.1:0",
      [&](const httpRequest& r) {
        httpResponse w;
        w.keepVersion = std::stoull(std::string(r.rawQuery));
        if (w.keepVersion == 1) {
          // Its bytes take a while to go, and only then is the budget met.
          w.keep = std::shared_ptr<const void>(blob.get(), [&oldestHeld, blob](const void*) {
            std::this_thread::sleep_for(400ms);
            oldestHeld = false;
          });
        } else {
          w.keep = blob;
        }
        w.slices.push_back({blob->data(), 0, blob->size()});
        return w;
      },
      2, replyBudget{[&] { return over && oldestHeld ? size_t(2) : size_t(0); }, 1},
      [] {
        httpLimits l;
        l.linger = 100ms;  // a sweep, and with it a check of the budget, every 25 ms
        return l;
      }(),
      server);
  ASSERT_FALSE(err) << err.message();
  uint16_t port = httpPort(*server);

  std::vector<int> fds;
  for (int version : {1, 2, 3}) {
    fds.push_back(dial("127.0.0.1", port, 4096));
    sendAll(fds.back(), get("/v?" + std::to_string(version)));
  }
  std::this_thread::sleep_for(200ms);
  over = true;
  ending e = readUntilEnded(fds[0], 5000ms);
  EXPECT_TRUE(e.ended && e.reset);
  for (int i = 0; i < 100 && oldestHeld; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(oldestHeld);
  for (size_t i = 1; i < 3; i++) {
    std::string buf;
    rawReply r = readReply(fds[i], buf);
    EXPECT_EQ(r.status, 200) << "version " << i + 1;
    EXPECT_EQ(r.body.size(), blob->size()) << "version " << i + 1;
  }
  for (int fd : fds)
    close(fd);
  stopHTTP(*server);
}

}  // namespace
}  // namespace tarvik
