// The coordinator's command line: what its options set, with their defaults,
// and the one table that main parses and its tests and fuzzer use.
#pragma once

#include <array>
#include <string>

#include "common/options.h"

namespace tarvik {

struct coordinatorFlags {
  std::string listen = ":7777";
  std::string overlay = "100.96.0.0/16";
  std::string hubEndpoint;
  std::string hubPubkey;
  std::string state;
  std::string metrics;
};

inline std::array<option, 6> coordinatorOptions(coordinatorFlags& f) {
  return {{
      {"listen", "HTTP listen address", &f.listen},
      {"overlay", "overlay address range", &f.overlay},
      {"hub-endpoint", "public ip:port of the WireGuard relay hub", &f.hubEndpoint},
      {"hub-pubkey", "WireGuard public key of the relay hub", &f.hubPubkey},
      {"state", "file that keeps the node table across restarts", &f.state},
      {"metrics", "address of the Prometheus metrics listener (blank = off)", &f.metrics},
  }};
}

}  // namespace tarvik
