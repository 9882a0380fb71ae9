/*
 * Acts on a coordinator and a connection table, renders the metrics page from both and compares it
 * with text built from a known starting page. In the exact test a case gets a mesh of its own,
 * performs its requests and returns the samples it should have changed; withSamples edits those
 * into kFreshPage, and steadyPart masks the process-wide values before the two are compared. Those
 * masked values are checked separately, by readings taken before and after some work. The last
 * tests hand the page to promtool and send requests through the metrics listener's routes.
 */
#include "coordinator/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/metrics_text.h"
#include "common/testlog.h"
#include "coordinator/connections.h"
#include "coordinator/coordinator.h"
#include "coordinator/reaper.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// A coordinator and a connection table of its mesh listener, without
// sockets; requests go straight to the handlers.
struct mesh {
  // Held by pointer because the coordinator needs the parsed range, which exists only once the
  // constructor's body runs.
  std::unique_ptr<coordinator> c;
  // The limit of 100 is the figure kFreshPage expects as tarvik_connection_capacity.
  connTable conns{httpLimits{.connections = 100}};
  // A deque leaves its elements in place as more are appended, so a record given to conns keeps
  // its address. Being declared after conns, the records are destroyed before it.
  std::deque<connRecord> records;

  explicit mesh(const std::string& range) {
    cidr overlay;
    // An Error tests true when it holds a failure, so false here means that the range was parsed.
    EXPECT_FALSE(parseOverlay(range, overlay));
    // The first argument is the join key that reg sends by default; another one, such as "wrong",
    // is answered 401.
    c = std::make_unique<coordinator>("k", overlay, "", "");
    // Takes the hub's address, as the expected figures assume: a /16 has 65,536 addresses and the
    // fresh page shows 65,533 free, while a /30 has room for one node after this call.
    c->alloc.next();
  }
  // Takes the records out of the table while both still exist, since the members themselves are
  // destroyed only after this body.
  ~mesh() {
    for (auto& r : records)
      conns.remove(r);
  }

  // Registers a node named "n" straight through the handler, without the server's own checks
  // before it. Only the two keys vary: the same public key twice is a re-registration, and an
  // empty one is refused with 400.
  httpResponse reg(const std::string& key, const std::string& joinKey = "k") {
    httpRequest r;
    r.method = "POST";
    r.path = "/register";
    // The JSON stays in a named local until the handler returns, so the request's body is valid
    // even if it merely refers to this text.
    std::string body = toJSON(RegisterRequest{joinKey, "n", key, {}, {}, 51820, ""});
    r.body = body;
    r.remoteAddr = "203.0.113.9:40000";
    return c->handleRegister(r);
  }
  // Asks for the entries as the node with this key. The defaults give a full, uncompressed reply;
  // "gzip" as the coding asks for a compressed one, and an etag from an earlier reply can turn the
  // answer into 304.
  httpResponse poll(const std::string& key, const char* coding = "", std::string etag = "",
                    std::string_view method = "GET") {
    httpRequest r;
    r.method = method;
    r.path = "/poll";
    std::string query = "pubkey=" + key;
    r.rawQuery = query;
    r.acceptEncoding = coding;
    r.ifNoneMatch = etag;
    return c->handlePoll(r);
  }
  // Adds a made-up connection in state s that holds the given number of unfinished request bytes.
  // These bytes add up over the connections in tarvik_unfinished_request_bytes.
  void connection(connState s, size_t held = 0) {
    connRecord& r = records.emplace_back();
    r.set(s, nowMs());
    conns.add(r);
    conns.hold(r, held);
  }
  std::string page() { return metricsPage(*c, conns); }
};

// The samples whose values are the process's, not this mesh's (other tests
// in this process move them), have their values checked for a number and
// shown as "N".
std::string steadyPart(const std::string& page) {
  // Digits with an optional fraction and exponent, such as "12", "0.05" or "1.7e+09". A sign in
  // front, "nan" or an empty value does not match and fails the test.
  static const std::regex number(R"([0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?)");
  std::istringstream in(page);
  std::string out, line;
  while (std::getline(in, line)) {
    // Comment lines begin with "#", so the HELP and TYPE text of these families stays as it is and
    // is still compared exactly.
    bool processWide = line.starts_with("process_") || line.starts_with("tarvik_gzip_") ||
                       line.starts_with("tarvik_log_lines_dropped_total ");
    // The value follows the last blank, so a blank inside a label would not cut the line short.
    size_t blank = line.rfind(' ');
    if (processWide && blank != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line.substr(blank + 1), number)) << line;
      // "process_open_fds 12" becomes "process_open_fds N", which is how kFreshPage writes it.
      line = line.substr(0, blank) + " N";
    }
    out += line + "\n";
  }
  return out;
}

