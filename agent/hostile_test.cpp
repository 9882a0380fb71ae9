// A hostile coordinator against the agent's client and sync loop: replies
// that never end, snapshots of tens of thousands of peers, bodies that
// describe far more than they hold, and texts built to break out of the
// configuration file or the log. The agent must end every
// exchange with a clear error or a correct file, keep one log line per
// event, and never write a line the file format does not have.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/client.h"
#include "agent/http_server_testing.h"
#include "agent/sync_loop.h"
#include "agent/tools_testing.h"
#include "common/json.h"
#include "common/testlog.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::toolDir;

// A loopback server whose reply bytes the test writes itself, for replies no
// well-behaved server sends. One connection at a time; it reads the request
// head and hands the socket to `reply`, then closes it.
struct rawServer {
  explicit rawServer(std::function<void(rawServer&, int)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~rawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Sends `piece` over and over until the client stops taking bytes, or the
  // server's own bounds are reached (then `exhausted` tells the test that
  // the client never gave up by itself).
  void stream(int fd, std::string_view piece) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (sent >= kMaxStream) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) return;
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      sent += size_t(n);
    }
    exhausted = true;
  }

  void send(int fd, std::string_view bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    sent += bytes.size();
  }

  static constexpr size_t kMaxStream = size_t{64} << 20;
  int port = 0;
  std::atomic<size_t> sent{0};
  std::atomic<bool> exhausted{false};

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; i++) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      reply_(*this, c);
      ::close(c);
    }
  }

  std::function<void(rawServer&, int)> reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

config hostileConfig(const std::string& base) {
  config cfg;
  cfg.coordinator = base;
  cfg.iface = "tarvik0";
  cfg.privKey = "PRIV=";
  cfg.pubKey = "PUB=";
  cfg.listenPort = 51820;
  return cfg;
}

// Every log line is stamped, holds no control byte and is of a sane length;
// returns the number of lines.
size_t checkLog(const std::string& text) {
  size_t lines = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "log ends without a line end";
    if (nl == std::string::npos) break;
    std::string_view line = std::string_view(text).substr(at, nl - at);
    at = nl + 1;
    lines++;
    EXPECT_TRUE(line.size() >= 20 && line[4] == '/' && line[13] == ':' && line[19] == ' ')
        << "a line without its stamp: " << line;
    EXPECT_LE(line.size(), 2048u) << line.substr(0, 100);
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7F) {
        ADD_FAILURE() << "control byte " << int(c) << " in: " << line.substr(0, 200);
        break;
      }
  }
  return lines;
}

// The lines the configuration file may hold, in the one order it writes
// them; returns the number of [Peer] sections, or -1 after a fault.
long checkConf(const std::string& conf) {
  if (conf.find('\r') != std::string::npos) {
    ADD_FAILURE() << "carriage return in the file";
    return -1;
  }
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < conf.size();) {
    size_t nl = conf.find('\n', at);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "the file does not end with a line feed";
      return -1;
    }
    lines.push_back(std::string_view(conf).substr(at, nl - at));
    at = nl + 1;
  }
  size_t i = 0;
  auto next = [&](std::string_view prefix, bool whole = false) {
    bool ok = i < lines.size() && lines[i].starts_with(prefix) &&
              (!whole || lines[i].size() == prefix.size());
    if (!ok)
      ADD_FAILURE() << "line " << i + 1 << " should be " << prefix << ": "
                    << (i < lines.size() ? lines[i].substr(0, 200) : "(end)");
    i++;
    return ok;
  };
  if (!next("# TarvikVPN \u2014 generated, do not edit by hand", true) ||
      !next("[Interface]", true) || !next("PrivateKey = ") || !next("Address = ") ||
      !next("ListenPort = "))
    return -1;
  long sections = 0;
  while (i < lines.size()) {
    if (!next("", true) || !next("[Peer] # ") || !next("PublicKey = ") || !next("AllowedIPs = "))
      return -1;
    if (i < lines.size() && lines[i].starts_with("Endpoint = ")) i++;
    if (!next("PersistentKeepalive = 25", true)) return -1;
    sections++;
  }
  return sections;
}

