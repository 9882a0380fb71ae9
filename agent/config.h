// The agent's settings: options, the join key from the environment and the
// answers to the questions, then the key pair. Filled once at start-up and
// only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

struct config {
  std::string Coordinator;  // base URL, scheme included
  std::string JoinKey;      // never logged
  std::string Name;
  std::vector<std::string> Routes;  // at most one subnet; empty means this host only
  std::string Profile;
  std::string Iface;
  int64_t ListenPort = 0;
  std::string PrivKey;  // never logged
  std::string PubKey;
};

// Where the key file and the tunnel configuration file live.
inline constexpr const char* kWireGuardDir = "/etc/wireguard";

}  // namespace tarvik
