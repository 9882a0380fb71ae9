/*
 * Requests are built as whole strings, written to one blocking loopback socket, and replies are
 * cut off the front of a buffer kept in conn. Several requests may be sent before the first reply
 * is read; each readReply call then takes one reply, in the order they arrive. Bytes received
 * beyond it stay in c.in, with c.used marking where the next reply starts. A connection goes
 * through dial, then sendAll and readReply as often as needed, then hangUp.
 */
#include "bench/httpwire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/ascii.h"
#include "common/trim.h"

namespace tarvik {

namespace {

Error sysError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

headParse parseReplyHead(std::string_view buf, replyHead& out) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return headParse::incomplete;
  // Keeps the last header's "\r\n", so the find in the loop below succeeds for every line. A head
  // with no headers gives eol + 2 == head.size() and the loop does not run.
  std::string_view head = buf.substr(0, end + 2);
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ')
    return headParse::bad;
  int code = 0;
  auto [p, ec] = std::from_chars(status.data() + 9, status.data() + 12, code);
  // The code must fill all three characters: "20x" parses as 20 but stops at the x, so it is
  // refused.
  if (ec != std::errc() || p != status.data() + 12) return headParse::bad;

  bool haveLength = false;
  size_t length = 0;
  for (size_t at = eol + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    if (!startsWithIgnoringCase(line, "content-length:")) continue;
    std::string_view v = trimBlanks(line.substr(15));
    auto [q, lec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (lec != std::errc() || q != v.data() + v.size()) return headParse::bad;
    haveLength = true;
  }
  // A 304 has no body, whatever length it names.
  if (code == 304) haveLength = true, length = 0;
  if (!haveLength) return headParse::bad;
  out = {code, end + 4, length};
  return headParse::ok;
}

Error dial(uint16_t port, conn& c, int timeoutSec) {
  // The old descriptor is overwritten, not closed, so a conn still in use needs hangUp first.
  c = conn{};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  timeval tv{timeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is made before close, which may change errno.
    Error err = sysError("connect");
    close(fd);
    return err;
  }
  c.fd = fd;
  return Error();
}

Error sendAll(conn& c, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that ends
    // the process.
    ssize_t n = send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("send");
    data.remove_prefix(size_t(n));
  }
  return Error();
}

Error readReply(conn& c, int& status, std::string* body) {
  replyHead h;
  for (;;) {
    // Parsing comes before recv, so a pipelined reply already buffered is returned without
    // touching the socket.
    headParse r = parseReplyHead(std::string_view(c.in).substr(c.used), h);
    if (r == headParse::bad) return Error("malformed reply");
    size_t have = c.in.size() - c.used;
    if (r == headParse::ok && have >= h.headLen + h.bodyLen) break;
    // Drop what earlier replies took before the buffer grows again.
    if (c.used > 0) {
      c.in.erase(0, c.used);
      c.used = 0;
    }
    // Large bodies come in big reads, but never more than 1 MiB of fresh
    // buffer at a time: resize zero-fills it.
    size_t want = 64 * 1024;
    // Asks for what is still missing, within 64 KiB and 1 MiB: 100 missing bytes still ask for 64
    // KiB, 3 MiB ask for 1 MiB.
    if (r == headParse::ok) want = std::clamp(h.headLen + h.bodyLen - have, want, size_t(1) << 20);
    size_t old = c.in.size();
    c.in.resize(old + want);
    ssize_t n = recv(c.fd, c.in.data() + old, want, 0);
    // Cuts the buffer back to the bytes that came, also on failure, so no zero fill is ever
    // parsed.
    c.in.resize(old + size_t(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("recv");
    if (n == 0) return Error("connection closed");
  }
  status = h.status;
  if (body) body->assign(c.in, c.used + h.headLen, h.bodyLen);
  c.used += h.headLen + h.bodyLen;
  return Error();
}

void hangUp(conn& c) {
  if (c.fd >= 0) close(c.fd);
  c = conn{};
}

std::string getRequest(std::string_view path, std::string_view headers) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += headers;
  r += "\r\n";
  return r;
}

std::string postRequest(std::string_view path, std::string_view body) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace tarvik