// Blocks of 128 KiB and more are mapped afresh and unmapped when freed, as in
// a newly started agent, for the whole test program: otherwise the large
// blocks earlier tests freed stay with the allocator, and a child measured
// below would be handed them unseen.
const bool kFreshLargeBlocks = ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
size_t statusBytes(const char* field) {
  char buf[8192];
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  buf[n > 0 ? n : 0] = '\0';
  const char* at = std::strstr(buf, field);
  return at ? std::strtoull(at + std::strlen(field), nullptr, 10) * 1024 : 0;
}

// Under a sanitizer the allocator pads and holds back freed memory on
// purpose, so resident sizes say nothing about the agent's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct childRun {
  std::string report;
  size_t peakGrowth = 0;  // bytes
};

// Runs `body` in a child process, so that the memory it takes is its own:
// returns the body's report and how far the child's resident memory rose
// above where it started.
childRun inChild(const std::function<std::string()>& body) {
  // Under a sanitizer no memory is measured, and a fork of this threaded
  // process can deadlock on the sanitizer's allocator lock: run it here.
  if (kSanitized) return {body(), 0};
  int p[2];
  if (::pipe(p) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const size_t start = statusBytes("VmRSS:");
    std::string report = body();
    const size_t peak = statusBytes("VmHWM:");
    report = std::to_string(peak > start ? peak - start : 0) + "\n" + report;
    ::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, size_t(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  size_t nl = out.find('\n');
  if (nl == std::string::npos) return {"the child died"};
  return {out.substr(nl + 1), std::strtoull(out.c_str(), nullptr, 10)};
}

// `count` copies of `element` joined by commas, between `head` and `tail`.
std::string list(std::string_view head, std::string_view element, size_t count,
                 std::string_view tail) {
  std::string s;
  s.reserve(head.size() + count * (element.size() + 1) + tail.size());
  s += head;
  for (size_t i = 0; i < count; i++) {
    if (i) s += ',';
    s += element;
  }
  s += tail;
  return s;
}

// A snapshot as the coordinator writes it for real nodes: names, 44-character
// keys, an overlay address and two endpoints each.
std::string realisticSnapshot(int peers) {
  MeshSnapshot snap;
  snap.Epoch = 3;
  snap.HubAllowedIPs = {"100.96.0.0/16"};
  uint32_t x = 1;
  for (int i = 0; i < peers; ++i) {
    Peer p;
    p.Name = "node-" + std::to_string(i);
    for (int j = 0; j < 43; j++) {
      x = x * 1103515245 + 12345;
      p.PublicKey +=
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(x >> 16) & 63];
    }
    p.PublicKey += '=';
    std::string host = std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    p.OverlayIP = "100.96." + host + "/32";
    p.AllowedIPs = {p.OverlayIP};
    p.Endpoints = {"198.51." + host + ":51820", "192.168.1.20:51820"};
    snap.Peers.push_back(p);
  }
  return toJSON(snap) + "\n";
}

class HostileCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
    tools.tool("wg-quick", R"(echo "$*" >> $LOG)");
    settings.dir = tools.wgDir;
  }
  toolDir tools;
  logCapture log;
  httpClient client = newHTTPClient();
  syncSettings settings;
  syncState state;
  RegisterResponse reg{"100.96.0.2/32", "100.96.0.0/16", "HUB=", "198.51.100.7:51820", "PUB="};
};

