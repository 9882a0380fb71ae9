#include "agent/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "agent/http_server_testing.h"
#include "common/json.h"

namespace tarvik {
namespace {

using testing::fakeReply;
using testing::fakeRequest;
using testing::httpServer;

config clientConfig(const std::string& base) {
  config cfg;
  cfg.Coordinator = base;
  cfg.JoinKey = "join-secret";
  cfg.Name = "n<1>&";
  cfg.Profile = "speed";
  cfg.ListenPort = 51820;
  cfg.PrivKey = "private-secret";
  cfg.PubKey = "ab+c/d= e";
  return cfg;
}

// Proxy variables of the machine running the tests must not steer them.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars)
      ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  static constexpr const char* kProxyVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                               "https_proxy", "NO_PROXY",   "no_proxy"};
};

TEST_F(ClientTest, RegisterSendsTheRequestAndReadsTheReply) {
  httpServer server([](const fakeRequest&) {
    fakeReply r;
    r.body = R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16",)"
             R"("hub_public_key":"HUB=","hub_endpoint":"198.51.100.7:51820","token":"t"})"
             "\n";
    return r;
  });
  httpClient client = newHTTPClient();
  config cfg = clientConfig(server.url() + "/mesh");
  registerResult res = registerNode(client, cfg);
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.reg.OverlayIP, "100.96.0.2/32");
  EXPECT_EQ(res.reg.HubPublicKey, "HUB=");
  EXPECT_EQ(res.reg.HubEndpoint, "198.51.100.7:51820");

  ASSERT_EQ(server.requests().size(), 1u);
  fakeRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/mesh/register");
  std::string head = req.head + "\r\n";
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n"),
            std::string::npos);
  RegisterRequest want;
  want.JoinKey = "join-secret";
  want.Name = "n<1>&";
  want.PublicKey = "ab+c/d= e";
  want.Endpoints = localEndpoints(51820);
  want.ListenPort = 51820;
  want.Profile = "speed";
  EXPECT_EQ(req.body, toJSON(want)) << "compact, routes as null, no line end";
  EXPECT_EQ(req.body.find("private-secret"), std::string::npos);
}

TEST_F(ClientTest, PollEscapesTheKeyAndReadsTheSnapshot) {
  httpServer server([](const fakeRequest&) { return testing::snapshotReply(7, 2); });
  httpClient client = newHTTPClient();
  // A base URL ending in a slash gives a path with two.
  pollResult res = poll(client, clientConfig(server.url() + "/"));
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.snap.Epoch, 7);
  EXPECT_EQ(res.snap.Peers.size(), 2u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "//poll?pubkey=ab%2Bc%2Fd%3D+e");
  EXPECT_EQ(server.requests()[0].body, "");
}

// The base URL's path goes out as written, dot segments and all: what sits
// in front of the coordinator sees the path it was configured with.
TEST_F(ClientTest, BasePathIsSentAsWritten) {
  httpServer server([](const fakeRequest& req) {
    if (req.method == "GET") return testing::snapshotReply(1, 0);
    fakeReply r;
    r.body = R"({"overlay_ip":"100.96.0.2/32"})";
    return r;
  });
  httpClient client = newHTTPClient();
  const std::string paths[] = {"/a/..", "/a/./b/../", "/%2e%2e/mesh"};
  for (const std::string& path : paths) {
    config cfg = clientConfig(server.url() + path);
    EXPECT_FALSE(registerNode(client, cfg).err) << path;
    EXPECT_FALSE(poll(client, cfg).err) << path;
  }
  std::vector<fakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2 * std::size(paths));
  for (size_t i = 0; i < std::size(paths); i++) {
    EXPECT_EQ(reqs[2 * i].target, paths[i] + "/register");
    EXPECT_EQ(reqs[2 * i + 1].target, paths[i] + "/poll?pubkey=ab%2Bc%2Fd%3D+e");
  }
}

TEST_F(ClientTest, StatusOtherThan200FailsWithTheStatusLine) {
  struct Case {
    std::string status;
    std::string wantRegister;
    std::string wantPoll;
  } cases[] = {
      {"401 Unauthorized", "coordinator returned 401 Unauthorized",
       "poll returned 401 Unauthorized"},
      {"404 Not Found", "coordinator returned 404 Not Found", "poll returned 404 Not Found"},
      {"201 Created", "coordinator returned 201 Created", "poll returned 201 Created"},
      {"204 No Content", "coordinator returned 204 No Content", "poll returned 204 No Content"},
      {"503 Try Later Please", "coordinator returned 503 Try Later Please",
       "poll returned 503 Try Later Please"},
      // A hostile reason phrase can neither end the log line nor drive the terminal.
      {"404 Gone\x1b[31m\x7f", "coordinator returned 404 Gone\\x1b[31m\\x7f",
       "poll returned 404 Gone\\x1b[31m\\x7f"},
  };
  for (const Case& c : cases) {
    httpServer server([&](const fakeRequest&) {
      fakeReply r;
      r.status = c.status;
      r.body = R"({"overlay_ip":"1.2.3.4/32","epoch":3})";
      return r;
    });
    httpClient client = newHTTPClient();
    registerResult reg = registerNode(client, clientConfig(server.url()));
    EXPECT_EQ(reg.err.message(), c.wantRegister);
    EXPECT_EQ(reg.reg, RegisterResponse{}) << "the body is not read";
    pollResult p = poll(client, clientConfig(server.url()));
    EXPECT_EQ(p.err.message(), c.wantPoll);
    EXPECT_EQ(p.snap, MeshSnapshot{});
  }
}

