// The agent's settings: options (the option table in agent/flags.h points
// at these members), the join key from the environment and the answers to
// the questions, then the key pair. Filled once at start-up and only read
// afterwards; what the coordinator hears of them is registerRequestOf's
// (agent/client.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

struct config {
  std::string coordinator;  // base URL, scheme included
  std::string joinKey;      // never logged
  std::string name;
  std::vector<std::string> routes;  // at most one subnet; empty means this host only
  std::string profile;
  std::string iface;
  int64_t listenPort = 0;
  std::string privKey;  // never logged
  std::string pubKey;
};

// Where the key file and the tunnel configuration file live.
inline constexpr const char* kWireGuardDir = "/etc/wireguard";

}  // namespace tarvik
