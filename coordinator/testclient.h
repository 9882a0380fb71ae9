// Test helper: a tiny raw HTTP/1.1 client over loopback sockets, so tests see
// the service's bytes exactly as they go over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

struct rawReply {
  int status = 0;    // 0 when no complete reply came
  std::string head;  // status line and headers, through the blank line
  std::string body;
};

// Connects to host ("127.0.0.1" or "::1") on port; -1 on failure. Reads give
// up after 20 s, so a server that never answers fails the test instead of
// hanging it. rcvbuf > 0 shrinks the receive buffer (a slow reader).
inline int dial(const char* host, uint16_t port, int rcvbuf = 0) {
  bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends everything it can; false once the peer stops taking bytes.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads more bytes into buf; false at the end of the stream or on a timeout.
inline bool readMore(int fd, std::string& buf) {
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, size_t(n));
  return true;
}

// Reads one reply from fd; bytes after it stay in buf for the next one. A
// reply to HEAD carries no body whatever its Content-Length says.
inline rawReply readReply(int fd, std::string& buf, bool headOnly = false) {
  rawReply r;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(fd, buf)) return r;
  r.head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  size_t length = 0;
  std::string lower;
  for (char c : r.head)
    lower += char(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos)
    length = std::stoul(lower.substr(at + 18));
  if (headOnly) length = 0;
  while (buf.size() < length)
    if (!readMore(fd, buf)) return r;
  r.body = buf.substr(0, length);
  buf.erase(0, length);
  r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

// One request on a connection of its own.
inline rawReply roundTrip(uint16_t port, std::string_view request, const char* host = "127.0.0.1") {
  int fd = dial(host, port);
  if (fd < 0) return rawReply{};
  std::string buf;
  sendAll(fd, request);
  rawReply r = readReply(fd, buf, request.starts_with("HEAD "));
  close(fd);
  return r;
}

// True when the peer closes the connection (after any bytes it still sends).
inline bool closedByPeer(int fd) {
  std::string ignored;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// What the client sees of a connection the server should end: every byte it
// still sends, whether it then ended (closed or reset) within `wait`, and
// whether by a reset, which drops what the server's kernel still held.
struct ending {
  long bytes = 0;
  bool ended = false;
  bool reset = false;
};

inline ending readUntilEnded(int fd, std::chrono::milliseconds wait) {
  timeval tv{long(wait.count() / 1000), long(wait.count() % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ending e;
  char chunk[65536];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      e.bytes += n;
      continue;
    }
    e.reset = n < 0 && errno == ECONNRESET;
    e.ended = n == 0 || e.reset;
    return e;
  }
}

}  // namespace tarvik
