// What the coordinator tells Prometheus: counters bumped where things happen,
// and the page that GET /metrics on the -metrics listener answers with.
//
// Counting costs a poll nothing it would notice: a counter is a relaxed
// atomic add, outside the coordinator lock and under no lock of its own, and
// every poll bumps one or two. Gauges (nodes, free addresses, the epoch,
// connections by state, bytes held) are read only when the page is built,
// at each scrape: the table's under the coordinator lock for a moment, the
// connections' by one walk of the mesh listener's table. The metrics
// listener's own connection, the scraper's, is in no figure.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/http.h"
#include "coordinator/router.h"

namespace tarvik {

struct coordinator;
struct connTable;

inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// Status codes are below this.
constexpr size_t kStatusCodes = 600;

// One coordinator's counters; never lowered.
struct meshCounters {
  // Registrations answered 200, of a node new to the table and of a known
  // one; and those refused, by status, whether by the handler or, for a
  // request the server read the target of, by the server itself (a body
  // past its bound is 413).
  std::atomic<uint64_t> admitted{0}, reregistered{0};
  std::array<std::atomic<uint64_t>, kStatusCodes> refused{};
  // Polls by their answer: 200 by coding, 304, 404, and anything else
  // (refused by the server, or a status the handler does not give today).
  std::atomic<uint64_t> pollsIdentity{0}, pollsGzip{0}, pollsNotModified{0}, pollsUnknown{0},
      pollsOther{0};
  // Body bytes of the polls answered 200, by coding.
  std::atomic<uint64_t> identityBytes{0}, gzipBytes{0};
  // Nodes the reaper removed.
  std::atomic<uint64_t> reaped{0};

  void registrationRefused(int status);
  // A poll's reply; withBody is false for HEAD, whose body is not sent.
  void polled(const httpResponse& reply, bool withBody);
  // A request the server refused itself (http_server.h's refusalSeen).
  void refusedByServer(std::string_view path, int status);
};

// Gzip pieces of entry blocks made, and the time spent making them, in the
// whole process (blocks belong to no one coordinator); never lowered.
void countGzipPieces(size_t pieces, std::chrono::steady_clock::duration took);

// The page: every figure of c and of the mesh listener's connection table,
// and the process's, in the text exposition format.
std::string metricsPage(coordinator& c, connTable& mesh);

// Connections the -metrics listener serves at once: a scraper or two keep
// one each. Its other limits are the mesh listener's; a capacity of its own
// keeps a flood of that port from taking the mesh's descriptors.
constexpr size_t kMetricsConnections = 16;

// The routes of the -metrics listener: "/metrics" (GET or HEAD; any other
// method is answered 405 with the methods allowed) and "/healthz".
std::vector<route> metricsRoutes(coordinator& c, connTable& mesh);

// This build's version (the package's, given to the build) and the Debian
// name of the architecture it was built for.
std::string_view buildVersion();
std::string_view buildArch();

}  // namespace tarvik
