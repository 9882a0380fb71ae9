// The HTTP/1.1 service: one coroutine per connection, keep-alive, requests
// read and bounded by request_reader.h, every connection held to the time
// limits and capacity of connections.h. Handlers see only the view of http.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "coordinator/connections.h"
#include "coordinator/http.h"

namespace tarvik {

struct httpServer;  // sockets, threads and the event loop, private to http_server.cpp

// Replies that hold shared bytes (httpResponse::keep), capped. The caller
// counts what such replies alone keep alive; past `limit` bytes of it, the
// connections of the replies holding the oldest keepVersion are reset, and
// those of the newest version held are never touched.
struct replyBudget {
  std::function<size_t()> heldBytes;  // none: no budget
  size_t limit = 0;
};

// Told of every request the server refused itself, without its handler
// (a body over its bound, a malformed head), once the request's target was
// read: the target's path, and the status of the refusal.
using refusalSeen = std::function<void(std::string_view path, int status)>;

// Binds listen ("host:port", "[v6]:port", ":port"; empty means ":80") and
// starts serving on `threads` threads. An empty host listens on every IPv4
// and IPv6 address. On failure the error names the address and the reason.
Error startHTTP(std::string_view listen, httpHandler handler, unsigned threads, replyBudget budget,
                httpLimits limits, std::shared_ptr<httpServer>& out, refusalSeen refused = {});

// The bound port (for a listen address with port 0).
uint16_t httpPort(const httpServer& s);

// Connections open now, and the most the server serves at once.
size_t httpConnections(httpServer& s);
size_t httpCapacity(const httpServer& s);
// The server's connection table: its connections' states, capacity and
// closes by reason.
connTable& httpTable(httpServer& s);
// Replies whose clients have taken nothing for the stall limit, not yet
// closed: those the server closes for room right after lingering and idle
// connections.
size_t httpStalledReplies(httpServer& s);

// Blocks for as long as the server runs.
void waitHTTP(httpServer& s);

// Stops serving, closes every connection and joins the threads.
void stopHTTP(httpServer& s);

// The CPUs this process may run on (at least one): a server pinned to one
// core gains nothing from more threads than that, and loses to their
// switching and to contention for the coordinator lock.
unsigned usableCPUs();

// Raises the soft limit of open files to the hard limit, so that many agents
// can keep their connections open; a refusal is logged and the limit stays.
void raiseFileLimit();

}  // namespace tarvik
