#include "coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "common/entry_limits.h"
#include "common/json.h"
#include "common/query.h"
#include "common/quote.h"
#include "common/testlog.h"
#include "common/testsubnets.h"
#include "coordinator/reaper.h"
#include "coordinator/testreply.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<coordinator> newMesh(const std::string& range = "100.96.0.0/16",
                                     const std::string& hubKey = "",
                                     const std::string& hubEndpt = "") {
  cidr c;
  EXPECT_FALSE(parseOverlay(range, c));
  auto m = std::make_unique<coordinator>("k", c, hubKey, hubEndpt);
  m->alloc.next();  // the hub address, as at start-up
  return m;
}

httpResponse reg(coordinator& c, std::string_view body,
                 std::string_view remote = "203.0.113.9:40000") {
  httpRequest r;
  r.method = "POST";
  r.path = "/register";
  r.body = body;
  r.remoteAddr = remote;
  return c.handleRegister(r);
}

std::string regBody(const std::string& key, const std::string& name = "n",
                    std::vector<std::string> endpoints = {}, std::vector<std::string> routes = {},
                    int64_t port = 51820) {
  return toJSON(
      RegisterRequest{"k", name, key, std::move(endpoints), std::move(routes), port, "speed"});
}

httpResponse poll(coordinator& c, std::string_view query, std::string_view method = "GET") {
  httpRequest r;
  r.method = method;
  r.path = "/poll";
  r.rawQuery = query;
  return c.handlePoll(r);
}

httpResponse pollGzip(coordinator& c, std::string_view key, std::string_view ifNoneMatch = "",
                      std::string_view acceptEncoding = "gzip") {
  httpRequest r;
  r.method = "GET";
  r.path = "/poll";
  std::string query = "pubkey=" + queryEscape(key);
  r.rawQuery = query;
  r.ifNoneMatch = ifNoneMatch;
  r.acceptEncoding = acceptEncoding;
  return c.handlePoll(r);
}

// The tag of the gzip form of the bytes a tag names.
std::string gzipTag(const std::string& tag) {
  return tag.substr(0, tag.size() - 1) + "-gzip\"";
}

// A poll that asks for gzip gets the very bytes of one that does not, as one
// gzip stream, with its own tag; returns the identity body.
std::string expectGzipOfIdentity(coordinator& c, const std::string& key) {
  httpResponse plain = poll(c, "pubkey=" + queryEscape(key));
  httpResponse gz = pollGzip(c, key);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.contentEncoding, "");
  EXPECT_FALSE(plain.varyCoding);
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.contentType, "application/json");
  EXPECT_EQ(gz.contentEncoding, "gzip");
  EXPECT_TRUE(gz.varyCoding);
  EXPECT_EQ(gz.etag, gzipTag(plain.etag));
  std::string body = bodyOf(plain);
  bool ok = false;
  EXPECT_EQ(gunzip(bodyOf(gz), ok), body) << key;
  EXPECT_TRUE(ok) << key << ": not one whole gzip stream";
  return body;
}

void expectError(const httpResponse& w, int status, const std::string& message) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(bodyOf(w), message + "\n");
  EXPECT_EQ(w.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(w.nosniff);
}

TEST(Register, RefusalsInCheckOrderChangeNothing) {
  struct Case {
    std::string body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"", 400, "bad json"},
      {"  \n", 400, "bad json"},
      {"{\"join_key\":\"k\",\"public_key\":\"P\"", 400, "bad json"},
      {"[]", 400, "bad json"},
      {"\"k\"", 400, "bad json"},
      {R"({"join_key":"k","public_key":"P","listen_port":"51820"})", 400, "bad json"},
      {R"({"join_key":"k","public_key":"P","listen_port":51820.0})", 400, "bad json"},
      {R"({"join_key":"k","public_key":"P","listen_port":5e4})", 400, "bad json"},
      {R"({"join_key":"k","public_key":"P","listen_port":9223372036854775808})", 400, "bad json"},
      {R"({"join_key":"k","public_key":"P","endpoints":"x"})", 400, "bad json"},
      {"null", 401, "unauthorized"},
      {R"({"join_key":"x","public_key":""})", 401, "unauthorized"},
      {R"({"join_key":"kk","public_key":"P"})", 401, "unauthorized"},
      {R"({"join_key":"K","public_key":"P"})", 401, "unauthorized"},
      {R"({"join_key":"k "})", 401, "unauthorized"},
      {R"({"join_key":"k"})", 400, "missing public_key"},
      {R"({"join_key":"k","public_key":null})", 400, "missing public_key"},
  };
  auto c = newMesh();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    expectError(reg(*c, tc.body), tc.status, tc.message);
  }
  EXPECT_TRUE(c->nodes.empty());
  EXPECT_EQ(c->epoch, 0);
}

