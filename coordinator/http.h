// The small view of an HTTP exchange that handlers see: a request with its
// decoded path and raw query, and a reply made of owned and shared bytes.
// Nothing here knows about sockets, so handlers are tested by calling them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tarvik {

struct httpRequest {
  std::string_view method;
  std::string_view path;      // percent-decoded
  std::string_view rawQuery;  // as sent, without the "?"
  std::string_view body;
  std::string_view remoteAddr;      // transport peer, "host:port" with an IPv6 host in brackets
  std::string_view ifNoneMatch;     // the If-None-Match fields, joined by ", "; empty when none
  std::string_view acceptEncoding;  // the Accept-Encoding fields, joined by ", "; empty when none
};

// One run of body bytes: [begin, end) of the memory file `file` when it is
// not -1 (sent from there without being copied), else of the bytes at from,
// which are static or held by keep, else of the reply's own text.
struct bodySlice {
  const char* from = nullptr;
  size_t begin = 0;
  size_t end = 0;
  int file = -1;
};

struct httpResponse {
  int status = 200;
  std::string contentType;
  bool nosniff = false;
  std::string location;
  std::string allow;            // the methods a 405 names; no Allow header when empty
  std::string etag;             // with its quotes; no ETag header when empty
  std::string contentEncoding;  // "gzip" for a gzip body; no header when empty
  bool varyCoding = false;      // the body's coding follows the request's Accept-Encoding
  std::string text;             // the body's own bytes
  // Bytes shared with other replies; holding the pointer keeps them alive
  // until the reply is written, long after any lock is gone. keepVersion
  // tells their versions apart: the server's reply budget ends the replies
  // of the oldest first.
  std::shared_ptr<const void> keep;
  uint64_t keepVersion = 0;
  std::vector<bodySlice> slices;  // the body in order; when empty the body is text alone
};

using httpHandler = std::function<httpResponse(const httpRequest&)>;

// The error reply: plain text, nosniff, the message and one line feed.
httpResponse errorReply(int status, std::string_view message);

// The success reply: the record as the writer encodes it and one line feed.
template <class Record>
void writeJSON(httpResponse& w, const Record& r) {
  w.status = 200;
  w.contentType = "application/json";
  w.text.clear();
  w.slices.clear();
  w.keep.reset();
  appendJSON(w.text, r);
  w.text += '\n';
}

// The health reply: "ok" with no line feed.
httpResponse healthReply();

// 304 Not Modified with the tag, and no body.
httpResponse notModified(std::string etag);

// Whether an If-None-Match value names etag, a strong tag with its quotes:
// "*", or a list of tags one of which has the same opaque text, weak ("W/")
// or not. A value that is not such a list names nothing.
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view etag);

// The length of the body.
inline size_t bodySize(const httpResponse& r) {
  if (r.slices.empty()) return r.text.size();
  size_t n = 0;
  for (const auto& s : r.slices)
    n += s.end - s.begin;
  return n;
}

// The first value of key in a query string, decoded as query strings are
// ("+" is a blank, "%XX" a byte); a pair with a malformed escape is skipped.
// Empty when the key is absent.
std::string queryParam(std::string_view rawQuery, std::string_view key);

// The path escaped for a Location header: reserved characters and bytes
// outside printable ASCII as "%XX", "/" kept.
std::string escapePath(std::string_view path);

}  // namespace tarvik
