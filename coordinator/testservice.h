// Test helper: the coordinator's routes served on a loopback port of its
// own, and the requests tests send to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "coordinator/coordinator.h"
#include "coordinator/http_server.h"

namespace tarvik {

// Runs a fresh coordinator behind a real HTTP server for the object's lifetime; the free functions
// build raw request bytes for a test to write to its port.
struct service {
  std::unique_ptr<coordinator> c;
  std::vector<route> routes;
  std::shared_ptr<httpServer> server;
  // Stays 0 when the server did not start, since the EXPECT checks record a failure without ending
  // the constructor.
  uint16_t port = 0;

  explicit service(std::string_view listen = "127.0.0.1:0", replyBudget budget = {},
                   httpLimits limits = {}) {
    cidr overlay;
    EXPECT_FALSE(parseOverlay("100.96.0.0/16", overlay));
    c = std::make_unique<coordinator>("k", overlay, "", "");
    c->alloc.next();
    routes = coordinatorRoutes(*c);
    // The handler keeps this and reads routes on each request, so the object must stay at one
    // address while serving.
    Error err = startHTTP(
        listen, [this](const httpRequest& r) { return dispatch(routes, r); }, 2, std::move(budget),
        limits, server);
    EXPECT_FALSE(err) << err.message();
    if (server) port = httpPort(*server);
  }
  // Stops the server before the members its handler uses are destroyed.
  ~service() {
    if (server) stopHTTP(*server);
  }
};

inline std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The join key "k" is the one service gives its coordinator.
inline std::string regJSON(const std::string& key, int64_t port = 51820) {
  return toJSON(RegisterRequest{"k", "n", key, {}, {}, port, ""});
}

}  // namespace tarvik
