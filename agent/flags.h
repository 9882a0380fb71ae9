// The agent's command line: what its options set, with their defaults, and
// the one table that main parses and its tests and fuzzer use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "agent/config.h"
#include "common/options.h"

namespace tarvik {

// A node's settings go straight into the config the agent runs with; only
// what is not a setting of its own stays beside it.
struct agentFlags {
  config cfg = [] {
    config defaults;
    defaults.iface = "tarvik0";
    defaults.listenPort = 51820;
    return defaults;
  }();
  std::string advertise;  // becomes cfg.routes: one subnet, or none
  std::string apply = "restart";
  bool rejoin = false;
  std::string metricsFile;
};

inline std::array<option, 9> agentOptions(agentFlags& f) {
  return {{
      {"coordinator", "coordinator base URL, e.g. http://1.2.3.4:7777", &f.cfg.coordinator},
      {"name", "this endpoint's name", &f.cfg.name},
      {"advertise", "subnet this endpoint routes for the mesh (blank = host only)", &f.advertise},
      {"profile", "speed | resilience | both", &f.cfg.profile},
      {"iface", "WireGuard interface name", &f.cfg.iface},
      {"port", "WireGuard listen port", &f.cfg.listenPort},
      {"apply", "how a mesh change reaches the interface: restart | live (change it in place)",
       &f.apply},
      {"rejoin", "register again when the coordinator no longer knows this node", &f.rejoin},
      {"metrics-file",
       "file for node_exporter's textfile collector, rewritten after every poll (blank = off)",
       &f.metricsFile},
  }};
}

}  // namespace tarvik
