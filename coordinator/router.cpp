#include "coordinator/router.h"

#include <vector>

namespace tarvik {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

httpResponse redirect(const std::string& location) {
  httpResponse r;
  r.status = 301;
  r.location = location;
  r.contentType = "text/html; charset=utf-8";
  r.text = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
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
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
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
    return redirect(location);
  }
  for (const auto& r : routes)
    if (r.path == req.path) return r.handler(req);
  return errorReply(404, "404 page not found");
}

}  // namespace tarvik