// An entry every agent would leave out of its snapshots, or a route that
// names another network than WireGuard reads, or none, is refused with its
// reason, and nothing of it is kept: a known node keeps its entry as it was.
TEST(Register, EntriesPastTheirBoundsAndBadRoutesAreRefused) {
  auto c = newMesh();
  ASSERT_EQ(reg(*c, regBody("P1", "one", {}, {"10.1.0.0/24"})).status, 200);
  const std::string before = bodyOf(poll(*c, "pubkey=P1"));
  auto endpoints = [](int n) {
    std::vector<std::string> eps;
    for (int i = 0; i < n; i++)
      eps.push_back("10.0.0." + std::to_string(i) + ":51820");
    return eps;
  };
  const std::vector<std::string> fiveRoutes = {"10.1.0.0/24", "10.2.0.0/24", "10.3.0.0/24",
                                               "10.4.0.0/24", "10.5.0.0/24"};
  struct Case {
    std::string body;
    const char* reason;
  } cases[] = {
      {regBody("P2", std::string(256, 'n')), "name longer than 255 bytes"},
      {regBody("P1", std::string(5000, 'n')), "name longer than 255 bytes"},
      {regBody(std::string(256, 'K')), "public_key longer than 255 bytes"},
      // The endpoint the coordinator observes is one of the eight.
      {regBody("P2", "n", endpoints(8)), "more than 8 endpoints"},
      {regBody("P1", "n", endpoints(65537)), "more than 8 endpoints"},
      {regBody("P2", "n", {std::string(256, 'e')}), "endpoint longer than 255 bytes"},
      {regBody("P2", "n", {}, fiveRoutes), "more than 4 routes"},
      {regBody("P2", "n", {}, {std::string(300, ' ') + "10.1.0.0/24"}),
       "route longer than 255 bytes"},
      // Within every bound on its own, but written with escapes.
      {regBody("P2", std::string(200, '<')), "entry longer than 1000 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reason);
    expectError(reg(*c, tc.body), 400, tc.reason);
  }
  EXPECT_EQ(c->nodes.size(), 1u);
  EXPECT_EQ(c->epoch, 1);
  EXPECT_EQ(bodyOf(poll(*c, "pubkey=P1")), before);
  EXPECT_EQ(
      reg(*c, regBody("P2", "n", endpoints(7), {fiveRoutes.begin(), fiveRoutes.end() - 1})).status,
      200);

  // The table of subnets the agent checks at its start, as routes.
  for (const testing::SubnetCase& sc : testing::kSubnetCases) {
    SCOPED_TRACE(quote(sc.text));
    httpResponse w = reg(*c, regBody("P3", "three", {}, {sc.text}));
    if (sc.fault.empty()) {
      EXPECT_EQ(w.status, 200);
    } else {
      expectError(w, 400, "bad subnet " + quote(sc.text) + ": " + sc.fault);
    }
  }
}

TEST(Register, AdmitsWithTheLowestAddressAndLogsTheJoin) {
  logCapture log;
  auto c = newMesh("100.96.3.4/16", "HUBKEY=", "198.51.100.1:51820");
  httpResponse w = reg(*c, regBody("P1+/=", "alpha"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.contentType, "application/json");
  EXPECT_FALSE(w.nosniff);
  EXPECT_EQ(bodyOf(w),
            R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16",)"
            R"("hub_public_key":"HUBKEY=","hub_endpoint":"198.51.100.1:51820","token":"P1+/="})"
            "\n");

  // Keys in capitals, unknown members and bytes after the value are all fine.
  w = reg(*c, R"({"JOIN_KEY":"k","Public_Key":"P2","extra":[1,{"a":null}]} trailing {)");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(overlayIPOf(bodyOf(w)), "100.96.0.3/32");
  EXPECT_EQ(c->epoch, 2);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"join: alpha -> 100.96.0.2", "join:  -> 100.96.0.3"}));
}

// A name is the client's own text: it must not start a forged line in the
// log or reach the terminal as an escape sequence.
TEST(Register, JoinLineEscapesControlBytesOfTheName) {
  logCapture log;
  auto c = newMesh("100.96.0.0/16", "", "");
  EXPECT_EQ(reg(*c, regBody("P1", "evil\n2026/01/01 00:00:00 join: x\x1b[2J")).status, 200);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "join: evil\\x0a2026/01/01 00:00:00 join: x\\x1b[2J -> 100.96.0.2"}));
}