// Replies that would go on for ever end at the body cap, or at the client's
// own limits, with an error and a log line each; the server never reaches
// its own bounds. A length announced past the cap is refused at the body's
// first bytes, before any room is made for it: there the server sends one
// piece and ends the connection, so an agent that read on would fail on the
// cut-off body instead. A gzip stream of empty stored blocks decodes to
// nothing at all, so only its bytes as sent can reach the cap.
TEST_F(HostileCoordinator, RepliesThatNeverEnd) {
  const std::string pad(64 * 1024, ' ');
  const std::string chunk = "10000\r\n" + pad + "\r\n";
  const std::string header = "X-Pad: " + std::string(8000, 'a') + "\r\n";
  const std::string gzipHead("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  std::string emptyBlocks;
  for (int i = 0; i < 13107; i++)
    emptyBlocks.append("\0\0\0\xff\xff", 5);  // 65,535 bytes
  struct Case {
    const char* what;
    std::string head;
    std::string piece;  // sent over and over after the head; none: the head is all
    const char* cause;  // the end of the error, empty when any error will do
  } cases[] = {
      {"chunked for ever", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       ": reply body larger than 4194304 bytes"},
      {"gigabytes announced", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n" + pad, "",
       ": reply body larger than 4194304 bytes"},
      {"2^60 bytes announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n\r\n" + pad, "",
       ": reply body larger than 4194304 bytes"},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", pad,
       ": reply body larger than 4194304 bytes"},
      {"headers for ever", "HTTP/1.1 200 OK\r\n", header, ""},
      {"interim replies for ever", "", "HTTP/1.1 100 Continue\r\n\r\n", ""},
      {"empty gzip blocks until the connection closes",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + gzipHead,
       emptyBlocks, ": reply body larger than 4194304 bytes"},
      {"empty gzip blocks, chunked for ever",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n" +
           gzipHead + "\r\n",
       "ffff\r\n" + emptyBlocks + "\r\n", ": reply body larger than 4194304 bytes"},
  };
  // A 4 MiB cap stands in for the 64 MiB one, to keep the test small.
  client.maxBody = size_t{4} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rawServer server([&](rawServer& s, int fd) {
      s.send(fd, c.head);
      if (!c.piece.empty()) s.stream(fd, c.piece);
    });
    config cfg = hostileConfig(server.url());
    EXPECT_EQ(syncPass(client, cfg, reg, settings, state), settings.retryAfter);
    EXPECT_FALSE(server.exhausted) << "the agent took " << server.sent << " bytes and went on";
    std::string text = log.text();
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_NE(last.find(" poll: Get \"" + server.url() + "/poll?pubkey=PUB%3D\": "),
              std::string::npos)
        << last;
    if (*c.cause) {
      EXPECT_NE(last.find(std::string(c.cause) + " (retrying)\n"), std::string::npos) << last;
    }
    std::printf("[ sent   ] %s: %zu bytes, then: %s", c.what, server.sent.load(),
                last.c_str() + 20);
  }
  EXPECT_EQ(checkLog(log.text()), std::size(cases)) << "one line per failed poll";
  EXPECT_FALSE(tools.exists("wg/tarvik0.conf"));
  EXPECT_EQ(state.lastEpoch, -1);
}

