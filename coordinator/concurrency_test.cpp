// Registrations and polls (plain and gzip) from many threads, over loopback
// sockets and through the handlers directly, while the reaper with millisecond limits
// keeps removing nodes. Built under ThreadSanitizer by scripts/sanitize.
//
// The join and reap lines are written under the coordinator lock, so their
// order in the log is the order of the changes: replaying them must never
// admit a node twice, give one address to two live nodes or reap a node that
// is not there, and must end with exactly the table the coordinator holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testlog.h"
#include "coordinator/reaper.h"
#include "coordinator/testclient.h"
#include "coordinator/testreply.h"
#include "coordinator/testservice.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Name and key are the same text, so the log names the key.
std::string regBody(const std::string& key) {
  return toJSON(RegisterRequest{"k", key, key, {"10.0.0.1:51820"}, {"10.9.0.0/24"}, 51820, ""});
}

// What one thread saw that it should not have.
struct findings {
  std::vector<std::string> faults;
  int64_t lastEpoch = 0;
  int snapshots = 0;

  void fault(std::string what) {
    if (faults.size() < 20) faults.push_back(std::move(what));
  }

  // A snapshot of a poll for `key` that was answered 200.
  void snapshot(const std::string& key, const std::string& body) {
    MeshSnapshot snap;
    if (Error err = fromJSON(body, snap)) return fault("snapshot does not read: " + err.message());
    snapshots++;
    if (snap.Self.PublicKey != key) fault("self is " + snap.Self.PublicKey + ", polled " + key);
    std::set<std::string> keys{snap.Self.PublicKey}, ips{snap.Self.OverlayIP};
    for (const Peer& p : snap.Peers) {
      if (p.PublicKey == key) fault("polling node among its peers: " + key);
      if (!keys.insert(p.PublicKey).second) fault("node listed twice: " + p.PublicKey);
      if (!ips.insert(p.OverlayIP).second) fault("address listed twice: " + p.OverlayIP);
    }
    if (snap.Epoch < lastEpoch) fault("epoch went back to " + std::to_string(snap.Epoch));
    lastEpoch = snap.Epoch;
  }
};

// The body of a gzip reply; half the pollers ask for one.
std::string decoded(findings& f, const std::string& body) {
  bool whole = false;
  std::string plain = gunzip(body, whole);
  if (!whole) f.fault("a gzip body that does not decode");
  return plain;
}

// The keys of one round: a few a thread keeps coming back to, some shared
// by every thread (two admissions of one new key race), and one used once
// and left to go idle.
std::vector<std::string> roundKeys(const std::string& who, int round) {
  return {who + "-own-" + std::to_string(round % 5), "shared-" + std::to_string(round % 3),
          who + "-once-" + std::to_string(round)};
}