TEST(Register, AgainKeepsTheAddressAndEpochAndReplacesDetails) {
  logCapture log;
  auto c = newMesh();
  reg(*c, regBody("P1", "one", {"10.0.0.5:51820"}, {"192.168.10.0/24"}));
  reg(*c, regBody("P2"));
  std::string before = bodyOf(poll(*c, "pubkey=P2"));

  httpResponse w = reg(*c, regBody("P1", "uno", {"10.0.0.6:51820"}, {"192.168.20.0/24"}, 0));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(overlayIPOf(bodyOf(w)), "100.96.0.2/32");
  EXPECT_EQ(c->epoch, 2);
  EXPECT_EQ(log.lines().size(), 2u);  // no join line for a known key

  MeshSnapshot s;
  std::string after = bodyOf(poll(*c, "pubkey=P2"));
  ASSERT_FALSE(fromJSON(after, s));
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(
      s.Peers[0],
      (Peer{
          "uno", "P1", "100.96.0.2/32", {"10.0.0.6:51820"}, {"100.96.0.2/32", "192.168.20.0/24"}}));
  EXPECT_EQ(s.Epoch, 2);
  EXPECT_NE(before, after);
}

TEST(Register, SmallRangesAndExhaustion) {
  struct Case {
    const char* range;
    std::vector<int> statuses;  // of registrations of new keys P0, P1, ...
  };
  const Case cases[] = {
      {"10.0.0.0/30", {200, 503, 503}},
      {"10.0.0.0/31", {503}},
      {"10.0.0.0/32", {503}},
      {"10.0.0.0/29", {200, 200, 200, 200, 200, 503}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto c = newMesh(tc.range);
    int admitted = 0;
    for (size_t i = 0; i < tc.statuses.size(); i++) {
      httpResponse w = reg(*c, regBody("P" + std::to_string(i)));
      EXPECT_EQ(w.status, tc.statuses[i]) << "P" << i;
      if (w.status == 503) expectError(w, 503, "overlay exhausted");
      if (w.status == 200) admitted++;
    }
    EXPECT_EQ(c->epoch, admitted);
    EXPECT_EQ(c->nodes.size(), size_t(admitted));
    if (admitted > 0) {
      // A known key is still served while the range is full.
      httpResponse w = reg(*c, regBody("P0", "again"));
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(overlayIPOf(bodyOf(w)), "10.0.0.2/32");
      EXPECT_EQ(poll(*c, "pubkey=P0").status, 200);
    }
  }
}

TEST(Register, ObservedEndpointAndMerge) {
  struct Case {
    const char* remote;
    int64_t port;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.9:40000", 51820, "203.0.113.9:51820"},
      {"[2001:db8::7]:40000", 51820, "[2001:db8::7]:51820"},
      {"203.0.113.9:40000", 0, ""},
      {"203.0.113.9:40000", -5, "203.0.113.9:"},
      {"203.0.113.9:40000", 70000, "203.0.113.9:70000"},
      {"", 51820, ""},
      {":40000", 51820, ""},
      {"no-port", 51820, ""},
  };
  for (const auto& tc : cases) {
    httpRequest r;
    r.remoteAddr = tc.remote;
    EXPECT_EQ(observedEndpoint(r, tc.port), tc.want) << tc.remote << " " << tc.port;
  }

  EXPECT_EQ(mergeEndpoints({" 203.0.113.9:51820 ", "", "203.0.113.9:51820", "10.0.0.5:51820"},
                           "203.0.113.9:51820"),
            (std::vector<std::string>{"203.0.113.9:51820", "10.0.0.5:51820"}));
  EXPECT_EQ(mergeEndpoints({"\xC2\xA0"
                            "a:1\t",
                            "A:1", "a:1", "\xE3\x80\x80"},
                           ""),
            (std::vector<std::string>{"a:1", "A:1"}));  // Unicode blanks trimmed, case kept
  EXPECT_EQ(mergeEndpoints({}, ""), std::vector<std::string>{});

  for (auto [v, want] : {std::pair<int64_t, const char*>{51820, "51820"},
                         {1, "1"},
                         {0, ""},
                         {-1, ""},
                         {INT64_MAX, "9223372036854775807"}})
    EXPECT_EQ(positiveDecimal(v), want);
}

// Every snapshot must be exactly what the writer makes of the whole record,
// whichever place the polling node's own entry holds in the table.
TEST(Poll, SnapshotsAreTheWritersBytes) {
  auto c = newMesh();
  EXPECT_EQ(reg(*c, regBody("P0", "solo", {"10.0.0.5:51820"})).status, 200);
  EXPECT_EQ(bodyOf(poll(*c, "pubkey=P0")),
            R"({"self":{"name":"solo","public_key":"P0","overlay_ip":"100.96.0.2/32",)"
            R"("endpoints":["203.0.113.9:51820","10.0.0.5:51820"],)"
            R"("allowed_ips":["100.96.0.2/32"]},"peers":null,)"
            R"("hub_allowed_ips":["100.96.0.0/16"],"epoch":1})"
            "\n");

  std::vector<Peer> want;
  for (int i = 0; i < 6; i++) {
    std::string key = "P" + std::to_string(i);
    std::string name = i == 3 ? "a<b>&\"c\"" : "n" + std::to_string(i);
    std::vector<std::string> routes;
    if (i % 2) routes = {"192.168.10.0/24", "192.168.20.0/24"};
    std::string remote = i == 4 ? "[2001:db8::7]:1" : "203.0.113.9:40000";
    int64_t port = i == 5 ? 0 : 51820;
    EXPECT_EQ(reg(*c, regBody(key, name, {"10.0.0.5:51820"}, routes, port), remote).status, 200);
    std::string ip = "100.96.0." + std::to_string(i + 2) + "/32";
    std::vector<std::string> endpoints = {"10.0.0.5:51820"};
    if (port)
      endpoints.insert(endpoints.begin(), i == 4 ? "[2001:db8::7]:51820" : "203.0.113.9:51820");
    std::vector<std::string> allowed = {ip};
    allowed.insert(allowed.end(), routes.begin(), routes.end());
    want.push_back(Peer{name, key, ip, endpoints, allowed});
  }
  ASSERT_EQ(c->epoch, 6);

  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    httpResponse w = poll(*c, "pubkey=P" + std::to_string(i));
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.contentType, "application/json");
    std::string body = bodyOf(w);
    MeshSnapshot s;
    ASSERT_FALSE(fromJSON(body, s)) << body;
    EXPECT_EQ(body, toJSON(s) + "\n");
    EXPECT_EQ(s.Self, want[i]);
    std::vector<Peer> others;
    for (int j = 0; j < 6; j++)
      if (j != i) others.push_back(want[j]);
    auto byKey = [](const Peer& a, const Peer& b) { return a.PublicKey < b.PublicKey; };
    std::sort(s.Peers.begin(), s.Peers.end(), byKey);
    EXPECT_EQ(s.Peers, others);
    EXPECT_EQ(s.HubAllowedIPs, std::vector<std::string>{"100.96.0.0/16"});
    EXPECT_EQ(s.Epoch, 6);
  }
}

