// What every connection of the HTTP server is doing and since when, so that
// one periodic sweep ends those that overstay their time limit, and so that
// the server can choose whom to close when it runs short of descriptors or
// of memory for requests still arriving. No sockets here: the server says
// how a chosen connection is closed.
//
// A server on the Internet meets clients that open connections and never
// finish a request, send a body a byte at a time, or never read their reply.
// Each of those holds a descriptor and memory for as long as it is let, so
// every state a connection can wait in has a limit, and the limits, the
// number of connections and the bytes of unfinished requests are all bounded.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarvik {

struct httpLimits {
  // A request head must be whole this long after its first byte (or after
  // accept, for a connection's first request): a head is a few hundred bytes,
  // and trickling bytes must not keep a connection alive.
  std::chrono::milliseconds head{10'000};
  // A body must arrive whole this long after its head: the largest allowed
  // body takes 30 s only below 35 KB/s.
  std::chrono::milliseconds body{30'000};
  // A keep-alive connection with no request in it closes after this long:
  // far above the agents' 15 s poll period, so an agent that polls on time
  // keeps one connection poll after poll.
  std::chrono::milliseconds idle{75'000};
  // A reply whose client takes no byte of it for this long is given up; a
  // slow reader that keeps taking bytes is never cut by it. Progress is read
  // off the socket's own queue, as the kernel's buffers hide it from writes:
  // the queue at the sweep's first look after the writer last moved,
  // compared with the queue at each look after it.
  std::chrono::milliseconds send{30'000};
  // A reply whose client has taken nothing for this long is stalled: it may
  // be closed to make room, after the connections that cost nobody anything,
  // and it goes first when replies hold too much. A poll's reply leaves in
  // milliseconds, and a slow reader's socket queue shrinks between looks.
  std::chrono::milliseconds stall{5'000};
  // After a reply that ends the connection, what the client still sends is
  // read and dropped for at most this long or lingerBytes, so that the
  // reply is not lost to a reset, and then the connection closes.
  std::chrono::milliseconds linger{2'000};
  size_t lingerBytes = 64 * 1024;
  // Connections served at once; 0 takes three quarters of the open-files
  // limit less a reserve (the rest is for the table's memory files).
  size_t connections = 0;
  // The bytes all requests still arriving may hold together: a flood of
  // almost complete 1 MiB bodies costs at most this much, and the thousands
  // of connections of such a flood less than as much again. Honest requests
  // are a few hundred bytes and arrive whole at once. A request answered no
  // longer counts: between requests a connection holds no buffer.
  size_t partialBytes = size_t(32) << 20;
  // The bytes replies being written hold of their own (their heads and the
  // bodies they do not share; shared snapshot bytes have the reply budget of
  // http_server.h): past it the stalled ones are reset, oldest stall first.
  // Honest replies hold a few hundred bytes each, and a redirect at most
  // kMaxLocationBytes twice.
  size_t replyBytes = size_t(32) << 20;
};

// The connections a server may hold with the open-files limit it has now.
size_t connectionsForFileLimit();

// What a connection waits for, in the order in which the server gives them
// up when it runs short: a connection that has had its reply costs nobody
// anything, an idle one costs its client a new handshake, a reply stalled
// for `stall` is one its client is not reading, and of the requests still
// arriving the one waited for longest is the least likely to be an honest
// client's. A reply that moves is never closed for room.
enum class connState : uint8_t {
  linger,  // after the last reply: dropping what the client still sends
  idle,    // between requests on a keep-alive connection
  head,    // a request head not yet whole (or nothing yet, after accept)
  body,    // a request body not yet whole
  write,   // a request being answered
};
constexpr size_t kConnStates = 5;
constexpr std::array<std::string_view, kConnStates> kConnStateNames = {"linger", "idle", "head",
                                                                       "body", "write"};

// Why the server closed a connection on its own, named after the limit that
// ended it: a state's time limit (a reply's is the send limit), the
// capacity (makeRoom), the bytes of unfinished requests (trimPartial) or of
// replies' own (trimReplies), or the reply budget of http_server.h. A
// connection its client closed, or that ended after its reply, is none of
// these.
enum class closeReason : uint8_t {
  head,
  body,
  idle,
  send,
  linger,
  capacity,
  partialBytes,
  replyBytes,
  replyBudget,
};
constexpr size_t kCloseReasons = 9;
constexpr std::array<std::string_view, kCloseReasons> kCloseReasonNames = {
    "head",     "body",          "idle",        "send",        "linger",
    "capacity", "partial_bytes", "reply_bytes", "reply_budget"};

// Milliseconds on the monotonic clock, the time base of the marks.
int64_t nowMs();

// One connection, owned by the server's session for it.
struct connRecord {
  std::weak_ptr<void> owner;  // what the server closes
  // The state and the time it began (or, while writing, the last progress),
  // in one word so that a sweep never reads the one without the other.
  std::atomic<uint64_t> mark{0};
  // Bytes the connection's request reader holds for a request still
  // arriving, and those its reply being written holds of its own.
  std::atomic<size_t> held{0};
  std::atomic<size_t> replyHeld{0};
  // Guarded by the table's lock.
  bool closing = false;
  size_t slot = 0;

  void set(connState s, int64_t ms) {
    mark.store(uint64_t(s) << 56 | (uint64_t(ms) & ((uint64_t(1) << 56) - 1)),
               std::memory_order_relaxed);
  }
  connState state() const { return connState(mark.load(std::memory_order_relaxed) >> 56); }
  int64_t since() const {
    return int64_t(mark.load(std::memory_order_relaxed) & ((uint64_t(1) << 56) - 1));
  }
};

// How a connection chosen here is to be closed: reset drops what the kernel
// still holds of a reply instead of sending it on.
using closeConnection = std::function<void(connRecord&, bool reset)>;

// A reply past its time limit: the server looks whether its client took
// bytes meanwhile, and either marks the progress or gives the reply up.
using checkReply = std::function<void(connRecord&)>;

struct connTable {
  explicit connTable(httpLimits limits);

  const httpLimits limits;
  const size_t capacity;

  std::mutex mu;
  std::vector<connRecord*> all;
  size_t closing = 0;  // chosen, and not yet removed by their sessions
  // Bytes held for requests still arriving by all connections together, and
  // the most they held since floodOver() last asked; bytes held by replies
  // being written.
  std::atomic<size_t> partial{0};
  std::atomic<size_t> peak{0};
  std::atomic<size_t> replies{0};
  // Connections the server closed, by reason; never lowered.
  std::array<std::atomic<uint64_t>, kCloseReasons> closed{};

  void counted(closeReason why) { closed[size_t(why)].fetch_add(1, std::memory_order_relaxed); }

  void add(connRecord& r);
  void remove(connRecord& r);

  // Sets r.held, and keeps the total in partial.
  void hold(connRecord& r, size_t bytes);
  // Sets r.replyHeld, and keeps the total in replies.
  void holdReply(connRecord& r, size_t bytes);

  // Closes every connection past its state's time limit at now. Every
  // reply being written is checked instead: whether its client took bytes
  // since the last look, or has taken none for the send limit.
  void sweep(int64_t now, const closeConnection& close, const checkReply& check);

  // Once the open connections not yet closing reach the capacity, closes
  // enough of them, in the order of connState (a stalled reply right after
  // the idle ones) and then longest waiting first, to leave room for a batch
  // of new ones. A reply that moves is never chosen. outOfFiles: the process
  // ran out of descriptors before the capacity was reached, and a batch goes
  // all the same.
  void makeRoom(int64_t now, const closeConnection& close, bool outOfFiles = false);

  // Once the requests still arriving hold more than partialBytes together,
  // closes those waited for longest until they hold well under it.
  void trimPartial(const closeConnection& close);

  // Once replies hold more than replyBytes together, resets the stalled
  // ones, oldest stall first, until they hold well under it; replies that
  // move are left to finish.
  void trimReplies(int64_t now, const closeConnection& close);

  // Whether unfinished requests held a large share of their bound since the
  // last call and hold little now: the moment to give freed memory back to
  // the system, which the allocator would otherwise keep after a flood.
  bool floodOver();

  // Open connections, and those of them not yet closing.
  size_t open();
  size_t active();
  // Replies not yet closing that are stalled at now, as makeRoom ranks them.
  size_t stalled(int64_t now);
  // Open connections by state, in the order of connState.
  std::array<size_t, kConnStates> byState();

 private:
  // trimPartial's and trimReplies' one mechanism: once total passes bound,
  // closes the connections for which held gives bytes, waited for longest
  // first, until total is well under bound.
  template <typename Held>
  void trimOver(const std::atomic<size_t>& total, size_t bound, const closeConnection& close,
                closeReason why, Held held);
};

}  // namespace tarvik
