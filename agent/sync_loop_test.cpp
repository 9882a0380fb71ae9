#include "agent/sync_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/http_server_testing.h"
#include "agent/tools_testing.h"
#include "common/json.h"
#include "common/testlog.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::fakeReply;
using testing::fakeRequest;
using testing::fakeServer;
using testing::snapshotReply;
using testing::toolDir;

// Answers polls with the replies in turn, the last one for ever after.
struct scriptedCoordinator {
  explicit scriptedCoordinator(std::vector<fakeReply> replies)
      : replies(std::move(replies)), server([this](const fakeRequest&) {
          std::lock_guard<std::mutex> lock(mu);
          return this->replies[std::min(next++, this->replies.size() - 1)];
        }) {}
  std::mutex mu;
  std::vector<fakeReply> replies;
  size_t next = 0;
  fakeServer server;
};

fakeReply status(const std::string& s) {
  fakeReply r;
  r.status = s;
  r.headers = "Content-Type: text/plain; charset=utf-8\r\n";
  r.body = "unknown node; re-register\n";
  return r;
}

class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.iface = "tarvik0";
    cfg.privKey = "PRIV=";
    cfg.pubKey = "PUB=";
    cfg.listenPort = 51820;
    reg.OverlayIP = "100.96.0.2/32";
    settings.dir = tools.wgDir;
    settings.pollEvery = 15000ms;
    settings.retryAfter = 5000ms;
    tools.tool("wg-quick", R"(echo "$*" >> $LOG)");
  }
  std::chrono::milliseconds pass(const std::string& base) {
    cfg.coordinator = base;
    return syncPass(client, cfg, reg, settings, state);
  }

  toolDir tools;
  logCapture log;
  httpClient client = newHTTPClient();
  config cfg;
  RegisterResponse reg;
  syncSettings settings;
  syncState state;
};

// Restart mode goes by the epoch alone and for equality only; live mode by
// the rendered text alone, and always applies once per process.
TEST(NeedsApply, EpochForRestartTextForLive) {
  struct Case {
    const char* what;
    applyMode mode;
    int64_t lastEpoch;
    bool appliedOnce;
    int64_t epoch;
    const char* rendered;  // the text in force is "A"
    bool want;
  };
  const Case cases[] = {
      {"a fresh agent takes epoch 0", applyMode::restart, -1, false, 0, "A", true},
      {"same epoch", applyMode::restart, 3, true, 3, "A", false},
      {"next epoch", applyMode::restart, 3, true, 4, "A", true},
      {"a restarted coordinator's lower epoch", applyMode::restart, 5, true, 0, "A", true},
      {"same epoch, other text: not read", applyMode::restart, 3, true, 3, "B", false},
      {"first apply of this process, text in force", applyMode::live, -1, false, 0, "A", true},
      {"same text, other epoch", applyMode::live, 3, true, 4, "A", false},
      {"other text, same epoch", applyMode::live, 3, true, 3, "B", true},
  };
  for (const Case& c : cases) {
    syncState state;
    state.lastEpoch = c.lastEpoch;
    state.appliedOnce = c.appliedOnce;
    state.inForce = "A";
    MeshSnapshot snap;
    snap.Epoch = c.epoch;
    EXPECT_EQ(needsApply(state, c.mode, snap, c.rendered), c.want) << c.what;
  }
}

TEST_F(SyncLoopTest, AppliesOnlyWhenTheEpochChanges) {
  fakeReply movedEndpoint = snapshotReply(1, 2);
  movedEndpoint.body.replace(movedEndpoint.body.find("203.0.113.0"), 11, "203.0.113.9");
  scriptedCoordinator coord({
      snapshotReply(-1, 1),  // never applied: it equals the starting point
      snapshotReply(1, 2),
      movedEndpoint,                                 // same epoch, other details: not applied
      status("404 Not Found"), snapshotReply(0, 0),  // a lower epoch is a change too
  });
  const std::string base = coord.server.url();

  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(testing::logMessages(log.text()), "");
  EXPECT_FALSE(tools.exists("wg/tarvik0.conf"));

  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  std::string applied = tools.read("wg/tarvik0.conf");
  EXPECT_NE(applied.find("Endpoint = 203.0.113.0:51820\n"), std::string::npos);

  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(tools.read("wg/tarvik0.conf"), applied);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");

  EXPECT_EQ(pass(base), 5000ms) << "a failed poll is retried sooner";
  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\ndown tarvik0\nup tarvik0\n");
  EXPECT_EQ(state.lastEpoch, 0);

  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 2 peer(s) connected (epoch 1)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "mesh updated: 0 peer(s) connected (epoch 0)\n");
  for (const fakeRequest& r : coord.server.requests()) {
    EXPECT_EQ(r.target, "/poll?pubkey=PUB%3D");
  }
}