// With small blocks, a mesh spreads over many of them: every node's snapshot
// stays the writer's bytes whether its entry is first, last or alone in its
// block, through re-registrations that grow and shrink entries and removals
// that empty blocks.
TEST(Poll, SnapshotsStayExactAcrossBlocks) {
  logCapture log;
  auto c = newMesh();
  c->entries.blockSize = 300;
  std::map<std::string, Peer> want;
  auto registerNode = [&](int i, size_t nameSize) {
    std::string key = "K" + std::to_string(i);
    std::string name(nameSize, char('a' + i % 26));
    std::vector<std::string> routes;
    if (i % 3 == 0) routes = {"10." + std::to_string(i) + ".0.0/16"};
    httpResponse w = reg(*c, regBody(key, name, {"10.0.0.5:51820"}, routes));
    ASSERT_EQ(w.status, 200);
    RegisterResponse rr;
    ASSERT_FALSE(fromJSON(bodyOf(w), rr));
    std::vector<std::string> allowed = {rr.OverlayIP};
    allowed.insert(allowed.end(), routes.begin(), routes.end());
    want[key] = Peer{name, key, rr.OverlayIP, {"203.0.113.9:51820", "10.0.0.5:51820"}, allowed};
  };
  auto expectAllExact = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [key, self] : want) {
      std::string body = expectGzipOfIdentity(*c, key);
      MeshSnapshot s;
      ASSERT_FALSE(fromJSON(body, s)) << body;
      EXPECT_EQ(body, toJSON(s) + "\n") << key;
      EXPECT_EQ(s.Self, self);
      std::map<std::string, Peer> others = want;
      others.erase(key);
      ASSERT_EQ(s.Peers.size(), others.size()) << key;
      for (const Peer& p : s.Peers)
        EXPECT_EQ(p, others[p.PublicKey]) << key;
      EXPECT_EQ(s.Epoch, c->epoch);
    }
  };

  registerNode(0, 10);
  expectAllExact("the only node");
  // Some names longer than a block, so some nodes are alone in theirs.
  for (int i = 1; i < 40; i++)
    registerNode(i, i % 13 == 0 ? 250 : 5 + i * 3 % 60);
  ASSERT_GT(c->entries.blocks.size(), 8u);
  expectAllExact("admitted");

  for (int i = 0; i < 40; i += 3)
    registerNode(i, i % 2 ? 1 : 250);
  expectAllExact("re-registered");

  // Remove whole blocks and single nodes alike.
  auto now = monoClock::now();
  std::vector<uint32_t> firstBlock = c->entries.blocks[0].members;
  for (auto& [key, n] : c->nodes) {
    bool inFirst = std::find(firstBlock.begin(), firstBlock.end(), n.entry) != firstBlock.end();
    if (inFirst || key.back() == '7') {
      n.lastSeen = now - 1h;
      want.erase(key);
    }
  }
  reapIdle(*c, 1min, now);
  ASSERT_EQ(c->nodes.size(), want.size());
  expectAllExact("reaped");

  // A reply already taken keeps its bytes while the table changes under it.
  httpResponse held = poll(*c, "pubkey=K1");
  httpResponse heldGzip = pollGzip(*c, "K1");
  std::string heldBody = bodyOf(held), heldGzipBody = bodyOf(heldGzip);
  registerNode(1, 200);
  registerNode(100, 20);
  EXPECT_EQ(bodyOf(held), heldBody);
  EXPECT_EQ(bodyOf(heldGzip), heldGzipBody);
  expectAllExact("after more changes");
}

