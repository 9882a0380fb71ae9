#include "agent/sync_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "agent/http_server_testing.h"
#include "agent/tools_testing.h"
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

TEST_F(SyncLoopTest, LoopRetriesAForgottenNodeForEver) {
  // The coordinator restarted and no longer knows the node: every poll gets
  // 404, each is logged and retried, and nothing is rewritten.
  settings.pollEvery = 1ms;
  settings.retryAfter = 1ms;
  scriptedCoordinator coord({snapshotReply(3, 1), status("404 Not Found")});
  cfg.coordinator = coord.server.url();
  syncLoop(client, cfg, reg, settings, 4);
  EXPECT_EQ(coord.server.requests().size(), 4u);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  EXPECT_EQ(testing::logMessages(log.text()),
            "mesh updated: 1 peer(s) connected (epoch 3)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n");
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

}  // namespace
}  // namespace tarvik
