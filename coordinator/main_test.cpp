// Start-up of the built program: options, usage text, fatal lines and exit
// statuses, read from its standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/metrics_text.h"
#include "coordinator/flags.h"
#include "coordinator/testclient.h"
#include "coordinator/testreply.h"
#include "coordinator/testservice.h"

extern char** environ;

namespace tarvik {
namespace {

using namespace std::chrono_literals;

const std::string kBin = COORDINATOR_BIN;

// What the program prints for its options: its own table's usage text, whose
// bytes flags_test pins.
const std::string kUsage = [] {
  coordinatorFlags flags;
  return usageText(kBin, coordinatorOptions(flags));
}();

struct child {
  pid_t pid = -1;
  int err = -1;  // read end of its standard error
};

// Starts the program with args and, when joinKey is given, TARVIK_JOIN_KEY.
child start(const std::vector<std::string>& args, const char* joinKey) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (!std::string_view(*e).starts_with("TARVIK_JOIN_KEY=")) env.emplace_back(*e);
  if (joinKey) env.push_back(std::string("TARVIK_JOIN_KEY=") + joinKey);
  std::vector<char*> argv{const_cast<char*>(kBin.c_str())}, envp;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  child c;
  EXPECT_EQ(posix_spawn(&c.pid, kBin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.err = fds[0];
  return c;
}

// Waits for the end of the program; its status and its standard error.
std::pair<int, std::string> finish(child c) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(c.err, buf, sizeof buf)) > 0;)
    out.append(buf, size_t(n));
  close(c.err);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Log lines without the date and time in front, which must have the form
// "YYYY/MM/DD HH:MM:SS ".
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    bool dated = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                 line[13] == ':' && line[16] == ':' && line[19] == ' ';
    out.push_back(dated ? line.substr(20) : "undated: " + line);
  }
  return out;
}