TEST_F(ClientTest, LongReasonPhraseIsCut) {
  httpServer server([](const fakeRequest&) {
    fakeReply r;
    r.status = "500 " + std::string(5000, 'x');
    return r;
  });
  httpClient client = newHTTPClient();
  pollResult p = poll(client, clientConfig(server.url()));
  EXPECT_EQ(p.err.message(), "poll returned 500 " + std::string(1020, 'x'));
}

TEST_F(ClientTest, BodiesThatDoNotDecode) {
  struct Case {
    std::string body;
  } cases[] = {
      {"not json"}, {""}, {"[1,2]"}, {R"({"epoch":"3","overlay_ip":3})"}, {"{\"epoch\":1,\x1b"}};
  for (const Case& c : cases) {
    httpServer server([&](const fakeRequest&) {
      fakeReply r;
      r.body = c.body;
      return r;
    });
    httpClient client = newHTTPClient();
    Error err = poll(client, clientConfig(server.url())).err;
    EXPECT_TRUE(err) << c.body;
    EXPECT_EQ(err.message().find_first_of("\x1b\n"), std::string::npos) << err.message();
    EXPECT_TRUE(registerNode(client, clientConfig(server.url())).err) << c.body;
  }
}

TEST_F(ClientTest, RequestsThatCannotBeMade) {
  httpClient client = newHTTPClient();
  std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  config cfg = clientConfig(refused);
  EXPECT_EQ(registerNode(client, cfg).err.message(),
            "Post \"" + refused + "/register\": Couldn't connect to server");
  EXPECT_EQ(poll(client, cfg).err.message(),
            "Get \"" + refused + "/poll?pubkey=ab%2Bc%2Fd%3D+e\": Couldn't connect to server");

  // URLs that cannot be used are refused before any traffic.
  struct Case {
    std::string base, cause;
  } cases[] = {
      {"127.0.0.1:7777", "unsupported protocol scheme \"\""},
      {"", "unsupported protocol scheme \"\""},
      {"localhost:7777", "unsupported protocol scheme \"localhost\""},
      {"ftp://127.0.0.1:7777", "unsupported protocol scheme \"ftp\""},
      {"http://", "no host in request URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registerNode(client, clientConfig(c.base)).err.message(),
              "Post \"" + c.base + "/register\": " + c.cause);
  }

  // A password in the URL never reaches the log.
  Error err = registerNode(client, clientConfig("http://u:pw@127.0.0.1:" +
                                                std::to_string(testing::closedPort())))
                  .err;
  EXPECT_TRUE(err.message().starts_with("Post \"http://u:***@127.0.0.1:")) << err.message();
}

TEST_F(ClientTest, RedirectsAreFollowedAndPostTurnsIntoGet) {
  httpServer server([](const fakeRequest& req) {
    fakeReply r;
    if (req.target == "/register") {
      r.status = "302 Found";
      r.headers = "Location: /elsewhere\r\n";
      r.body = "moved";
    } else {
      r.body = R"({"overlay_ip":"100.96.0.9/32"})";
    }
    return r;
  });
  httpClient client = newHTTPClient();
  registerResult res = registerNode(client, clientConfig(server.url()));
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.reg.OverlayIP, "100.96.0.9/32");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/elsewhere");
}

TEST_F(ClientTest, ReplyBodyHasALimit) {
  std::string snapshot = R"({"epoch":5})";
  httpServer server([&](const fakeRequest& req) {
    fakeReply r;
    // Blanks after the value are allowed, so size alone decides.
    r.body = snapshot + std::string(req.target.find("big") != std::string::npos ? 990 : 989, ' ');
    return r;
  });
  httpClient client = newHTTPClient();
  client.maxBody = 1000;
  pollResult fits = poll(client, clientConfig(server.url()));
  ASSERT_FALSE(fits.err) << fits.err.message();
  EXPECT_EQ(fits.snap.Epoch, 5);
  pollResult tooBig = poll(client, clientConfig(server.url() + "/big"));
  EXPECT_EQ(tooBig.err.message(), "Get \"" + server.url() +
                                      "/big/poll?pubkey=ab%2Bc%2Fd%3D+e\": reply body larger "
                                      "than 1000 bytes");
  EXPECT_EQ(kMaxReplyBody, 268435456u);
}

