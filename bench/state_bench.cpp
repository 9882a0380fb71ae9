// The state file's cost, side by side with the table in memory alone, in
// one run: registrations per second (one at a time and 16 at once), the
// poll at 10,000 nodes (paired), polls while a burst of registrations
// commits, the start from a file of a full /16, and the file's size per
// node. Prints a table; the file goes in BENCH_DIR (default /tmp), so that
// its disk is the one measured.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "coordinator/coordinator.h"
#include "coordinator/durable.h"

namespace {

using namespace tarvik;
using benchClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRange = 65533;  // nodes a /16 holds once the hub has its address

// Node i as an agent registers it: a key shaped like a WireGuard key, two
// endpoints, a route on one in three.
std::string body(int i) {
  RegisterRequest r;
  r.JoinKey = "k";
  r.Name = "node-" + std::to_string(i);
  char key[45];
  std::snprintf(key, sizeof key, "%043d=", i);
  r.PublicKey = key;
  r.Endpoints = {"192.168." + std::to_string(i % 250) + ".7:51820",
                 "10.20." + std::to_string(i / 250 % 250) + ".7:51820"};
  if (i % 3 == 0) r.Routes = {"10.100." + std::to_string(i % 250) + ".0/24"};
  r.ListenPort = 51820;
  r.Profile = "both";
  return toJSON(r);
}

std::string query(int i) {
  char key[48];
  std::snprintf(key, sizeof key, "%043d%%3D", i);
  return std::string("pubkey=") + key;
}

std::string dir() {
  const char* d = std::getenv("BENCH_DIR");
  return d ? d : "/tmp";
}

// A coordinator as main makes it, from the file at path when path is set.
std::unique_ptr<coordinator> mesh(const std::string& path) {
  cidr c;
  if (Error err = parseOverlay("100.96.0.0/16", c)) fatal(err.message());
  auto m = std::make_unique<coordinator>("k", c, "", "");
  m->alloc.next();
  if (!path.empty())
    if (Error err = loadState(*m, path)) fatal(err.message());
  return m;
}

int reg(coordinator& c, const std::string& b) {
  httpRequest r;
  r.method = "POST";
  r.path = "/register";
  r.body = b;
  r.remoteAddr = "203.0.113.9:40000";
  return c.handleRegister(r).status;
}

int poll(coordinator& c, const std::string& q) {
  httpRequest r;
  r.method = "GET";
  r.path = "/poll";
  r.rawQuery = q;
  return c.handlePoll(r).status;
}

double seconds(benchClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

std::string fresh(const char* name) {
  std::string p = dir() + "/tarvik-state-bench-" + std::to_string(getpid()) + "-" + name;
  for (const char* tail : {"", "-wal", "-shm"})
    fs::remove(p + tail);
  return p;
}

void drop(const std::string& p) {
  for (const char* tail : {"", "-wal", "-shm"})
    fs::remove(p + tail);
}

// Registrations of nodes [from, from + n) per second, from `threads` at once.
double admitRate(coordinator& c, const std::vector<std::string>& bodies, int from, int n,
                 int threads) {
  std::atomic<int> next{from};
  auto t0 = benchClock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      for (int i; (i = next++) < from + n;)
        if (reg(c, bodies[i]) != 200) fatal("registration refused");
    });
  for (auto& t : ts)
    t.join();
  return n / seconds(benchClock::now() - t0);
}

}  // namespace

