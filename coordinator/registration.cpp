// The register handler: a node is checked, then admitted or re-registered
// under the coordinator lock, or through the state file first when there is
// one (durable.h); putNode is the last step of both.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/entry_limits.h"
#include "common/json.h"
#include "coordinator/coordinator.h"
#include "coordinator/durable.h"

namespace tarvik {

namespace {

// Equal length and equal bytes, without leaving early at the first byte that
// differs, so the reply time does not tell how much of a guess was right.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

httpResponse coordinator::handleRegister(const httpRequest& r) {
  httpResponse w = registration(r);
  // Those answered 200 were counted by putNode, which knows whether the
  // node was new.
  if (w.status != 200) counters.registrationRefused(w.status);
  return w;
}

httpResponse coordinator::registration(const httpRequest& r) {
  RegisterRequest req;
  if (fromJSON(r.body, req)) return errorReply(400, "bad json");
  if (!sameKey(req.JoinKey, joinKey)) return errorReply(401, "unauthorized");
  if (req.PublicKey.empty()) return errorReply(400, "missing public_key");
  std::vector<std::string> endpoints =
      mergeEndpoints(req.Endpoints, observedEndpoint(r, req.ListenPort));
  // An entry every agent would leave out, or a route that would take other
  // nodes' traffic or stop their WireGuard, is never admitted.
  if (Error err = checkRegistration(req, endpoints)) return errorReply(400, err.message());
  if (store) return registerDurably(*this, req, std::move(endpoints));

  thread_local std::string scratch;
  std::lock_guard lock(mu);
  auto it = nodes.find(req.PublicKey);
  bool admitted = it == nodes.end();
  node n;
  if (admitted) {
    std::optional<ipv4> ip = alloc.next();
    if (!ip) return errorReply(503, "overlay exhausted");
    n.overlayIP = *ip;
  } else {
    n = it->second;
  }
  n.name = req.Name;
  n.listenPort = req.ListenPort;
  n.profile = req.Profile;
  scratch.clear();
  appendJSON(scratch, toPeer(req, overlayIPText(n.overlayIP), std::move(endpoints)));
  return putNode(req, std::move(n), scratch, admitted);
}

}  // namespace tarvik