// Reads fd until what was read ends with `tail`, the stream ends or `limit`
// passes. The program's log lines reach its standard error a moment after the
// replies they go with, from its log's own thread.
std::string readUntil(int fd, std::string_view tail, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out.ends_with(tail) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A loopback port that nothing listens on right now.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits until the program at port answers "/healthz" (at most about 10 s).
bool healthy(uint16_t port) {
  for (int i = 0; i < 1000; i++) {
    if (roundTrip(port, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n").body == "ok") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(Startup, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + kUsage},
      {{"-listen"}, 2, "flag needs an argument: -listen\n" + kUsage},
      {{"---listen=x"}, 2, "bad flag syntax: ---listen=x\n" + kUsage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    auto [status, err] = finish(start(tc.args, "k"));
    EXPECT_EQ(status, tc.status);
    EXPECT_EQ(err, tc.err);
  }
}

TEST(Startup, FatalLines) {
  struct Case {
    std::vector<std::string> args;
    const char* joinKey;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, nullptr, {"TARVIK_JOIN_KEY must be set"}},
      {{}, "", {"TARVIK_JOIN_KEY must be set"}},
      {{"-overlay", "10.0.0.0/33"}, "k", {"bad overlay cidr: invalid CIDR address: 10.0.0.0/33"}},
      {{"-overlay=fd00::/64"}, "k", {"bad overlay cidr: range must be IPv4: fd00::/64"}},
      {{"-state", "/nonexistent/state.db"},
       "k",
       {"state file /nonexistent/state.db: unable to open database file; check the path, and "
        "that the coordinator may write the file and its folder"}},
      {{"-listen", "127.0.0.1", "-hub-endpoint", "h:1"},
       "k",
       {"tarvik-coordinator listening on 127.0.0.1, overlay 100.96.0.0/16, hub h:1",
        "listen tcp: address 127.0.0.1: missing port in address"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lines.back());
    auto [status, err] = finish(start(tc.args, tc.joinKey));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(messages(err), tc.lines);
  }
}

// The mesh's listener, and the metrics listener in the same form.
TEST(Startup, PortInUseLogsTheStartLineThenTheBindError) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string free = "127.0.0.1:" + std::to_string(freePort());
  const std::string startLine = "tarvik-coordinator listening on ";
  const std::string tail = ", overlay 100.96.0.0/16, hub ";
  const std::string inUse = "listen tcp " + addr + ": bind: address already in use";

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"-listen", addr}, {startLine + addr + tail, inUse}},
      {{"-listen", addr, "-metrics", free}, {startLine + addr + tail, "metrics on " + free, inUse}},
      {{"-listen", free, "-metrics", addr}, {startLine + free + tail, "metrics on " + addr, inUse}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    auto [status, err] = finish(start(tc.args, "k"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(messages(err), tc.lines);
  }
  close(holder);
}

// -metrics serves the page on a listener of its own, which reads the mesh
// listener's figures and answers nothing of the mesh's; the mesh's port
// does not serve the page.
TEST(Startup, MetricsListenerServesThePageApartFromTheMesh) {
  uint16_t port = freePort(), metricsPort = freePort();
  std::string metrics = "127.0.0.1:" + std::to_string(metricsPort);
  child c = start({"-listen", "127.0.0.1:" + std::to_string(port), "-metrics", metrics}, "k");
  ASSERT_TRUE(healthy(port));

  std::string body = R"({"join_key":"k","name":"a","public_key":"P"})";
  EXPECT_EQ(roundTrip(port, post("/register", body)).status, 200);
  EXPECT_EQ(roundTrip(port, get("/poll?pubkey=P")).status, 200);
  // Refused by the server before any handler: the body is past its bound.
  EXPECT_EQ(roundTrip(port, "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n")
                .status,
            413);
  // A keep-alive connection of an agent, idle after its reply.
  int agent = dial("127.0.0.1", port);
  std::string buf;
  sendAll(agent, get("/healthz"));
  EXPECT_EQ(readReply(agent, buf).body, "ok");

  // The agent's connection turns idle just after its reply is written, and
  // those of the requests before it leave as their sessions see them closed.
  rawReply page;
  for (int i = 0; i < 200; i++) {
    page = roundTrip(metricsPort, get("/metrics"));
    if (page.body.find("\ntarvik_connections{state=\"idle\"} 1\n") != std::string::npos &&
        page.body.find("\ntarvik_connections{state=\"write\"} 0\n") != std::string::npos)
      break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("\r\nContent-Type: " + std::string(kMetricsContentType) + "\r\n"),
            std::string::npos)
      << page.head;
  for (const char* line : {
           "\ntarvik_nodes 1\n",
           "\ntarvik_registrations_total{outcome=\"admitted\",code=\"200\"} 1\n",
           "\ntarvik_registrations_total{outcome=\"refused\",code=\"413\"} 1\n",
           "\ntarvik_polls_total{code=\"200\",coding=\"identity\"} 1\n",
           // The scraper's own connection is the metrics listener's, writing
           // this reply; the mesh's listener holds the agent's, idle.
           "\ntarvik_connections{state=\"write\"} 0\n",
           "\ntarvik_connections{state=\"idle\"} 1\n",
       })
    EXPECT_NE(page.body.find(line), std::string::npos) << line << page.body;

  struct Case {
    uint16_t port;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {port, get("/metrics"), 404, "404 page not found\n"},
      {metricsPort, get("/healthz"), 200, "ok"},
      {metricsPort, post("/metrics", ""), 405, "405 method not allowed\n"},
      {metricsPort, post("/register", body), 404, "404 page not found\n"},
      {metricsPort, get("/poll?pubkey=P"), 404, "404 page not found\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, tc.request.find('\r')));
    rawReply r = roundTrip(tc.port, tc.request);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.head.find("\r\nAllow: GET, HEAD\r\n") != std::string::npos, tc.status == 405);
  }
  close(agent);

  std::string err = readUntil(c.err, "join: a -> 100.96.0.2\n", 10s);
  kill(c.pid, SIGTERM);
  err += finish(c).second;
  EXPECT_EQ(messages(err),
            (std::vector<std::string>{"tarvik-coordinator listening on 127.0.0.1:" +
                                          std::to_string(port) + ", overlay 100.96.0.0/16, hub ",
                                      "metrics on " + metrics, "join: a -> 100.96.0.2"}));
}

TEST(Startup, ServesWithTheRangeReducedToItsNetwork) {
  uint16_t port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  child c = start(
      {"-overlay", "100.96.3.4/16", "-listen", listen, "-hub-pubkey", "HK", "extra", "-ignored"},
      "k k");
  EXPECT_TRUE(healthy(port));
  std::string body = R"({"join_key":"k k","name":"a","public_key":"P"})";
  rawReply r = roundTrip(port, "POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.body, R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16",)"
                    R"("hub_public_key":"HK","hub_endpoint":"","token":"P"})"
                    "\n");
  std::string err = readUntil(c.err, "join: a -> 100.96.0.2\n", 10s);
  kill(c.pid, SIGTERM);
  err += finish(c).second;
  EXPECT_EQ(messages(err), (std::vector<std::string>{"tarvik-coordinator listening on " + listen +
                                                         ", overlay 100.96.3.4/16, hub ",
                                                     "join: a -> 100.96.0.2"}));
}

// Out of descriptors, the service neither dies nor spins on accept, and
// serves again once connections close.
TEST(Startup, RunningOutOfDescriptorsIsSurvived) {
  uint16_t port = freePort();
  child c = start({"-listen", "127.0.0.1:" + std::to_string(port)}, "k");
  ASSERT_TRUE(healthy(port));
  rlimit few{32, 32};
  ASSERT_EQ(prlimit(c.pid, RLIMIT_NOFILE, &few, nullptr), 0);

  std::vector<int> conns;
  for (int i = 0; i < 64; i++) {
    int fd = dial("127.0.0.1", port);
    if (fd >= 0) conns.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  long before = cpuTicks(c.pid);
  std::this_thread::sleep_for(1s);
  long spent = cpuTicks(c.pid) - before;
  // A loop retrying accept at once would burn the whole second.
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "ticks of CPU while out of descriptors";

  for (int fd : conns)
    close(fd);
  EXPECT_TRUE(healthy(port));
  kill(c.pid, SIGTERM);
  finish(c);
}

// Standard error that nobody reads holds up no request: the coordinator logs
// under its lock, and a full pipe must cost log lines, not joins or health.
TEST(Startup, AnUnreadStandardErrorHoldsUpNoRequest) {
  uint16_t port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  child c = start({"-listen", listen}, "k");
  ASSERT_TRUE(healthy(port));

  // 250 join lines of nearly 300 bytes each: more than the pipe holds.
  constexpr int kNodes = 250;
  auto name = [](int i) {
    std::string n = "node" + std::to_string(i) + "-";
    n.resize(250, 'x');
    return n;
  };
  int joined = 0;
  for (; joined < kNodes; joined++) {
    RegisterRequest req{"k", name(joined), "P" + std::to_string(joined), {}, {}, 51820, ""};
    if (roundTrip(port, post("/register", toJSON(req))).status != 200) break;
  }
  EXPECT_EQ(joined, kNodes) << "registrations answered";
  EXPECT_EQ(roundTrip(port, get("/poll?pubkey=P0")).status, 200);
  EXPECT_EQ(roundTrip(port, get("/healthz")).body, "ok");

  // Now read: the lines come out, whole and in order, until the last join's.
  std::string log = readUntil(c.err, " -> 100.96.0." + std::to_string(kNodes + 1) + "\n", 10s);
  kill(c.pid, SIGTERM);
  log += finish(c).second;

  std::vector<std::string> want{"tarvik-coordinator listening on " + listen +
                                ", overlay 100.96.0.0/16, hub "};
  for (int i = 0; i < kNodes; i++)
    want.push_back("join: " + name(i) + " -> 100.96.0." + std::to_string(i + 2));
  // Lines the log had no room for are counted where they would have been.
  const std::regex dropped(R"(log: (\d+) lines dropped, standard error not keeping up)");
  size_t next = 0;
  for (const std::string& m : messages(log)) {
    std::smatch count;
    if (std::regex_match(m, count, dropped)) {
      next += std::stoul(count[1]);
    } else {
      ASSERT_LT(next, want.size()) << m;
      ASSERT_EQ(m, want[next]) << "line " << next;
      next++;
    }
  }
  EXPECT_EQ(next, want.size());
}

// kill -9 at random moments of bursts of 500 registrations, over real
// sockets and with a real file: after every start each registration that
// was answered 200 is there with the address it was given, no address is
// held twice, and the file is whole. TARVIK_CRASH_ROUNDS sets the number of
// bursts (3 by default; bench/README.md quotes a run of 20).
TEST(Startup, StateFileKeepsEveryAnsweredRegistrationThroughKills) {
  const char* env = std::getenv("TARVIK_CRASH_ROUNDS");
  int rounds = env ? std::atoi(env) : 3;
  char dirName[] = "/tmp/tarvik-crash-XXXXXX";
  ASSERT_NE(mkdtemp(dirName), nullptr);
  const std::string dir = dirName, file = dir + "/state.db";
  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::map<std::string, std::string> given;  // key: the address it was answered
  std::mutex m;
  // Registers keys [0, n) of a round from 8 connections at once until n or
  // until the program is gone; fn sees each 200's key and address.
  // The senders outlive this call: what is its own they hold by value.
  auto burst = [&](uint16_t port, const std::vector<std::string>& keys, auto fn) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; t++)
      senders.emplace_back([&m, list = &keys, port, next, fn] {
        for (size_t i; (i = (*next)++) < list->size();) {
          const std::string& key = (*list)[i];
          rawReply r = roundTrip(port, post("/register", regJSON(key)));
          if (r.status == 0) return;  // killed
          EXPECT_EQ(r.status, 200) << r.body;
          std::lock_guard lock(m);
          fn(key, overlayIPOf(r.body));
        }
      });
    return senders;
  };

  for (int round = 0; round <= rounds; round++) {
    uint16_t port = freePort();
    child c = start({"-listen", "127.0.0.1:" + std::to_string(port), "-state", file}, "k");
    ASSERT_TRUE(healthy(port)) << "round " << round;

    // Every key answered so far registers again and is given its address;
    // this changes nothing, so nothing is written.
    std::vector<std::string> known;
    for (const auto& [key, addr] : given)
      known.push_back(key);
    std::set<std::string> addrs;
    for (auto& t : burst(port, known, [&](const std::string&key, const std::string&addr) {
           EXPECT_EQ(addr, given[key]) << key;
           addrs.insert(addr);
         }))
      t.join();
    EXPECT_EQ(addrs.size(), given.size()) << "round " << round;
    if (round == rounds) {
      kill(c.pid, SIGTERM);
      finish(c);
      break;
    }

    std::vector<std::string> keys;
    for (int i = 0; i < 500; i++)
      keys.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    auto senders = burst(
        port, keys, [&](const std::string& key, const std::string& addr) { given[key] = addr; });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));
    kill(c.pid, SIGKILL);
    for (auto& t : senders)
      t.join();
    finish(c);
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto one = [&](const char* sql) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    std::string out;
    if (sqlite3_step(q) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    return out;
  };
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT count(*) = count(DISTINCT addr) FROM nodes"), "1");
  EXPECT_GE(std::stoul(one("SELECT count(*) FROM nodes")), given.size());
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  std::cout << "crash rounds: " << rounds << ", registrations answered 200: " << given.size()
            << "\n";
}

}  // namespace
}  // namespace tarvik
