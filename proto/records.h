// The four records that travel between agent and coordinator. Field order is
// wire order: the JSON writer emits them exactly in this sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// Agent to coordinator: the body of a registration.
struct RegisterRequest {
  std::string JoinKey;
  std::string Name;
  std::string PublicKey;
  std::vector<std::string> Endpoints;
  std::vector<std::string> Routes;
  int64_t ListenPort = 0;
  std::string Profile;

  bool operator==(const RegisterRequest&) const = default;
};

// Coordinator to agent: the body of a successful registration.
struct RegisterResponse {
  std::string OverlayIP;
  std::string OverlayCIDR;
  std::string HubPublicKey;
  std::string HubEndpoint;
  std::string Token;

  bool operator==(const RegisterResponse&) const = default;
};

// One node as the coordinator describes it to the others.
struct Peer {
  std::string Name;
  std::string PublicKey;
  std::string OverlayIP;
  std::vector<std::string> Endpoints;
  std::vector<std::string> AllowedIPs;

  bool operator==(const Peer&) const = default;
};

// Coordinator to agent: the body of a successful poll.
struct MeshSnapshot {
  Peer Self;
  std::vector<Peer> Peers;
  std::vector<std::string> HubAllowedIPs;
  int64_t Epoch = 0;

  bool operator==(const MeshSnapshot&) const = default;
};

}  // namespace tarvik