int main() {
  setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<std::string> bodies;
  for (int i = 0; i < kRange; i++)
    bodies.push_back(body(i));
  const int reps = 5;

  // Registrations per second, on and off taking turns.
  std::printf("%-44s %12s %12s %8s\n", "", "memory", "state file", "ratio");
  for (int threads : {1, 16}) {
    std::vector<double> off, on;
    for (int r = 0; r < reps; r++) {
      auto m = mesh("");
      off.push_back(admitRate(*m, bodies, 0, 1000, threads));
      std::string p = fresh("reg");
      auto s = mesh(p);
      on.push_back(admitRate(*s, bodies, 0, 1000, threads));
      s.reset();
      drop(p);
    }
    std::printf("%-44s %12.0f %12.0f %8.3f\n",
                (std::string("registrations/s, ") +
                 (threads == 1 ? "one at a time" : "16 at once") + " (1,000 new, median of 5)")
                    .c_str(),
                median(off), median(on), median(on) / median(off));
  }

  // A full /16 in a file: all but the last 1,000 16 at once, then those one
  // at a time, to set beside the first 1,000's rate above.
  std::string full = fresh("full");
  double fill, last;
  {
    auto s = mesh(full);
    auto t0 = benchClock::now();
    admitRate(*s, bodies, 0, kRange - 1000, 16);
    fill = seconds(benchClock::now() - t0);
    last = admitRate(*s, bodies, kRange - 1000, 1000, 1);
  }
  std::printf("%-44s %12s %12.1f\n", "filling 64,533 nodes 16 at once, s", "", fill);
  std::printf("%-44s %12s %12.0f\n", "registrations/s, one at a time, last 1,000", "", last);
  struct stat st {};
  stat(full.c_str(), &st);
  std::printf("%-44s %12s %12.0f\n", "file bytes per node (65,533 nodes)", "",
              double(st.st_size) / kRange);

  // The start from it.
  std::vector<double> starts;
  for (int r = 0; r < reps; r++) {
    auto t = benchClock::now();
    auto s = mesh(full);
    starts.push_back(seconds(benchClock::now() - t));
    if (s->nodes.size() != size_t(kRange)) fatal("not all loaded");
  }
  std::printf("%-44s %12s %12.3f\n", "start from 65,533 stored nodes, s (median of 5)", "",
              median(starts));
  drop(full);

  // A poll at 10,000 nodes, alternating batches: the ratio of each pair.
  {
    std::string p = fresh("poll");
    auto s = mesh(p);
    auto m = mesh("");
    admitRate(*s, bodies, 0, 10000, 16);
    admitRate(*m, bodies, 0, 10000, 16);
    // Pairs of 2,000 polls, taking turns at going first.
    auto paired = [&](coordinator& m, coordinator& s, const char* what) {
      std::vector<double> off, on, ratio;
      for (int r = 0; r < 21; r++) {
        auto batch = [&](coordinator& c) {
          auto t = benchClock::now();
          for (int i = 0; i < 2000; i++)
            if (poll(c, query(i * 5)) != 200) fatal("poll refused");
          return seconds(benchClock::now() - t) / 2000 * 1e6;
        };
        double a, b;
        if (r % 2) {
          a = batch(m);
          b = batch(s);
        } else {
          b = batch(s);
          a = batch(m);
        }
        off.push_back(a);
        on.push_back(b);
        ratio.push_back(b / a);
      }
      std::printf("%-44s %12.2f %12.2f %8.3f\n", what, median(off), median(on), median(ratio));
    };
    paired(*m, *s, "poll at 10,000 nodes, us (paired, median 21)");
    // The same file after a restart: the table as the start loads it.
    s.reset();
    s = mesh(p);
    paired(*m, *s, "  the same, after a restart from the file");

    // Polls from 4 threads, calm and while 1,000 registrations of new nodes
    // (each a commit) arrive 16 at once.
    auto latencies = [&](coordinator& c, bool burst, int from = 0) {
      std::atomic<bool> done{false};
      std::vector<std::vector<double>> each(4);
      std::vector<std::thread> ts;
      for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
          for (int i = t; !done; i += 4) {
            auto at = benchClock::now();
            poll(c, query(i % 10000));
            each[t].push_back(seconds(benchClock::now() - at) * 1e6);
          }
        });
      if (burst) {
        admitRate(c, bodies, from, 1000, 16);
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      done = true;
      for (auto& t : ts)
        t.join();
      std::vector<double> all;
      for (auto& e : each)
        all.insert(all.end(), e.begin(), e.end());
      return percentile(all, 0.99);
    };
    // Three rounds of each, calm and burst taking turns; the median p99.
    std::vector<double> calmOff, calmOn, burstOff, burstOn;
    for (int r = 0; r < 3; r++) {
      calmOff.push_back(latencies(*m, false));
      calmOn.push_back(latencies(*s, false));
      burstOff.push_back(latencies(*m, true, 10000 + 1000 * r));
      burstOn.push_back(latencies(*s, true, 10000 + 1000 * r));
    }
    std::printf("%-44s %12.1f %12.1f\n", "poll p99 at 10,000 nodes, calm, us (median 3)",
                median(calmOff), median(calmOn));
    std::printf("%-44s %12.1f %12.1f\n", "poll p99, 1,000 registrations arriving, us",
                median(burstOff), median(burstOn));
    std::printf("%-44s %12.2f %12.2f\n", "  burst p99 / calm p99",
                median(burstOff) / median(calmOff), median(burstOn) / median(calmOn));
    s.reset();
    drop(p);
  }
}
