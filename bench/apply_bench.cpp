// The agent's apply of one join, live against restart, on a real interface:
// run by bench/apply inside a lab node whose peer node 2 is a real WireGuard
// node with a static configuration. For each mesh size the interface holds
// node 2 and N-1 made-up peers, then one more peer joins. Measured per apply:
// the time from the poll's reply (its JSON) to the interface being in line
// with it, the routes the kernel was asked to change, and how many of the
// pings node 1 sends node 2 at 100 Hz meanwhile go unanswered.
//
// Environment: BENCH_PRIV (node 1's private key), BENCH_PEER_KEY,
// BENCH_PEER_ENDPOINT, BENCH_PEER_IP (node 2), BENCH_SIZES ("100 1000 3000"),
// BENCH_REPS (3). Progress goes to standard error, the table to standard
// output.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/apply.h"
#include "agent/client.h"
#include "agent/config.h"
#include "agent/wgconfig.h"
#include "bench/fakenode.h"
#include "common/json.h"
#include "common/process.h"

extern char** environ;

namespace {

using namespace tarvik;
using clockType = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Node 2 first, then peers 1..others made up: an overlay address each, a
// subnet on every third, no endpoint (so they send nothing).
std::string snapshotJSON(int others) {
  MeshSnapshot snap;
  snap.Epoch = others;
  Peer two;
  two.Name = "node2";
  two.PublicKey = env("BENCH_PEER_KEY", "");
  two.OverlayIP = env("BENCH_PEER_IP", "") + "/32";
  two.AllowedIPs = {two.OverlayIP};
  two.Endpoints = {env("BENCH_PEER_ENDPOINT", "")};
  snap.Peers.push_back(two);
  for (int i = 1; i <= others; ++i) {
    Peer p;
    p.Name = "peer-" + std::to_string(i);
    p.PublicKey = fakeKey(static_cast<uint64_t>(i));
    p.OverlayIP =
        "100.96." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250) + "/32";
    p.AllowedIPs = {p.OverlayIP};
    if (i % 3 == 0)
      p.AllowedIPs.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                             ".0/24");
    snap.Peers.push_back(p);
  }
  return toJSON(snap) + "\n";
}

struct node {
  config cfg;
  RegisterResponse reg;
};

// What the sync loop does with a reply's body: read it, render the file.
std::string renderFrom(const node& n, const std::string& body) {
  MeshSnapshot snap;
  if (Error err = fromJSON(body, snap, kReplyLimits)) {
    std::fprintf(stderr, "snapshot: %s\n", err.message().c_str());
    std::exit(1);
  }
  return renderWireGuard(n.cfg, n.reg, snap);
}

// 100 pings a second to node 2 in runs of one second until stopped; the
// runs wait for their last answer, so nothing in flight at the stop counts
// as lost. While node 2 has no route at all, ping sends nothing: the longest
// time between two answers shows that interruption too.
struct pinger {
  explicit pinger(const std::string& dir) : stop(dir + "/stop"), out(dir + "/ping") {
    ::unlink(stop.c_str());
    std::ofstream(out).close();
    std::string loop = "while [ ! -e " + stop + " ]; do ping -n -D -i 0.01 -c 100 -W 1 " +
                       env("BENCH_PEER_IP", "") + " >> " + out + " 2>/dev/null || sleep 0.01; done";
    const char* argv[] = {"/bin/sh", "-c", loop.c_str(), nullptr};
    ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  }
  struct result {
    long sent = 0, answered = 0;
    double longestGapMs = 0;
  };
  result finish() {
    std::ofstream(stop).close();
    int st;
    ::waitpid(pid, &st, 0);
    std::ifstream in(out);
    std::string line;
    result r;
    double last = 0;
    while (std::getline(in, line)) {
      long s = 0, g = 0;
      double at = 0;
      if (std::sscanf(line.c_str(), "%ld packets transmitted, %ld received", &s, &g) == 2) {
        r.sent += s;
        r.answered += g;
      } else if (line.find("bytes from") != std::string::npos &&
                 std::sscanf(line.c_str(), "[%lf]", &at) == 1) {
        if (last > 0) r.longestGapMs = std::max(r.longestGapMs, (at - last) * 1000);
        last = at;
      }
    }
    return r;
  }
  std::string stop, out;
  pid_t pid = 0;
};

bool reaches() {
  std::string out;
  return !runProcess({.program = "ping",
                      .args = {"-n", "-q", "-c", "1", "-W", "1", env("BENCH_PEER_IP", "")},
                      .capture = captureMode::nothing},
                     out);
}

