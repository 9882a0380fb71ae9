/*
 * Runs a small HTTP server on a background thread and builds the replies that tests feed through
 * it. The constructor opens the listening socket before starting the thread, which accepts one
 * connection at a time, reads one whole request, records it and sends what the handler returns.
 * The recorded requests are shared with the test's thread under a mutex, and an atomic flag ends
 * the loops. The remaining functions build snapshot, gzip and chunked bodies, or find a port with
 * no listener.
 */
#include "agent/http_server_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "common/json.h"

namespace tarvik::testing {

namespace {

// The port is left at zero, so the kernel picks a free one and servers running side by side do not
// collide; portOf reads it back.
int listenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits up to 100 ms for `fd` to become readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hangup or socket error also counts as readable, so the read that follows gets to report it.
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

fakeServer::fakeServer(std::function<fakeReply(const fakeRequest&)> handler)
    : handler_(std::move(handler)) {
  listenFd_ = listenLoopback(16);
  port = portOf(listenFd_);
  thread_ = std::thread([this] { serve(); });
}

fakeServer::~fakeServer() {
  // The flag must be set before the join. The thread polls for at most 100 ms at a time, so it
  // soon sees it, and the socket is closed only once nobody polls it.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string fakeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::vector<fakeRequest> fakeServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void fakeServer::serve() {
  while (!stop_) {
    if (!readable(listenFd_)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void fakeServer::handle(int fd) {
  std::string in;
  size_t headEnd = std::string::npos;
  size_t want = 0;
  char buf[65536];
  while (!stop_) {
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string lower = in.substr(0, headEnd);
        for (char& c : lower)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("\r\ncontent-length:");
        // 17 is the length of the searched text, line break included; strtoul skips the blanks
        // after it. Without the header `want` stays 0 and the request ends with its head.
        if (cl != std::string::npos) want = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      }
    }
    // The 4 is the blank line's "\r\n\r\n": a 50-byte head with a 10-byte body is complete at 64
    // bytes.
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
    if (!readable(fd)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A client that leaves before its request is complete gets no reply and is not recorded.
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  if (stop_) return;

  fakeRequest req;
  req.head = in.substr(0, headEnd);
  req.body = in.substr(headEnd + 4, want);
  size_t sp1 = req.head.find(' ');
  size_t sp2 = req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // Recorded before the handler runs, so a test holding the reply finds its request; the lock is
    // released first, so the handler may call requests() itself.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  fakeReply reply = handler_(req);
  std::string out = "HTTP/1.1 " + reply.status + "\r\n" + reply.headers;
  if (reply.headers.find("Transfer-Encoding:") == std::string::npos)
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + reply.body;
  for (size_t off = 0; off < out.size();) {
    // MSG_NOSIGNAL turns a client's early hangup into an error here instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

fakeReply snapshotReply(long epoch, int peers) {
  MeshSnapshot snap;
  snap.Epoch = epoch;
  snap.HubAllowedIPs = {"100.96.0.0/16"};
  for (int i = 0; i < peers; ++i) {
    Peer p;
    p.Name = "peer-" + std::to_string(i);
    p.PublicKey = "key-" + std::to_string(i);
    // The index is the last octet, so the addresses are well formed for up to 256 peers.
    p.OverlayIP = "100.96.1." + std::to_string(i) + "/32";
    p.AllowedIPs = {p.OverlayIP};
    p.Endpoints = {"203.0.113." + std::to_string(i) + ":51820"};
    snap.Peers.push_back(p);
  }
  fakeReply r;
  r.body = toJSON(snap) + "\n";
  return r;
}

std::string gzipped(std::string_view text, size_t times) {
  // One copy deflated on its own, ended by a sync flush: it refers to
  // nothing before it, so the same bytes stand for every copy.
  z_stream z{};
  // Negative window bits give raw deflate data, as the gzip header and trailer are added by hand
  // below.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string copy(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(copy.data());
  z.avail_out = static_cast<uInt>(copy.size());
  // The flush ends on a byte boundary without marking a final block, which lets copies be joined
  // end to end.
  deflate(&z, Z_SYNC_FLUSH);
  copy.resize(copy.size() - z.avail_out);
  deflateEnd(&z);

  const uLong one = crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size());
  uLong crc = 0;
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  out.reserve(out.size() + copy.size() * times + 10);
  for (size_t i = 0; i < times; i++) {
    out += copy;
    // Derives the checksum of the joined text from the two checksums and the second length,
    // without reading the text again.
    crc = crc32_combine64(crc, one, z_off64_t(text.size()));
  }
  // An empty final block of fixed codes, then the CRC and the length
  // modulo 2^32, little-endian.
  out += {'\x03', '\x00'};
  const uint64_t size = uint64_t(text.size()) * times;
  for (int i = 0; i < 4; i++)
    out += char((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; i++)
    out += char((size >> (8 * i)) & 0xff);
  return out;
}

// Sizes are in hexadecimal: "hello" in chunks of 2 becomes
// "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n". An empty body gives the closing chunk alone.
// `chunk` must not be zero, or the loop would not advance.
std::string chunked(std::string_view body, size_t chunk) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string_view piece = body.substr(at, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Closing the socket gives the port back, so it stays unused only until someone else binds it.
int closedPort() {
  int fd = listenLoopback(1);
  int port = portOf(fd);
  ::close(fd);
  return port;
}

}  // namespace tarvik::testing