// A fresh /16 with its hub address taken.
const std::string kFreshPage = std::string(R"(# HELP tarvik_nodes Nodes in the table.
# TYPE tarvik_nodes gauge
tarvik_nodes 0
# HELP tarvik_overlay_addresses_free Overlay addresses not handed out.
# TYPE tarvik_overlay_addresses_free gauge
tarvik_overlay_addresses_free 65533
# HELP tarvik_epoch The mesh's epoch, raised by every join and removal.
# TYPE tarvik_epoch gauge
tarvik_epoch 0
# HELP tarvik_registrations_total Registrations answered, by outcome and status code.
# TYPE tarvik_registrations_total counter
tarvik_registrations_total{outcome="admitted",code="200"} 0
tarvik_registrations_total{outcome="reregistered",code="200"} 0
tarvik_registrations_total{outcome="refused",code="400"} 0
tarvik_registrations_total{outcome="refused",code="401"} 0
tarvik_registrations_total{outcome="refused",code="413"} 0
tarvik_registrations_total{outcome="refused",code="503"} 0
# HELP tarvik_polls_total Polls answered, by status code and body coding.
# TYPE tarvik_polls_total counter
tarvik_polls_total{code="200",coding="identity"} 0
tarvik_polls_total{code="200",coding="gzip"} 0
tarvik_polls_total{code="304",coding="none"} 0
tarvik_polls_total{code="404",coding="none"} 0
tarvik_polls_total{code="other",coding="none"} 0
# HELP tarvik_poll_reply_bytes_total Body bytes of polls answered 200, by coding.
# TYPE tarvik_poll_reply_bytes_total counter
tarvik_poll_reply_bytes_total{coding="identity"} 0
tarvik_poll_reply_bytes_total{coding="gzip"} 0
# HELP tarvik_gzip_pieces_total Gzip pieces of entry blocks made.
# TYPE tarvik_gzip_pieces_total counter
tarvik_gzip_pieces_total N
# HELP tarvik_gzip_piece_seconds_total Time spent making gzip pieces.
# TYPE tarvik_gzip_piece_seconds_total counter
tarvik_gzip_piece_seconds_total N
# HELP tarvik_connections Open connections of the mesh's listener, by what each waits for.
# TYPE tarvik_connections gauge
tarvik_connections{state="linger"} 0
tarvik_connections{state="idle"} 0
tarvik_connections{state="head"} 0
tarvik_connections{state="body"} 0
tarvik_connections{state="write"} 0
# HELP tarvik_connection_capacity Connections the mesh's listener serves at once.
# TYPE tarvik_connection_capacity gauge
tarvik_connection_capacity 100
# HELP tarvik_connections_closed_total Connections the mesh's listener closed on its own, by the limit that ended them.
# TYPE tarvik_connections_closed_total counter
tarvik_connections_closed_total{reason="head"} 0
tarvik_connections_closed_total{reason="body"} 0
tarvik_connections_closed_total{reason="idle"} 0
tarvik_connections_closed_total{reason="send"} 0
tarvik_connections_closed_total{reason="linger"} 0
tarvik_connections_closed_total{reason="capacity"} 0
tarvik_connections_closed_total{reason="partial_bytes"} 0
tarvik_connections_closed_total{reason="reply_bytes"} 0
tarvik_connections_closed_total{reason="reply_budget"} 0
# HELP tarvik_unfinished_request_bytes Bytes held for requests still arriving.
# TYPE tarvik_unfinished_request_bytes gauge
tarvik_unfinished_request_bytes 0
# HELP tarvik_superseded_block_bytes Bytes of replaced entry blocks that replies being sent still hold.
# TYPE tarvik_superseded_block_bytes gauge
tarvik_superseded_block_bytes 0
# HELP tarvik_log_lines_dropped_total Log lines dropped while standard error was not keeping up.
# TYPE tarvik_log_lines_dropped_total counter
tarvik_log_lines_dropped_total N
# HELP tarvik_reaper_removals_total Nodes the reaper removed as idle.
# TYPE tarvik_reaper_removals_total counter
tarvik_reaper_removals_total 0
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total N
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes N
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds N
# HELP process_max_fds Maximum number of open file descriptors.
# TYPE process_max_fds gauge
process_max_fds N
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds N
# HELP tarvik_build_info This build's version and architecture; always 1.
# TYPE tarvik_build_info gauge
)") + "tarvik_build_info{version=\"" +
                               std::string(buildVersion()) + "\",arch=\"" +
                               std::string(buildArch()) + "\"} 1\n";

// The page with the samples named in `changed` (the sample's name and
// labels, as written) given those values; a sample the page does not have
// goes after the last one of its family that sorts before it (a status
// code among the others by number).
std::string withSamples(const std::string& page,
                        const std::map<std::string, std::string>& changed) {
  // The page is edited as a list of lines, so that a new sample can be put between two others.
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // A map runs through its keys in sorted order, and a sample added in one round is already among
  // the lines searched in the next.
  for (const auto& [sample, value] : changed) {
    // The blank after the name makes the match end where the value starts, so a sample whose name
    // merely begins the same way is left alone.
    auto same = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(sample + " "); });
    if (same != lines.end()) {
      *same = sample + " " + value;
      continue;
    }
    // The part up to and including the brace, such as "tarvik_registrations_total{". With the
    // brace, the prefix fits no family with a longer name.
    std::string family = sample.substr(0, sample.find('{') + 1);
    auto after = lines.end();
    // The loop runs to the end so that the last fitting line wins. For a refusal with code 417,
    // the lines for "admitted" and for refusals 400, 401 and 413 sort before it, while 503 and
    // "reregistered" do not, so it goes between 413 and 503.
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if (it->starts_with(family) && *it < sample) after = it;
    // ASSERT_NE needs a function that returns void, so this failure is only recorded, and the
    // condition below keeps the insertion from going past the end.
    EXPECT_NE(after, lines.end()) << sample;
    if (after != lines.end()) lines.insert(after + 1, sample + " " + value);
  }
  std::string out;
  for (const std::string& l : lines)
    out += l + "\n";
  return out;
}