TEST(Concurrency, ClientsHandlersAndReaperKeepOneConsistentTable) {
  logCapture log;
  service s;
  std::jthread reaperTask([&](std::stop_token stop) { reaper(*s.c, 2ms, 15ms, stop); });

  constexpr int socketClients = 4, directCallers = 3, rounds = 120;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<findings> seen(socketClients + directCallers);
  std::atomic<int> replies404{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < socketClients; t++) {
      threads.emplace_back([&, t] {
        findings& f = seen[t];
        int fd = dial("127.0.0.1", s.port);
        if (fd < 0) return f.fault("cannot connect");
        std::string buf, who = "sock" + std::to_string(t);
        for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; i++) {
          for (const std::string& key : roundKeys(who, i)) {
            // Pipelined: the poll may find the node reaped already.
            std::string pollRequest = get("/poll?pubkey=" + key);
            if (t % 2) pollRequest.insert(pollRequest.size() - 2, "Accept-Encoding: gzip\r\n");
            sendAll(fd, post("/register", regBody(key)) + pollRequest);
            rawReply reg = readReply(fd, buf), poll = readReply(fd, buf);
            if (t % 2 && poll.status == 200) poll.body = decoded(f, poll.body);
            if (reg.status != 200) f.fault("register answered " + std::to_string(reg.status));
            if (poll.status == 404) {
              replies404++;
            } else if (poll.status != 200) {
              f.fault("poll answered " + std::to_string(poll.status));
            } else {
              f.snapshot(key, poll.body);
            }
          }
        }
        close(fd);
      });
    }
    for (int t = 0; t < directCallers; t++) {
      threads.emplace_back([&, t] {
        findings& f = seen[socketClients + t];
        std::string who = "direct" + std::to_string(t);
        for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; i++) {
          for (const std::string& key : roundKeys(who, i)) {
            std::string body = regBody(key), query = "pubkey=" + key;
            httpRequest reg{"POST", "/register", "", body, "192.0.2.7:40000", "", ""};
            httpResponse r = s.c->handleRegister(reg);
            if (r.status != 200) f.fault("register answered " + std::to_string(r.status));
            httpRequest poll{"GET", "/poll", query, "", "192.0.2.7:40000", "", t % 2 ? "gzip" : ""};
            httpResponse p = s.c->handlePoll(poll);
            if (p.status == 404) {
              replies404++;
            } else if (p.status != 200) {
              f.fault("poll answered " + std::to_string(p.status));
            } else {
              f.snapshot(key, t % 2 ? decoded(f, bodyOf(p)) : bodyOf(p));
            }
          }
        }
      });
    }
  }
  reaperTask.request_stop();
  reaperTask.join();

  int snapshots = 0;
  for (const findings& f : seen) {
    snapshots += f.snapshots;
    for (const std::string& fault : f.faults)
      ADD_FAILURE() << fault;
  }
  EXPECT_GT(snapshots, 0);

  // Replay the log.
  std::map<std::string, std::string> live;  // name (= key) -> address
  std::set<std::string> liveIPs;
  int64_t joins = 0, reaps = 0;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("join: ")) {
      size_t arrow = line.find(" -> ");
      ASSERT_NE(arrow, std::string::npos) << line;
      std::string key = line.substr(6, arrow - 6), ip = line.substr(arrow + 4);
      EXPECT_FALSE(live.contains(key)) << "admitted twice: " << key;
      EXPECT_TRUE(liveIPs.insert(ip).second) << ip << " given to a second live node: " << key;
      live[key] = ip;
      joins++;
    } else if (line.starts_with("reap: ") && line.ends_with(") idle")) {
      size_t open = line.rfind(" (");
      std::string key = line.substr(6, open - 6),
                  ip = line.substr(open + 2, line.size() - open - 8);
      auto it = live.find(key);
      if (it == live.end()) {
        ADD_FAILURE() << "reaped a node that is not there: " << key;
        continue;
      }
      EXPECT_EQ(it->second, ip) << key;
      liveIPs.erase(ip);
      live.erase(it);
      reaps++;
    } else {
      ADD_FAILURE() << "unexpected log line: " << line;
    }
  }
  EXPECT_GT(reaps, 0) << "the reaper never ran: the test proves nothing about it";

  std::lock_guard lock(s.c->mu);
  EXPECT_EQ(s.c->epoch, joins + reaps);
  ASSERT_EQ(s.c->nodes.size(), live.size());
  std::set<ipv4> tableIPs;
  for (const auto& [key, n] : s.c->nodes) {
    ASSERT_TRUE(live.contains(key)) << key;
    EXPECT_EQ(live[key], dotted(n.overlayIP)) << key;
    EXPECT_TRUE(tableIPs.insert(n.overlayIP).second) << dotted(n.overlayIP);
    // In use in the allocator.
    uint32_t off = ipOffset(s.c->alloc.base, n.overlayIP);
    auto run = s.c->alloc.used.upper_bound(off);
    EXPECT_TRUE(run != s.c->alloc.used.begin() && off < std::prev(run)->second)
        << dotted(n.overlayIP) << " is free in the allocator";
  }
  // And nothing else is, apart from the hub address.
  uint64_t used = 0;
  for (auto [start, end] : s.c->alloc.used)
    used += end - start;
  EXPECT_EQ(used, s.c->nodes.size() + 1);
}

}  // namespace
}  // namespace tarvik
