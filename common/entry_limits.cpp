/*
 * Builds a node's entry from its registration and holds it to the size bounds. checkRegistration
 * makes the entry with toPeer, passes it to checkEntry, then checks each route as a subnet and
 * measures the JSON. The first bound passed gives the reason, so the order of the checks decides
 * which message is returned.
 */
#include "common/entry_limits.h"

#include <span>

#include "common/subnet.h"

namespace tarvik {

namespace {

Error longText(std::string_view what, std::span<const std::string> texts) {
  for (const std::string& t : texts)
    if (t.size() > kMaxEntryText)
      return Error(std::string(what) + " longer than " + std::to_string(kMaxEntryText) + " bytes");
  return Error();
}

}  // namespace

Error checkEntry(const Peer& p) {
  // A single text is handed over as a span of one, so it shares the loop used for lists.
  if (Error err = longText("name", {&p.Name, 1})) return err;
  if (Error err = longText("public_key", {&p.PublicKey, 1})) return err;
  if (Error err = longText("overlay_ip", {&p.OverlayIP, 1})) return err;
  if (p.Endpoints.size() > kMaxEndpoints)
    return Error("more than " + std::to_string(kMaxEndpoints) + " endpoints");
  if (Error err = longText("endpoint", p.Endpoints)) return err;
  // The first of allowed_ips is the node's overlay address.
  if (p.AllowedIPs.size() > 1 + kMaxRoutes)
    return Error("more than " + std::to_string(kMaxRoutes) + " routes");
  return longText("route", p.AllowedIPs);
}

Peer toPeer(const RegisterRequest& req, std::string_view overlayIP,
            std::vector<std::string> endpoints) {
  Peer p;
  p.Name = req.Name;
  p.PublicKey = req.PublicKey;
  p.OverlayIP = overlayIP;
  p.Endpoints = std::move(endpoints);
  p.AllowedIPs.reserve(req.Routes.size() + 1);
  // The overlay address must come first, since checkEntry allows one item beyond kMaxRoutes for
  // it.
  p.AllowedIPs.push_back(p.OverlayIP);
  p.AllowedIPs.insert(p.AllowedIPs.end(), req.Routes.begin(), req.Routes.end());
  return p;
}

Error checkRegistration(const RegisterRequest& req, std::vector<std::string> endpoints) {
  Peer p = toPeer(req, kLongestOverlayIP, std::move(endpoints));
  if (Error err = checkEntry(p)) return err;
  for (const std::string& route : req.Routes)
    if (Error err = checkSubnet(route)) return err;
  std::string written;
  // Measured as written because escapes grow: a "<" in a name takes six bytes.
  appendJSON(written, p);
  if (written.size() > kMaxEntryBytes)
    return Error("entry longer than " + std::to_string(kMaxEntryBytes) + " bytes");
  return Error();
}

}  // namespace tarvik
