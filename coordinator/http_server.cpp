#include "coordinator/http_server.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/digits.h"
#include "common/error.h"
#include "common/log.h"
#include "coordinator/http_wire.h"
#include "coordinator/proxy_header.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace tarvik {

namespace {

// One client connection: its socket and what the connection table knows of it.
struct connection {
  tcp::socket sock;
  connRecord rec;
  // Bytes the client had not yet acknowledged at the last look at a reply
  // since its writer last moved; -1 before the first. Touched on the strand
  // only.
  int unacked = -1;
  explicit connection(tcp::socket s) : sock(std::move(s)) {}
};

// Closes a connection from any thread: on its own strand, so that its
// coroutine never races the close, and it sees the close as an error of
// whatever it waits for and ends.
void closeSoon(const std::shared_ptr<connection>& c, bool reset) {
  asio::post(c->sock.get_executor(), [c, reset] {
    error_code ignored;
    // Reset, not a graceful close: what the kernel still holds of the
    // reply is dropped with it.
    if (reset) c->sock.set_option(asio::socket_base::linger(true, 0), ignored);
    c->sock.close(ignored);
  });
}

void closeRecord(connRecord& r, bool reset) {
  if (auto c = std::static_pointer_cast<connection>(r.owner.lock())) closeSoon(c, reset);
}

// Bytes of the connection's socket the client has not acknowledged; -1
// when the socket cannot say.
int unackedBytes(connection& c) {
  int unacked = -1;
  if (::ioctl(c.sock.native_handle(), SIOCOUTQ, &unacked) != 0) return -1;
  return unacked;
}

// A reply being written, looked at on its connection's strand at every
// sweep. The writer sees no progress while the kernel's buffers are full,
// however fast the client reads them; the socket's own queue of bytes the
// client has not acknowledged does. The first look after the writer last
// moved takes the queue as it is then, without counting it as progress
// (what was in flight when the writer stopped is acknowledged within a
// round trip, and so within a sweep); a queue shorter at a later look is
// progress, which starts the limits again; one that is not, a whole send
// limit after the writer last moved, is a client that takes nothing, and
// the reply is given up: at the limit, give or take a sweep.
void checkRecord(connRecord& r, connTable& table) {
  auto c = std::static_pointer_cast<connection>(r.owner.lock());
  if (!c) return;
  asio::post(c->sock.get_executor(), [c, &table] {
    const httpLimits& limits = table.limits;
    if (c->rec.state() != connState::write) return;
    int unacked = unackedBytes(*c);
    int64_t now = nowMs();
    if (c->unacked < 0 || (unacked >= 0 && unacked < c->unacked)) {
      if (c->unacked >= 0) c->rec.set(connState::write, now);
      c->unacked = unacked;
      return;
    }
    if (now - c->rec.since() < limits.send.count()) return;
    table.counted(closeReason::send);
    error_code ignored;
    c->sock.set_option(asio::socket_base::linger(true, 0), ignored);
    c->sock.close(ignored);
  });
}

// The writer took bytes: the reply moves.
void progressed(connection& c) {
  c.rec.set(connState::write, nowMs());
  c.unacked = -1;
}

}  // namespace

// Replies being written that hold shared bytes, by the version of those
// bytes, so that those of the oldest version can be ended when the budget is
// passed.
struct replyFlights {
  struct flight {
    std::weak_ptr<connection> conn;
    bool closing = false;
  };
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, flight> byVersion;  // (version, ticket)
  uint64_t next = 0;
  size_t closing = 0;  // flights reset and not yet done
};

// What the sessions share with the server; they hold it, since their frames
// may outlive the server's other members when the event loop is torn down.
struct serverShared {
  explicit serverShared(httpLimits limits) : conns(limits) {}
  connTable conns;
  replyFlights flights;
};

struct httpServer {
  asio::io_context ioc;  // first member: destroyed last, after everything that uses it
  std::vector<tcp::acceptor> acceptors;
  httpHandler handler;
  refusalSeen refused;
  replyBudget budget;
  std::shared_ptr<serverShared> shared;
  uint16_t port = 0;
  std::mutex joinMu;
  std::vector<std::thread> threads;

