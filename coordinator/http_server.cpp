#include "coordinator/http_server.h"

#include <netdb.h>
#include <sched.h>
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
#include <vector>

#include "common/digits.h"
#include "common/fdio.h"
#include "common/log.h"
#include "coordinator/proxy_header.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace tarvik {

// Replies being written that hold a view of the table, oldest first, so
// that the slowest of them can be ended when superseded views pile up.
struct replyFlights {
  struct flight {
    const void* view;
    asio::any_io_executor ex;  // the connection's strand
    std::weak_ptr<tcp::socket> sock;
  };
  std::mutex mu;
  std::map<uint64_t, flight> bySeq;
  uint64_t next = 0;
};

struct httpServer {
  asio::io_context ioc;  // first member: destroyed last, after everything that uses it
  std::vector<tcp::acceptor> acceptors;
  httpHandler handler;
  replyBudget budget;
  // Shared with the connections, whose frames may outlive the server's
  // other members when the event loop is torn down.
  std::shared_ptr<replyFlights> flights = std::make_shared<replyFlights>();
  uint16_t port = 0;
  std::mutex joinMu;
  std::vector<std::thread> threads;

  explicit httpServer(unsigned threads) : ioc(int(threads)) {}
  ~httpServer() { stopHTTP(*this); }
};

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

// Writes and empties bufs.
asio::awaitable<bool> writeAll(tcp::socket& sock, std::vector<asio::const_buffer>& bufs) {
  if (bufs.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(sock, bufs, use);
  bufs.clear();
  co_return !ec;
}

// Sends bytes [begin, end) of file by reference to its pages, waiting for
// room in the socket as often as needed.
asio::awaitable<bool> sendFile(tcp::socket& sock, int file, size_t begin, size_t end) {
  error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t at = off_t(begin);
  while (size_t(at) < end) {
    ssize_t n = ::sendfile(sock.native_handle(), file, &at, end - size_t(at));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, use);
      if (wec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> writeReply(tcp::socket& sock, const outgoing& o) {
  // Header and body go out in gather writes; a snapshot's shared blocks are
  // sent from where they lie, never copied into this reply, and those in
  // memory files are not even copied into the socket (sendfile).
  const httpResponse& r = o.reply;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(r.slices.size() + 2);
  bufs.push_back(asio::buffer(o.head));
  if (o.withBody) {
    if (r.slices.empty()) bufs.push_back(asio::buffer(r.text));
    for (const auto& s : r.slices) {
      if (s.file >= 0) {
        if (!co_await writeAll(sock, bufs) || !co_await sendFile(sock, s.file, s.begin, s.end))
          co_return false;
        continue;
      }
      const char* from = s.from ? s.from : r.text.data();
      bufs.push_back(asio::buffer(from + s.begin, s.end - s.begin));
    }
  }
  co_return co_await writeAll(sock, bufs);
}

// After a reply that ends the connection: stop sending, then read and drop
// what the client still sends, so that closing does not reset the
// connection before the client has read the reply.
asio::awaitable<void> lingeringClose(tcp::socket& sock) {
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  char junk[16 * 1024];
  size_t total = 0;
  while (total < maxBodyBytes) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(junk), use);
    if (ec) break;
    total += n;
  }
  sock.close(ignored);
}

// Keeps a reply that holds a view of the table on the server's list while
// it is being written.
struct flightTicket {
  std::shared_ptr<replyFlights> flights;
  uint64_t seq = 0;

  flightTicket(httpServer& s, const void* view, const std::shared_ptr<tcp::socket>& sock)
      : flights(s.flights) {
    std::lock_guard lock(flights->mu);
    seq = flights->next++;
    flights->bySeq.emplace(seq, replyFlights::flight{view, sock->get_executor(), sock});
  }
  ~flightTicket() {
    std::lock_guard lock(flights->mu);
    flights->bySeq.erase(seq);
  }
};

// Superseded versions of the table live on only for replies still being
// written, so one client that never reads could otherwise pin a version per
// change it sat through. Past the budget, every reply of the oldest version
// still held has its connection closed, which frees that version; replies
// of the newest version held are never touched, so a slow reader of the
// current mesh keeps its connection however long it takes.
void enforceBudget(httpServer& s) {
  if (!s.budget.heldBytes || s.budget.heldBytes() <= s.budget.limit) return;
  replyFlights& f = *s.flights;
  std::lock_guard lock(f.mu);
  if (f.bySeq.empty()) return;
  const void* oldest = f.bySeq.begin()->second.view;
  if (oldest == f.bySeq.rbegin()->second.view) return;
  for (auto it = f.bySeq.begin(); it != f.bySeq.end();) {
    if (it->second.view != oldest) {
      ++it;
      continue;
    }
    asio::post(it->second.ex, [w = it->second.sock] {
      if (auto sock = w.lock()) {
        // Reset, not a graceful close: what the kernel still holds of the
        // reply is dropped with it.
        error_code ignored;
        sock->set_option(asio::socket_base::linger(true, 0), ignored);
        sock->close(ignored);
      }
    });
    it = f.bySeq.erase(it);
  }
}

asio::awaitable<void> session(httpServer& s, std::shared_ptr<tcp::socket> sock) {
  error_code ec;
  std::string remote;
  if (auto ep = sock->remote_endpoint(ec); !ec) remote = endpointText(ep);
  // A TLS terminator on this host names the client in a PROXY header; from
  // anywhere else such a header is only a malformed request.
  requestReader reader(isLoopbackPeer(remote));
  for (;;) {
    switch (reader.advance()) {
      case requestReader::step::needMore: {
        std::span<char> room = reader.space();
        auto [rec, n] = co_await sock->async_read_some(asio::buffer(room.data(), room.size()), use);
        if (rec) co_return;  // closed, reset, or the server stopping
        reader.received(n);
        break;
      }

      case requestReader::step::sendContinue: {
        auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(continueReply), use);
        if (wec) co_return;
        break;
      }

      case requestReader::step::refused: {
        outgoing o = refusal(reader.status(), reader.message());
        if (co_await writeReply(*sock, o)) co_await lingeringClose(*sock);
        co_return;
      }

      case requestReader::step::ready: {
        const std::string& peer = reader.proxySource().empty() ? remote : reader.proxySource();
        outgoing o = answer(s.handler, reader.request(), peer);
        {
          std::optional<flightTicket> ticket;
          if (o.reply.keep) ticket.emplace(s, o.reply.keep.get(), sock);
          enforceBudget(s);
          if (!co_await writeReply(*sock, o)) co_return;
        }
        if (!o.keepAlive) co_return co_await lingeringClose(*sock);
        reader.next();
        break;
      }
    }
  }
}