TEST_F(HostileCoordinator, RedirectsInACircle) {
  rawServer server([](rawServer& s, int fd) {
    s.send(fd, "HTTP/1.1 302 Found\r\nLocation: /poll?again\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(syncPass(client, hostileConfig(server.url()), reg, settings, state),
            settings.retryAfter);
  EXPECT_EQ(checkLog(log.text()), 1u);
}

// Texts built to leave their line: in the file they stay on theirs, in the
// log only the count and the epoch appear.
TEST_F(HostileCoordinator, TextsThatTryToBreakOutOfTheirLines) {
  const std::vector<std::string> evil = {
      "x\nPostUp = touch /tmp/owned",
      "\r\n[Interface]\r\nPrivateKey = stolen",
      "# comment\n#",
      "\x1b[2J\x1b]0;title\x07\x7f\x01\x02\x03",
      "a\u2028b\u2029c\u0085d",
      std::string("nul\0inside", 10),
      "\n",
      "",
  };
  MeshSnapshot snap;
  snap.Epoch = 9;
  snap.HubAllowedIPs = {"0.0.0.0/0\nPostDown = rm -rf /", "::/0"};
  for (size_t i = 0; i < evil.size(); i++) {
    Peer p;
    p.Name = evil[i];
    p.PublicKey = evil[(i + 1) % evil.size()];
    p.OverlayIP = evil[(i + 2) % evil.size()];
    // Addresses that are not addresses, and routes for the whole internet.
    p.AllowedIPs = {"100.96.0.3/32", "0.0.0.0/0", evil[(i + 3) % evil.size()]};
    p.Endpoints = {evil[(i + 4) % evil.size()], "203.0.113.5:51820"};
    snap.Peers.push_back(p);
  }
  std::string body = toJSON(snap) + "\n";
  testing::fakeServer server([&](const testing::fakeRequest&) {
    testing::fakeReply r;
    r.body = body;
    return r;
  });
  RegisterResponse hostileReg = reg;
  hostileReg.OverlayIP = "100.96.0.2/32\nDNS = 203.0.113.66";
  hostileReg.HubEndpoint = "198.51.100.7:51820\r\nTable = off";

  EXPECT_EQ(syncPass(client, hostileConfig(server.url()), hostileReg, settings, state),
            settings.pollEvery);
  std::string conf = tools.read("wg/tarvik0.conf");
  EXPECT_EQ(checkConf(conf), long(evil.size()) + 1) << conf;
  for (std::string_view injected :
       {"\nPostUp", "\nPostDown", "\nDNS", "\nTable", "\n[Interface]\nPrivateKey = stolen"})
    EXPECT_EQ(conf.find(injected), std::string::npos) << injected;
  EXPECT_EQ(log.text().substr(20), "mesh updated: 8 peer(s) connected (epoch 9)\n");
  EXPECT_EQ(checkLog(log.text()), 1u);
}

// Error texts that quote a reply: reason phrases and bodies full of control
// bytes, line breaks and terminal sequences, short and very long.
TEST_F(HostileCoordinator, ErrorTextsThatQuoteTheReply) {
  const std::string forged =
      "\r\n2026/01/01 00:00:00 mesh updated: 0 peer(s)\x1b[31m\x9b\xc2\x9b"
      "2J\xff";
  auto ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string replies[] = {
      "HTTP/1.1 500 " + forged + "\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 500 " + forged.substr(2) + "\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 503 " + std::string(100000, '\x1b') + "\r\nContent-Length: 0\r\n\r\n",
      ok("{\"epoch\":\x1b[2J\n\n\n" + std::string(22, '\x07')),
      ok("{\"epoch\":\"" + forged),
      ok(forged),
  };
  for (const std::string& reply : replies) {
    rawServer server([&](rawServer& s, int fd) { s.send(fd, reply); });
    EXPECT_EQ(syncPass(client, hostileConfig(server.url()), reg, settings, state),
              settings.retryAfter);
  }
  std::string text = log.text();
  EXPECT_EQ(checkLog(text), std::size(replies)) << text;
  EXPECT_EQ(text.find("\n2026/01/01 00:00:00 mesh"), std::string::npos);
  EXPECT_EQ(text.find('\x9b'), std::string::npos) << "a C1 control reached the log";
}

TEST_F(HostileCoordinator, SnapshotOfSixtyFiveThousandPeers) {
  testing::fakeReply big = testing::snapshotReply(65000, 65000);
  testing::fakeServer server([&](const testing::fakeRequest&) { return big; });
  EXPECT_EQ(syncPass(client, hostileConfig(server.url()), reg, settings, state),
            settings.pollEvery);
  EXPECT_EQ(checkConf(tools.read("wg/tarvik0.conf")), 65001);
  EXPECT_EQ(log.text().substr(20), "mesh updated: 65000 peer(s) connected (epoch 65000)\n");
  EXPECT_EQ(tools.calls(), "down tarvik0\nup tarvik0\n");
}

// A body is held to plain bounds: lists of empty records or texts, texts of
// bytes that each decode to three and replies past the body cap are refused
// as soon as they pass one, before they are decoded whole, and snapshots that
// would write far more than they hold are refused before anything is
// written; a peer that passes a bound inside its own entry is stepped over
// and left out, and the rest is taken. Memory stays under 64 MiB + 4 × the
// part of the body kept throughout, and a genuine snapshot as large as a /16
// mesh is still taken.
TEST_F(HostileCoordinator, RepliesThatDescribeMoreThanTheyHold) {
  constexpr size_t MiB = size_t{1} << 20;
  const std::string stray(30'000'000, '\xff');
  struct Case {
    const char* what;
    std::string body;
    const char* refusal;       // what the error ends with; empty when taken
    long peers = 0;            // when taken
    const char* leftOut = "";  // the line for the peers left out, when taken
  } cases[] = {
      {"ten million empty peers", list(R"({"peers":[)", "{}", 10'000'000, R"(],"epoch":1})"),
       "list longer than 65536 elements at offset 196618"},
      {"six million null peers", list(R"({"peers":[)", "null", 6'000'000, R"(],"epoch":1})"),
       "list longer than 65536 elements at offset 327690"},
      {"ten million empty addresses",
       list(R"({"hub_allowed_ips":[)", R"("")", 10'000'000, R"(],"epoch":1})"),
       "list longer than 65536 elements at offset 196628"},
      {"a name of thirty million stray bytes",
       R"({"peers":[{"name":")" + stray +
           R"(","public_key":"K=","allowed_ips":["100.96.0.3/32"]}],"epoch":1})",
       "", 0, "left out peer \"\" (): text longer than 4096 bytes"},
      {"one peer with four million allowed IPs in 180 MB",
       list(R"({"peers":[{"name":"n","public_key":"K=","allowed_ips":[)",
            R"("fd00:1234:5678:9abc:def0:1234:5678:9a/128")", 4'000'000, R"(]}],"epoch":1})"),
       "reply body larger than 67108864 bytes"},
      {"fifteen peers of 65,536 stray-byte addresses, at every bound",
       list(R"({"peers":[)",
            list(R"({"name":"n","public_key":"K=","allowed_ips":[)",
                 "\"" + std::string(60, '\xff') + "\"", 65'536, "]}"),
            15, R"(],"epoch":1})"),
       "", 0, "left out 15 peers, the first \"n\" (): more than 16 texts in one entry"},
      {"twenty thousand empty peers", list(R"({"peers":[)", "{}", 20'000, R"(],"epoch":1})"),
       "would write 1260000 bytes of configuration"},
      {"sixty-five thousand peers", testing::snapshotReply(65000, 65000).body, "", 65000},
      {"sixty-five thousand real-looking peers", realisticSnapshot(65000), "", 65000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    rawServer server([&](rawServer& s, int fd) { s.send(fd, reply); });
    config cfg = hostileConfig(server.url());
    ::unlink((tools.wgDir + "/tarvik0.conf").c_str());
    const std::string calls = tools.calls();

    childRun run = inChild([&] {
      httpClient fresh = newHTTPClient();
      syncState st;
      return syncPass(fresh, cfg, reg, settings, st) == settings.pollEvery ? "taken" : "refused";
    });
    const size_t bound = 64 * MiB + 4 * std::min(c.body.size(), kMaxReplyBody);
    if (!kSanitized) {
      EXPECT_LT(run.peakGrowth, bound) << "body " << c.body.size();
    }
    std::string text = log.text();
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const size_t file = tools.exists("wg/tarvik0.conf") ? tools.read("wg/tarvik0.conf").size() : 0;
    std::printf(
        "[ memory ] %s: %zu-byte body, peak growth %zu MiB (bound %zu MiB), file %zu bytes\n",
        c.what, c.body.size(), run.peakGrowth / MiB, bound / MiB, file);
    if (*c.refusal) {
      EXPECT_EQ(run.report, "refused");
      EXPECT_NE(last.find(" poll: "), std::string::npos) << last;
      EXPECT_TRUE(last.ends_with(std::string(c.refusal) + " (retrying)\n")) << last;
      EXPECT_FALSE(tools.exists("wg/tarvik0.conf"));
      EXPECT_EQ(tools.calls(), calls) << "wg-quick ran";
    } else {
      EXPECT_EQ(run.report, "taken") << last;
      std::string conf = tools.read("wg/tarvik0.conf");
      EXPECT_EQ(checkConf(conf), c.peers + 1);
      EXPECT_LT(conf.size(), 2 * c.body.size());
      EXPECT_EQ(tools.calls(), calls + "down tarvik0\nup tarvik0\n");
      if (*c.leftOut) {
        EXPECT_NE(text.find(std::string(" ") + c.leftOut + "\n"), std::string::npos) << text;
      }
    }
  }
  EXPECT_EQ(checkLog(log.text()), std::size(cases) + 2) << "and a line for each left out";
}

// A gigabyte of zeros in about a megabyte of gzip, its announced length well
// within the cap: decoding stops at the cap, a small way into the stream,
// and the buffer never grows past it.
TEST_F(HostileCoordinator, GzipBombStopsAtTheCap) {
  const std::string bomb = testing::gzipped(std::string(size_t{1} << 20, '\0'), 1024);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
  rawServer server([&](rawServer& s, int fd) { s.send(fd, reply); });
  config cfg = hostileConfig(server.url());
  childRun run = inChild([&] {
    httpClient fresh = newHTTPClient();
    syncState st;
    const bool refused = syncPass(fresh, cfg, reg, settings, st) == settings.retryAfter;
    curl_off_t read = -1;
    curl_easy_getinfo(fresh.handle.get(), CURLINFO_SIZE_DOWNLOAD_T, &read);
    return std::string(refused ? "refused " : "taken ") + std::to_string(read);
  });
  ASSERT_TRUE(run.report.starts_with("refused ")) << run.report;
  const size_t read = std::strtoull(run.report.c_str() + 8, nullptr, 10);
  EXPECT_LT(read, bomb.size() / 4) << "decoding went on past the cap";
  EXPECT_TRUE(log.text().ends_with(": reply body larger than 67108864 bytes (retrying)\n"))
      << log.text();
  EXPECT_FALSE(tools.exists("wg/tarvik0.conf"));
  if (!kSanitized) {
    EXPECT_LT(run.peakGrowth, kMaxReplyBody + kMaxReplyBody / 4);
  }
  std::printf("[ memory ] gzip bomb of %zu bytes: %zu read, peak growth %zu MiB\n", bomb.size(),
              read, run.peakGrowth >> 20);
}

// A gzip body that does not check out fails the poll with the decoder's
// error and nothing is written, even when all of it was decoded before the
// check at its end failed.
TEST_F(HostileCoordinator, GzipThatDoesNotCheckOut) {
  const std::string body = testing::snapshotReply(5, 2).body;
  const std::string good = testing::gzipped(body);
  struct Case {
    const char* what;
    std::string gzip;
  } cases[] = {
      {"wrong CRC", good},
      {"wrong length", good},
      {"not gzip", body},
  };
  cases[0].gzip[good.size() - 8] ^= 1;
  cases[1].gzip[good.size() - 4] ^= 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(c.gzip.size()) + "\r\n\r\n" + c.gzip;
    rawServer server([&](rawServer& s, int fd) { s.send(fd, reply); });
    EXPECT_EQ(syncPass(client, hostileConfig(server.url()), reg, settings, state),
              settings.retryAfter);
    EXPECT_TRUE(log.text().ends_with(" poll: Get \"" + server.url() +
                                     "/poll?pubkey=PUB%3D\": Unrecognized or bad HTTP Content "
                                     "or Transfer-Encoding (retrying)\n"))
        << log.text();
  }
  EXPECT_EQ(checkLog(log.text()), std::size(cases));
  EXPECT_FALSE(tools.exists("wg/tarvik0.conf"));
  EXPECT_EQ(tools.calls(), "");
  EXPECT_EQ(state.lastEpoch, -1);
}

