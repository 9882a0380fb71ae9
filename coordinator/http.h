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

#include "common/error.h"
#include "common/json.h"
#include "coordinator/request_reader.h"

namespace tarvik {

struct httpRequest {
  std::string_view method;
  std::string_view path;      // percent-decoded
  std::string_view rawQuery;  // as sent, without the "?"
  std::string_view body;
  std::string_view remoteAddr;   // transport peer, "host:port" with an IPv6 host in brackets
  std::string_view ifNoneMatch;  // the If-None-Match fields, joined by ", "; empty when none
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
  std::string etag;  // with its quotes; no ETag header when empty
  std::string text;  // the body's own bytes
  // Bytes shared with other replies (a snapshot's table); holding the pointer
  // keeps them alive until the reply is written, long after the lock is gone.
  std::shared_ptr<const void> keep;
  uint64_t keepVersion = 0;       // the table version that keep holds, when it holds a view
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
size_t bodySize(const httpResponse& r);

// What goes back for one request: the reply, the head sent before its body,
// and whether the connection stays open after it.
struct outgoing {
  httpResponse reply;
  std::string head;
  bool withBody = true;  // false for a reply to HEAD
  bool keepAlive = true;
};

// Runs the handler on a request read whole, seen from remoteAddr. A target
// that is not a path is answered 400, and a handler that throws 500, each
// ending the connection.
outgoing answer(const httpHandler& handler, const parsedRequest& req, std::string_view remoteAddr);

// The reply to a request the reader refused; the connection ends after it.
outgoing refusal(int status, std::string_view message);

// The interim reply to "Expect: 100-continue".
constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// Splits a request target ("/path?query", or an absolute "http://host/path")
// into its percent-decoded path and raw query. False for a target that is not
// a path or holds a malformed escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The first value of key in a query string, decoded as query strings are
// ("+" is a blank, "%XX" a byte); a pair with a malformed escape is skipped.
// Empty when the key is absent.
std::string queryParam(std::string_view rawQuery, std::string_view key);

// Splits "host:port" or "[host]:port" into its parts. On failure returns the
// reason ("address X: missing port in address"), with host and port untouched.
Error splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// The path escaped for a Location header: reserved characters and bytes
// outside printable ASCII as "%XX", "/" kept.
std::string escapePath(std::string_view path);

}  // namespace tarvik