// Compares the whole page, not just the changed samples, so a sample that moves without being
// listed by its case fails as well.
TEST(MetricsPage, ExactTextForSmallStates) {
  logCapture log;
  struct Case {
    const char* name;
    const char* range;
    // Acts on the mesh; returns the samples that differ from a fresh /16's.
    std::function<std::map<std::string, std::string>(mesh&)> act;
  };
  // Samples that a case leaves out are expected to keep their fresh value, which for a refusal
  // includes the node count, the free addresses and the epoch.
  const Case cases[] = {
      {"fresh", "100.96.0.0/16", [](mesh&) { return std::map<std::string, std::string>{}; }},
      {"an admission", "100.96.0.0/16",
       [](mesh& m) {
         // One join takes one address, 65,533 - 1 = 65,532, and raises the epoch from 0 to 1.
         EXPECT_EQ(m.reg("A").status, 200);
         return std::map<std::string, std::string>{
             {"tarvik_nodes", "1"},
             {"tarvik_overlay_addresses_free", "65532"},
             {"tarvik_epoch", "1"},
             {R"(tarvik_registrations_total{outcome="admitted",code="200"})", "1"}};
       }},
      {"a re-registration", "100.96.0.0/16",
       [](mesh& m) {
         EXPECT_EQ(m.reg("A").status, 200);
         // The same key again keeps its node, address and epoch, so the figures equal those of one
         // admission apart from the reregistered counter.
         EXPECT_EQ(m.reg("A").status, 200);
         return std::map<std::string, std::string>{
             {"tarvik_nodes", "1"},
             {"tarvik_overlay_addresses_free", "65532"},
             {"tarvik_epoch", "1"},
             {R"(tarvik_registrations_total{outcome="admitted",code="200"})", "1"},
             {R"(tarvik_registrations_total{outcome="reregistered",code="200"})", "1"}};
       }},
      {"refusals by the handler", "100.96.0.0/16",
       [](mesh& m) {
         EXPECT_EQ(m.reg("A", "wrong").status, 401);
         EXPECT_EQ(m.reg("").status, 400);  // no public key
         httpRequest junk;
         // A lone brace is not complete JSON. Together with the empty key above it makes two
         // refusals with 400, whatever the cause of each.
         junk.body = "{";
         EXPECT_EQ(m.c->handleRegister(junk).status, 400);
         return std::map<std::string, std::string>{
             {R"(tarvik_registrations_total{outcome="refused",code="400"})", "2"},
             {R"(tarvik_registrations_total{outcome="refused",code="401"})", "1"}};
       }},
      {"a full range", "10.0.0.0/30",  // the hub and one node
       [](mesh& m) {
         EXPECT_EQ(m.reg("A").status, 200);
         // A has taken the last free address, so B is refused with 503 and neither the node count
         // nor the epoch moves.
         EXPECT_EQ(m.reg("B").status, 503);
         return std::map<std::string, std::string>{
             {"tarvik_nodes", "1"},
             {"tarvik_overlay_addresses_free", "0"},
             {"tarvik_epoch", "1"},
             {R"(tarvik_registrations_total{outcome="admitted",code="200"})", "1"},
             {R"(tarvik_registrations_total{outcome="refused",code="503"})", "1"}};
       }},
      {"refusals by the server", "100.96.0.0/16",
       [](mesh& m) {
         // Reports refusals made before a handler ran. The fresh page lists 413 for registrations
         // but not 417, so the latter must appear as a new line, in order of its code.
         m.c->counters.refusedByServer("/register", 413);
         m.c->counters.refusedByServer("/register", 417);
         m.c->counters.refusedByServer("/register", 413);
         // The poll family has no line for 400, so this one is counted under code "other".
         m.c->counters.refusedByServer("/poll", 400);
         m.c->counters.refusedByServer("/healthz", 431);  // neither
         return std::map<std::string, std::string>{
             {R"(tarvik_registrations_total{outcome="refused",code="413"})", "2"},
             {R"(tarvik_registrations_total{outcome="refused",code="417"})", "1"},
             {R"(tarvik_polls_total{code="other",coding="none"})", "1"}};
       }},
      {"polls of each kind", "100.96.0.0/16",
       [](mesh& m) {
         EXPECT_EQ(m.reg("A").status, 200);
         EXPECT_EQ(m.reg("B").status, 200);
         // This reply comes first because its etag is used by the conditional polls below and its
         // size is the expected identity byte count.
         httpResponse plain = m.poll("A");
         httpResponse gzip = m.poll("A", "gzip");
         EXPECT_EQ(gzip.contentEncoding, "gzip");
         EXPECT_EQ(m.poll("A", "", plain.etag).status, 304);
         // The etag of the uncompressed reply also matches when gzip is asked for, and both 304
         // replies count under coding "none".
         EXPECT_EQ(m.poll("A", "gzip", plain.etag).status, 304);
         EXPECT_EQ(m.poll("C").status, 404);
         // HEAD counts as a second identity poll with 200 but adds no bytes, so the byte total
         // stays at the size of the one plain reply.
         EXPECT_EQ(m.poll("A", "", "", "HEAD").status, 200);  // no body sent
         return std::map<std::string, std::string>{
             {"tarvik_nodes", "2"},
             {"tarvik_overlay_addresses_free", "65531"},
             {"tarvik_epoch", "2"},
             {R"(tarvik_registrations_total{outcome="admitted",code="200"})", "2"},
             {R"(tarvik_polls_total{code="200",coding="identity"})", "2"},
             {R"(tarvik_polls_total{code="200",coding="gzip"})", "1"},
             {R"(tarvik_polls_total{code="304",coding="none"})", "2"},
             {R"(tarvik_polls_total{code="404",coding="none"})", "1"},
             {R"(tarvik_poll_reply_bytes_total{coding="identity"})",
              std::to_string(bodySize(plain))},
             {R"(tarvik_poll_reply_bytes_total{coding="gzip"})", std::to_string(bodySize(gzip))}};
       }},
      {"the reaper", "100.96.0.0/16",
       [](mesh& m) {
         EXPECT_EQ(m.reg("A").status, 200);
         EXPECT_EQ(m.reg("B").status, 200);
         EXPECT_EQ(m.reg("C").status, 200);
         // Dates C's last contact an hour ahead, so it is not idle at the time given to the
         // reaper, two minutes from now.
         m.c->nodes["C"].lastSeen = monoClock::now() + 1h;
         // The clock reading is passed in, so nothing has to wait: A and B are about two minutes
         // idle against a limit of one, and are removed.
         reapIdle(*m.c, 1min, monoClock::now() + 2min);
         // Three joins and two removals bring the epoch to 5. The two freed addresses return to
         // the pool, leaving 65,533 - 1 = 65,532.
         return std::map<std::string, std::string>{
             {"tarvik_nodes", "1"},
             {"tarvik_overlay_addresses_free", "65532"},
             {"tarvik_epoch", "5"},
             {R"(tarvik_registrations_total{outcome="admitted",code="200"})", "3"},
             {"tarvik_reaper_removals_total", "2"}};
       }},
      {"connections", "100.96.0.0/16",
       [](mesh& m) {
         m.connection(connState::idle);
         m.connection(connState::idle);
         // The bytes held by this connection and the next one make the expected total, 120 + 3,000
         // = 3,120.
         m.connection(connState::head, 120);
         m.connection(connState::body, 3000);
         m.connection(connState::write);
         // Counts a closing by its reason without closing a connection, so the five added above
         // stay in their states.
         m.conns.counted(closeReason::replyBudget);
         return std::map<std::string, std::string>{
             {R"(tarvik_connections{state="idle"})", "2"},
             {R"(tarvik_connections{state="head"})", "1"},
             {R"(tarvik_connections{state="body"})", "1"},
             {R"(tarvik_connections{state="write"})", "1"},
             {R"(tarvik_connections_closed_total{reason="reply_budget"})", "1"},
             {"tarvik_unfinished_request_bytes", "3120"}};
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new mesh for each case starts its counters at zero, so the cases do not depend on their
    // order.
    mesh m(tc.range);
    std::map<std::string, std::string> changed = tc.act(m);
    // Only the rendered page needs masking, since kFreshPage already has "N" for the process-wide
    // values.
    EXPECT_EQ(steadyPart(m.page()), withSamples(kFreshPage, changed));
  }
}

// The figures of the whole process: gzip pieces are counted as they are
// made, once per block version, and the standard process figures are
// plausible for this very process.
TEST(MetricsPage, ProcessWideFigures) {
  logCapture log;
  mesh m("100.96.0.0/16");
  // Renders a new page at each call and reads one value from it. The newline before the name skips
  // the HELP and TYPE lines, where the name stands mid-line; the 2 added to its length covers that
  // newline and the blank.
  auto sample = [&m](const std::string& name) {
    std::string page = m.page();
    size_t at = page.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return std::stod(page.substr(at + name.size() + 2));
  };
  ASSERT_EQ(m.reg("A").status, 200);
  ASSERT_EQ(m.reg("B").status, 200);
  // A starting figure rather than zero, because other tests in the same process may have made
  // pieces already. Both nodes are registered before it, so the block stays the same through the
  // two polls.
  double pieces = sample("tarvik_gzip_pieces_total");
  EXPECT_EQ(m.poll("A", "gzip").contentEncoding, "gzip");
  EXPECT_EQ(sample("tarvik_gzip_pieces_total"), pieces + 1) << "one block of two entries";
  // A different node asks, but the block has not changed, so its compressed piece is used again
  // and the count stays.
  EXPECT_EQ(m.poll("B", "gzip").contentEncoding, "gzip");
  EXPECT_EQ(sample("tarvik_gzip_pieces_total"), pieces + 1) << "made once";
  EXPECT_GE(sample("tarvik_gzip_piece_seconds_total"), 0);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // More than 1 MiB. A process of 10 MiB reported in KiB would show 10,240 and fail here, so the
  // check also guards the unit.
  EXPECT_GT(sample("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sample("process_open_fds"), 3);  // standard input, output and error at least
  EXPECT_LE(sample("process_open_fds"), sample("process_max_fds"));
  double started = sample("process_start_time_seconds");
  // The extra second leaves room for rounding in the start time of a process that has only just
  // begun.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600) << "a test binary started within the day";

  // The two architectures the programs are built for.
  EXPECT_TRUE(buildArch() == "amd64" || buildArch() == "arm64") << buildArch();
}

// CPU time grows with work done: a few ticks of it here.
TEST(MetricsPage, CPUTimeGrowsWithWork) {
  logCapture log;
  mesh m("100.96.0.0/16");
  // Returns -1 when the sample is missing, so the failure is reported without parsing text from
  // the wrong place.
  auto cpuSeconds = [&m] {
    std::string page = m.page();
    const std::string name = "\nprocess_cpu_seconds_total ";
    size_t at = page.find(name);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + name.size()));
  };
  double cpu = cpuSeconds();
  // std::clock measures the processor time of this process, not the time of day, so the loop does
  // its full share of work even on a busy machine.
  const std::clock_t from = std::clock();
  // Being volatile, the counter must really be written in each round, and the loop cannot be
  // optimized away.
  volatile uint64_t spin = 0;
  // A twentieth of CLOCKS_PER_SEC is 50 ms of CPU time, or five ticks where a tick is 10 ms,
  // enough for a strictly greater second reading.
  while (std::clock() - from < CLOCKS_PER_SEC / 20)
    spin = spin + 1;
  EXPECT_GT(cpuSeconds(), cpu);
}

// promtool, where installed, reads the page as Prometheus would.
TEST(MetricsPage, PromtoolAcceptsThePage) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no promtool here (scripts/setup --dev installs prometheus)";
  logCapture log;
  mesh m("100.96.0.0/16");
  ASSERT_EQ(m.reg("A").status, 200);
  // Adds a status code that a fresh page lacks, so promtool also sees a sample that appeared while
  // running.
  m.c->counters.refusedByServer("/register", 417);
  // The stream that writes this file is a temporary, destroyed at the end of its statement, so the
  // text is flushed and the file closed before promtool opens it.
  std::string path = ::testing::TempDir() + "metrics-page.txt";
  { std::ofstream(path) << m.page(); }
  std::string out = path + ".out";
  // Standard error is joined to standard output after the latter is redirected, so both end up in
  // the one file that is read back.
  int rc = std::system(("promtool check metrics <" + path + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "") << "promtool lints nothing";
  // The expectations above do not return on failure, so the files are removed in that case too.
  std::remove(path.c_str());
  std::remove(out.c_str());
}

// The metrics listener's routes: the page for GET and HEAD, 405 with the
// methods allowed for any other, the health reply, and nothing else.
TEST(MetricsRoutes, AnswerOnlyThePageAndHealth) {
  logCapture log;
  mesh m("100.96.0.0/16");
  // The mesh is declared before the routes and so outlives them.
  std::vector<route> routes = metricsRoutes(*m.c, m.conns);
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string_view contentType;
    const char* allow;
  };
  // Paths must match exactly, so a trailing slash gives 404. The mesh's own paths are unknown here
  // whatever the method, hence 404 and not 405.
  const Case cases[] = {
      {"GET", "/metrics", 200, kMetricsContentType, ""},
      {"HEAD", "/metrics", 200, kMetricsContentType, ""},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {"DELETE", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", ""},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/register", 404, "text/plain; charset=utf-8", ""},
      {"POST", "/register", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/poll", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/", 404, "text/plain; charset=utf-8", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    httpRequest r;
    r.method = tc.method;
    r.path = tc.path;
    httpResponse w = dispatch(routes, r);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.contentType, tc.contentType);
    EXPECT_EQ(w.allow, tc.allow);
    // Comparing with a string_view compares the characters; two plain char pointers would be
    // compared as addresses.
    if (tc.status == 200 && tc.path == std::string_view("/metrics")) {
      // The HEAD reply still carries the page's text at this point. It comes after the GET on the
      // same mesh, so it also shows that reading the page moves none of its steady samples.
      EXPECT_EQ(steadyPart(w.text), kFreshPage);
    }
  }
  auto request = [](std::string_view method, std::string_view path) {
    httpRequest r{};
    r.method = method;
    r.path = path;
    return r;
  };
  EXPECT_EQ(dispatch(routes, request("GET", "/healthz")).text, "ok");
  EXPECT_EQ(dispatch(routes, request("PUT", "/metrics")).text, "405 method not allowed\n");
  // A registration that had got through the dispatches to "/register" could have left a node
  // behind.
  EXPECT_TRUE(m.c->nodes.empty()) << "nothing reached the mesh's handlers";
}

}  // namespace
}  // namespace tarvik