// Nodes that look like real ones: base64 keys, two or three endpoints, a
// route on every third.
std::string realKey(int i) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t x = uint64_t(i) * 0x9E3779B97F4A7C15ull + 1;
  std::string key;
  for (int k = 0; k < 43; k++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    key += b64[x % 64];
  }
  return key + "=";
}

// A site with many routes, when wide: an entry longer than a gzip piece.
// No registration makes one that long, so it is written into the table
// directly: the pieces must hold whatever the table holds.
void registerReal(coordinator& c, int i, bool wide = false) {
  std::vector<std::string> endpoints = {"192.168." + std::to_string(i / 250 % 256) + "." +
                                        std::to_string(i % 250 + 1) + ":51820"};
  if (i % 2) endpoints.push_back("198.51.100." + std::to_string(i % 200) + ":51820");
  std::vector<std::string> routes;
  if (i % 3 == 0)
    routes = {"10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24"};
  ASSERT_EQ(
      reg(c, regBody(realKey(i), "site-" + std::to_string(i / 100) + "-node-" + std::to_string(i),
                     endpoints, routes))
          .status,
      200);
  if (!wide) return;
  for (int r = 0; r < 1200; r++)
    routes.push_back("172." + std::to_string(16 + r / 256) + "." + std::to_string(r % 256) +
                     ".0/24");
  const node& n = c.nodes.at(realKey(i));
  std::string text;
  RegisterRequest req;
  req.Name = n.name;
  req.PublicKey = realKey(i);
  req.Routes = routes;
  appendJSON(text, toPeer(req, overlayIPText(n.overlayIP),
                          mergeEndpoints(endpoints, "203.0.113.9:51820")));
  std::lock_guard lock(c.mu);
  replaceEntry(c.entries, n.entry, text);
}

