// The soak benchmark's two halves (bench/soak runs them as two processes, so
// the server's memory is its own):
//
//   soak_coordinator serve -period-ms N -idle-ms N
//     the coordinator's routes, allocator and reaper on 127.0.0.1, with the
//     reaper's period and idle limit shortened; prints "port N" when ready.
//   soak_coordinator churn -port N -seconds N -nodes N -poll-ms N
//     N fake nodes on loopback, each registering under a fresh key, polling
//     for a random while and then going silent for good, so the reaper
//     removes it while the slot starts again with a new key.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/options.h"
#include "coordinator/coordinator.h"
#include "coordinator/http_server.h"
#include "coordinator/process_limits.h"
#include "coordinator/reaper.h"
#include "coordinator/router.h"
#include "coordinator/testclient.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: soak\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: soak\r\n\r\n";
}

int serve(int argc, char** argv) {
  int64_t periodMs = 1000, idleMs = 3000;
  const option options[] = {
      {"period-ms", "reaper period in milliseconds", &periodMs},
      {"idle-ms", "idle limit in milliseconds", &idleMs},
  };
  parseOptionsOrExit(argc, argv, options);
  // The join and reap lines would be most of the work; they go nowhere.
  FILE* devnull = std::fopen("/dev/null", "w");
  setLogFd(fileno(devnull));

  cidr overlay;
  if (Error err = parseOverlay("100.96.0.0/16", overlay)) fatal(err.message());
  coordinator c("soak", overlay, "", "");
  c.alloc.next();
  std::vector<route> routes = coordinatorRoutes(c);
  std::jthread reaperTask([&](std::stop_token stop) {
    reaper(c, std::chrono::milliseconds(periodMs), std::chrono::milliseconds(idleMs), stop);
  });
  raiseFileLimit();
  std::shared_ptr<httpServer> server;
  if (Error err = startHTTP(
          "127.0.0.1:0", [&routes](const httpRequest& r) { return dispatch(routes, r); }, 1, {}, {},
          server))
    fatal(err.message());
  std::printf("port %u\n", unsigned(httpPort(*server)));
  std::fflush(stdout);
  waitHTTP(*server);
  return 1;
}

struct slot {
  std::string key;
  std::string body;  // its registration
  std::chrono::steady_clock::time_point nextPoll, silentAt;
  bool registered = false;
};

int churn(int argc, char** argv) {
  int64_t port = 0, seconds = 600, nodes = 1000, pollMs = 2000;
  const option options[] = {
      {"port", "coordinator port on 127.0.0.1", &port},
      {"seconds", "how long to run", &seconds},
      {"nodes", "nodes alive at any time", &nodes},
      {"poll-ms", "poll interval of each node in milliseconds", &pollMs},
  };
  parseOptionsOrExit(argc, argv, options);
  if (port <= 0 || port > 65535 || seconds < 1 || seconds > 3600 || nodes < 1 || nodes > 20000 ||
      pollMs < 10)
    fatal("churn: options out of range");

  // Four connections, each serving a quarter of the slots in turn.
  constexpr int lanes = 4;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<uint64_t> joins{0}, polls{0}, faults{0};
  std::vector<std::jthread> threads;
  for (int lane = 0; lane < lanes; lane++) {
    threads.emplace_back([&, lane] {
      std::mt19937_64 rng(uint64_t(lane) * 7919 + 1);
      auto lifetime = [&] { return std::chrono::milliseconds(5000 + rng() % 25000); };
      std::vector<slot> slots(size_t(nodes / lanes + (lane < nodes % lanes)));
      uint64_t generation = 0;
      auto renew = [&](slot& s, std::chrono::steady_clock::time_point now) {
        s.key = "soak-" + std::to_string(lane) + "-" + std::to_string(generation++) + "-" +
                std::to_string(rng());
        // Names, endpoints and routes of varying sizes, so that the heap
        // sees many shapes come and go.
        RegisterRequest r{"soak", std::string(8 + rng() % 200, 'n'), s.key, {}, {}, 51820, "speed"};
        for (uint64_t i = rng() % 4; i > 0; i--)
          r.Endpoints.push_back("192.0.2." + std::to_string(rng() % 250) + ":51820");
        if (rng() % 3 == 0) r.Routes.push_back("10." + std::to_string(rng() % 250) + ".0.0/24");
        s.body = post("/register", toJSON(r));
        s.registered = false;
        s.nextPoll = now + std::chrono::milliseconds(rng() % uint64_t(pollMs));
        s.silentAt = now + lifetime();
      };
      for (auto& s : slots)
        renew(s, start);

      int fd = -1;
      std::string buf;
      while (std::chrono::steady_clock::now() < end) {
        auto now = std::chrono::steady_clock::now();
        auto soonest = now + 100ms;
        for (auto& s : slots) {
          if (now >= s.silentAt) renew(s, now);  // the old key goes silent for good
          if (now < s.nextPoll) {
            soonest = std::min(soonest, s.nextPoll);
            continue;
          }
          if (fd < 0) {
            fd = dial("127.0.0.1", uint16_t(port));
            buf.clear();
            if (fd < 0) {
              faults++;
              std::this_thread::sleep_for(100ms);
              break;
            }
          }
          std::string req = s.registered ? get("/poll?pubkey=" + s.key) : s.body;
          if (!sendAll(fd, req)) {
            close(fd);
            fd = -1;
            faults++;
            continue;
          }
          rawReply r = readReply(fd, buf);
          if (r.status == 200) {
            if (s.registered) {
              polls++;
            } else {
              joins++;
              s.registered = true;
            }
          } else {
            faults++;
            if (r.status == 0) {
              close(fd);
              fd = -1;
            }
            s.registered = false;  // reaped early or refused: register again
          }
          s.nextPoll = now + std::chrono::milliseconds(pollMs);
        }
        std::this_thread::sleep_until(std::min(soonest, end));
      }
      if (fd >= 0) close(fd);
    });
  }
  threads.clear();
  std::printf("churn: %llu registrations, %llu polls, %llu faults\n",
              (unsigned long long)joins.load(), (unsigned long long)polls.load(),
              (unsigned long long)faults.load());
  return faults.load() > (joins.load() + polls.load()) / 100 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc - 1, argv + 1);
  if (mode == "churn") return churn(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: %s serve|churn [options]\n", argv[0]);
  return 2;
}