// A reply that would take far more memory to decode than its size is
// refused before it is decoded: each byte of this token is one the reader
// replaces with a three-byte U+FFFD, in scratch space first.
TEST_F(ClientTest, ReplyOutOfProportionIsNotDecoded) {
  const std::string body =
      R"({"overlay_ip":"100.96.0.2/32","token":")" + std::string(size_t{8} << 20, '\xff') + "\"}";
  httpServer server([&](const fakeRequest&) {
    fakeReply r;
    r.body = body;
    return r;
  });
  httpClient client = newHTTPClient();
  registerResult res = registerNode(client, clientConfig(server.url()));
  EXPECT_TRUE(res.err.message().starts_with("reply of " + std::to_string(body.size()) +
                                            " bytes would take "))
      << res.err.message();
  EXPECT_EQ(res.reg, RegisterResponse{});
}

// Runs `body` in a child process inside a new network namespace that holds
// only a loopback interface, so that even a faulty client reaches no other
// address. Returns the body's report: empty when all was well, "skip" when
// no namespace could be made.
std::string inPrivateNetwork(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string report = "skip";
    if (::unshare(CLONE_NEWNET) == 0) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ::ioctl(fd, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags |= IFF_UP;
      ::ioctl(fd, SIOCSIFFLAGS, &ifr);
      ::close(fd);
      report = body();
    }
    ::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

TEST_F(ClientTest, ProxyFromEitherCaseButNeverForLoopback) {
  std::string report = inPrivateNetwork([] {
    std::string problems;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) problems += what + "\n";
    };
    httpServer proxy([](const fakeRequest&) { return testing::snapshotReply(11, 0); });
    httpClient client = newHTTPClient();
    // The coordinator's address is reached through the proxy on loopback.
    for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
      ::setenv(var, proxy.url().c_str(), 1);
      pollResult p = poll(client, clientConfig("http://192.0.2.1:7777"));
      check(!p.err && p.snap.Epoch == 11, std::string(var) + " not used: " + p.err.message());
      check(!proxy.requests().empty() && proxy.requests().back().target ==
                                             "http://192.0.2.1:7777/poll?pubkey=ab%2Bc%2Fd%3D+e",
            std::string(var) + ": wrong request at the proxy");
      ::unsetenv(var);
    }

    // A coordinator on loopback is reached directly even with a proxy set.
    httpServer direct([](const fakeRequest&) { return testing::snapshotReply(12, 0); });
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    pollResult p = poll(client, clientConfig(direct.url()));
    check(!p.err && p.snap.Epoch == 12, "loopback went through the proxy: " + p.err.message());
    check(proxy.requests().size() == 2, "the proxy saw a loopback request");
    return problems;
  });
  if (report == "skip") GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(report, "");
}

TEST(EndpointOf, OnlyNonLoopbackIPv4) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
  };
  struct Case {
    sockaddr_storage addr;
    int64_t port;
    std::optional<std::string> want;
  };
  std::vector<Case> cases;
  auto add = [&](const auto& sa, int64_t port, std::optional<std::string> want) {
    Case c{};
    std::memcpy(&c.addr, &sa, sizeof sa);
    c.port = port;
    c.want = std::move(want);
    cases.push_back(c);
  };
  add(v4("192.168.1.20"), 51820, "192.168.1.20:51820");
  add(v4("10.0.0.1"), 0, "10.0.0.1:0");
  add(v4("127.0.0.1"), 51820, std::nullopt);
  add(v4("127.200.0.1"), 51820, std::nullopt);
  add(v6("::ffff:172.16.0.5"), 70000, "172.16.0.5:70000");
  add(v6("::ffff:127.0.0.1"), 1, std::nullopt);
  add(v6("::1"), 1, std::nullopt);
  add(v6("2001:db8::1"), 1, std::nullopt);
  add(v6("::a00:1"), 1, std::nullopt);  // IPv4-compatible, not mapped
  for (const Case& c : cases) {
    EXPECT_EQ(endpointOf(reinterpret_cast<const sockaddr*>(&c.addr), c.port), c.want);
  }

  for (const std::string& ep : localEndpoints(51820)) {
    EXPECT_TRUE(ep.ends_with(":51820")) << ep;
    EXPECT_FALSE(ep.starts_with("127.")) << ep;
  }
}

TEST(QueryEscape, KeepsOnlyTheUnreservedSet) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a+b/c= d&%\xC3\xA9\n"), "a%2Bb%2Fc%3D+d%26%25%C3%A9%0A");
}

}  // namespace
}  // namespace tarvik
