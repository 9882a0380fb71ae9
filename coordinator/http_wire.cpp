/*
 * Turns a parsed request into a reply ready for the wire. The target is split into a decoded path
 * and a raw query, the handler is run on a view of the request, and the status line and headers
 * are built from the response it returns. A target that can't be split never reaches the handler,
 * and an exception derived from std::exception becomes a 500; both end the connection.
 */
#include "coordinator/http_wire.h"

#include <exception>

#include "common/ascii.h"
#include "common/log.h"
#include "common/logsafe.h"
#include "common/query.h"

namespace tarvik {

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
  }
  return "Unknown";
}

// Optional fields appear only when set, and the blank line that ends the head is included. Any
// version but 10 is written as HTTP/1.1.
std::string replyHead(const httpResponse& r, unsigned version, bool keepAlive) {
  std::string h = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  h += reason(r.status);
  h += "\r\n";
  if (!r.contentType.empty()) h += "Content-Type: " + r.contentType + "\r\n";
  if (!r.location.empty()) h += "Location: " + r.location + "\r\n";
  if (!r.allow.empty()) h += "Allow: " + r.allow + "\r\n";
  if (r.nosniff) h += "X-Content-Type-Options: nosniff\r\n";
  if (!r.etag.empty()) h += "ETag: " + r.etag + "\r\n";
  if (!r.contentEncoding.empty()) h += "Content-Encoding: " + r.contentEncoding + "\r\n";
  if (r.varyCoding) h += "Vary: Accept-Encoding\r\n";
  // A 304 has no body, and a length would be the one a 200 would have had.
  if (r.status != 304) h += "Content-Length: " + std::to_string(bodySize(r)) + "\r\n";
  // HTTP/1.1 keeps a connection open by default and 1.0 closes it, so only a departure from the
  // default is announced, plus close on 1.0.
  if (!keepAlive) {
    h += "Connection: close\r\n";
  } else if (version == 10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

}  // namespace

// Needs no parsed request, hence the fixed version 11.
outgoing refusal(int status, std::string_view message) {
  outgoing o;
  o.reply = errorReply(status, message);
  o.keepAlive = false;
  o.head = replyHead(o.reply, 11, false);
  return o;
}

outgoing answer(const httpHandler& handler, const parsedRequest& req, std::string_view remoteAddr) {
  std::string path, rawQuery;
  if (!splitTarget(req.target, path, rawQuery)) return refusal(400, "400 Bad Request");
  outgoing o;
  o.keepAlive = req.keepAlive;
  // A HEAD reply keeps the head of the full response, Content-Length included; only the body is
  // held back.
  o.withBody = req.method != "HEAD";
  try {
    httpRequest view;
    view.method = req.method;
    view.path = path;
    view.rawQuery = rawQuery;
    view.body = req.body;
    view.remoteAddr = remoteAddr;
    view.ifNoneMatch = req.ifNoneMatch;
    view.acceptEncoding = req.acceptEncoding;
    o.reply = handler(view);
  } catch (const std::exception& e) {
    // Out of memory, most likely: this request fails, the service goes on.
    logLine("http: " + req.method + " " + logSafe(path) + ": " + logSafe(e.what()));
    // Replaces the whole outgoing, so the keepAlive taken from the request is lost and the
    // connection closes.
    o = refusal(500, "500 Internal Server Error");
    return o;
  }
  o.head = replyHead(o.reply, req.version, o.keepAlive);
  return o;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Absolute form: the authority is the Host's business, the path is ours.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithIgnoringCase(target, scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return false;
      break;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  // Cut before decoding, so an escaped %3F stays part of the path.
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return percentDecode(rawPath, false, path);
}

}  // namespace tarvik