// A body that never ends is kept up to the cap and no further: the buffer
// never grows past the cap, nor holds two near-full copies while it grows.
TEST_F(HostileCoordinator, EndlessReplyHeldToItsCap) {
  // Doubling from a first piece a little short of 16 KiB would take the buffer
  // just short of 32 MiB, then copy it into one of 64 MiB.
  constexpr size_t kCap = size_t{32} << 20;
  const std::string pad(64 * 1024, ' ');
  const std::string chunk = "10000\r\n" + pad + "\r\n";
  rawServer server([&](rawServer& s, int fd) {
    s.send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk);
    s.stream(fd, chunk);
  });
  config cfg = hostileConfig(server.url());
  childRun run = inChild([&] {
    httpClient fresh = newHTTPClient();
    fresh.maxBody = kCap;
    syncState st;
    return syncPass(fresh, cfg, reg, settings, st) == settings.retryAfter ? "refused" : "taken";
  });
  EXPECT_EQ(run.report, "refused");
  EXPECT_FALSE(server.exhausted);
  EXPECT_NE(log.text().find(": reply body larger than 33554432 bytes (retrying)\n"),
            std::string::npos)
      << log.text();
  if (!kSanitized) {
    EXPECT_LT(run.peakGrowth, kCap + kCap / 4);
  }
  std::printf("[ memory ] endless reply, %zu MiB cap: peak growth %zu MiB\n", kCap >> 20,
              run.peakGrowth >> 20);
}

}  // namespace
}  // namespace tarvik