fakeReply tagged(fakeReply r, const std::string& tag) {
  r.headers += "ETag: " + tag + "\r\n";
  return r;
}

fakeReply notModified(const std::string& tag) {
  fakeReply r;
  r.status = "304 Not Modified";
  r.headers = "ETag: " + tag + "\r\n";
  return r;
}

// The If-None-Match a request carried, or "-" when it had none.
std::string ifNoneMatchOf(const fakeRequest& r) {
  size_t at = r.head.find("\r\nIf-None-Match: ");
  if (at == std::string::npos) return "-";
  at += 17;
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

// Each poll names the tag of the last snapshot dealt with: none before the
// first; one of the epoch last applied, which has nothing to do; and after a
// failed apply still the one before it. A 304 is a successful poll with
// nothing to do: no file, no wg-quick, no line.
TEST_F(SyncLoopTest, ConditionalPollsNameTheLastSnapshotDealtWith) {
  // The second "up" fails.
  tools.tool("wg-quick", R"(echo "$*" >> $LOG
if [ "$1" = up ]; then
  if [ -e $LOG.once ] && [ ! -e $LOG.failed ]; then : > $LOG.failed; echo busy; exit 1; fi
  : > $LOG.once
fi
exit 0)");
  fakeReply movedEndpoint = snapshotReply(1, 1);
  movedEndpoint.body.replace(movedEndpoint.body.find("203.0.113.0"), 11, "203.0.113.9");
  scriptedCoordinator coord({
      tagged(snapshotReply(1, 1), "\"r-1-1\""),
      notModified("\"r-1-1\""),
      tagged(movedEndpoint, "\"r-1-2\""),  // same epoch: not applied, its tag taken
      notModified("\"r-1-2\""),
      tagged(snapshotReply(2, 2), "\"r-2-3\""),  // the apply fails
      tagged(snapshotReply(2, 2), "\"r-2-3\""),
      notModified("\"r-2-3\""),
  });
  const std::string base = coord.server.url();
  EXPECT_EQ(pass(base), 15000ms);
  std::string applied = tools.read("wg/tarvik0.conf");
  struct stat before {};
  ASSERT_EQ(::stat((tools.wgDir + "/tarvik0.conf").c_str(), &before), 0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(pass(base), 15000ms);
  struct stat after {};
  ASSERT_EQ(::stat((tools.wgDir + "/tarvik0.conf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(tools.read("wg/tarvik0.conf"), applied);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  EXPECT_EQ(state.lastEpoch, 1);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(pass(base), 15000ms);

  std::vector<std::string> sent;
  for (const fakeRequest& r : coord.server.requests())
    sent.push_back(ifNoneMatchOf(r));
  EXPECT_EQ(sent, (std::vector<std::string>{"-", "\"r-1-1\"", "\"r-1-1\"", "\"r-1-2\"", "\"r-1-2\"",
                                            "\"r-1-2\"", "\"r-2-3\""}));
  EXPECT_EQ(state.lastTag, "\"r-2-3\"");
  EXPECT_EQ(tools.calls(),
            "down tarvik0\nup tarvik0\ndown tarvik0\nup tarvik0\ndown tarvik0\nup tarvik0\n");
  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 1 peer(s) connected (epoch 1)\n"
            "apply: wg-quick up: exit status 1: busy\n"
            "mesh updated: 2 peer(s) connected (epoch 2)\n");
}

// Against a coordinator that sends no tags, polls go as they always did; a
// 304 to a poll that named no tag is no answer to it.
TEST_F(SyncLoopTest, CoordinatorWithoutTags) {
  scriptedCoordinator coord({snapshotReply(1, 1), snapshotReply(1, 1), notModified("\"x\"")});
  const std::string base = coord.server.url();
  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(pass(base), 5000ms);
  for (const fakeRequest& r : coord.server.requests())
    EXPECT_EQ(ifNoneMatchOf(r), "-");
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 1 peer(s) connected (epoch 1)\n"
            "poll: poll returned 304 Not Modified (retrying)\n");
}

TEST_F(SyncLoopTest, FailedApplyIsRetriedOnTheNextPoll) {
  // Fails the first "up" only.
  tools.tool("wg-quick", R"(echo "$*" >> $LOG
[ "$1" = up ] && [ ! -e $LOG.failed ] && { : > $LOG.failed; echo "RTNETLINK answers: busy"; exit 1; }
exit 0)");
  scriptedCoordinator coord({snapshotReply(4, 1)});
  EXPECT_EQ(pass(coord.server.url()), 15000ms);
  EXPECT_EQ(state.lastEpoch, -1);
  EXPECT_EQ(pass(coord.server.url()), 15000ms);
  EXPECT_EQ(state.lastEpoch, 4);
  EXPECT_EQ(pass(coord.server.url()), 15000ms);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\ndown tarvik0\nup tarvik0\n");
  EXPECT_EQ(testing::logMessages(log.text()),
            "apply: wg-quick up: exit status 1: RTNETLINK answers: busy\n"
            "mesh updated: 1 peer(s) connected (epoch 4)\n");
}

fakeReply registered(const std::string& overlay) {
  RegisterResponse r;
  r.OverlayIP = overlay;
  r.OverlayCIDR = "100.96.0.0/16";
  fakeReply f;
  f.body = toJSON(r);
  return f;
}

// Each request as "METHOD PATH", the query left out.
std::string requestLines(fakeServer& server) {
  std::string out;
  for (const fakeRequest& r : server.requests())
    out += r.method + " " + r.target.substr(0, r.target.find('?')) + "\n";
  return out;
}

// Entries no coordinator of ours admits, as an older one would pass them on:
// a name past the reader's bound on one text, and more endpoints than an
// entry holds. Each costs only its own peer: the others are applied, one
// line names what was left out, and polls of the same snapshot add none.
TEST_F(SyncLoopTest, PeersPastTheEntryBoundsAreLeftOutAndTheRestApplied) {
  auto withPeers = [](int64_t epoch) {
    fakeReply r = snapshotReply(epoch, 4);
    MeshSnapshot snap;
    EXPECT_FALSE(fromJSON(r.body, snap));
    snap.Peers[1].Name = std::string(5000, 'x');
    snap.Peers[2].Endpoints.assign(9, "198.51.100.1:51820");
    r.body = toJSON(snap) + "\n";
    return r;
  };
  scriptedCoordinator coord({tagged(withPeers(7), "\"r-7\""), tagged(withPeers(7), "\"r-7\""),
                             notModified("\"r-7\""), tagged(withPeers(8), "\"r-8\"")});
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(pass(coord.server.url()), 15000ms);
  const std::string conf = tools.read("wg/tarvik0.conf");
  for (const char* name : {"peer-0", "peer-3"})
    EXPECT_NE(conf.find(std::string("[Peer] # ") + name + "\n"), std::string::npos) << name;
  EXPECT_EQ(conf.find("xxxx"), std::string::npos);
  EXPECT_EQ(conf.find("[Peer] # peer-2"), std::string::npos);
  EXPECT_EQ(testing::logMessages(log.text()),
            "left out 2 peers, the first \"\" (100.96.1.1/32): text longer than 4096 bytes\n"
            "mesh updated: 2 peer(s) connected (epoch 7)\n"
            "left out 2 peers, the first \"\" (100.96.1.1/32): text longer than 4096 bytes\n"
            "mesh updated: 2 peer(s) connected (epoch 8)\n");

  // One alone is named as such, and its name is cut short in the line.
  const size_t before = log.text().size();
  fakeReply one = snapshotReply(9, 2);
  MeshSnapshot snap;
  ASSERT_FALSE(fromJSON(one.body, snap));
  snap.Peers[0].Name = std::string(300, 'y') + "\x1b[2J";
  one.body = toJSON(snap) + "\n";
  scriptedCoordinator alone({one});
  EXPECT_EQ(pass(alone.server.url()), 15000ms);
  EXPECT_EQ(testing::logMessages(log.text().substr(before)),
            "left out peer \"" + std::string(64, 'y') +
                "\"... (100.96.1.0/32): name longer than 255 bytes\n"
                "mesh updated: 1 peer(s) connected (epoch 9)\n");
}

TEST_F(SyncLoopTest, LoopRetriesAForgottenNodeForEver) {
  // The coordinator restarted and no longer knows the node: every poll gets
  // 404, each is logged and retried, and nothing is rewritten or registered
  // without rejoin, however many come.
  settings.pollEvery = 1ms;
  settings.retryAfter = 1ms;
  scriptedCoordinator coord({snapshotReply(3, 1), status("404 Not Found")});
  cfg.coordinator = coord.server.url();
  syncLoop(client, cfg, reg, settings, kRejoinAfter + 3);
  std::string polls;
  for (int i = 0; i < kRejoinAfter + 3; i++)
    polls += "GET /poll\n";
  EXPECT_EQ(requestLines(coord.server), polls);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  std::string retries;
  for (int i = 0; i < kRejoinAfter + 2; i++)
    retries += "poll: poll returned 404 Not Found (retrying)\n";
  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 1 peer(s) connected (epoch 3)\n" + retries);
}

class RejoinTest : public SyncLoopTest {
 protected:
  void SetUp() override {
    SyncLoopTest::SetUp();
    settings.rejoin = true;
    cfg.joinKey = "JOIN";
    cfg.name = "node7";
    cfg.routes = {"10.20.0.0/24"};
    cfg.profile = "speed";
  }
};

// Only 404s count towards registering again, and only in a row: a poll that
// succeeds starts the count again, and other failures (the coordinator
// unreachable, a proxy's 502) leave it where it was. The registration
// replaces the one of start-up: the new overlay address is rendered and
// applied although the new coordinator's epoch is the one last applied.
TEST_F(RejoinTest, RegistersAgainAfterThree404sInARowAndAppliesTheNewAddress) {
  ASSERT_EQ(kRejoinAfter, 3);
  scriptedCoordinator coord({
      tagged(snapshotReply(3, 1), "\"e3\""),
      status("404 Not Found"),
      status("404 Not Found"),
      notModified("\"e3\""),  // known again: the count starts over
      status("404 Not Found"),
      status("502 Bad Gateway"),
      status("404 Not Found"),
      status("404 Not Found"),  // the third in a row: registers in this pass
      registered("100.96.0.9/32"),
      tagged(snapshotReply(3, 2), "\"e3\""),
  });
  const std::string base = coord.server.url();
  const std::vector<std::chrono::milliseconds> waits = {15000ms, 5000ms, 5000ms, 15000ms, 5000ms,
                                                        5000ms,  5000ms, 0ms,    15000ms};
  for (size_t i = 0; i < waits.size(); i++)
    EXPECT_EQ(pass(base), waits[i]) << "pass " << i;

  EXPECT_EQ(requestLines(coord.server),
            "GET /poll\nGET /poll\nGET /poll\nGET /poll\nGET /poll\nGET /poll\nGET /poll\nGET "
            "/poll\nPOST /register\nGET /poll\n");
  std::vector<fakeRequest> sent = coord.server.requests();
  // The same registration as at start-up.
  RegisterRequest again;
  ASSERT_FALSE(fromJSON(sent[8].body, again));
  EXPECT_EQ(again.JoinKey, "JOIN");
  EXPECT_EQ(again.Name, "node7");
  EXPECT_EQ(again.PublicKey, "PUB=");
  EXPECT_EQ(again.Routes, std::vector<std::string>{"10.20.0.0/24"});
  EXPECT_EQ(again.ListenPort, 51820);
  EXPECT_EQ(again.Profile, "speed");
  // The poll after it names no tag: tags of the coordinator that forgot the node
  // mean nothing to this one.
  EXPECT_EQ(ifNoneMatchOf(sent[9]), "-");

  EXPECT_EQ(reg.OverlayIP, "100.96.0.9/32");
  EXPECT_EQ(state.lastEpoch, 3);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\ndown tarvik0\nup tarvik0\n");
  std::string conf = tools.read("wg/tarvik0.conf");
  EXPECT_NE(conf.find("Address = 100.96.0.9/32\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("100.96.0.2"), std::string::npos) << conf;
  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 1 peer(s) connected (epoch 3)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 502 Bad Gateway (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "rejoin: the coordinator no longer knows this node (3 polls answered 404), "
            "registering again\n"
            "rejoined mesh as node7 (overlay 100.96.0.9/32); relay hub=\n"
            "mesh updated: 2 peer(s) connected (epoch 3)\n");
}

// A coordinator that forgot the node and then refuses it (a new join key,
// a full range) is asked again and again, each wait twice the one before up
// to a bound, with nothing polled, written or restarted meanwhile: the old
// tunnels stay. The loop carries on through all of it, and a later
// registration succeeds as the first would.
TEST_F(RejoinTest, RefusedRegistrationIsRetriedWithBackoffAndKeepsTheTunnels) {
  scriptedCoordinator coord({
      snapshotReply(3, 1),
      status("404 Not Found"),
      status("404 Not Found"),
      status("404 Not Found"),
      status("401 Unauthorized"),
      status("401 Unauthorized"),
      status("503 Service Unavailable"),
      status("401 Unauthorized"),
      status("401 Unauthorized"),
      status("401 Unauthorized"),
      status("401 Unauthorized"),
      status("401 Unauthorized"),
      registered("100.96.0.4/32"),
      snapshotReply(1, 1),
  });
  const std::string base = coord.server.url();
  EXPECT_EQ(pass(base), 15000ms);
  const std::string applied = tools.read("wg/tarvik0.conf");
  EXPECT_EQ(pass(base), 5000ms);
  EXPECT_EQ(pass(base), 5000ms);
  const std::vector<std::chrono::milliseconds> backoff = {5000ms,  10000ms, 20000ms, 40000ms,
                                                          60000ms, 60000ms, 60000ms, 60000ms};
  for (size_t i = 0; i < backoff.size(); i++)
    EXPECT_EQ(pass(base), backoff[i]) << "attempt " << i;
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  EXPECT_EQ(tools.read("wg/tarvik0.conf"), applied);
  EXPECT_EQ(requestLines(coord.server),
            "GET /poll\nGET /poll\nGET /poll\nGET /poll\nPOST /register\nPOST /register\nPOST "
            "/register\nPOST /register\nPOST /register\nPOST /register\nPOST /register\nPOST "
            "/register\n");

  EXPECT_EQ(pass(base), 0ms);
  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\ndown tarvik0\nup tarvik0\n");
  EXPECT_NE(tools.read("wg/tarvik0.conf").find("Address = 100.96.0.4/32\n"), std::string::npos);
  EXPECT_EQ(state.rejoinWait, 0ms);
  EXPECT_EQ(state.unknownPolls, 0);

  const std::string refused = "rejoin: register: coordinator returned 401 Unauthorized";
  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 1 peer(s) connected (epoch 3)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "rejoin: the coordinator no longer knows this node (3 polls answered 404), "
            "registering again\n" +
                refused + " (retrying in 5 s)\n" + refused + " (retrying in 10 s)\n" +
                "rejoin: register: coordinator returned 503 Service Unavailable (retrying in 20 "
                "s)\n" +
                refused + " (retrying in 40 s)\n" + refused + " (retrying in 60 s)\n" + refused +
                " (retrying in 60 s)\n" + refused + " (retrying in 60 s)\n" + refused +
                " (retrying in 60 s)\n"
                "rejoined mesh as node7 (overlay 100.96.0.4/32); relay hub=\n"
                "mesh updated: 1 peer(s) connected (epoch 1)\n");
}

// The loop itself sleeps what a pass returns and hands the new registration
// to the passes after it.
TEST_F(RejoinTest, LoopKeepsTheNewRegistration) {
  settings.pollEvery = 1ms;
  settings.retryAfter = 1ms;
  scriptedCoordinator coord({snapshotReply(3, 1), status("404 Not Found"), status("404 Not Found"),
                             status("404 Not Found"), registered("100.96.0.5/32"),
                             snapshotReply(3, 1)});
  cfg.coordinator = coord.server.url();
  syncLoop(client, cfg, reg, settings, 6);
  EXPECT_EQ(requestLines(coord.server),
            "GET /poll\nGET /poll\nGET /poll\nGET /poll\nPOST /register\nGET /poll\nGET /poll\n");
  EXPECT_NE(tools.read("wg/tarvik0.conf").find("Address = 100.96.0.5/32\n"), std::string::npos);
  EXPECT_EQ(reg.OverlayIP, "100.96.0.2/32") << "the caller's copy is start-up's own";
}

// Live mode acts on any change of the rendered text, within one epoch too,
// and an agent started again takes the file it finds for what is in force,
// but still puts it in force in place, in case the interface lacks some.
TEST_F(SyncLoopTest, LiveModeActsOnEveryChangeOfTheText) {
  settings.apply = applyMode::live;
  tools.tool("wg-quick", R"(echo "wg-quick $*" >> $LOG; exit 0)");
  tools.tool("wg", R"(echo "wg $*" >> $LOG; exit 0)");
  tools.tool("ip", R"(echo "ip $*" >> $LOG; exit 0)");
  fakeReply movedEndpoint = snapshotReply(1, 1);
  movedEndpoint.body.replace(movedEndpoint.body.find("203.0.113.0"), 11, "203.0.113.9");
  scriptedCoordinator coord({snapshotReply(1, 1), movedEndpoint, movedEndpoint});
  const std::string base = coord.server.url();
  const std::string inPlace =
      "wg show tarvik0 peers\nwg addconf tarvik0 /dev/stdin\n"
      "wg show tarvik0 allowed-ips\nip -4 route show dev tarvik0\nip -6 route show dev tarvik0\n";

  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(tools.calls(), "wg-quick down tarvik0\nwg-quick up tarvik0\n");
  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_NE(tools.read("wg/tarvik0.conf").find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(pass(base), 15000ms);
  EXPECT_EQ(tools.calls(), "wg-quick down tarvik0\nwg-quick up tarvik0\n" + inPlace);

  ::unlink((tools.root + "/calls.log").c_str());
  cfg.coordinator = base;
  settings.pollEvery = 1ms;
  syncLoop(client, cfg, reg, settings, 1);
  EXPECT_EQ(tools.calls(), inPlace);
  EXPECT_EQ(testing::logMessages(log.text()),
            "apply: restarting tarvik0: no configuration known to be in force\n"
            "mesh updated: 1 peer(s) connected (epoch 1)\n"
            "mesh updated: 1 peer(s) connected (epoch 1)\n"
            "mesh updated: 1 peer(s) connected (epoch 1)\n");
}

TEST_F(SyncLoopTest, UnreachableCoordinatorIsRetried) {
  std::string base = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  EXPECT_EQ(pass(base), 5000ms);
  EXPECT_EQ(
      testing::logMessages(log.text()),
      "poll: Get \"" + base + "/poll?pubkey=PUB%3D\": Couldn't connect to server (retrying)\n");
}

// The metrics file after each pass. Each pass's row names the samples that
// changed; the file must hold exactly the samples before it with those
// changes. Times come from the test's clocks: the wall clock reads 10 s
// later at every pass, and an apply takes 0.125 s times the pass's number.
class MetricsFileTest : public RejoinTest {
 protected:
  struct Pass {
    std::vector<fakeReply> replies;  // what the coordinator answers in the pass
    bool applyFails;
    std::vector<std::pair<std::string, std::string>> changes;
  };

  void SetUp() override {
    RejoinTest::SetUp();
    settings.metricsFile = tools.root + "/tarvik-agent.prom";
    settings.clock.wall = [this] { return wallNow; };
    settings.clock.steady = [this] {
      steadyNow += applyTakes;
      return steadyNow;
    };
    // Both fail while the test wants them to.
    tools.tool("wg-quick", R"(echo "wg-quick $*" >> $LOG
[ "$1" = up ] && [ -e $LOG.fail ] && { echo busy; exit 1; }
exit 0)");
    tools.tool("wg", R"(echo "wg $*" >> $LOG
[ "$1" = addconf ] && [ -e $LOG.fail ] && { echo refused; exit 1; }
exit 0)");
    tools.tool("ip", R"(exit 0)");
  }

  // The samples by a short name, in the file's order.
  std::vector<std::pair<std::string, std::string>> samples = {
      {"lastPoll", "tarvik_agent_last_poll_success_timestamp_seconds{iface=\"tarvik0\"}"},
      {"changed", "tarvik_agent_polls_total{iface=\"tarvik0\",outcome=\"changed\"}"},
      {"notModified", "tarvik_agent_polls_total{iface=\"tarvik0\",outcome=\"not_modified\"}"},
      {"unknownNode", "tarvik_agent_polls_total{iface=\"tarvik0\",outcome=\"unknown_node\"}"},
      {"failed", "tarvik_agent_polls_total{iface=\"tarvik0\",outcome=\"failed\"}"},
      {"restartOk",
       "tarvik_agent_applies_total{iface=\"tarvik0\",mode=\"restart\",outcome=\"ok\"}"},
      {"restartFailed",
       "tarvik_agent_applies_total{iface=\"tarvik0\",mode=\"restart\",outcome=\"failed\"}"},
      {"liveOk", "tarvik_agent_applies_total{iface=\"tarvik0\",mode=\"live\",outcome=\"ok\"}"},
      {"liveFailed",
       "tarvik_agent_applies_total{iface=\"tarvik0\",mode=\"live\",outcome=\"failed\"}"},
      {"duration", "tarvik_agent_last_apply_duration_seconds{iface=\"tarvik0\"}"},
      {"lastApply", "tarvik_agent_last_apply_success_timestamp_seconds{iface=\"tarvik0\"}"},
      {"pending", "tarvik_agent_apply_pending{iface=\"tarvik0\"}"},
      {"peers", "tarvik_agent_peers{iface=\"tarvik0\"}"},
      {"registrations", "tarvik_agent_registrations_total{iface=\"tarvik0\"}"},
      {"start", "tarvik_agent_start_time_seconds{iface=\"tarvik0\"}"},
  };

  // The file's lines that are not comments.
  std::string sampleLines() {
    std::string text = tools.read("tarvik-agent.prom"), out;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) return out + "unterminated: " + text.substr(at);
      if (text[at] != '#') out += text.substr(at, end - at + 1);
    }
    return out;
  }

  void run(const std::vector<Pass>& passes) {
    std::vector<fakeReply> replies;
    for (const Pass& p : passes)
      replies.insert(replies.end(), p.replies.begin(), p.replies.end());
    scriptedCoordinator coord(replies);
    std::map<std::string, std::string> want;
    for (const auto& [name, sample] : samples)
      want[name] = "0";
    for (size_t i = 0; i < passes.size(); i++) {
      const Pass& p = passes[i];
      wallNow = std::chrono::system_clock::time_point(std::chrono::seconds(1766030000 + 10 * i));
      applyTakes = std::chrono::milliseconds(125 * i);
      const std::string fail = tools.root + "/calls.log.fail";
      if (p.applyFails) {
        std::ofstream{fail};
      } else {
        ::unlink(fail.c_str());
      }
      pass(coord.server.url());

      for (const auto& [name, value] : p.changes) {
        ASSERT_TRUE(want.contains(name)) << name;
        want[name] = value;
      }
      std::string expected;
      for (const auto& [name, sample] : samples)
        expected += sample + " " + want[name] + "\n";
      EXPECT_EQ(sampleLines(), expected) << "pass " << i;
    }
    EXPECT_EQ(tools.mode("tarvik-agent.prom"), 0644);
  }

  std::chrono::system_clock::time_point wallNow;
  std::chrono::steady_clock::time_point steadyNow;
  std::chrono::steady_clock::duration applyTakes{};
};

TEST_F(MetricsFileTest, RestartMode) {
  run({
      {{tagged(snapshotReply(1, 2), "\"e1\"")},
       false,
       {{"changed", "1"},
        {"lastPoll", "1766030000"},
        {"restartOk", "1"},
        {"duration", "0"},
        {"lastApply", "1766030000"},
        {"peers", "2"}}},
      {{notModified("\"e1\"")}, false, {{"notModified", "1"}, {"lastPoll", "1766030010"}}},
      // Neither a 404 nor another failure is a successful poll.
      {{status("404 Not Found")}, false, {{"unknownNode", "1"}}},
      {{status("502 Bad Gateway")}, false, {{"failed", "1"}}},
      {{status("404 Not Found")}, false, {{"unknownNode", "2"}}},
      // The third 404 in a row, and the registration again in the same pass.
      {{status("404 Not Found"), registered("100.96.0.9/32")},
       false,
       {{"unknownNode", "3"}, {"registrations", "1"}}},
      // The apply fails: counted, its time taken, and the peers in force stay.
      {{tagged(snapshotReply(2, 3), "\"e2\"")},
       true,
       {{"changed", "2"},
        {"lastPoll", "1766030060"},
        {"restartFailed", "1"},
        {"duration", "0.75"},
        {"pending", "1"}}},
      {{tagged(snapshotReply(2, 3), "\"e2\"")},
       false,
       {{"changed", "3"},
        {"lastPoll", "1766030070"},
        {"restartOk", "2"},
        {"duration", "0.875"},
        {"lastApply", "1766030070"},
        {"pending", "0"},
        {"peers", "3"}}},
      // The same epoch again is nothing to apply.
      {{tagged(snapshotReply(2, 3), "\"e2b\"")},
       false,
       {{"changed", "4"}, {"lastPoll", "1766030080"}}},
  });
  EXPECT_EQ(testing::logMessages(log.text()).find("metrics"), std::string::npos);
}

// The first change after a start without a file restarts the interface, and
// counts as a restart; the changes after it are made in place.
TEST_F(MetricsFileTest, LiveMode) {
  settings.apply = applyMode::live;
  fakeReply movedEndpoint = snapshotReply(1, 1);
  movedEndpoint.body.replace(movedEndpoint.body.find("203.0.113.0"), 11, "203.0.113.9");
  run({
      {{snapshotReply(1, 1)},
       false,
       {{"changed", "1"},
        {"lastPoll", "1766030000"},
        {"restartOk", "1"},
        {"lastApply", "1766030000"},
        {"peers", "1"}}},
      {{movedEndpoint},
       false,
       {{"changed", "2"},
        {"lastPoll", "1766030010"},
        {"liveOk", "1"},
        {"duration", "0.125"},
        {"lastApply", "1766030010"}}},
      {{snapshotReply(2, 2)},
       true,
       {{"changed", "3"},
        {"lastPoll", "1766030020"},
        {"liveFailed", "1"},
        {"duration", "0.25"},
        {"pending", "1"}}},
      {{snapshotReply(2, 2)},
       false,
       {{"changed", "4"},
        {"lastPoll", "1766030030"},
        {"liveOk", "2"},
        {"duration", "0.375"},
        {"lastApply", "1766030030"},
        {"pending", "0"},
        {"peers", "2"}}},
      // The text in force already: nothing applied.
      {{snapshotReply(2, 2)}, false, {{"changed", "5"}, {"lastPoll", "1766030040"}}},
  });
}

// Without a file nothing is written or logged. A file that cannot be written
// costs one line when the writes start failing, none while they go on
// failing, and one again once a write has succeeded in between; the passes
// go on as without it. The loop stamps its start.
TEST_F(MetricsFileTest, FailedWritesAreLoggedOnceAndOffWritesNothing) {
  settings.pollEvery = 1ms;
  scriptedCoordinator coord({tagged(snapshotReply(1, 1), "\"e1\"")});
  cfg.coordinator = coord.server.url();
  const std::string lineApplied = "mesh updated: 1 peer(s) connected (epoch 1)\n";

  settings.metricsFile = "";
  syncLoop(client, cfg, reg, settings, 2);
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(tools.root))
    made.push_back(e.path().filename());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"bin", "calls.log", "wg"}));
  EXPECT_EQ(testing::logMessages(log.text()), lineApplied);

  wallNow = std::chrono::system_clock::time_point(std::chrono::seconds(1766030042));
  settings.metricsFile = tools.root + "/tarvik-agent.prom";
  syncLoop(client, cfg, reg, settings, 1);
  EXPECT_NE(tools.read("tarvik-agent.prom")
                .find("\ntarvik_agent_start_time_seconds{iface=\"tarvik0\"} 1766030042\n"),
            std::string::npos);

  const std::string dir = tools.root + "/textfile", file = dir + "/tarvik-agent.prom";
  settings.metricsFile = file;
  settings.pollEvery = 15000ms;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(pass(coord.server.url()), 15000ms);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(pass(coord.server.url()), 15000ms);
  EXPECT_NE(tools.read("textfile/tarvik-agent.prom").find("tarvik_agent_polls_total"),
            std::string::npos);
  // A folder in the file's place fails the rename.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(pass(coord.server.url()), 15000ms);
  EXPECT_EQ(testing::logMessages(log.text()), lineApplied + lineApplied + lineApplied +
                                                  "metrics file: open " + file +
                                                  ": no such file or directory\n"
                                                  "metrics file: rename " +
                                                  file + ": is a directory\n");
  EXPECT_EQ(tools.calls(),
            "wg-quick down tarvik0\nwg-quick up tarvik0\n"
            "wg-quick down tarvik0\nwg-quick up tarvik0\n"
            "wg-quick down tarvik0\nwg-quick up tarvik0\n");
}

}  // namespace
}  // namespace tarvik