void waitReach() {
  for (int i = 0; i < 30 && !reaches(); ++i) {
  }
}

size_t routeCount(const std::string& iface) {
  std::string out;
  (void)runProcess({.program = "ip", .args = {"-4", "route", "show", "dev", iface}}, out);
  return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
}

struct sample {
  double ms = 0;
  size_t routes = 0;
  long sent = 0, lost = 0;
  double gapMs = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void check(Error err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  node n;
  n.cfg.iface = "tarvik0";
  n.cfg.privKey = env("BENCH_PRIV", "");
  n.cfg.listenPort = 51820;
  n.cfg.profile = "both";
  n.reg.OverlayIP = "100.96.0.1/32";
  const int reps = std::atoi(env("BENCH_REPS", "3").c_str());
  char tmpl[] = "/tmp/apply-bench.XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);

  std::printf(
      "| peers after the join | mode | apply ms, median (min-max) | routes changed | pings lost / "
      "sent | longest gap between answers, ms (median) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::istringstream sizes(env("BENCH_SIZES", "100 1000 3000"));
  for (int peers; sizes >> peers;) {
    const std::string before = snapshotJSON(peers - 2), after = snapshotJSON(peers - 1);
    const std::string baseConf = renderFrom(n, before);
    std::fprintf(stderr, "%d peers: bringing up the mesh before the join\n", peers);
    check(applyWireGuard(kWireGuardDir, n.cfg.iface, baseConf), "restart");
    waitReach();

    std::vector<sample> live, restart;
    for (int r = 0; r < reps; ++r) {
      {
        std::string inForce = baseConf;
        pinger p(tmp);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto t0 = clockType::now();
        liveOutcome out;
        check(applyWireGuardLive(kWireGuardDir, n.cfg.iface, renderFrom(n, after), inForce, out),
              "live");
        auto t1 = clockType::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto pr = p.finish();
        live.push_back({std::chrono::duration<double, std::milli>(t1 - t0).count(),
                        out.routesAdded + out.routesDeleted, pr.sent, pr.sent - pr.answered,
                        pr.longestGapMs});
        // Back to the mesh before the join, in place too.
        check(applyWireGuardLive(kWireGuardDir, n.cfg.iface, baseConf, inForce, out), "live back");
        std::fprintf(stderr, "%d peers, live: %.0f ms, %ld of %ld lost, longest gap %.0f ms\n",
                     peers, live.back().ms, live.back().lost, pr.sent, pr.longestGapMs);
      }
      {
        pinger p(tmp);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto t0 = clockType::now();
        check(applyWireGuard(kWireGuardDir, n.cfg.iface, renderFrom(n, after)), "restart");
        auto t1 = clockType::now();
        // Until the new session carries pings again, then as long as live.
        waitReach();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto pr = p.finish();
        restart.push_back({std::chrono::duration<double, std::milli>(t1 - t0).count(),
                           routeCount(n.cfg.iface), pr.sent, pr.sent - pr.answered,
                           pr.longestGapMs});
        // The next size brings up a mesh of its own.
        if (r + 1 < reps) {
          check(applyWireGuard(kWireGuardDir, n.cfg.iface, baseConf), "restart back");
          waitReach();
        }
        std::fprintf(stderr, "%d peers, restart: %.0f ms, %ld of %ld lost, longest gap %.0f ms\n",
                     peers, restart.back().ms, restart.back().lost, pr.sent, pr.longestGapMs);
      }
    }
    for (auto& [name, v] : {std::pair{"live", &live}, std::pair{"restart", &restart}}) {
      std::vector<double> ms, gaps;
      long sent = 0, lost = 0;
      for (const sample& s : *v) {
        ms.push_back(s.ms);
        gaps.push_back(s.gapMs);
        sent += s.sent;
        lost += s.lost;
      }
      std::printf("| %d | %s | %.0f (%.0f-%.0f) | %zu | %ld / %ld | %.0f |\n", peers, name,
                  median(ms), *std::min_element(ms.begin(), ms.end()),
                  *std::max_element(ms.begin(), ms.end()), v->front().routes, lost, sent,
                  median(gaps));
      std::fflush(stdout);
    }
  }
  std::string out;
  (void)runProcess(
      {.program = "wg-quick", .args = {"down", n.cfg.iface}, .capture = captureMode::nothing}, out);
  std::filesystem::remove_all(tmp);
  return 0;
}