asio::awaitable<void> acceptLoop(httpServer& s, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  // A run of failures is logged once, at its first; and a run that starts
  // within a minute of the last line is not, so that a server short of
  // descriptors, which accepts and fails by turns, cannot flood the log.
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  for (;;) {
    // Each connection runs on a strand of its own, so that another thread
    // may close it (enforceBudget) without racing its coroutine.
    auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(s.ioc), use);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      auto now = std::chrono::steady_clock::now();
      if (backoff.count() == 0 && (!lastLogged || now - *lastLogged >= std::chrono::minutes(1))) {
        logLine("http: accept: " + inSentence(ec.message()) + " (retrying)");
        lastLogged = now;
      }
      // Out of descriptors or memory: wait a little for connections to
      // close instead of spinning, and go on.
      backoff =
          std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      pause.expires_after(backoff);
      co_await pause.async_wait(use);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto sock = std::make_shared<tcp::socket>(std::move(accepted));
    error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    // Whatever a connection throws ends that connection alone.
    asio::co_spawn(sock->get_executor(), session(s, sock), [](std::exception_ptr) {});
  }
}

Error parsePort(const std::string& port, uint16_t& out) {
  if (isDecimal(port)) {
    if (uint64_t v = decimalValue(port, 65536); port.size() <= 5 && v <= 65535) {
      out = uint16_t(v);
      return Error();
    }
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
  if (Error err = parsePort(port, portNum)) return err;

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

Error startHTTP(std::string_view listen, httpHandler handler, unsigned threads,
                std::shared_ptr<httpServer>& out, replyBudget budget) {
  // sendfile has no flag to keep a reset connection from raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  threads = std::max(threads, 1u);
  auto s = std::make_shared<httpServer>(threads);
  s->handler = std::move(handler);
  s->budget = std::move(budget);
  if (Error err = bindListen(*s, listen.empty() ? std::string_view(":80") : listen)) return err;
  for (auto& a : s->acceptors)
    asio::co_spawn(s->ioc, acceptLoop(*s, a), asio::detached);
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
