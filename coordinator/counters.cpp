/*
 * Turns the status, path and coding of requests into counter bumps; the gzip totals sit apart, in
 * atomics only the free functions reach.
 */
#include "coordinator/counters.h"

namespace tarvik {

namespace {

std::atomic<uint64_t> gzipPieces{0};
std::atomic<uint64_t> gzipNanoseconds{0};

}  // namespace

void meshCounters::registrationRefused(int status) {
  // The status is the index, so 413 bumps refused[413]; a negative one, or 600 and above, is
  // dropped.
  if (status >= 0 && size_t(status) < kStatusCodes) bump(refused[size_t(status)]);
}

void meshCounters::polled(const httpResponse& reply, bool withBody) {
  switch (reply.status) {
    case 200: {
      bool gzip = !reply.contentEncoding.empty();
      bump(gzip ? pollsGzip : pollsIdentity);
      if (withBody) bump(gzip ? gzipBytes : identityBytes, bodySize(reply));
      return;
    }
    case 304:
      return bump(pollsNotModified);
    case 404:
      return bump(pollsUnknown);
    default:
      return bump(pollsOther);
  }
}

void meshCounters::refusedByServer(std::string_view path, int status) {
  if (path == "/register") registrationRefused(status);
  // Even a 404 counts as other here, where polled would count it as unknown.
  if (path == "/poll") bump(pollsOther);
}

void countGzipPieces(size_t pieces, std::chrono::steady_clock::duration took) {
  // Two separate adds: a reader between them sees pieces without their time.
  bump(gzipPieces, pieces);
  bump(gzipNanoseconds,
       uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
}

uint64_t gzipPiecesMade() {
  return gzipPieces.load(std::memory_order_relaxed);
}

double gzipPieceSeconds() {
  return double(gzipNanoseconds.load(std::memory_order_relaxed)) / 1e9;
}

}  // namespace tarvik
