#include "coordinator/http_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/json.h"
#include "common/testlog.h"
#include "coordinator/coordinator.h"
#include "coordinator/request_reader.h"
#include "coordinator/testclient.h"
#include "coordinator/testreply.h"
#include "coordinator/testservice.h"

namespace tarvik {
namespace {

// Every exchange on one keep-alive connection, compared byte for byte.
TEST(HTTPService, RepliesByteForByte) {
  logCapture log;
  service s;
  const std::string errHead =
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  const std::string snapshot =
      R"({"self":{"name":"n","public_key":"P=","overlay_ip":"100.96.0.2/32",)"
      R"("endpoints":["127.0.0.1:51820"],"allowed_ips":["100.96.0.2/32"]},"peers":null,)"
      R"("hub_allowed_ips":["100.96.0.0/16"],"epoch":1})"
      "\n";
  const std::string registered =
      R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16","hub_public_key":"",)"
      R"("hub_endpoint":"","token":"P="})"
      "\n";
  const std::string tag = "\"" + s.c->runTag + "-1-1\"";  // run, epoch, table version
  const std::string gzipTag = "\"" + s.c->runTag + "-1-1-gzip\"";
  // The gzip body is checked against the identity bytes by the poll tests;
  // here it is what the handler made, sent as it stands.
  std::string gzipped;
  auto pollAsking = [](std::string_view method, std::string_view fields) {
    return std::string(method) + " /poll?pubkey=P%3D HTTP/1.1\r\nHost: t\r\n" +
           std::string(fields) + "\r\n";
  };
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {get("/healthz"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok"},
      {get("/healthz", "DELETE"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok"},
      {get("/healthz", "HEAD"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {get("/healthz/"),
       "HTTP/1.1 404 Not Found\r\n" + errHead + "Content-Length: 19\r\n\r\n404 page not found\n"},
      {get("/"),
       "HTTP/1.1 404 Not Found\r\n" + errHead + "Content-Length: 19\r\n\r\n404 page not found\n"},
      {get("/poll?pubkey=P%3D"), "HTTP/1.1 404 Not Found\r\n" + errHead +
                                     "Content-Length: 26\r\n\r\nunknown node; re-register\n"},
      {post("/register", ""),
       "HTTP/1.1 400 Bad Request\r\n" + errHead + "Content-Length: 9\r\n\r\nbad json\n"},
      {get("/register"),
       "HTTP/1.1 400 Bad Request\r\n" + errHead + "Content-Length: 9\r\n\r\nbad json\n"},
      {post("/register", R"({"join_key":"x"})"),
       "HTTP/1.1 401 Unauthorized\r\n" + errHead + "Content-Length: 13\r\n\r\nunauthorized\n"},
      {post("/register", R"({"join_key":"k"})"),
       "HTTP/1.1 400 Bad Request\r\n" + errHead + "Content-Length: 19\r\n\r\nmissing public_key\n"},
      {post("/register", regJSON("P=")),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(registered.size()) + "\r\n\r\n" + registered},
      {get("/poll?pubkey=P%3D", "PUT"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: " + tag +
           "\r\nContent-Length: " + std::to_string(snapshot.size()) + "\r\n\r\n" + snapshot},
      {get("/poll?pubkey=P%3D", "HEAD"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: " + tag +
           "\r\nContent-Length: " + std::to_string(snapshot.size()) + "\r\n\r\n"},
      {"GET /poll?pubkey=P%3D HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tag + "\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: " + tag + "\r\n\r\n"},
      {pollAsking("GET", "Accept-Encoding: identity;q=0.5\r\nAccept-Encoding: gzip\r\n"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: " + gzipTag +
           "\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Length: "},
      {pollAsking("HEAD", "Accept-Encoding: GZIP\r\n"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: " + gzipTag +
           "\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Length: "},
      {pollAsking("GET", "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n"),
       "HTTP/1.1 304 Not Modified\r\nETag: " + gzipTag + "\r\nVary: Accept-Encoding\r\n\r\n"},
      {pollAsking("GET", "Accept-Encoding: gzip;q=0\r\nIf-None-Match: " + gzipTag + "\r\n"),
       "HTTP/1.1 304 Not Modified\r\nETag: " + tag + "\r\n\r\n"},
      // The tag of one request says nothing about the next on the connection.
      {get("/poll?pubkey=P%3D"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: " + tag +
           "\r\nContent-Length: " + std::to_string(snapshot.size()) + "\r\n\r\n" + snapshot},
      {get("//poll?pubkey=P%3D"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /poll?pubkey=P%3D\r\nContent-Length: 19\r\n\r\n"
       "Moved Permanently.\n"},
      {get("/x/../register"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /register\r\nContent-Length: 19\r\n\r\n"
       "Moved Permanently.\n"},
      {get("/%68ealthz"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok"},
  };
  int fd = dial("127.0.0.1", s.port);
  ASSERT_GE(fd, 0);
  std::string buf;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(sendAll(fd, tc.request));
    rawReply r = readReply(fd, buf, tc.request.starts_with("HEAD "));
    if (tc.reply.ends_with("Content-Length: ")) {
      // A gzip reply: its head, then the bytes the handler made.
      if (gzipped.empty()) {
        httpRequest direct;
        direct.rawQuery = "pubkey=P%3D";
        direct.acceptEncoding = "gzip";
        gzipped = bodyOf(s.c->handlePoll(direct));
      }
      bool ok = false;
      EXPECT_EQ(gunzip(gzipped, ok), snapshot);
      EXPECT_EQ(r.head, tc.reply + std::to_string(gzipped.size()) + "\r\n\r\n");
      EXPECT_EQ(r.body, tc.request.starts_with("HEAD ") ? "" : gzipped);
      continue;
    }
    EXPECT_EQ(r.head + r.body, tc.reply);
  }
  EXPECT_TRUE(buf.empty());  // no stray bytes, e.g. a body after a HEAD reply
  close(fd);
  EXPECT_EQ(s.c->epoch, 1);
}

TEST(HTTPService, ObservedEndpointIsTheTransportPeer) {
  logCapture log;
  service s(":0");  // all IPv4 and IPv6 addresses on one socket
  auto firstEndpoint = [&](const char* host, const std::string& key) {
    rawReply r = roundTrip(s.port, post("/register", regJSON(key)), host);
    EXPECT_EQ(r.status, 200) << host;
    MeshSnapshot snap;
    EXPECT_FALSE(fromJSON(roundTrip(s.port, get("/poll?pubkey=" + key), host).body, snap));
    return snap.Self.Endpoints.empty() ? std::string() : snap.Self.Endpoints[0];
  };
  EXPECT_EQ(firstEndpoint("127.0.0.1", "A"), "127.0.0.1:51820");  // unmapped from ::ffff:
  int probe = dial("::1", s.port);
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
  close(probe);
  EXPECT_EQ(firstEndpoint("::1", "B"), "[::1]:51820");
}

// A network namespace of the test's own, held by a descriptor: it goes, and
// the links in it with it, once the descriptor is closed, even when the test
// dies first.
struct privateNet {
  int fd = -1;
  int error = 0;  // why none could be made

  privateNet() {
    // unshare moves only the calling thread, which ends at once.
    std::thread([this] {
      if (unshare(CLONE_NEWNET) == 0) fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) error = errno;
    }).join();
  }
  ~privateNet() {
    if (fd >= 0) close(fd);
  }
  privateNet(const privateNet&) = delete;
  privateNet& operator=(const privateNet&) = delete;

  // The namespace as a path another program can open.
  std::string path() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  }

  // Runs f on a thread inside the namespace, so that the sockets it makes and
  // the commands it starts belong to it; false when it could not enter.
  template <class F>
  bool run(F f) const {
    bool entered = false;
    std::thread([&] {
      entered = setns(fd, CLONE_NEWNET) == 0;
      if (entered) f();
    }).join();
    return entered;
  }
};

// A TLS terminator on this host names the client in a PROXY header, and its
// address is the one the node is reached on; without a header, or with one
// that names no address, the transport's address stands. A malformed header
// is refused and changes nothing.
TEST(HTTPService, ProxyHeaderFromLoopbackNamesTheClient) {
  logCapture log;
  service s;
  std::string v2(std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x21" + std::string(1, '\0') +
                 "\x24");
  v2 += std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";  // 2001:db8::1
  v2 += std::string(15, '\0') + "\x01" + "\x9c\x40\x1e\x61";
  struct Case {
    const char* what;
    std::string header;
    int status;
    std::string endpoint;  // the node's first endpoint; empty when refused
  };
  const Case cases[] = {
      {"v1", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 7777\r\n", 200, "192.0.2.7:51820"},
      {"v2 IPv6", v2, 200, "[2001:db8::1]:51820"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 200, "127.0.0.1:51820"},
      {"none", "", 200, "127.0.0.1:51820"},
      {"malformed", "PROXY TCP4 192.0.2.7 127.0.0.1 40000\r\n", 400, ""},
      {"too long", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", 400, ""},
  };
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string key = "P" + std::to_string(row++);
    rawReply r = roundTrip(s.port, tc.header + post("/register", regJSON(key)));
    EXPECT_EQ(r.status, tc.status);
    MeshSnapshot snap;
    rawReply p = roundTrip(s.port, get("/poll?pubkey=" + key));
    if (tc.endpoint.empty()) {
      EXPECT_EQ(p.status, 404);
      continue;
    }
    ASSERT_FALSE(fromJSON(p.body, snap));
    ASSERT_FALSE(snap.Self.Endpoints.empty());
    EXPECT_EQ(snap.Self.Endpoints[0], tc.endpoint);
  }

  // From anywhere but this host a PROXY header is only a malformed request.
  // The server and a client at another address: two namespaces of the
  // test's own, joined by a veth pair, leaving the host's network as it was.
  if (geteuid() != 0) GTEST_SKIP() << "a client off loopback needs root, for network namespaces";
  if (std::system("ip -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no ip command here, to join network namespaces";
  privateNet near, far;
  if (near.fd < 0 || far.fd < 0)
    GTEST_SKIP() << "no network namespace: " << std::strerror(near.fd < 0 ? near.error : far.error);
  auto ip = [](const std::string& args) { return std::system(("ip " + args).c_str()) == 0; };
  bool linked = false;
  ASSERT_TRUE(near.run([&] {
    linked = ip("link add near0 type veth peer name far0 netns " + far.path()) &&
             ip("addr add 198.51.100.1/30 dev near0") && ip("link set near0 up");
  }));
  ASSERT_TRUE(linked) << "veth pair";
  ASSERT_TRUE(
      far.run([&] { linked = ip("addr add 198.51.100.2/30 dev far0") && ip("link set far0 up"); }));
  ASSERT_TRUE(linked) << "far end";
  std::optional<service> listening;
  ASSERT_TRUE(near.run([&] { listening.emplace("198.51.100.1:0"); }));
  ASSERT_NE(listening->port, 0);
  rawReply proxied, plain, polled;
  ASSERT_TRUE(far.run([&] {
    const uint16_t port = listening->port;
    proxied = roundTrip(port, cases[0].header + post("/register", regJSON("far")), "198.51.100.1");
    plain = roundTrip(port, post("/register", regJSON("near")), "198.51.100.1");
    polled = roundTrip(port, get("/poll?pubkey=near"), "198.51.100.1");
  }));
  EXPECT_EQ(proxied.status, 400);
  // The same registration without the header is taken, from the far address.
  EXPECT_EQ(plain.status, 200);
  MeshSnapshot snap;
  ASSERT_FALSE(fromJSON(polled.body, snap));
  ASSERT_FALSE(snap.Self.Endpoints.empty());
  EXPECT_EQ(snap.Self.Endpoints[0], "198.51.100.2:51820");
  std::lock_guard lock(listening->c->mu);
  EXPECT_FALSE(listening->c->nodes.contains("far"));
}

TEST(HTTPService, ExpectContinueAndChunkedBodies) {
  logCapture log;
  service s;
  std::string body = regJSON("P");
  int fd = dial("127.0.0.1", s.port);
  ASSERT_GE(fd, 0);
  std::string buf;
  sendAll(fd, "POST /register HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  rawReply interim = readReply(fd, buf);
  EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, body);
  EXPECT_EQ(readReply(fd, buf).status, 200);

  // The same body in three chunks, with an extension and a trailer.
  std::string chunked = "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t third = body.size() / 3;
  for (std::string_view part :
       {std::string_view(body).substr(0, third), std::string_view(body).substr(third, third),
        std::string_view(body).substr(2 * third)}) {
    char size[16];
    snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + ";ext=1\r\n" + std::string(part) + "\r\n";
  }
  chunked += "0\r\nX-Trailer: 1\r\n\r\n";
  sendAll(fd, chunked);
  rawReply r = readReply(fd, buf);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(overlayIPOf(r.body), "100.96.0.2/32");
  close(fd);
  EXPECT_EQ(s.c->epoch, 1);
}

// Each malformed request gets its reply, leaves the table as it was, and the
// service goes on serving.
TEST(HTTPService, MalformedRequestsAreAnsweredAndChangeNothing) {
  logCapture log;
  service s;
  ASSERT_EQ(roundTrip(s.port, post("/register", regJSON("P"))).status, 200);
  const std::string big(kMaxBodyBytes + 1, ' ');
  std::string deep = R"({"join_key":"k","public_key":"Q","x":)" + std::string(200000, '[');
  std::string bigChunked =
      "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; i++)
    bigChunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  bigChunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"not http", "GARBAGE\r\n\r\n", 400},
      {"no host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"http/2", "GET /healthz HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"bad escape in path", get("/%zz"), 400},
      {"relative target", get("healthz"), 400},
      {"space in header name", "GET /healthz HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n", 400},
      {"bad content length", "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"huge header",
       "GET /healthz HTTP/1.1\r\nHost: t\r\nX: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"body over the limit", post("/register", big), 413},
      {"announced body over the limit",
       "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body over the limit", bigChunked, 413},
      {"unknown expectation",
       "POST /register HTTP/1.1\r\nHost: t\r\nExpect: x\r\nContent-Length: 0\r\n\r\n", 417},
      {"deep nesting", post("/register", deep), 400},
      {"invalid utf-8 key", post("/register", "{\"join_key\":\"k\xff\",\"public_key\":\"Q\"}"),
       401},
      {"body on a poll", post("/poll?pubkey=Q", regJSON("Q")), 404},
      {"json array", post("/register", "[" + regJSON("Q") + "]"), 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(roundTrip(s.port, tc.request).status, tc.status);
    EXPECT_EQ(roundTrip(s.port, get("/healthz")).body, "ok");
  }
  EXPECT_EQ(s.c->epoch, 1);
  EXPECT_EQ(s.c->nodes.size(), 1u);
  EXPECT_EQ(roundTrip(s.port, get("/poll?pubkey=P")).status, 200);

  // A body of exactly the limit is read and judged on its content.
  std::string full = regJSON("R");
  full += std::string(kMaxBodyBytes - full.size(), ' ');
  EXPECT_EQ(roundTrip(s.port, post("/register", full)).status, 200);
}

// How each request is framed, over a real socket, with a registration sent
// right behind it on the same connection. A request whose end is not certain
// is refused and its connection closed, so the bytes behind it are never
// served as a request of their own; one that is framed soundly leaves the
// connection open and the registration behind it is served.
TEST(HTTPService, FramingAndWhatFollowsIt) {
  logCapture log;
  service s;
  const std::string te = "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ";
  const std::string reg = regJSON("R");
  auto chunks = [](std::string_view body, std::string_view ext = "",
                   std::string_view dataEnd = "\r\n") {
    char size[16];
    snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + std::string(ext) + "\r\n" + std::string(body) +
           std::string(dataEnd) + "0\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"chunked", te + "chunked\r\n\r\n" + chunks(reg, ";a=1;b=\"x y\"") + "X-T: 1\r\n\r\n", 200,
       false},
      {"coding names in capitals", te + "CHUNKED\r\n\r\n" + chunks(reg) + "\r\n", 200, false},
      {"empty line before the request", "\r\n" + get("/healthz"), 200, false},
      {"gzip", te + "gzip\r\n\r\n" + reg, 400, true},
      {"identity", te + "identity\r\n\r\n" + reg, 400, true},
      {"xchunked", te + "xchunked\r\n\r\n" + reg, 400, true},
      {"chunked, identity", te + "chunked, identity\r\n\r\n" + chunks(reg) + "\r\n", 400, true},
      {"gzip, chunked", te + "gzip, chunked\r\n\r\n" + chunks(reg) + "\r\n", 501, true},
      {"chunked twice", te + "chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks(reg) + "\r\n",
       400, true},
      {"empty coding list", te + "\r\n\r\n" + reg, 400, true},
      {"coding and length",
       te + "chunked\r\nContent-Length: " + std::to_string(reg.size()) + "\r\n\r\n" + reg, 400,
       true},
      {"length twice, same value",
       "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, true},
      {"lengths that differ",
       "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\n{}",
       400, true},
      {"length list", "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 2, 2\r\n\r\n{}", 400,
       true},
      {"signed length", "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: +2\r\n\r\n{}", 400,
       true},
      {"two Host headers", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"obs-fold", "GET /healthz HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", 400, true},
      {"blank before the colon", "GET /healthz HTTP/1.1\r\nHost : t\r\n\r\n", 400, true},
      {"bare LF", "GET /healthz HTTP/1.1\nHost: t\n\n", 400, true},
      {"bare LF ending a header line", "GET /healthz HTTP/1.1\r\nHost: t\n\r\n", 400, true},
      // Read up to the LF alone, "10" would lose its last digit: a chunk of
      // one byte, after which the rest frames soundly.
      {"bare LF ending a chunk-size line", te + "chunked\r\n\r\n10\nx\r\n0\r\n\r\n", 400, true},
      {"CR and another byte after chunk data",
       te + "chunked\r\n\r\n" + chunks(reg, "", "\rX") + "\r\n", 400, true},
      {"bare CR", "GET /healthz HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400, true},
      {"NUL in a value", std::string("GET /healthz HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 42),
       400, true},
      {"control byte in the target", "GET /heal\x01thz HTTP/1.1\r\nHost: t\r\n\r\n", 400, true},
      {"header past 64 KiB",
       "GET /healthz HTTP/1.1\r\nHost: t\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       431, true},
      {"chunk-size line past its bound",
       te + "chunked\r\n\r\n" + std::string(kMaxChunkLineBytes, '0') + "1\r\nx\r\n0\r\n\r\n", 400,
       true},
      {"chunk extension past its bound",
       te + "chunked\r\n\r\n1;e=" + std::string(kMaxChunkLineBytes, 'v') + "\r\nx\r\n0\r\n\r\n",
       400, true},
      {"bad chunk extension", te + "chunked\r\n\r\n" + chunks(reg, ";=x") + "\r\n", 400, true},
      {"chunk data longer than its size", te + "chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", 400, true},
      {"trailer field of 1 MiB",
       te + "chunked\r\n\r\n" + chunks(reg) + "X-T: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       true},
      {"trailers past their bound",
       te + "chunked\r\n\r\n" + chunks(reg) +
           [] {
             std::string t;
             while (t.size() <= kMaxTrailerBytes)
               t += "X-T: " + std::string(1000, 'a') + "\r\n";
             return t;
           }() +
           "\r\n",
       431, true},
      {"bad trailer field", te + "chunked\r\n\r\n" + chunks(reg) + "no colon\r\n\r\n", 400, true},
      {"chunk size past the body limit", te + "chunked\r\n\r\n" + "fffffffffffffffffffff\r\n", 413,
       true},
      {"chunked on HTTP/1.0",
       "POST /register HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" +
           chunks(reg) + "\r\n",
       200, true},
  };
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string behind = "B" + std::to_string(row++);
    int fd = dial("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, tc.request + post("/register", regJSON(behind)));
    std::string buf;
    EXPECT_EQ(readReply(fd, buf).status, tc.status);
    if (tc.closes) {
      EXPECT_TRUE(closedByPeer(fd));
    } else {
      EXPECT_EQ(readReply(fd, buf).status, 200);
    }
    close(fd);
    std::lock_guard lock(s.c->mu);
    EXPECT_EQ(s.c->nodes.contains(behind), !tc.closes) << "the registration behind it";
  }
  // Only the registrations of the sound rows and those behind them got in.
  EXPECT_EQ(roundTrip(s.port, get("/healthz")).body, "ok");
  EXPECT_EQ(s.c->nodes.size(), 4u);
}

// A line that never ends is refused at its bound and the connection closed,
// long before the client has sent what it meant to: nothing buffers it whole.
TEST(HTTPService, EndlessLinesAreCutOffAtTheirBound) {
  logCapture log;
  service s;
  const std::string te = "POST /register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string start;
    char filler;
    int status;
  };
  const Case cases[] = {
      {"chunk-size line", te, '0', 400},
      {"chunk extension", te + "1;e=", 'v', 400},
      {"trailer line", te + "1\r\nx\r\n0\r\nX-T: ", 'a', 431},
      {"header line", "GET /healthz HTTP/1.1\r\nHost: t\r\nX: ", 'a', 431},
  };
  constexpr size_t endless = size_t(64) << 20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    int fd = dial("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    std::atomic<size_t> sent = 0;
    std::jthread writer([&] {
      const std::string piece(64 * 1024, tc.filler);
      if (!sendAll(fd, tc.start)) return;
      while (sent < endless && sendAll(fd, piece))
        sent += piece.size();
      shutdown(fd, SHUT_WR);
    });
    std::string buf;
    EXPECT_EQ(readReply(fd, buf).status, tc.status);
    EXPECT_TRUE(closedByPeer(fd));
    writer.join();
    close(fd);
    // The server stopped reading at the bound and after at most a body's
    // worth of lingering; the rest is what the socket buffers took.
    EXPECT_LT(sent.load(), endless / 4) << "sent " << sent.load();
  }
  EXPECT_EQ(roundTrip(s.port, get("/healthz")).body, "ok");
}

TEST(HTTPService, PipelinedRequestsAndConnectionClose) {
  logCapture log;
  service s;
  int fd = dial("127.0.0.1", s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, post("/register", regJSON("P")) + get("/poll?pubkey=P") +
                              get("/nowhere") + get("/healthz", "HEAD") +
                              "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string buf;
  EXPECT_EQ(readReply(fd, buf).status, 200);
  EXPECT_NE(readReply(fd, buf).body.find("\"peers\":null"), std::string::npos);
  EXPECT_EQ(readReply(fd, buf).status, 404);
  EXPECT_EQ(readReply(fd, buf, true).body, "");
  rawReply last = readReply(fd, buf);
  EXPECT_EQ(last.body, "ok");
  EXPECT_NE(last.head.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);

  // HTTP/1.0 closes unless asked to keep the connection.
  fd = dial("127.0.0.1", s.port);
  sendAll(fd,
          "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /healthz HTTP/1.0\r\n\r\n");
  rawReply first = readReply(fd, buf);
  EXPECT_EQ(first.head.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(first.head.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(readReply(fd, buf).body, "ok");
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
}

// A handler that throws fails its own request with 500 and ends that
// connection; the server and its other connections go on.
TEST(HTTPService, ExceptionEndsOnlyItsConnection) {
  logCapture log;
  std::shared_ptr<httpServer> server;
  ASSERT_FALSE(startHTTP(
      "127.0.0.1:0",
      [](const httpRequest& r) -> httpResponse {
        if (r.path == "/throw") throw std::bad_alloc();
        return healthReply();
      },
      2, {}, {}, server));
  uint16_t port = httpPort(*server);
  int other = dial("127.0.0.1", port);
  ASSERT_GE(other, 0);
  int fd = dial("127.0.0.1", port);
  ASSERT_TRUE(sendAll(fd, get("/throw") + get("/healthz")));
  std::string buf;
  rawReply r = readReply(fd, buf);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
  ASSERT_TRUE(sendAll(other, get("/healthz")));
  EXPECT_EQ(readReply(other, buf).body, "ok");
  close(other);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"http: GET /throw: std::bad_alloc"});
  stopHTTP(*server);
}

// A snapshot of more blocks than one gather write takes arrives whole, the
// same bytes the handler's reply holds.
TEST(HTTPService, SnapshotOfManyBlocks) {
  logCapture log;
  service s;
  s.c->entries.blockSize = 256;
  for (int i = 0; i < 600; i++)
    ASSERT_EQ(roundTrip(s.port, post("/register", regJSON("K" + std::to_string(i)))).status, 200);
  ASSERT_GT(s.c->entries.blocks.size(), 200u);
  httpRequest direct;
  direct.rawQuery = "pubkey=K300";
  std::string want = bodyOf(s.c->handlePoll(direct));
  rawReply r = roundTrip(s.port, get("/poll?pubkey=K300"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
  MeshSnapshot snap;
  ASSERT_FALSE(fromJSON(r.body, snap));
  EXPECT_EQ(snap.Peers.size(), 599u);

  // The gzip form, its pieces sent from their memory files, reads back the same.
  rawReply z = roundTrip(s.port,
                         "GET /poll?pubkey=K300 HTTP/1.1\r\nHost: t\r\n"
                         "Accept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(z.status, 200);
  bool ok = false;
  EXPECT_EQ(gunzip(z.body, ok), want);
  EXPECT_TRUE(ok);
}

// A client that asks for large snapshots and never reads blocks its own
// connection only: other polls and registrations go on meanwhile.
TEST(HTTPService, SlowReaderDelaysNobodyElse) {
  logCapture log;
  service s;
  std::string name(200, 'x');
  for (int i = 0; i < 5000; i++)
    ASSERT_EQ(roundTrip(s.port,
                        post("/register", toJSON(RegisterRequest{
                                              "k", name, "K" + std::to_string(i), {}, {}, 1, ""})))
                  .status,
              200);
  rawReply one = roundTrip(s.port, get("/poll?pubkey=K0"));
  ASSERT_EQ(one.status, 200);
  ASSERT_GT(one.body.size(), 1000000u);

  int slow = dial("127.0.0.1", s.port, 4096);
  ASSERT_GE(slow, 0);
  std::string eight;
  for (int i = 0; i < 8; i++)
    eight += get("/poll?pubkey=K1");
  ASSERT_TRUE(sendAll(slow, eight));

  // Far more bytes than the socket buffers hold are now waiting for the
  // slow reader; the others are served all the same.
  int fd = dial("127.0.0.1", s.port);
  std::string buf;
  for (int i = 0; i < 20; i++) {
    sendAll(fd, get("/poll?pubkey=K" + std::to_string(i + 2)));
    rawReply r = readReply(fd, buf);
    ASSERT_EQ(r.status, 200) << "poll " << i;
    ASSERT_EQ(r.body.size(), one.body.size());
  }
  EXPECT_EQ(roundTrip(s.port, post("/register", regJSON("new"))).status, 200);
  size_t grown = roundTrip(s.port, get("/poll?pubkey=K0")).body.size();
  EXPECT_GT(grown, one.body.size());
  close(fd);

  // The slow reader still gets all its replies, intact, once it reads; those
  // its connection had not yet read when "new" came see that node too.
  std::string slowBuf;
  for (int i = 0; i < 8; i++) {
    rawReply r = readReply(slow, slowBuf);
    ASSERT_EQ(r.status, 200) << "slow reply " << i;
    EXPECT_TRUE(r.body.size() == one.body.size() || r.body.size() == grown) << r.body.size();
    EXPECT_EQ(r.body.back(), '\n');
  }
  close(slow);
}

// Pollers that never read, each holding a reply taken from another version
// of the table, take neither the descriptors that new connections need nor
// more than the budget of memory: past it the oldest lose their connections,
// while the one that holds the newest version is served to the end.
TEST(HTTPService, StalledPollersHoldABoundedShare) {
  logCapture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 400;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct restore {
    rlimit lim;
    ~restore() { setrlimit(RLIMIT_NOFILE, &lim); }
  } restoreLimit{saved};

  constexpr size_t budget = size_t(24) << 20;
  service s("127.0.0.1:0", replyBudget{supersededBlockBytes, budget});
  const std::string name(250, 'n');
  auto registerNode = [&](const std::string& key, char mark) {
    std::string body = toJSON(RegisterRequest{"k", name + mark, key, {}, {}, 1, ""});
    httpRequest r;
    r.body = body;
    r.remoteAddr = "127.0.0.1:1";
    return s.c->handleRegister(r).status;
  };
  // 40 blocks of 256 KiB: a snapshot is far more than the socket buffers take.
  for (int i = 0; s.c->entries.blocks.size() < 40; i++)
    ASSERT_EQ(registerNode("K" + std::to_string(i), 'a'), 200);

  std::vector<int> stalled;
  for (int round = 0; round < 10; round++) {
    // One entry of every block changes, so every block gets a new version.
    std::vector<std::string> keys;
    {
      std::lock_guard lock(s.c->mu);
      std::unordered_map<uint32_t, std::string> byEntry;
      for (const auto& [key, n] : s.c->nodes)
        byEntry[n.entry] = key;
      for (const auto& b : s.c->entries.blocks)
        keys.push_back(byEntry[b.members[0]]);
    }
    for (const auto& key : keys)
      ASSERT_EQ(registerNode(key, char('b' + round)), 200);
    int fd = dial("127.0.0.1", s.port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, get("/poll?pubkey=K0")));
    stalled.push_back(fd);
  }
  httpRequest direct;
  direct.rawQuery = "pubkey=K0";
  const std::string newest = bodyOf(s.c->handlePoll(direct));
  // Let the last poll be taken up before the fresh requests come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // New connections are served meanwhile.
  EXPECT_EQ(roundTrip(s.port, get("/healthz")).body, "ok");
  EXPECT_EQ(roundTrip(s.port, get("/poll?pubkey=K1")).status, 200);
  EXPECT_EQ(roundTrip(s.port, post("/register", regJSON("fresh"))).status, 200);
  EXPECT_LE(blockFilesOpen(), size_t(low.rlim_cur / 4));

  // The versions only the stalled replies hold come back within the budget,
  // give or take the one version the last check let through.
  size_t limit = budget + tableBytes(s.c->entries);
  for (int i = 0; i < 100 && supersededBlockBytes() > limit; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(supersededBlockBytes(), limit);

  // The oldest stalled poller lost its connection before its reply was whole;
  // the newest gets every byte of its snapshot.
  ending e = readUntilEnded(stalled.front(), std::chrono::seconds(20));
  EXPECT_TRUE(e.ended) << "still open";
  EXPECT_TRUE(e.reset) << "closed in order: the kernel still sends what it held";
  EXPECT_LT(size_t(e.bytes), newest.size());
  std::string buf;
  rawReply last = readReply(stalled.back(), buf);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, newest);
  for (int fd : stalled)
    close(fd);
}

TEST(HTTPService, ListenAddressFaults) {
  struct Case {
    const char* listen;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& tc : cases) {
    std::shared_ptr<httpServer> s;
    Error err = startHTTP(
        tc.listen, [](const httpRequest&) { return healthReply(); }, 1, {}, {}, s);
    EXPECT_EQ(err.message(), tc.error);
    EXPECT_FALSE(s);
  }

  service first;
  std::shared_ptr<httpServer> second;
  std::string addr = "127.0.0.1:" + std::to_string(first.port);
  Error err = startHTTP(
      addr, [](const httpRequest&) { return healthReply(); }, 1, {}, {}, second);
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace tarvik