// Pollers whose entries sit where a gzip reply's pieces meet: first, last
// and in the middle of each block, and on either side of where each of the
// block's gzip pieces starts.
std::vector<std::string> pollersAtEdges(coordinator& c, size_t blocksToTry) {
  std::map<uint32_t, std::string> keyOf;
  for (const auto& [key, n] : c.nodes)
    keyOf[n.entry] = key;
  std::set<uint32_t> picked;
  auto view = viewOf(c.entries);
  for (uint32_t b = 0; b < c.entries.blocks.size(); b++) {
    if (b >= blocksToTry / 2 && b + blocksToTry / 2 < c.entries.blocks.size()) continue;
    const std::vector<uint32_t>& m = c.entries.blocks[b].members;
    picked.insert({m.front(), m[m.size() / 2], m.back()});
    const blockBytes& block = *view->blocks[b];
    std::shared_ptr<const blockGzip> g = block.gzip.of(block);
    for (const deflatedPiece& piece : g->pieces) {
      for (size_t i = 0; i < m.size(); i++) {
        uint32_t begin = c.entries.places[m[i]].begin;
        if (begin == piece.begin + (piece.begin > 0 ? 1 : 0)) {
          picked.insert(m[i]);
          if (i > 0) picked.insert(m[i - 1]);
        }
      }
    }
  }
  std::vector<std::string> keys;
  for (uint32_t id : picked)
    keys.push_back(keyOf[id]);
  return keys;
}

TEST(Poll, GzipDecodesToTheIdentityBytesAtEverySize) {
  // No node yet: the 404 is the same plain text whatever the poll asks for.
  auto empty = newMesh();
  httpResponse none = pollGzip(*empty, "nobody");
  expectError(none, 404, "unknown node; re-register");
  EXPECT_EQ(none.contentEncoding, "");

  for (int nodes : {1, 2, 3, 1000}) {
    SCOPED_TRACE(nodes);
    auto c = newMesh();
    // Two wide entries in a row: the second is a gzip piece of its own, so
    // its poller's piece holds nothing else.
    for (int i = 0; i < nodes; i++)
      registerReal(*c, i, i == 500 || i == 501);
    std::vector<std::string> keys = pollersAtEdges(*c, 2);
    if (nodes <= 3) {
      EXPECT_EQ(keys.size(), size_t(nodes));
    }
    for (const std::string& key : keys) {
      std::string body = expectGzipOfIdentity(*c, key);
      MeshSnapshot snap;
      ASSERT_FALSE(fromJSON(body, snap));
      EXPECT_EQ(snap.Peers.size(), size_t(nodes - 1));
    }
  }
}

// A full /16: many blocks of many pieces each. Pollers at the edges of the
// first and last blocks, then again after removals and changes in blocks in
// the middle, which rewrite them and shift their pieces.
TEST(Poll, GzipOfAFullSixteen) {
  logCapture log;
  auto c = newMesh();
  for (int i = 0; i < 65533; i++)
    registerReal(*c, i);
  ASSERT_EQ(reg(*c, regBody("one-too-many")).status, 503);
  ASSERT_GT(c->entries.blocks.size(), 50u);
  size_t identity = 0, gzip = 0;
  for (const std::string& key : pollersAtEdges(*c, 2)) {
    identity += expectGzipOfIdentity(*c, key).size();
    gzip += bodySize(pollGzip(*c, key));
  }
  EXPECT_LT(gzip, identity / 3) << "gzip " << gzip << " of " << identity << " bytes";

  auto now = monoClock::now();
  std::set<uint32_t> middle(c->entries.blocks[30].members.begin(),
                            c->entries.blocks[30].members.end());
  int removed = 0;
  for (auto& [key, n] : c->nodes) {
    // Filling the table may take longer than the limit on a slow build.
    n.lastSeen = middle.contains(n.entry) && removed++ % 7 == 0 ? now - 1h : now;
  }
  reapIdle(*c, 1min, now);
  ASSERT_EQ(c->nodes.size(), 65533u - size_t(removed + 6) / 7);
  registerReal(*c, 40000);  // known: its entry is rewritten in place
  registerReal(*c, 70000);  // new: admitted into a freed address
  for (const std::string& key : pollersAtEdges(*c, 2))
    expectGzipOfIdentity(*c, key);
  std::vector<uint32_t> changed = c->entries.blocks[30].members;
  ASSERT_FALSE(changed.empty());
  for (const auto& [key, n] : c->nodes)
    if (n.entry == changed.front() || n.entry == changed[changed.size() / 2]) {
      expectGzipOfIdentity(*c, key);
    }
}

