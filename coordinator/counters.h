// The coordinator's counters, bumped where things happen and read by the
// metrics page (metrics.h).
//
// Counting costs a poll nothing it would notice: a counter is a relaxed
// atomic add, outside the coordinator lock and under no lock of its own, and
// every poll bumps one or two.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coordinator/http.h"

namespace tarvik {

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

// Gzip pieces made so far, and the seconds spent making them.
uint64_t gzipPiecesMade();
double gzipPieceSeconds();

}  // namespace tarvik
