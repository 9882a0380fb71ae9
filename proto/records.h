// The four records that travel between agent and coordinator, each with its
// table of fields: the JSON key and the member, in wire order. The JSON
// writer and reader are driven by these tables alone, so a new field is a
// member and a row. A field's kind follows from its member's type: text,
// list of texts (null when empty), integer, another record, or a list of
// records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarvik {

template <class Record, class T>
struct wireField {
  std::string_view key;
  T Record::*member;
};

template <class Record, class T>
constexpr wireField<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member};
}

// Specialised once per record below.
template <class Record>
inline constexpr auto wireFields = nullptr;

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

template <>
inline constexpr auto wireFields<RegisterRequest> = std::tuple{
    field("join_key", &RegisterRequest::JoinKey),
    field("name", &RegisterRequest::Name),
    field("public_key", &RegisterRequest::PublicKey),
    field("endpoints", &RegisterRequest::Endpoints),
    field("routes", &RegisterRequest::Routes),
    field("listen_port", &RegisterRequest::ListenPort),
    field("profile", &RegisterRequest::Profile),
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

template <>
inline constexpr auto wireFields<RegisterResponse> = std::tuple{
    field("overlay_ip", &RegisterResponse::OverlayIP),
    field("overlay_cidr", &RegisterResponse::OverlayCIDR),
    field("hub_public_key", &RegisterResponse::HubPublicKey),
    field("hub_endpoint", &RegisterResponse::HubEndpoint),
    field("token", &RegisterResponse::Token),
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

template <>
inline constexpr auto wireFields<Peer> = std::tuple{
    field("name", &Peer::Name),
    field("public_key", &Peer::PublicKey),
    field("overlay_ip", &Peer::OverlayIP),
    field("endpoints", &Peer::Endpoints),
    field("allowed_ips", &Peer::AllowedIPs),
};

// Coordinator to agent: the body of a successful poll. The poll path sends
// Self and Peers from entries it wrote earlier, so they stay the first two
// fields (the JSON writer checks).
struct MeshSnapshot {
  Peer Self;
  std::vector<Peer> Peers;
  std::vector<std::string> HubAllowedIPs;
  // The mesh's change counter, the one place its rule is written. It rises
  // by one for each node admitted (a public key the table did not hold) and
  // for each node removed by the reaper, and for nothing else: a known node
  // registering again, even with a new name, endpoints or routes, raises only
  // the table's version, which the poll's ETag carries, and a poll raises
  // neither. A coordinator without a state file counts again from 0 when it
  // restarts. So an agent compares it for equality only, never for order:
  // any other epoch than the one it last applied is a change (needsApply,
  // agent/sync_loop.h).
  int64_t Epoch = 0;

  bool operator==(const MeshSnapshot&) const = default;
};

template <>
inline constexpr auto wireFields<MeshSnapshot> = std::tuple{
    field("self", &MeshSnapshot::Self),
    field("peers", &MeshSnapshot::Peers),
    field("hub_allowed_ips", &MeshSnapshot::HubAllowedIPs),
    field("epoch", &MeshSnapshot::Epoch),
};

}  // namespace tarvik
