#include "coordinator/http_server.h"

#include <netdb.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace tarvik {

struct httpServer {
  asio::io_context ioc;  // first member: destroyed last, after everything that uses it
  std::vector<tcp::acceptor> acceptors;
  httpHandler handler;
  uint16_t port = 0;
  std::mutex joinMu;
  std::vector<std::thread> threads;

  explicit httpServer(unsigned threads) : ioc(int(threads)) {}
  ~httpServer() { stopHTTP(*this); }
};

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Unknown";
}

// The system's reason as it reads inside a sentence ("address already in use").
std::string reasonText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

std::string_view sv(beast::string_view s) {
  return std::string_view(s.data(), s.size());
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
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

asio::awaitable<bool> writeReply(tcp::socket& sock, const httpResponse& r, unsigned version,
                                 bool keepAlive, bool head) {
  std::string h = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  h += reason(r.status);
  h += "\r\n";
  if (!r.contentType.empty()) h += "Content-Type: " + r.contentType + "\r\n";
  if (!r.location.empty()) h += "Location: " + r.location + "\r\n";
  if (r.nosniff) h += "X-Content-Type-Options: nosniff\r\n";
  h += "Content-Length: " + std::to_string(bodySize(r)) + "\r\n";
  if (!keepAlive) {
    h += "Connection: close\r\n";
  } else if (version == 10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";

  // Header and body go out in gather writes; a snapshot's shared blocks are
  // sent from where they lie, never copied into this reply, and those in
  // memory files are not even copied into the socket (sendfile).
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(r.slices.size() + 2);
  bufs.push_back(asio::buffer(h));
  if (!head) {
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

asio::awaitable<void> refuse(tcp::socket& sock, int status, std::string_view message) {
  co_await writeReply(sock, errorReply(status, message), 11, false, false);
  co_await lingeringClose(sock);
}

enum class readFault { none, gone, malformed, headerTooLarge, bodyTooLarge };

readFault classify(const error_code& ec) {
  if (!ec) return readFault::none;
  if (ec == http::error::header_limit) return readFault::headerTooLarge;
  if (ec == http::error::body_limit) return readFault::bodyTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message)
    return readFault::gone;
  if (ec.category() == http::make_error_code(http::error::bad_target).category())
    return readFault::malformed;
  return readFault::gone;  // reset, closed, or the server stopping
}

// Answers a request that could not be read, and ends the connection.
asio::awaitable<void> answerFault(tcp::socket& sock, readFault f) {
  switch (f) {
    case readFault::malformed:
      co_return co_await refuse(sock, 400, "400 Bad Request");
    case readFault::headerTooLarge:
      co_return co_await refuse(sock, 431, "431 Request Header Fields Too Large");
    case readFault::bodyTooLarge:
      co_return co_await refuse(sock, 413, "request body too large");
    default:
      co_return;
  }
}

asio::awaitable<void> session(httpServer& s, tcp::socket sock) {
  error_code ec;
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = endpointText(ep);
  beast::flat_buffer buf;
  std::string path, rawQuery;

  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(maxBodyBytes);
    auto [hec, hn] = co_await http::async_read_header(sock, buf, p, use);
    if (readFault f = classify(hec); f != readFault::none) co_return co_await answerFault(sock, f);

    auto& req = p.get();
    unsigned version = req.version();
    if (version / 10 != 1) co_return co_await refuse(sock, 505, "505 HTTP Version Not Supported");
    if (version >= 11 && req.find(http::field::host) == req.end())
      co_return co_await refuse(sock, 400, "400 Bad Request: missing required Host header");
    if (auto expect = req.find(http::field::expect); expect != req.end()) {
      if (!iequals(sv(expect->value()), "100-continue"))
        co_return co_await refuse(sock, 417, "417 Expectation Failed");
      // The client waits for this before it sends the body.
      if (!p.is_done() && version >= 11) {
        static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(cont), use);
        if (wec) co_return;
      }
    }
    if (!p.is_done()) {
      auto [bec, bn] = co_await http::async_read(sock, buf, p, use);
      if (readFault f = classify(bec); f != readFault::none)
        co_return co_await answerFault(sock, f);
    }
    if (!splitTarget(sv(req.target()), path, rawQuery))
      co_return co_await refuse(sock, 400, "400 Bad Request");

    httpRequest view;
    view.method = sv(req.method_string());
    view.path = path;
    view.rawQuery = rawQuery;
    view.body = req.body();
    view.remoteAddr = remote;
    httpResponse reply = s.handler(view);

    bool keepAlive = req.keep_alive();
    bool head = req.method() == http::verb::head;
    if (!co_await writeReply(sock, reply, version, keepAlive, head)) co_return;
    if (!keepAlive) co_return co_await lingeringClose(sock);
    // An idle connection should not keep the room a large body once took.
    if (buf.size() == 0 && buf.capacity() > 64 * 1024) buf.shrink_to_fit();
  }
}

asio::awaitable<void> acceptLoop(httpServer& s, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors or memory: wait a little for connections to
      // close instead of spinning, and go on.
      backoff =
          std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      pause.expires_after(backoff);
      co_await pause.async_wait(use);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, session(s, std::move(sock)), asio::detached);
  }
}

Error parsePort(const std::string& port, uint16_t& out) {
  if (!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit)) {
    if (port.size() <= 5 && std::stoul(port) <= 65535) {
      out = uint16_t(std::stoul(port));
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
    return Error("listen tcp " + shown + ": socket: " + reasonText(ec));
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) a.set_option(asio::ip::v6_only(false), ec);
  if (a.bind(ep, ec); ec) return Error("listen tcp " + shown + ": bind: " + reasonText(ec));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error("listen tcp " + shown + ": listen: " + reasonText(ec));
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
    std::string shown = ":" + std::to_string(portNum);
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
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      std::string why = gai_strerror(rc);
      if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
      return Error("listen tcp: lookup " + host + ": " + why);
    }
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
                std::shared_ptr<httpServer>& out) {
  // sendfile has no flag to keep a reset connection from raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  threads = std::max(threads, 1u);
  auto s = std::make_shared<httpServer>(threads);
  s->handler = std::move(handler);
  if (Error err = bindListen(*s, listen.empty() ? std::string_view(":80") : listen)) return err;
  for (auto& a : s->acceptors)
    asio::co_spawn(s->ioc, acceptLoop(*s, a), asio::detached);
  for (unsigned i = 0; i < threads; i++)
    s->threads.emplace_back([p = s.get()] { p->ioc.run(); });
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
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace tarvik
