// Exact-path routing for every method: the canonical-path redirect first,
// then the route table, then the not-found reply.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "coordinator/http.h"

namespace tarvik {

// The longest Location a redirect sends; a target that would need more is
// answered 400. An honest redirect (a URL ending in a slash, so the agent
// asks for "//poll") is a few dozen bytes with its query.
constexpr size_t kMaxLocationBytes = 4 * 1024;

struct route {
  std::string_view path;
  httpHandler handler;
};

// The canonical form of a path: one leading slash, no empty, "." or ".."
// segments; a trailing slash is kept.
std::string cleanPath(std::string_view path);

httpResponse dispatch(std::span<const route> routes, const httpRequest& req);

}  // namespace tarvik
