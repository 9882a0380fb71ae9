/*
 * A request whose path is not in canonical form is redirected or refused before the route table is
 * searched, so a route's handler runs here only on a canonical path.
 */
#include "coordinator/router.h"

#include <utility>
#include <vector>

namespace tarvik {

namespace {

// The body says nothing the Location does not: echoing a target into it
// would multiply the bytes one request makes the server hold.
httpResponse redirect(std::string location) {
  httpResponse r;
  r.status = 301;
  r.location = std::move(location);
  r.contentType = "text/html; charset=utf-8";
  r.text = "Moved Permanently.\n";
  return r;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // With no segment left to drop, ".." is ignored, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    // After the last segment slash is path.size(), so this step ends the loop.
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // Must come before back(), which an empty path does not allow; "/a/.." also ends here.
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

httpResponse dispatch(std::span<const route> routes, const httpRequest& req) {
  std::string canonical = cleanPath(req.path);
  if (canonical != req.path) {
    std::string location = escapePath(canonical);
    if (!req.rawQuery.empty()) {
      location += '?';
      location += req.rawQuery;
    }
    // Measured with escapes and query included; exactly kMaxLocationBytes still passes.
    if (location.size() > kMaxLocationBytes) return errorReply(400, "400 Bad Request");
    return redirect(std::move(location));
  }
  for (const auto& r : routes)
    if (r.path == req.path) return r.handler(req);
  return errorReply(404, "404 page not found");
}

}  // namespace tarvik
