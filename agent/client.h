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
#include "common/error.h"
#include "common/json.h"
#include "common/query.h"
#include "proto/records.h"

namespace tarvik {

// What the agent takes from the coordinator, at most. The largest mesh is a
// /16, 65,536 addresses; a peer is a few hundred bytes of names, key and
// addresses, so a /16 of peers with 255-byte names is about 30 MB. A reply
// past these fails the exchange, a body past its cap as it arrives and a
// list, a text or a count of texts past its bound as it is read, so what a
// reply decodes to is bounded by these figures and not by what it describes.
// A gzip body is held to the cap twice, as sent and as decoded.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;
inline constexpr readLimits kReplyLimits{
    .listItems = 65'536,  // peers, or the elements of any other list
    .texts = 1'048'576,   // sixteen for each peer of a full /16
    .textBytes = 4'096,   // a name, a key, an address
};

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
};

// A poll's status for a public key the coordinator does not know.
inline constexpr int kUnknownNode = 404;

// Named so because `register` is a C++ keyword. Either exchange fails on a
// reply past kMaxReplyBody or kReplyLimits. On failure a registration's
// `out` is left as it was.
Error registerNode(httpClient& client, const config& cfg, RegisterResponse& out);
// With a tag, the poll asks for the snapshot only if the mesh no longer has
// that tag (If-None-Match), and a 304 comes back as notModified; an empty
// tag asks for the snapshot whatever it is. On failure `out` holds nothing
// but the reply's status, so the caller can tell a coordinator that no
// longer knows the node from one it cannot reach.
Error poll(httpClient& client, const config& cfg, const std::string& ifNoneMatch, pollReply& out);

// This host's IPv4 addresses, loopback left out, each joined with `port`,
// in the order the system lists them.
std::vector<std::string> localEndpoints(int64_t port);

// The endpoint text for one interface address, if it is a non-loopback IPv4
// address (an IPv4-mapped IPv6 address counts as IPv4).
std::optional<std::string> endpointOf(const sockaddr* addr, int64_t port);

}  // namespace tarvik
