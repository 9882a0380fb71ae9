// The agent's side of the exchanges with the coordinator: one registration at
// start-up and the polls of the sync loop, over one HTTP client for the whole
// process.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "common/entry_limits.h"
#include "common/error.h"
#include "common/json.h"
#include "common/query.h"
#include "proto/records.h"

namespace tarvik {

struct httpClient {
  std::unique_ptr<void, void (*)(void*)> handle{nullptr, nullptr};  // set up once
  size_t maxBody = kMaxReplyBody;
};

// Connection attempts give up after 30 s, idle connections are probed with
// TCP keep-alive every 30 s, there is no overall time limit, redirects are
// followed (at most 10), proxies come from the environment, the base URL's
// path and the endpoint's are joined as text and sent as they stand, dot
// segments included, and every request asks for gzip (Accept-Encoding), a
// gzip reply being decoded as it arrives.
httpClient newHTTPClient();

// What a successful poll brought.
struct pollReply {
  MeshSnapshot snap;
  std::string etag;          // the reply's tag, when it sent a well-formed one
  bool notModified = false;  // 304: the tag sent still names the mesh
  size_t bodyBytes = 0;      // the size of the body it was read from, decoded
  int status = 0;            // the reply's status; 0 when none came
  // Peers taken out of snap.Peers: past a bound of the reader inside their
  // own entry, or past one checkEntry holds every entry to.
  std::vector<leftOutPeer> leftOut;
};

// A poll's status for a public key the coordinator does not know.
inline constexpr int kUnknownNode = 404;

// The registration this node sends: its settings from `cfg` and the local
// `endpoints` it reports, but for the first kMaxEndpoints - 1, as the
// coordinator puts the one it observes before them.
RegisterRequest registerRequestOf(const config& cfg, std::vector<std::string> endpoints);

// Named so because `register` is a C++ keyword. Either exchange fails on a
// reply past kMaxReplyBody or kReplyLimits, but for peers left out of a
// snapshot. On failure a registration's `out` is left as it was. The
// registration is registerRequestOf this host's local endpoints, and fails
// before anything is sent when the coordinator would refuse the entry it
// makes (checkRegistration).
Error registerNode(httpClient& client, const config& cfg, RegisterResponse& out);
// A poll's body read as the snapshot it brings, kReplyLimits held, with the
// peers past the bounds of an entry moved from snap.Peers to leftOut.
Error readSnapshot(std::string_view body, MeshSnapshot& snap, std::vector<leftOutPeer>& leftOut);

// With a tag, the poll asks for the snapshot only if the mesh no longer has
// that tag (If-None-Match), and a 304 comes back as notModified; an empty
// tag asks for the snapshot whatever it is. On failure `out` holds nothing
// but the reply's status, so the caller can tell a coordinator that no
// longer knows the node from one it cannot reach.
Error poll(httpClient& client, const config& cfg, const std::string& ifNoneMatch, pollReply& out);

// The one log line for the peers left out of a snapshot, naming the first
// by its name and overlay address: `left out peer "evil" (100.96.0.9/32):
// name longer than 255 bytes`, or `left out 3 peers, the first ...`.
std::string leftOutLine(const std::vector<leftOutPeer>& leftOut);

// This host's IPv4 addresses, loopback left out, each joined with `port`,
// in the order the system lists them.
std::vector<std::string> localEndpoints(int64_t port);

// The endpoint text for one interface address, if it is a non-loopback IPv4
// address (an IPv4-mapped IPv6 address counts as IPv4).
std::optional<std::string> endpointOf(const sockaddr* addr, int64_t port);

}  // namespace tarvik