  httpServer(unsigned threads, httpLimits limits)
      : ioc(int(threads)), shared(std::make_shared<serverShared>(limits)) {}
  ~httpServer() { stopHTTP(*this); }
};

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes and empties bufs, marking the connection's progress at each piece
// the socket takes.
asio::awaitable<bool> writeAll(connection& c, std::vector<asio::const_buffer>& bufs) {
  if (bufs.empty()) co_return true;
  size_t seen = 0;
  auto progress = [&c, &seen](const error_code& ec, size_t done) -> size_t {
    if (done > seen) progressed(c), seen = done;
    return ec ? 0 : 64 * 1024;
  };
  auto [ec, n] = co_await asio::async_write(c.sock, bufs, progress, kUse);
  bufs.clear();
  co_return !ec;
}

// Sends bytes [begin, end) of file by reference to its pages, waiting for
// room in the socket as often as needed.
asio::awaitable<bool> sendFile(connection& c, int file, size_t begin, size_t end) {
  off_t at = off_t(begin);
  while (size_t(at) < end) {
    ssize_t n = ::sendfile(c.sock.native_handle(), file, &at, end - size_t(at));
    if (n > 0) {
      progressed(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, kUse);
      if (wec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> writeReply(connection& c, const outgoing& o) {
  // Header and body go out in gather writes; shared bytes are sent from
  // where they lie, never copied into this reply, and those in memory files
  // are not even copied into the socket (sendfile).
  const httpResponse& r = o.reply;
  progressed(c);
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(r.slices.size() + 2);
  bufs.push_back(asio::buffer(o.head));
  if (o.withBody) {
    if (r.slices.empty()) bufs.push_back(asio::buffer(r.text));
    for (const auto& s : r.slices) {
      if (s.file >= 0) {
        if (!co_await writeAll(c, bufs) || !co_await sendFile(c, s.file, s.begin, s.end))
          co_return false;
        continue;
      }
      const char* from = s.from ? s.from : r.text.data();
      bufs.push_back(asio::buffer(from + s.begin, s.end - s.begin));
    }
  }
  co_return co_await writeAll(c, bufs);
}

// Writes a reply with its own bytes counted while it is written; past their
// bound, stalled replies make way.
asio::awaitable<bool> writeOwnReply(connTable& table, connection& c, const outgoing& o) {
  table.holdReply(c.rec, o.head.capacity() + o.reply.text.capacity());
  table.trimReplies(nowMs(), closeRecord);
  bool done = co_await writeReply(c, o);
  table.holdReply(c.rec, 0);
  co_return done;
}

// Reads what has come into the reader; false once the connection is closed,
// reset, or closed by the server.
asio::awaitable<bool> readSome(connection& c, requestReader& reader) {
  std::span<char> room = reader.space();
  auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(room.data(), room.size()), kUse);
  if (ec) co_return false;  // the end of the stream among them
  reader.received(n);
  co_return true;
}

// After a reply that ends the connection: stop sending, then read and drop
// what the client still sends, so that closing does not reset the
// connection before the client has read the reply. The connection table
// ends this after its linger limit; here it ends after lingerBytes.
asio::awaitable<void> lingeringClose(connTable& table, connection& c, size_t lingerBytes) {
  error_code ignored;
  c.rec.set(connState::linger, nowMs());
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  // Dropped bytes need no buffer of the connection's own.
  thread_local char junk[16 * 1024];
  size_t total = 0;
  while (total < lingerBytes) {
    auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_read, kUse);
    if (wec) break;
    error_code ec;
    size_t n = c.sock.read_some(asio::buffer(junk), ec);
    if (wouldBlock(ec)) continue;
    if (ec) break;
    total += n;
  }
  if (total >= lingerBytes) table.counted(closeReason::linger);
  c.sock.close(ignored);
}

// Tells the server's owner of a request refused after its target was read.
void seeRefusal(const refusalSeen& refused, const requestReader& reader) {
  std::string path, rawQuery;
  if (splitTarget(reader.request().target, path, rawQuery)) refused(path, reader.status());
}

// Keeps a reply that holds shared bytes on the server's list while it is
// being written.
struct flightTicket {
  std::shared_ptr<serverShared> shared;
  std::pair<uint64_t, uint64_t> key;
  // The reply's hold on its shared bytes, let go before a reset reply stops
  // counting as one still letting go.
  std::shared_ptr<const void> keep;

  flightTicket(std::shared_ptr<serverShared> sh, uint64_t version,
               const std::shared_ptr<connection>& c, std::shared_ptr<const void> hold)
      : shared(std::move(sh)), keep(std::move(hold)) {
    replyFlights& f = shared->flights;
    std::lock_guard lock(f.mu);
    key = {version, f.next++};
    f.byVersion.emplace(key, replyFlights::flight{c, false});
  }
  ~flightTicket() {
    replyFlights& f = shared->flights;
    bool wasClosing;
    {
      std::lock_guard lock(f.mu);
      auto it = f.byVersion.find(key);
      wasClosing = it->second.closing;
      f.byVersion.erase(it);
    }
    keep.reset();
    if (wasClosing) {
      std::lock_guard lock(f.mu);
      f.closing--;
    }
  }
  flightTicket(const flightTicket&) = delete;
  flightTicket& operator=(const flightTicket&) = delete;
};

// Old versions of shared bytes live on only for replies still being
// written, so one client that never reads could otherwise pin a version per
// change it sat through. Past the budget, every reply of the oldest version
// still held has its connection reset, which frees that version; replies of
// the newest version held are never touched, so a slow reader of the
// current bytes keeps its connection however long it takes. While replies
// already reset are still letting go of their bytes, nothing more is reset:
// those are about to come back.
void enforceBudget(httpServer& s) {
  if (!s.budget.heldBytes || s.budget.heldBytes() <= s.budget.limit) return;
  replyFlights& f = s.shared->flights;
  std::lock_guard lock(f.mu);
  if (f.byVersion.empty() || f.closing > 0) return;
  uint64_t oldest = f.byVersion.begin()->first.first;
  if (oldest == f.byVersion.rbegin()->first.first) return;
  for (auto it = f.byVersion.begin(); it != f.byVersion.end() && it->first.first == oldest; ++it) {
    it->second.closing = true;
    f.closing++;
    s.shared->conns.counted(closeReason::replyBudget);
    if (auto c = it->second.conn.lock()) closeSoon(c, true);
  }
}

// Leaves the connection table when the session's frame goes, even one that
// never ran because the server stopped first.
struct enrollment {
  std::shared_ptr<serverShared> shared;
  std::shared_ptr<connection> conn;

  enrollment(std::shared_ptr<serverShared> sh, std::shared_ptr<connection> c)
      : shared(std::move(sh)), conn(std::move(c)) {
    shared->conns.add(conn->rec);
  }
  enrollment(enrollment&& o) noexcept = default;
  ~enrollment() {
    if (conn) shared->conns.remove(conn->rec);
  }
};

asio::awaitable<void> session(httpServer& s, enrollment e) {
  connection& c = *e.conn;
  connTable& table = e.shared->conns;
  const httpLimits& limits = table.limits;
  error_code ec;
  std::string remote;
  if (auto ep = c.sock.remote_endpoint(ec); !ec) remote = endpointText(ep);
  // A TLS terminator on this host names the client in a PROXY header; from
  // anywhere else such a header is only a malformed request.
  requestReader reader(isLoopbackPeer(remote));
  for (;;) {
    switch (reader.advance()) {
      case requestReader::step::needMore: {
        connState state = c.rec.state();
        if (state == connState::head && reader.inBody()) c.rec.set(connState::body, nowMs());
        if (!co_await readSome(c, reader)) co_return;
        // The first byte of a request on a kept-alive connection starts the
        // head's time limit.
        if (state == connState::idle) c.rec.set(connState::head, nowMs());
        table.hold(c.rec, reader.heldBytes());
        table.trimPartial(closeRecord);
        break;
      }

      case requestReader::step::sendContinue: {
        auto [wec, wn] = co_await asio::async_write(c.sock, asio::buffer(kContinueReply), kUse);
        if (wec) co_return;
        break;
      }

      case requestReader::step::refused: {
        {
          if (s.refused) seeRefusal(s.refused, reader);
          outgoing o = refusal(reader.status(), reader.message());
          // Nothing more is read as a request: the reader's bytes go now,
          // not after the lingering close.
          reader.release();
          table.hold(c.rec, 0);
          if (!co_await writeOwnReply(table, c, o)) co_return;
        }
        co_return co_await lingeringClose(table, c, limits.lingerBytes);
      }

      case requestReader::step::ready: {
        bool keepAlive;
        {
          const std::string& peer = reader.proxySource().empty() ? remote : reader.proxySource();
          outgoing o = answer(s.handler, reader.request(), peer);
          keepAlive = o.keepAlive;
          // The request is answered: what it held goes before the reply is
          // written, and only bytes of a request still arriving count.
          reader.next();
          table.hold(c.rec, reader.holdsBytes() ? reader.heldBytes() : 0);
          // The reply and the shared bytes it holds go as soon as it is
          // written: a lingering close holds neither.
          std::optional<flightTicket> ticket;
          if (o.reply.keep)
            ticket.emplace(e.shared, o.reply.keepVersion, e.conn, std::move(o.reply.keep));
          enforceBudget(s);
          if (!co_await writeOwnReply(table, c, o)) co_return;
        }
        if (!keepAlive) {
          reader.release();
          table.hold(c.rec, 0);
          co_return co_await lingeringClose(table, c, limits.lingerBytes);
        }
        c.rec.set(reader.holdsBytes() ? connState::head : connState::idle, nowMs());
        break;
      }
    }
  }
}

// Ends connections past their time limits, and replies past the budget when
// no new reply came to notice it.
asio::awaitable<void> sweepLoop(httpServer& s) {
  const httpLimits& l = s.shared->conns.limits;
  auto tick = std::min({l.head, l.body, l.idle, l.send, l.stall, l.linger}) / 4;
  tick = std::clamp(tick, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(kUse);
    if (ec) co_return;
    int64_t now = nowMs();
    connTable& table = s.shared->conns;
    table.sweep(now, closeRecord, [&table](connRecord& r) { checkRecord(r, table); });
    s.shared->conns.trimReplies(now, closeRecord);
    enforceBudget(s);
    if (s.shared->conns.floodOver()) malloc_trim(0);
  }
}

bool outOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

asio::awaitable<void> acceptLoop(httpServer& s, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  connTable& table = s.shared->conns;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  // A run of failures is logged once, at its first; and a run that starts
  // within a minute of the last line is not, so that a server short of
  // descriptors, which accepts and fails by turns, cannot flood the log.
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  for (;;) {
    // Each connection runs on a strand of its own, so that another thread
    // may close it (time limits, room, the budget) without racing its
    // coroutine.
    auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(s.ioc), kUse);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      auto now = std::chrono::steady_clock::now();
      if (backoff.count() == 0 && (!lastLogged || now - *lastLogged >= std::chrono::minutes(1))) {
        logLine("http: accept: " + inSentence(ec.message()) + " (retrying)");
        lastLogged = now;
      }
      // Out of descriptors: the clients waiting to be accepted come before
      // those the server holds, so some of those go.
      if (outOfDescriptors(ec)) table.makeRoom(nowMs(), closeRecord, true);
      // Wait a little for connections to close instead of spinning, and go
      // on.
      backoff =
          std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      pause.expires_after(backoff);
      co_await pause.async_wait(kUse);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto c = std::make_shared<connection>(std::move(accepted));
    error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    // The lingering close reads at once what is there, and sendfile writes
    // at once what fits.
    c->sock.non_blocking(true, ignored);
    c->sock.native_non_blocking(true, ignored);
    c->rec.owner = c;
    c->rec.set(connState::head, nowMs());
    enrollment e(s.shared, c);
    table.makeRoom(nowMs(), closeRecord);
    // Whatever a connection throws ends that connection alone.
    asio::co_spawn(c->sock.get_executor(), session(s, std::move(e)), [](std::exception_ptr) {});
  }
}

// A port number, or the name of a TCP service.
Error resolvePort(const std::string& port, uint16_t& out) {
  if (isDecimal(port)) {
    if (parsePort(port, out)) return Error();
    return Error("listen tcp: address " + port + ": invalid port");
  }
  if (servent* se = getservbyname(port.c_str(), "tcp")) {
    out = ntohs(uint16_t(se->s_port));
    return Error();
  }
  return Error("listen tcp: lookup tcp/" + port + ": unknown port");
}

Error openAcceptor(httpServer& s, const tcp::endpoint& ep, bool dualStack,
                   const std::string& shown) {
  error_code ec;
  tcp::acceptor a(s.ioc);
  if (a.open(ep.protocol(), ec); ec)
    return Error("listen tcp " + shown + ": socket: " + inSentence(ec.message()));
  // A socket that refuses either option would listen other than asked (not
  // again at once after a restart, or on IPv6 alone), so the listen fails;
  // for the dual-stack socket the caller then falls back to IPv4.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return Error("listen tcp " + shown + ": setsockopt: " + inSentence(ec.message()));
  if (dualStack) {
    if (a.set_option(asio::ip::v6_only(false), ec); ec)
      return Error("listen tcp " + shown + ": setsockopt: " + inSentence(ec.message()));
  }
  if (a.bind(ep, ec); ec)
    return Error("listen tcp " + shown + ": bind: " + inSentence(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error("listen tcp " + shown + ": listen: " + inSentence(ec.message()));
  s.port = a.local_endpoint(ec).port();
  s.acceptors.push_back(std::move(a));
  return Error();
}

Error bindListen(httpServer& s, std::string_view listen) {
  std::string host, port;
  if (Error err = splitHostPort(listen, host, port)) return err.wrap("listen tcp: ");
  uint16_t portNum = 0;
  if (Error err = resolvePort(port, portNum)) return err;

  if (host.empty()) {
    std::string shown = ":";
    shown += std::to_string(portNum);
    // All IPv6 and IPv4 addresses on one socket; IPv4 alone where the
    // machine has no IPv6.
    Error err = openAcceptor(s, tcp::endpoint(tcp::v6(), portNum), true, shown);
    if (!err) return err;
    s.acceptors.clear();
    return openAcceptor(s, tcp::endpoint(tcp::v4(), portNum), false, shown);
  }

  error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return Error("listen tcp: lookup " + host + ": " + inSentence(gai_strerror(rc)));
    // An IPv4 address of the name first, as a dual-stack client would expect.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    tcp::endpoint ep;
    std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(res);
    addr = ep.address();
  }
  tcp::endpoint ep(addr, portNum);
  return openAcceptor(s, ep, false, endpointText(ep));
}

}  // namespace

Error startHTTP(std::string_view listen, httpHandler handler, unsigned threads, replyBudget budget,
                httpLimits limits, std::shared_ptr<httpServer>& out, refusalSeen refused) {
  // sendfile has no flag to keep a reset connection from raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  threads = std::max(threads, 1u);
  auto s = std::make_shared<httpServer>(threads, limits);
  s->handler = std::move(handler);
  s->refused = std::move(refused);
  s->budget = std::move(budget);
  if (Error err = bindListen(*s, listen.empty() ? std::string_view(":80") : listen)) return err;
  for (auto& a : s->acceptors)
    asio::co_spawn(s->ioc, acceptLoop(*s, a), asio::detached);
  asio::co_spawn(s->ioc, sweepLoop(*s), asio::detached);
  for (unsigned i = 0; i < threads; i++)
    s->threads.emplace_back([p = s.get()] {
      // An exception out of a completion handler ends that handler, not
      // the thread or the process; the loop goes on with the rest.
      for (;;) {
        try {
          p->ioc.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("http: ") + e.what());
        } catch (...) {
          logLine("http: unknown exception");
        }
      }
    });
  out = std::move(s);
  return Error();
}

uint16_t httpPort(const httpServer& s) {
  return s.port;
}

size_t httpConnections(httpServer& s) {
  return s.shared->conns.open();
}

size_t httpCapacity(const httpServer& s) {
  return s.shared->conns.capacity;
}

connTable& httpTable(httpServer& s) {
  return s.shared->conns;
}

size_t httpStalledReplies(httpServer& s) {
  return s.shared->conns.stalled(nowMs());
}

void waitHTTP(httpServer& s) {
  std::lock_guard lock(s.joinMu);
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
}

void stopHTTP(httpServer& s) {
  s.ioc.stop();
  waitHTTP(s);
}

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) logLine("http: setrlimit: " + errnoText(errno));
  }
}

}  // namespace tarvik
