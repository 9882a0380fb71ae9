// The load benchmark's driver for everything wrk does not do: registering
// many nodes fast, filling the overlay range, timing registrations while
// polls run, changes each followed by a poll, a client that never reads,
// idle keep-alive connections, a still mesh of idle agents that newcomers
// join, and reading the coordinator's memory. Every
// loop is bounded in count and time; it talks to 127.0.0.1 only. Results are
// printed as "name key=value ..." lines for bench/load to pick up.
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/fakenode.h"
#include "bench/httpwire.h"
#include "bench/measure.h"
#include "common/json.h"

using namespace tarvik;
using benchClock = std::chrono::steady_clock;

namespace {

// No single driver runs longer than this, whatever it is asked to do.
constexpr auto kRunLimit = std::chrono::seconds(300);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::exit(1);
}

void check(const Error& err, const std::string& what) {
  if (err) die(what + ": " + err.message());
}

double seconds(benchClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double ms(benchClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

uint64_t number(const char* s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (!*s || *end) die(std::string("not a number: ") + s);
  return v;
}

std::string joinKey() {
  const char* k = std::getenv("TARVIK_JOIN_KEY");
  if (!k || !*k) die("TARVIK_JOIN_KEY must be set");
  return k;
}

void printMemory(long pid, const std::string& at) {
  std::printf("mem at=%s rss_kib=%ld hwm_kib=%ld\n", at.c_str(), statusKiB(pid, "VmRSS"),
              statusKiB(pid, "VmHWM"));
  std::fflush(stdout);
}

// Sends count requests on c with up to depth of them unanswered at once, and
// hands each reply's status to onReply in order. onReply returns false to
// stop sending; the replies already asked for are still read. beforeSend
// may pause the stream: it is called with the number sent so far and the
// number answered, and returns false to wait until every request is
// answered first.
struct pipelineHooks {
  std::function<std::string(uint64_t)> request;
  std::function<bool(uint64_t, int)> onReply;
  std::function<bool(uint64_t sent, uint64_t answered)> mayContinue;
};

uint64_t pipeline(conn& c, uint64_t count, unsigned depth, const pipelineHooks& h) {
  auto deadline = benchClock::now() + kRunLimit;
  uint64_t sent = 0, answered = 0;
  bool stopped = false;
  std::string batch;
  while (answered < sent || (!stopped && sent < count)) {
    if (benchClock::now() > deadline) die("time limit reached");
    batch.clear();
    while (!stopped && sent < count && sent - answered < depth) {
      if (h.mayContinue && !h.mayContinue(sent, answered)) break;
      batch += h.request(sent++);
    }
    if (!batch.empty()) check(sendAll(c, batch), "send");
    if (answered == sent) continue;
    int status = 0;
    check(readReply(c, status), "reply");
    if (!h.onReply(answered++, status)) stopped = true;
  }
  return answered;
}

// paths N FILE: the poll path of nodes 0..N-1, one a line, for poll.lua.
int cmdPaths(int argc, char** argv) {
  if (argc != 4) die("usage: paths N FILE");
  uint64_t n = number(argv[2]);
  std::ofstream out(argv[3]);
  for (uint64_t i = 0; i < n; i++)
    out << pollPath(i) << '\n';
  out.close();
  if (!out) die(std::string("cannot write ") + argv[3]);
  return 0;
}

// register PORT FROM TO [VARIANT]: registers nodes FROM..TO-1; every reply
// must be 200.
int cmdRegister(int argc, char** argv) {
  if (argc != 5 && argc != 6) die("usage: register PORT FROM TO [VARIANT]");
  uint16_t port = uint16_t(number(argv[2]));
  uint64_t from = number(argv[3]), to = number(argv[4]);
  int variant = argc == 6 ? int(number(argv[5])) : 0;
  std::string key = joinKey();
  conn c;
  check(dial(port, c), "dial");
  auto start = benchClock::now();
  uint64_t done =
      pipeline(c, to - from, 16,
               {[&](uint64_t i) {
                  return postRequest("/register", toJSON(fakeNode(from + i, key, variant)));
                },
                [&](uint64_t i, int status) {
                  if (status != 200)
                    die("registration of node " + std::to_string(from + i) + " got " +
                        std::to_string(status));
                  return true;
                },
                {}});
  double s = seconds(benchClock::now() - start);
  std::printf("register nodes=%llu seconds=%.3f per_s=%.0f\n", (unsigned long long)done, s,
              double(done) / s);
  hangUp(c);
  return 0;
}

// fill PORT PID: admits new nodes until the coordinator answers 503, timing
// each block of 1,000 admissions, with the memory at 0 and 10,000 nodes, when
// full, and after one full-table poll.
int cmdFill(int argc, char** argv) {
  if (argc != 4) die("usage: fill PORT PID");
  uint16_t port = uint16_t(number(argv[2]));
  long pid = long(number(argv[3]));
  std::string key = joinKey();
  const uint64_t mark = 10000, block = 1000, most = 1 << 17;
  conn c;
  check(dial(port, c), "dial");
  printMemory(pid, "0");

  std::vector<benchClock::time_point> at;  // at[k]: when admission k was answered
  at.push_back(benchClock::now());
  int refusal = 0;
  bool marked = false;
  pipeline(c, most, 16,
           {[&](uint64_t i) { return postRequest("/register", toJSON(fakeNode(i, key))); },
            [&](uint64_t, int status) {
              if (status != 200) {
                refusal = status;
                return false;
              }
              at.push_back(benchClock::now());
              return true;
            },
            [&](uint64_t sent, uint64_t answered) {
              if (marked || sent < mark) return true;
              if (answered < sent) return false;
              printMemory(pid, std::to_string(mark));
              marked = true;
              at.back() = benchClock::now();  // the memory reading is not an admission's time
              return true;
            }});
  uint64_t admitted = at.size() - 1;
  printMemory(pid, std::to_string(admitted));
  if (admitted < 2 * block) die("only " + std::to_string(admitted) + " admissions");
  double first = seconds(at[block] - at[0]);
  double last = seconds(at[admitted] - at[admitted - block]);
  std::printf("fill admitted=%llu refusal=%d total_s=%.3f first1000_s=%.4f last1000_s=%.4f\n",
              (unsigned long long)admitted, refusal, seconds(at[admitted] - at[0]), first, last);

  // The first poll after the table changed, then one more.
  int status = 0;
  std::string body;
  double pollMs[2];
  for (double& t : pollMs) {
    auto start = benchClock::now();
    check(sendAll(c, getRequest(pollPath(0))), "send");
    check(readReply(c, status, &body), "poll");
    t = ms(benchClock::now() - start);
  }
  MeshSnapshot snap;
  if (status != 200 || fromJSON(body, snap)) die("full-table poll failed");
  std::printf("fullpoll status=%d bytes=%zu peers=%zu first_ms=%.1f second_ms=%.1f\n", status,
              body.size(), snap.Peers.size(), pollMs[0], pollMs[1]);
  printMemory(pid, "after-poll");
  hangUp(c);
  return 0;
}

// reglat PORT N COUNT SECONDS same|changed: COUNT registrations of nodes
// among 0..N-1, one at a time, spread evenly over SECONDS, each timed from
// sending to the whole reply. "changed" alternates a reported endpoint so
// that each one changes the node's entry. Each registration is followed by a
// /healthz on the same connection: it takes no lock, so its times show what
// the busy machine alone adds.
int cmdRegLatency(int argc, char** argv) {
  if (argc != 7) die("usage: reglat PORT N COUNT SECONDS same|changed");
  uint16_t port = uint16_t(number(argv[2]));
  uint64_t n = number(argv[3]), count = number(argv[4]);
  double span = double(std::min<uint64_t>(number(argv[5]), 120));
  std::string mode = argv[6];
  if (mode != "same" && mode != "changed") die("mode is same or changed");
  std::string key = joinKey();
  conn c;
  check(dial(port, c), "dial");
  std::vector<double> reg, health;
  auto timed = [&c](const std::string& req, std::vector<double>& into) {
    int status = 0;
    auto t0 = benchClock::now();
    check(sendAll(c, req), "send");
    check(readReply(c, status), "reply");
    into.push_back(ms(benchClock::now() - t0));
    if (status != 200) die("status " + std::to_string(status));
  };
  auto start = benchClock::now();
  for (uint64_t i = 0; i < count; i++) {
    std::this_thread::sleep_until(start +
                                  std::chrono::duration<double>(span * double(i) / double(count)));
    uint64_t node = (i * 7919) % n;
    int variant = mode == "changed" ? int(1 + i % 2) : 0;
    timed(postRequest("/register", toJSON(fakeNode(node, key, variant))), reg);
    timed(getRequest("/healthz"), health);
  }
  std::printf(
      "reglat mode=%s count=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
      "healthz_p50_ms=%.2f healthz_p99_ms=%.2f\n",
      mode.c_str(), reg.size(), quantile(reg, 0.50), quantile(reg, 0.99), quantile(reg, 1.0),
      quantile(health, 0.50), quantile(health, 0.99));
  hangUp(c);
  return 0;
}

// churn PORT N CHANGES SECONDS gzip|identity changed|same: CHANGES
// registrations of known nodes among 0..N-1 (an even number, at most
// SECONDS long), each followed by one poll, on one connection. "changed"
// moves a node's reported endpoint and then moves it back, so that every
// registration changes one block and the mesh ends as it began; "same" sends
// the same nodes unchanged. With gzip the polls ask for it, and each one
// after a change deflates the block that changed.
int cmdChurn(int argc, char** argv) {
  if (argc != 8) die("usage: churn PORT N CHANGES SECONDS gzip|identity changed|same");
  uint16_t port = uint16_t(number(argv[2]));
  uint64_t n = number(argv[3]), count = std::min<uint64_t>(number(argv[4]), 100000);
  auto span = std::chrono::seconds(std::min<uint64_t>(number(argv[5]), 120));
  std::string coding = argv[6], mode = argv[7];
  if (coding != "gzip" && coding != "identity") die("coding is gzip or identity");
  if (mode != "changed" && mode != "same") die("mode is changed or same");
  if (n == 0 || count % 2) die("N must be positive and CHANGES even");
  std::string key = joinKey();
  std::string poll = coding == "gzip" ? "Accept-Encoding: gzip\r\n" : "";
  conn c;
  check(dial(port, c), "dial");
  std::string body;
  auto start = benchClock::now();
  uint64_t done = 0;
  for (; done < count && benchClock::now() < start + span; done += 2) {
    uint64_t node = (done / 2 * 7919) % n;
    for (int step : {0, 1}) {
      int status = 0;
      int variant = mode == "changed" ? 1 - step : 0;
      check(sendAll(c, postRequest("/register", toJSON(fakeNode(node, key, variant)))), "send");
      check(readReply(c, status), "registration");
      if (status != 200) die("registration got " + std::to_string(status));
      check(sendAll(c, getRequest(pollPath((node + 1) % n), poll)), "send");
      check(readReply(c, status, &body), "poll");
      if (status != 200) die("poll got " + std::to_string(status));
      if (coding == "gzip" && body.compare(0, 2, "\x1f\x8b") != 0) die("poll not answered in gzip");
    }
  }
  std::printf("churn coding=%s mode=%s changes=%llu seconds=%.3f\n", coding.c_str(), mode.c_str(),
              (unsigned long long)done, seconds(benchClock::now() - start));
  hangUp(c);
  return 0;
}

// slowreader PORT NODE HOLD: eight pipelined polls as NODE on one
// connection, never read; the connection is held HOLD seconds, then closed.
int cmdSlowReader(int argc, char** argv) {
  if (argc != 5) die("usage: slowreader PORT NODE HOLD");
  uint16_t port = uint16_t(number(argv[2]));
  uint64_t node = number(argv[3]);
  auto hold = std::chrono::seconds(std::min<uint64_t>(number(argv[4]), 600));
  conn c;
  check(dial(port, c), "dial");
  std::string req;
  for (int i = 0; i < 8; i++)
    req += getRequest(pollPath(node));
  check(sendAll(c, req), "send");
  std::this_thread::sleep_for(hold);
  // What the server managed to send before it had to wait for this reader.
  int unread = 0;
  ioctl(c.fd, FIONREAD, &unread);
  std::printf("slowreader polls=8 hold_s=%lld unread_bytes=%d\n", (long long)hold.count(), unread);
  hangUp(c);
  return 0;
}

struct timing {
  std::vector<double> healthz, poll;
};

void timeRequests(uint16_t port, uint64_t node, int samples, timing& t) {
  for (int i = 0; i < samples; i++) {
    for (bool isPoll : {false, true}) {
      conn c;
      int status = 0;
      auto t0 = benchClock::now();
      check(dial(port, c), "dial");
      check(sendAll(c, getRequest(isPoll ? pollPath(node) : "/healthz")), "send");
      check(readReply(c, status), "reply");
      (isPoll ? t.poll : t.healthz).push_back(ms(benchClock::now() - t0));
      hangUp(c);
      if (status != 200) die("status " + std::to_string(status));
    }
  }
}

// idle PORT PID CONNS NODE: opens CONNS keep-alive connections, each after one
// /healthz, then times fresh /healthz and poll requests while they are held.
int cmdIdle(int argc, char** argv) {
  if (argc != 6) die("usage: idle PORT PID CONNS NODE");
  uint16_t port = uint16_t(number(argv[2]));
  long pid = long(number(argv[3]));
  uint64_t count = std::min<uint64_t>(number(argv[4]), 20000);
  uint64_t node = number(argv[5]);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  timing before, during;
  timeRequests(port, node, 20, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = statusKiB(pid, "VmRSS");
  std::deque<conn> held;
  auto deadline = benchClock::now() + kRunLimit;
  for (uint64_t i = 0; i < count && benchClock::now() < deadline; i++) {
    conn& c = held.emplace_back();
    int status = 0;
    check(dial(port, c), "dial " + std::to_string(i));
    check(sendAll(c, getRequest("/healthz")), "send");
    check(readReply(c, status), "reply");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss1 = statusKiB(pid, "VmRSS");
  timeRequests(port, node, 20, during);
  std::printf("idle conns=%zu rss_before_kib=%ld rss_after_kib=%ld per_conn_kib=%.2f\n",
              held.size(), rss0, rss1, double(rss1 - rss0) / double(held.size()));
  for (auto* t : {&before, &during}) {
    std::printf(
        "idle_latency when=%s healthz_p50_ms=%.2f healthz_max_ms=%.2f poll_p50_ms=%.2f "
        "poll_max_ms=%.2f\n",
        t == &before ? "without" : "with", quantile(t->healthz, 0.5), quantile(t->healthz, 1.0),
        quantile(t->poll, 0.5), quantile(t->poll, 1.0));
  }
  for (conn& c : held)
    hangUp(c);
  return 0;
}

// The ETag of the last reply read on c, from its head.
std::string lastTag(const conn& c, size_t bodyBytes) {
  std::string_view head = std::string_view(c.in).substr(0, c.used - bodyBytes);
  size_t at = head.rfind("\r\nETag: ");
  if (at == std::string_view::npos) return {};
  at += 8;
  return std::string(head.substr(at, head.find("\r\n", at) - at));
}

// mesh PORT PID AGENTS NEWCOMERS: a still mesh of AGENTS registered nodes,
// each holding its keep-alive connection after a poll answered 304 (the
// steady state: every agent has the current snapshot), then NEWCOMERS new
// nodes, each registering and polling on new connections as a starting
// agent does: every one must get its whole snapshot. Prints the
// coordinator's VmRSS per idle connection and the newcomers' times.
int cmdMesh(int argc, char** argv) {
  if (argc != 6) die("usage: mesh PORT PID AGENTS NEWCOMERS");
  uint16_t port = uint16_t(number(argv[2]));
  long pid = long(number(argv[3]));
  uint64_t agents = std::min<uint64_t>(number(argv[4]), 60000);
  uint64_t newcomers = std::min<uint64_t>(number(argv[5]), 1000);
  std::string key = joinKey();
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto deadline = benchClock::now() + kRunLimit;

  conn r;
  check(dial(port, r), "dial");
  pipeline(r, agents, 16,
           {[&](uint64_t i) { return postRequest("/register", toJSON(fakeNode(i, key))); },
            [&](uint64_t i, int status) {
              if (status != 200)
                die("registration " + std::to_string(i) + ": " + std::to_string(status));
              return true;
            },
            {}});
  int status = 0;
  std::string body;
  check(sendAll(r, getRequest(pollPath(0))), "send");
  check(readReply(r, status, &body), "poll");
  std::string tag = lastTag(r, body.size());
  if (status != 200 || tag.empty()) die("first poll: no tag");
  hangUp(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = statusKiB(pid, "VmRSS");

  std::deque<conn> held;
  auto start = benchClock::now();
  for (uint64_t i = 0; i < agents && benchClock::now() < deadline; i++) {
    conn& c = held.emplace_back();
    check(dial(port, c), "dial agent " + std::to_string(i));
    check(sendAll(c, getRequest(pollPath(i), "If-None-Match: " + tag + "\r\n")), "send");
    check(readReply(c, status), "agent " + std::to_string(i));
    if (status != 304) die("agent " + std::to_string(i) + ": " + std::to_string(status));
    c.in = std::string();
    c.used = 0;
  }
  double openS = seconds(benchClock::now() - start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = statusKiB(pid, "VmRSS");

  std::vector<double> times;
  uint64_t whole = 0;
  size_t bytes = 0;
  for (uint64_t j = 0; j < newcomers && benchClock::now() < deadline; j++) {
    uint64_t node = agents + j;
    auto t0 = benchClock::now();
    conn c;
    check(dial(port, c), "dial newcomer");
    check(sendAll(c, postRequest("/register", toJSON(fakeNode(node, key)))), "send");
    Error err = readReply(c, status);
    hangUp(c);
    if (err || status != 200) continue;
    conn p;
    check(dial(port, p), "dial newcomer");
    check(sendAll(p, getRequest(pollPath(node))), "send");
    err = readReply(p, status, &body);
    hangUp(p);
    MeshSnapshot snap;
    if (err || status != 200 || fromJSON(body, snap) || snap.Peers.size() != agents + j) continue;
    whole++;
    bytes = body.size();
    times.push_back(ms(benchClock::now() - t0));
  }
  // The agents still hold their connections: each polls once more.
  uint64_t kept = 0;
  for (conn& c : held)
    (void)sendAll(c, getRequest("/healthz"));
  for (conn& c : held)
    if (!readReply(c, status) && status == 200) kept++;
  std::printf(
      "mesh agents=%zu open_s=%.1f rss_before_kib=%ld rss_after_kib=%ld per_conn_bytes=%.0f "
      "newcomers=%llu whole=%llu snapshot_bytes=%zu join_p50_ms=%.1f join_max_ms=%.1f "
      "agents_kept=%llu\n",
      held.size(), openS, rss0, rss1, double(rss1 - rss0) * 1024 / double(held.size()),
      (unsigned long long)newcomers, (unsigned long long)whole, bytes, quantile(times, 0.5),
      quantile(times, 1.0), (unsigned long long)kept);
  for (conn& c : held)
    hangUp(c);
  return 0;
}

// snapshot PORT NODE FILE: NODE's snapshot, checked and written to FILE.
int cmdSnapshot(int argc, char** argv) {
  if (argc != 5) die("usage: snapshot PORT NODE FILE");
  uint16_t port = uint16_t(number(argv[2]));
  uint64_t node = number(argv[3]);
  conn c;
  check(dial(port, c), "dial");
  int status = 0;
  std::string body;
  check(sendAll(c, getRequest(pollPath(node))), "send");
  check(readReply(c, status, &body), "reply");
  hangUp(c);
  MeshSnapshot snap;
  if (status != 200) die("poll got " + std::to_string(status));
  check(fromJSON(body, snap), "snapshot");
  std::ofstream out(argv[4], std::ios::binary);
  out << body;
  out.close();
  if (!out) die(std::string("cannot write ") + argv[4]);
  std::printf("snapshot bytes=%zu peers=%zu epoch=%lld\n", body.size(), snap.Peers.size(),
              (long long)snap.Epoch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct command {
    const char* name;
    int (*run)(int, char**);
  };
  const command commands[] = {
      {"paths", cmdPaths},       {"register", cmdRegister},     {"fill", cmdFill},
      {"reglat", cmdRegLatency}, {"slowreader", cmdSlowReader}, {"idle", cmdIdle},
      {"snapshot", cmdSnapshot}, {"churn", cmdChurn},           {"mesh", cmdMesh},
  };
  if (argc >= 2)
    for (const command& c : commands)
      if (std::string(argv[1]) == c.name) return c.run(argc, argv);
  std::fprintf(
      stderr,
      "usage: loadgen paths|register|fill|reglat|churn|slowreader|idle|snapshot|mesh ...\n");
  return 2;
}