// Either coding's tag names the same content: a poll naming either is
// answered 304, with the tag and the Vary of the coding it asked for.
TEST(Poll, GzipTagsAndConditionalPolls) {
  auto c = newMesh();
  reg(*c, regBody("A"));
  reg(*c, regBody("B"));
  const std::string tag = c->etagOf(2, 2), zipped = c->etagOf(2, 2, true);
  EXPECT_EQ(zipped, gzipTag(tag));
  const std::string stale = c->etagOf(2, 1, true);
  struct Case {
    const char* what;
    std::string acceptEncoding;
    std::string ifNoneMatch;
    int status;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, no tag", "gzip", "", 200, true},
      {"gzip naming its tag", "gzip", zipped, 304, true},
      {"gzip naming the plain tag", "gzip", tag, 304, true},
      {"plain naming the gzip tag", "", zipped, 304, false},
      {"plain naming its tag", "", tag, 304, false},
      {"gzip naming an old gzip tag", "gzip", stale, 200, true},
      {"refused gzip", "gzip;q=0", "", 200, false},
      {"identity preferred", "gzip;q=0.5, identity", "", 200, false},
      {"any coding", "*", tag, 304, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    httpResponse w = pollGzip(*c, "B", tc.ifNoneMatch, tc.acceptEncoding);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.etag, tc.gzip ? zipped : tag);
    EXPECT_EQ(w.varyCoding, tc.gzip);
    EXPECT_EQ(w.contentEncoding, tc.gzip && tc.status == 200 ? "gzip" : "");
    if (tc.status == 304) {
      EXPECT_EQ(bodySize(w), 0u);
    }
  }
}

TEST(Poll, UnknownKeysAndMethods) {
  auto c = newMesh();
  reg(*c, regBody("a+b/c="));
  for (auto query : {"", "pubkey=", "pubkey=nobody", "pubkey=a+b/c=", "pubkey=a%2Bb%2Fc%3D%"})
    expectError(poll(*c, query), 404, "unknown node; re-register");
  std::string get = bodyOf(poll(*c, "pubkey=a%2Bb%2Fc%3D", "GET"));
  EXPECT_EQ(bodyOf(poll(*c, "x=1&pubkey=a%2Bb/c%3D&pubkey=zz", "POST")), get);
  EXPECT_EQ(c->epoch, 1);
}

// A poll with a tag of this run, epoch and table version is answered 304
// with the tag and no body; any other gets the whole snapshot, with the tag.
TEST(Poll, ConditionalPollsByTag) {
  auto c = newMesh();
  reg(*c, regBody("A"));
  const std::string tag = c->etagOf(1, 1), stale = c->etagOf(0, 0);
  const std::string otherRun = newMesh()->etagOf(1, 1);
  const std::string opaque = tag.substr(1, tag.size() - 2);
  ASSERT_NE(otherRun, tag);
  struct Case {
    const char* what;
    std::string ifNoneMatch;
    int status;
  };
  const Case cases[] = {
      {"no tag", "", 200},
      {"the current tag", tag, 304},
      {"weak", "W/" + tag, 304},
      {"in a list", stale + ", \"x\"," + tag, 304},
      {"blanks and empty elements", " , " + tag + " ,", 304},
      {"any", "*", 304},
      {"an earlier epoch", stale, 200},
      {"an earlier table", c->etagOf(1, 0), 200},
      {"another run", otherRun, 200},
      {"without quotes", opaque, 200},
      {"weak prefix in lower case", "w/" + tag, 200},
      {"garbage after a match", tag + ", x", 200},
      {"unterminated", "\"" + opaque, 200},
      {"a comma inside the quotes", "\"" + opaque + ",\"", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    httpRequest r;
    r.rawQuery = "pubkey=A";
    r.ifNoneMatch = tc.ifNoneMatch;
    httpResponse w = c->handlePoll(r);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.etag, tag);
    if (tc.status == 304) {
      EXPECT_EQ(bodySize(w), 0u);
    } else {
      MeshSnapshot snap;
      EXPECT_FALSE(fromJSON(bodyOf(w), snap));
      EXPECT_EQ(snap.Epoch, 1);
    }
  }

  // An unknown key is looked up first, whatever the tag.
  httpRequest unknown;
  unknown.rawQuery = "pubkey=nobody";
  unknown.ifNoneMatch = "*";
  expectError(c->handlePoll(unknown), 404, "unknown node; re-register");

  // A 304 is a sign of life: the reaper spares a node that keeps polling so.
  logCapture log;
  auto now = monoClock::now();
  c->nodes["A"].lastSeen = now - 200s;
  httpRequest again;
  again.rawQuery = "pubkey=A";
  again.ifNoneMatch = tag;
  ASSERT_EQ(c->handlePoll(again).status, 304);
  reapIdle(*c, 180s, monoClock::now());
  EXPECT_EQ(c->nodes.size(), 1u);
  EXPECT_EQ(c->epoch, 1);
}

