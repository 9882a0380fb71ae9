// The agent's command line: what its options set, with their defaults, and
// the one table that main parses and its tests and fuzzer use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/options.h"

namespace tarvik {

struct agentFlags {
  std::string coordinator;
  std::string name;
  std::string advertise;
  std::string profile;
  std::string iface = "tarvik0";
  int64_t port = 51820;
  std::string apply = "restart";
  bool rejoin = false;
  std::string metricsFile;
};

inline std::array<option, 9> agentOptions(agentFlags& f) {
  return {{
      {"coordinator", "coordinator base URL, e.g. http://1.2.3.4:7777", &f.coordinator},
      {"name", "this endpoint's name", &f.name},
      {"advertise", "subnet this endpoint routes for the mesh (blank = host only)", &f.advertise},
      {"profile", "speed | resilience | both", &f.profile},
      {"iface", "WireGuard interface name", &f.iface},
      {"port", "WireGuard listen port", &f.port},
      {"apply", "how a mesh change reaches the interface: restart | live (change it in place)",
       &f.apply},
      {"rejoin", "register again when the coordinator no longer knows this node", &f.rejoin},
      {"metrics-file",
       "file for node_exporter's textfile collector, rewritten after every poll (blank = off)",
       &f.metricsFile},
  }};
}

}  // namespace tarvik
