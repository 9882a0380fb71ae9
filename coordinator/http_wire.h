// The wire side of one exchange, between the request reader and the
// socket: a request read whole goes to the handler, and its reply gets the
// head it is sent with. The server and the ingress fuzzer both speak through
// it, so the fuzzer sees byte for byte what a client would.
#pragma once

#include <string>
#include <string_view>

#include "coordinator/http.h"
#include "coordinator/request_reader.h"

namespace tarvik {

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

// The reply that refuses a request with status; the connection ends after
// it. It says the status's words ("400 Bad Request"), then ": " and the
// detail when there is one; a body over the limit (413) says "request body
// too large".
outgoing refusal(int status, std::string_view detail = {});

// Splits a request target ("/path?query", or an absolute "http://host/path")
// into its percent-decoded path and raw query. False for a target that is not
// a path or holds a malformed escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The interim reply to "Expect: 100-continue".
constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace tarvik