// The epoch stays when a known node registers again, but the snapshots'
// bytes change with its details: the tag follows the bytes, so a poll naming
// the old tag gets them, and one naming the new tag gets 304.
TEST(Poll, TagFollowsTheBytesWithinAnEpoch) {
  auto c = newMesh();
  reg(*c, regBody("A", "a", {"10.0.0.5:51820"}));
  reg(*c, regBody("B", "b"));
  auto pollNaming = [&](const std::string& tag) {
    httpRequest r;
    r.rawQuery = "pubkey=B";
    r.ifNoneMatch = tag;
    return c->handlePoll(r);
  };
  struct Case {
    const char* what;
    std::string body;
    bool changes;
  };
  const Case cases[] = {
      {"the same details", regBody("A", "a", {"10.0.0.5:51820"}), false},
      {"another endpoint", regBody("A", "a", {"10.0.0.6:51820"}), true},
      {"another route", regBody("A", "a", {"10.0.0.6:51820"}, {"10.9.0.0/16"}), true},
      {"another name", regBody("A", "z", {"10.0.0.6:51820"}, {"10.9.0.0/16"}), true},
      {"the poller's own endpoint", regBody("B", "b", {"10.0.0.7:51820"}), true},
      {"the poller's same details", regBody("B", "b", {"10.0.0.7:51820"}), false},
  };
  httpResponse last = poll(*c, "pubkey=B");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_EQ(reg(*c, tc.body).status, 200);
    ASSERT_EQ(c->epoch, 2);
    httpResponse w = pollNaming(last.etag);
    if (!tc.changes) {
      EXPECT_EQ(w.status, 304);
      EXPECT_EQ(w.etag, last.etag);
      continue;
    }
    ASSERT_EQ(w.status, 200);
    EXPECT_NE(w.etag, last.etag);
    EXPECT_NE(bodyOf(w), bodyOf(last));
    httpResponse plain = poll(*c, "pubkey=B");
    EXPECT_EQ(plain.etag, w.etag);
    EXPECT_EQ(bodyOf(plain), bodyOf(w));
    httpResponse again = pollNaming(w.etag);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.etag, w.etag);
    last = std::move(w);
  }
}

TEST(Reap, RemovesOnlyNodesIdleLongerThanTheLimit) {
  logCapture log;
  auto c = newMesh();
  reg(*c, regBody("P1", "one"));
  reg(*c, regBody("P2", "two"));
  reg(*c, regBody("P3", "three"));
  auto now = monoClock::now();
  c->nodes["P1"].lastSeen = now - 181s;
  c->nodes["P2"].lastSeen = now - 200s;
  c->nodes["P3"].lastSeen = now - 170s;
  httpResponse before = poll(*c, "pubkey=P3");  // builds a table view the pass must drop
  ASSERT_EQ(before.status, 200);

  reapIdle(*c, 180s, now);
  EXPECT_EQ(c->epoch, 5);
  expectError(poll(*c, "pubkey=P1"), 404, "unknown node; re-register");
  MeshSnapshot s;
  httpRequest naming;
  naming.rawQuery = "pubkey=P3";
  naming.ifNoneMatch = before.etag;
  httpResponse after = c->handlePoll(naming);
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.etag, before.etag);
  ASSERT_FALSE(fromJSON(bodyOf(after), s));
  EXPECT_TRUE(s.Peers.empty());
  EXPECT_EQ(s.Epoch, 5);

  auto lines = log.lines();
  std::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"join: one -> 100.96.0.2", "join: two -> 100.96.0.3",
                                      "join: three -> 100.96.0.4", "reap: one (100.96.0.2) idle",
                                      "reap: two (100.96.0.3) idle"}));

  // Freed addresses come back lowest first; the hub address never does.
  EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, regBody("P4")))), "100.96.0.2/32");
  EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, regBody("P5")))), "100.96.0.3/32");

  // An empty pass, and a node idle for exactly the limit, change nothing;
  // one tick later the node goes.
  auto d = newMesh();
  reapIdle(*d, 180s, now);
  EXPECT_EQ(d->epoch, 0);
  reg(*d, regBody("P1"));
  d->nodes["P1"].lastSeen = now - 180s;
  reapIdle(*d, 180s, now);
  EXPECT_EQ(d->nodes.size(), 1u);
  EXPECT_EQ(d->epoch, 1);
  reapIdle(*d, 180s, now + monoClock::duration(1));
  EXPECT_TRUE(d->nodes.empty());
  EXPECT_EQ(d->epoch, 2);
}

}  // namespace
}  // namespace tarvik
