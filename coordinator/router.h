// Exact-path routing for every method: the canonical-path redirect first,
// then the route table, then the not-found reply.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "coordinator/http.h"

namespace tarvik {

struct route {
  std::string_view path;
  httpHandler handler;
};

// The canonical form of a path: one leading slash, no empty, "." or ".."
// segments; a trailing slash is kept.
std::string cleanPath(std::string_view path);

httpResponse dispatch(std::span<const route> routes, const httpRequest& req);

}  // namespace tarvik
