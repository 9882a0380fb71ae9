#include "agent/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "agent/http_server_testing.h"
#include "common/json.h"

namespace tarvik {
namespace {

using testing::fakeReply;
using testing::fakeRequest;
using testing::fakeServer;

config clientConfig(const std::string& base) {
  config cfg;
  cfg.coordinator = base;
  cfg.joinKey = "join-secret";
  cfg.name = "n<1>&";
  cfg.profile = "speed";
  cfg.listenPort = 51820;
  cfg.privKey = "private-secret";
  cfg.pubKey = "ab+c/d= e";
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
  fakeServer server([](const fakeRequest&) {
    fakeReply r;
    r.body = R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16",)"
             R"("hub_public_key":"HUB=","hub_endpoint":"198.51.100.7:51820","token":"t"})"
             "\n";
    return r;
  });
  httpClient client = newHTTPClient();
  config cfg = clientConfig(server.url() + "/mesh");
  RegisterResponse reg;
  Error err = registerNode(client, cfg, reg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reg.OverlayIP, "100.96.0.2/32");
  EXPECT_EQ(reg.HubPublicKey, "HUB=");
  EXPECT_EQ(reg.HubEndpoint, "198.51.100.7:51820");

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

// The coordinator puts the endpoint it observes first, so a node reports
// one fewer than an entry holds, in the order the system lists them.
TEST(RegisterRequestOf, ReportsAllButTheObservedEndpointsShare) {
  for (size_t listed : {size_t{0}, kMaxEndpoints - 1, kMaxEndpoints, kMaxEndpoints + 3}) {
    std::vector<std::string> eps;
    for (size_t i = 0; i < listed; ++i)
      eps.push_back("192.0.2." + std::to_string(i + 1) + ":51820");
    RegisterRequest req = registerRequestOf(clientConfig("http://c"), eps);
    eps.resize(std::min(listed, kMaxEndpoints - 1));
    EXPECT_EQ(req.Endpoints, eps) << listed;
    EXPECT_EQ(req.PublicKey, "ab+c/d= e") << listed;
    EXPECT_EQ(req.ListenPort, 51820) << listed;
  }
}

TEST_F(ClientTest, PollEscapesTheKeyAndReadsTheSnapshot) {
  fakeServer server([](const fakeRequest&) { return testing::snapshotReply(7, 2); });
  httpClient client = newHTTPClient();
  // A base URL ending in a slash gives a path with two.
  pollReply res;
  Error err = poll(client, clientConfig(server.url() + "/"), "", res);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.snap.Epoch, 7);
  EXPECT_EQ(res.snap.Peers.size(), 2u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "//poll?pubkey=ab%2Bc%2Fd%3D+e");
  EXPECT_EQ(server.requests()[0].body, "");
}

// Every request asks for gzip, and a gzip reply, framed by its length or
// chunked, reads as the same records, the snapshot of the same decoded size,
// as the reply sent as it stands.
TEST_F(ClientTest, AsksForGzipAndReadsItAsThePlainReply) {
  const std::string snapshot = testing::snapshotReply(4, 3).body;
  const std::string registered =
      R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16","token":"t"})";
  struct Case {
    const char* what;
    std::string headers;
    std::function<std::string(const std::string&)> encode;
  } cases[] = {
      {"as it stands", "", [](const std::string& b) { return b; }},
      {"gzip", "Content-Encoding: gzip\r\n",
       [](const std::string& b) { return testing::gzipped(b); }},
      {"gzip, chunked", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       [](const std::string& b) { return testing::chunked(testing::gzipped(b), 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeServer server([&](const fakeRequest& req) {
      fakeReply r;
      r.headers += c.headers;
      r.body = c.encode(req.method == "GET" ? snapshot : registered);
      return r;
    });
    httpClient client = newHTTPClient();
    pollReply p;
    Error err = poll(client, clientConfig(server.url()), "", p);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(toJSON(p.snap) + "\n", snapshot);
    EXPECT_EQ(p.bodyBytes, snapshot.size());
    RegisterResponse reg;
    err = registerNode(client, clientConfig(server.url()), reg);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reg.OverlayIP, "100.96.0.2/32");
    EXPECT_EQ(reg.Token, "t");
    std::vector<fakeRequest> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const fakeRequest& req : reqs)
      EXPECT_NE((req.head + "\r\n").find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos)
          << req.head;
  }
}

// The base URL's path goes out as written, dot segments and all: what sits
// in front of the coordinator sees the path it was configured with.
TEST_F(ClientTest, BasePathIsSentAsWritten) {
  fakeServer server([](const fakeRequest& req) {
    if (req.method == "GET") return testing::snapshotReply(1, 0);
    fakeReply r;
    r.body = R"({"overlay_ip":"100.96.0.2/32"})";
    return r;
  });
  httpClient client = newHTTPClient();
  const std::string paths[] = {"/a/..", "/a/./b/../", "/%2e%2e/mesh"};
  for (const std::string& path : paths) {
    config cfg = clientConfig(server.url() + path);
    RegisterResponse reg;
    pollReply p;
    EXPECT_FALSE(registerNode(client, cfg, reg)) << path;
    EXPECT_FALSE(poll(client, cfg, "", p)) << path;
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
    fakeServer server([&](const fakeRequest&) {
      fakeReply r;
      r.status = c.status;
      r.body = R"({"overlay_ip":"1.2.3.4/32","epoch":3})";
      return r;
    });
    httpClient client = newHTTPClient();
    RegisterResponse reg;
    EXPECT_EQ(registerNode(client, clientConfig(server.url()), reg).message(), c.wantRegister);
    EXPECT_EQ(reg, RegisterResponse{}) << "the body is not read";
    pollReply p;
    EXPECT_EQ(poll(client, clientConfig(server.url()), "", p).message(), c.wantPoll);
    EXPECT_EQ(p.snap, MeshSnapshot{});
    // The code alone tells the sync loop a forgotten node, whatever the phrase.
    EXPECT_EQ(p.status, std::stoi(c.status.substr(0, 3)));
  }
}

TEST_F(ClientTest, LongReasonPhraseIsCut) {
  fakeServer server([](const fakeRequest&) {
    fakeReply r;
    r.status = "500 " + std::string(5000, 'x');
    return r;
  });
  httpClient client = newHTTPClient();
  pollReply p;
  EXPECT_EQ(poll(client, clientConfig(server.url()), "", p).message(),
            "poll returned 500 " + std::string(1020, 'x'));
}

TEST_F(ClientTest, BodiesThatDoNotDecode) {
  struct Case {
    std::string body;
  } cases[] = {
      {"not json"}, {""}, {"[1,2]"}, {R"({"epoch":"3","overlay_ip":3})"}, {"{\"epoch\":1,\x1b"}};
  for (const Case& c : cases) {
    fakeServer server([&](const fakeRequest&) {
      fakeReply r;
      r.body = c.body;
      return r;
    });
    httpClient client = newHTTPClient();
    pollReply p;
    Error err = poll(client, clientConfig(server.url()), "", p);
    EXPECT_TRUE(err) << c.body;
    EXPECT_EQ(err.message().find_first_of("\x1b\n"), std::string::npos) << err.message();
    RegisterResponse reg;
    EXPECT_TRUE(registerNode(client, clientConfig(server.url()), reg)) << c.body;
  }
}

TEST_F(ClientTest, RequestsThatCannotBeMade) {
  httpClient client = newHTTPClient();
  std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  config cfg = clientConfig(refused);
  RegisterResponse reg;
  pollReply p;
  EXPECT_EQ(registerNode(client, cfg, reg).message(),
            "Post \"" + refused + "/register\": Couldn't connect to server");
  EXPECT_EQ(poll(client, cfg, "", p).message(),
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
    EXPECT_EQ(registerNode(client, clientConfig(c.base), reg).message(),
              "Post \"" + c.base + "/register\": " + c.cause);
  }

  // A password in the URL never reaches the log.
  Error err = registerNode(
      client, clientConfig("http://u:pw@127.0.0.1:" + std::to_string(testing::closedPort())), reg);
  EXPECT_TRUE(err.message().starts_with("Post \"http://u:***@127.0.0.1:")) << err.message();
}

TEST_F(ClientTest, RedirectsAreFollowedAndPostTurnsIntoGet) {
  fakeServer server([](const fakeRequest& req) {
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
  RegisterResponse reg;
  Error err = registerNode(client, clientConfig(server.url()), reg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reg.OverlayIP, "100.96.0.9/32");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/elsewhere");
}

TEST_F(ClientTest, ReplyBodyHasALimit) {
  std::string snapshot = R"({"epoch":5})";
  fakeServer server([&](const fakeRequest& req) {
    fakeReply r;
    // Blanks after the value are allowed, so size alone decides.
    r.body = snapshot + std::string(req.target.find("big") != std::string::npos ? 990 : 989, ' ');
    return r;
  });
  httpClient client = newHTTPClient();
  client.maxBody = 1000;
  pollReply fits;
  Error err = poll(client, clientConfig(server.url()), "", fits);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fits.snap.Epoch, 5);
  pollReply tooBig;
  EXPECT_EQ(poll(client, clientConfig(server.url() + "/big"), "", tooBig).message(),
            "Get \"" + server.url() +
                "/big/poll?pubkey=ab%2Bc%2Fd%3D+e\": reply body larger "
                "than 1000 bytes");
  EXPECT_EQ(kMaxReplyBody, 67108864u);
}

// `text` as one gzip stream of stored blocks: 23 bytes more than the text
// on the wire (a 10-byte head, one 5-byte block head, an 8-byte tail), so
// the body as sent passes a cap that the decoded body stays within.
std::string storedGzip(std::string_view text) {
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  const uint16_t len = static_cast<uint16_t>(text.size());
  out += {'\x01', char(len & 0xff), char(len >> 8), char(~len & 0xff), char((~len >> 8) & 0xff)};
  out += text;
  const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size());
  for (uint64_t v : {uint64_t(crc), uint64_t(text.size())})
    for (int i = 0; i < 4; i++)
      out += char((v >> (8 * i)) & 0xff);
  return out;
}

// The cap holds for a gzip body as sent, however little it decodes to: a
// body of exactly the cap is taken, one byte more is refused, whether its
// length is announced or it comes in chunks and is counted as it arrives.
TEST_F(ClientTest, GzipBodyAsSentHeldToTheCapToTheByte) {
  constexpr size_t kCap = 1000;
  struct Case {
    const char* what;
    bool chunks;
    size_t sent;  // the body's length as sent
    bool taken;
  } cases[] = {
      {"exactly the cap, announced", false, kCap, true},
      {"one byte more, announced", false, kCap + 1, false},
      {"exactly the cap, in chunks", true, kCap, true},
      {"one byte more, in chunks", true, kCap + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Blanks after the value are allowed, so size alone decides.
    std::string text = R"({"epoch":5})";
    text.resize(c.sent - 23, ' ');
    const std::string body = storedGzip(text);
    ASSERT_EQ(body.size(), c.sent);
    fakeServer server([&](const fakeRequest&) {
      fakeReply r;
      r.headers += "Content-Encoding: gzip\r\n";
      if (c.chunks) r.headers += "Transfer-Encoding: chunked\r\n";
      r.body = c.chunks ? testing::chunked(body, 100) : body;
      return r;
    });
    httpClient client = newHTTPClient();
    client.maxBody = kCap;
    pollReply p;
    Error err = poll(client, clientConfig(server.url()), "", p);
    if (c.taken) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(p.snap.Epoch, 5);
      EXPECT_EQ(p.bodyBytes, text.size());
    } else {
      EXPECT_TRUE(err.message().ends_with(": reply body larger than 1000 bytes")) << err.message();
    }
  }
}

// A text past its bound is given up as soon as it passes it: each byte of
// this token is one the reader replaces with a three-byte U+FFFD.
TEST_F(ClientTest, TextPastItsBoundIsNotKept) {
  const std::string body =
      R"({"overlay_ip":"100.96.0.2/32","token":")" + std::string(size_t{8} << 20, '\xff') + "\"}";
  fakeServer server([&](const fakeRequest&) {
    fakeReply r;
    r.body = body;
    return r;
  });
  httpClient client = newHTTPClient();
  RegisterResponse reg;
  Error err = registerNode(client, clientConfig(server.url()), reg);
  EXPECT_EQ(err.message(), "json: text longer than 4096 bytes at offset 38");
  EXPECT_EQ(reg, RegisterResponse{});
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
    fakeServer proxy([](const fakeRequest&) { return testing::snapshotReply(11, 0); });
    httpClient client = newHTTPClient();
    // The coordinator's address is reached through the proxy on loopback.
    for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
      ::setenv(var, proxy.url().c_str(), 1);
      pollReply p;
      Error err = poll(client, clientConfig("http://192.0.2.1:7777"), "", p);
      check(!err && p.snap.Epoch == 11, std::string(var) + " not used: " + err.message());
      check(!proxy.requests().empty() && proxy.requests().back().target ==
                                             "http://192.0.2.1:7777/poll?pubkey=ab%2Bc%2Fd%3D+e",
            std::string(var) + ": wrong request at the proxy");
      ::unsetenv(var);
    }

    // A coordinator on loopback is reached directly even with a proxy set.
    fakeServer direct([](const fakeRequest&) { return testing::snapshotReply(12, 0); });
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    pollReply p;
    Error err = poll(client, clientConfig(direct.url()), "", p);
    check(!err && p.snap.Epoch == 12, "loopback went through the proxy: " + err.message());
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

}  // namespace
}  // namespace tarvik
