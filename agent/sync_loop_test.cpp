#include "agent/sync_loop.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "agent/http_server_testing.h"
#include "agent/tools_testing.h"
#include "common/log.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::fakeReply;
using testing::fakeRequest;
using testing::httpServer;
using testing::snapshotReply;
using testing::toolDir;

// Points the log at a memory file for the life of the object.
struct logCapture {
  int fd = ::memfd_create("log", 0);
  logCapture() { setLogFd(fd); }
  ~logCapture() {
    setLogFd(2);
    ::close(fd);
  }
  std::string messages() {
    std::string text(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ::pread(fd, text.data(), text.size(), 0);
    return testing::logMessages(text);
  }
};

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
  httpServer server;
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
    cfg.Iface = "tarvik0";
    cfg.PrivKey = "PRIV=";
    cfg.PubKey = "PUB=";
    cfg.ListenPort = 51820;
    reg.OverlayIP = "100.96.0.2/32";
    settings.dir = tools.wgDir;
    settings.pollEvery = 15000ms;
    settings.retryAfter = 5000ms;
    tools.tool("wg-quick", R"(echo "$*" >> $LOG)");
  }
  std::chrono::milliseconds pass(const std::string& base) {
    cfg.Coordinator = base;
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
  EXPECT_EQ(log.messages(), "");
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

  EXPECT_EQ(log.messages(),
            "mesh updated: 2 peer(s) connected (epoch 1)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "mesh updated: 0 peer(s) connected (epoch 0)\n");
  for (const fakeRequest& r : coord.server.requests()) {
    EXPECT_EQ(r.target, "/poll?pubkey=PUB%3D");
  }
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
  EXPECT_EQ(log.messages(),
            "apply: wg-quick up: exit status 1: RTNETLINK answers: busy\n"
            "mesh updated: 1 peer(s) connected (epoch 4)\n");
}

TEST_F(SyncLoopTest, LoopRetriesAForgottenNodeForEver) {
  // The coordinator restarted and no longer knows the node: every poll gets
  // 404, each is logged and retried, and nothing is rewritten.
  settings.pollEvery = 1ms;
  settings.retryAfter = 1ms;
  scriptedCoordinator coord({snapshotReply(3, 1), status("404 Not Found")});
  cfg.Coordinator = coord.server.url();
  syncLoop(client, cfg, reg, settings, 4);
  EXPECT_EQ(coord.server.requests().size(), 4u);
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
  EXPECT_EQ(log.messages(),
            "mesh updated: 1 peer(s) connected (epoch 3)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n"
            "poll: poll returned 404 Not Found (retrying)\n");
}

TEST_F(SyncLoopTest, UnreachableCoordinatorIsRetried) {
  std::string base = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  EXPECT_EQ(pass(base), 5000ms);
  EXPECT_EQ(log.messages(), "poll: Get \"" + base +
                                "/poll?pubkey=PUB%3D\": Couldn't connect to server (retrying)\n");
}

}  // namespace
}  // namespace tarvik
