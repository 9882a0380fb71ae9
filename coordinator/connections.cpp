#include "coordinator/connections.h"

#include <sys/resource.h>

#include <ctime>

#include <algorithm>
#include <tuple>

namespace tarvik {

namespace {

// Descriptors kept for everything but connections and memory files: the
// listening sockets, the event loop's own, the log, and a margin so that a
// new client can always be accepted while others are being closed.
constexpr size_t kDescriptorReserve = 64;

// A server that runs out of room frees this share of its capacity at once,
// so that it does not choose and close one connection per accept.
constexpr size_t kRoomBatchShare = 32;

std::chrono::milliseconds limitOf(const httpLimits& l, connState s) {
  switch (s) {
    case connState::linger:
      return l.linger;
    case connState::idle:
      return l.idle;
    case connState::head:
      return l.head;
    case connState::body:
      return l.body;
    case connState::write:
      return l.send;
  }
  return l.idle;
}

// The order in which connections are closed for room; a reply that moves
// is not among them.
enum class roomRank : uint8_t { linger, idle, stalled, head, body, never };

roomRank rankOf(const httpLimits& l, connState s, int64_t since, int64_t now) {
  switch (s) {
    case connState::linger:
      return roomRank::linger;
    case connState::idle:
      return roomRank::idle;
    case connState::head:
      return roomRank::head;
    case connState::body:
      return roomRank::body;
    case connState::write:
      return now - since >= l.stall.count() ? roomRank::stalled : roomRank::never;
  }
  return roomRank::never;
}

// The limit whose time a connection in state s overstayed.
closeReason timeLimitOf(connState s) {
  switch (s) {
    case connState::linger:
      return closeReason::linger;
    case connState::idle:
      return closeReason::idle;
    case connState::head:
      return closeReason::head;
    case connState::body:
      return closeReason::body;
    case connState::write:
      return closeReason::send;
  }
  return closeReason::idle;
}

void chosen(connTable& t, connRecord& r, const closeConnection& close, closeReason why) {
  r.closing = true;
  t.closing++;
  t.counted(why);
  // A reply is reset: what the kernel holds of it would only go on
  // waiting for a client that does not read.
  close(r, r.state() == connState::write);
}

}  // namespace

size_t connectionsForFileLimit() {
  rlimit lim{};
  size_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
    files = lim.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(lim.rlim_cur);
  // A quarter goes to the table's memory files (makeBlock).
  size_t usable = files - files / 4;
  return usable > 2 * kDescriptorReserve ? usable - kDescriptorReserve
                                         : std::max<size_t>(usable / 2, 1);
}

int64_t nowMs() {
  // The coarse clock: a few milliseconds of resolution are plenty for
  // limits of seconds, and it costs a fraction of the precise one, read
  // several times a request.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

connTable::connTable(httpLimits l)
    : limits(l), capacity(l.connections ? l.connections : connectionsForFileLimit()) {}

void connTable::add(connRecord& r) {
  std::lock_guard lock(mu);
  r.slot = all.size();
  all.push_back(&r);
}

void connTable::remove(connRecord& r) {
  hold(r, 0);
  holdReply(r, 0);
  std::lock_guard lock(mu);
  all[r.slot] = all.back();
  all[r.slot]->slot = r.slot;
  all.pop_back();
  if (r.closing) closing--;
}

void connTable::hold(connRecord& r, size_t bytes) {
  size_t before = r.held.exchange(bytes, std::memory_order_relaxed);
  if (bytes >= before) {
    size_t now = partial.fetch_add(bytes - before, std::memory_order_relaxed) + bytes - before;
    size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  } else {
    partial.fetch_sub(before - bytes, std::memory_order_relaxed);
  }
}

void connTable::holdReply(connRecord& r, size_t bytes) {
  size_t before = r.replyHeld.exchange(bytes, std::memory_order_relaxed);
  if (bytes >= before) {
    replies.fetch_add(bytes - before, std::memory_order_relaxed);
  } else {
    replies.fetch_sub(before - bytes, std::memory_order_relaxed);
  }
}

void connTable::sweep(int64_t now, const closeConnection& close, const checkReply& check) {
  std::lock_guard lock(mu);
  for (connRecord* r : all) {
    if (r->closing) continue;
    uint64_t mark = r->mark.load(std::memory_order_relaxed);
    auto state = connState(mark >> 56);
    int64_t since = int64_t(mark & ((uint64_t(1) << 56) - 1));
    if (state == connState::write) {
      check(*r);
      continue;
    }
    if (now - since < limitOf(limits, state).count()) continue;
    r->closing = true;
    closing++;
    counted(timeLimitOf(state));
    close(*r, false);
  }
}

void connTable::makeRoom(int64_t now, const closeConnection& close, bool outOfFiles) {
  std::lock_guard lock(mu);
  size_t active = all.size() - closing;
  size_t batch = std::max<size_t>(capacity / kRoomBatchShare, 1);
  if (active < capacity && !outOfFiles) return;
  size_t want = active >= capacity ? active - capacity + batch : batch;
  using candidate = std::tuple<roomRank, int64_t, connRecord*>;
  std::vector<candidate> order;
  order.reserve(all.size());
  for (connRecord* r : all) {
    if (r->closing) continue;
    int64_t since = r->since();
    roomRank rank = rankOf(limits, r->state(), since, now);
    if (rank != roomRank::never) order.emplace_back(rank, since, r);
  }
  want = std::min(want, order.size());
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(want), order.end());
  for (size_t i = 0; i < want; i++)
    chosen(*this, *std::get<2>(order[i]), close, closeReason::capacity);
}

template <typename Held>
void connTable::trimOver(const std::atomic<size_t>& total, size_t bound,
                         const closeConnection& close, closeReason why, Held held) {
  if (total.load(std::memory_order_relaxed) <= bound) return;
  std::lock_guard lock(mu);
  size_t now = total.load(std::memory_order_relaxed);
  if (now <= bound) return;
  // Down to seven eighths, so that the next few reads or replies do not
  // bring it back at once.
  size_t excess = now - bound / 8 * 7;
  // The candidates with what each would free, waited for longest first.
  std::vector<std::tuple<int64_t, size_t, connRecord*>> order;
  for (connRecord* r : all) {
    if (r->closing) continue;
    if (size_t bytes = held(*r)) order.emplace_back(r->since(), bytes, r);
  }
  std::sort(order.begin(), order.end());
  size_t freed = 0;
  for (auto& [since, bytes, r] : order) {
    if (freed >= excess) break;
    freed += bytes;
    chosen(*this, *r, close, why);
  }
}

void connTable::trimPartial(const closeConnection& close) {
  trimOver(partial, limits.partialBytes, close, closeReason::partialBytes,
           [](const connRecord& r) -> size_t {
             connState s = r.state();
             return s == connState::head || s == connState::body ? r.held.load() : 0;
           });
}

void connTable::trimReplies(int64_t now, const closeConnection& close) {
  trimOver(replies, limits.replyBytes, close, closeReason::replyBytes,
           [this, now](const connRecord& r) -> size_t {
             return rankOf(limits, r.state(), r.since(), now) == roomRank::stalled
                        ? r.replyHeld.load()
                        : 0;
           });
}

bool connTable::floodOver() {
  size_t now = partial.load(std::memory_order_relaxed);
  if (peak.load(std::memory_order_relaxed) < limits.partialBytes / 4 ||
      now > limits.partialBytes / 16)
    return false;
  peak.store(now, std::memory_order_relaxed);
  return true;
}

size_t connTable::open() {
  std::lock_guard lock(mu);
  return all.size();
}

size_t connTable::active() {
  std::lock_guard lock(mu);
  return all.size() - closing;
}

size_t connTable::stalled(int64_t now) {
  std::lock_guard lock(mu);
  return size_t(std::count_if(all.begin(), all.end(), [&](connRecord* r) {
    return !r->closing && rankOf(limits, r->state(), r->since(), now) == roomRank::stalled;
  }));
}

std::array<size_t, kConnStates> connTable::byState() {
  std::array<size_t, kConnStates> n{};
  std::lock_guard lock(mu);
  for (connRecord* r : all)
    n[size_t(r->state())]++;
  return n;
}

}  // namespace tarvik
