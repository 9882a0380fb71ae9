// A small blocking HTTP/1.1 client for driving the coordinator over
// loopback: keep-alive connections, pipelined requests, replies framed by
// Content-Length (the only framing the coordinator and nginx use here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

struct replyHead {
  int status = 0;
  size_t headLen = 0;  // status line and headers, blank line included
  size_t bodyLen = 0;
};

enum class headParse { incomplete, ok, bad };

// Reads the head of the first reply in buf. bad for a malformed status line
// or a reply without a Content-Length (chunked replies are not read here)
// but a 304, which has no body.
headParse parseReplyHead(std::string_view buf, replyHead& out);

struct conn {
  int fd = -1;
  std::string in;  // bytes read but not yet taken by a reply
  size_t used = 0;
};

// Connects to 127.0.0.1:port. Every send and receive on the connection gives
// up after timeoutSec, so no caller can hang on a stalled server.
Error dial(uint16_t port, conn& c, int timeoutSec = 10);
Error sendAll(conn& c, std::string_view data);
// Reads one whole reply. The body is stored in *body when body is not null.
Error readReply(conn& c, int& status, std::string* body = nullptr);
void hangUp(conn& c);

// A GET of path; headers, when given, are further header lines, each ended
// by "\r\n".
std::string getRequest(std::string_view path, std::string_view headers = {});
std::string postRequest(std::string_view path, std::string_view body);

}  // namespace tarvik
