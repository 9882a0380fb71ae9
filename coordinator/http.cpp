#include "coordinator/http.h"

#include <cctype>
#include <exception>

#include "common/digits.h"
#include "common/log.h"
#include "common/logsafe.h"
#include "common/query.h"
#include "common/trim.h"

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

std::string replyHead(const httpResponse& r, unsigned version, bool keepAlive) {
  std::string h = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  h += reason(r.status);
  h += "\r\n";
  if (!r.contentType.empty()) h += "Content-Type: " + r.contentType + "\r\n";
  if (!r.location.empty()) h += "Location: " + r.location + "\r\n";
  if (r.nosniff) h += "X-Content-Type-Options: nosniff\r\n";
  if (!r.etag.empty()) h += "ETag: " + r.etag + "\r\n";
  // A 304 has no body, and a length would be the one a 200 would have had.
  if (r.status != 304) h += "Content-Length: " + std::to_string(bodySize(r)) + "\r\n";
  if (!keepAlive) {
    h += "Connection: close\r\n";
  } else if (version == 10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

// Decodes "%XX" escapes, and "+" as a blank when plusIsBlank.
bool unescape(std::string_view s, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

httpResponse errorReply(int status, std::string_view message) {
  httpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.nosniff = true;
  r.text.assign(message);
  r.text += '\n';
  return r;
}

httpResponse healthReply() {
  httpResponse r;
  r.contentType = "text/plain; charset=utf-8";
  r.text = "ok";
  return r;
}

httpResponse notModified(std::string etag) {
  httpResponse r;
  r.status = 304;
  r.etag = std::move(etag);
  return r;
}

bool noneMatchNames(std::string_view value, std::string_view etag) {
  value = trimBlanks(value);
  if (value == "*") return true;
  // 1#entity-tag, where entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; a comma
  // may stand inside the quotes, so the list is read tag by tag.
  bool named = false, any = false;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ',' || isBlank(value[i])) {
      i++;
      continue;
    }
    if (value.substr(i, 2) == "W/") i += 2;
    if (i >= value.size() || value[i] != '"') return false;
    size_t open = i++;
    while (i < value.size() && value[i] != '"') {
      unsigned char c = value[i++];
      if (c < 0x21 || c == 0x7F) return false;
    }
    if (i >= value.size()) return false;
    std::string_view opaque = value.substr(open, ++i - open);
    if (opaque == etag) named = true;
    any = true;
    while (i < value.size() && isBlank(value[i]))
      i++;
    if (i < value.size() && value[i] != ',') return false;
  }
  return any && named;
}

size_t bodySize(const httpResponse& r) {
  if (r.slices.empty()) return r.text.size();
  size_t n = 0;
  for (const auto& s : r.slices)
    n += s.end - s.begin;
  return n;
}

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
  o.withBody = req.method != "HEAD";
  try {
    httpRequest view;
    view.method = req.method;
    view.path = path;
    view.rawQuery = rawQuery;
    view.body = req.body;
    view.remoteAddr = remoteAddr;
    view.ifNoneMatch = req.ifNoneMatch;
    o.reply = handler(view);
  } catch (const std::exception& e) {
    // Out of memory, most likely: this request fails, the service goes on.
    logLine("http: " + req.method + " " + logSafe(path) + ": " + logSafe(e.what()));
    o = refusal(500, "500 Internal Server Error");
    return o;
  }
  o.head = replyHead(o.reply, req.version, o.keepAlive);
  return o;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Absolute form: the authority is the Host's business, the path is ours.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size()) {
      bool same = true;
      for (size_t i = 0; i < scheme.size(); i++)
        if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) same = false;
      if (same) {
        size_t slash = target.find_first_of("/?", scheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target.front() == '?') return false;
        break;
      }
    }
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return unescape(rawPath, false, path);
}

std::string queryParam(std::string_view rawQuery, std::string_view key) {
  std::string k, v;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescape(rawKey, true, k) || !unescape(rawValue, true, v)) continue;
    if (k == key) return v;
  }
  return std::string();
}

Error splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](const char* why) {
    return Error("address " + std::string(hostport) + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  size_t j = 0, k = 0;  // where '[' and ']' may no longer appear
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  host.assign(h);
  port.assign(hostport.substr(colon + 1));
  return Error();
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, "-_.~/$&+,:;=@!*'()", /*blankAsPlus=*/false);
}

}  // namespace tarvik
