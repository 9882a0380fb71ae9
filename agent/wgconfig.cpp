#include "agent/wgconfig.h"

#include <string_view>

namespace tarvik {

namespace {

// Appends `value` without carriage returns and line feeds, so a value can
// never start a line of its own (a peer named "x\n[Interface]" stays a name).
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  appendValue(out, value);
  out += '\n';
}

void appendJoined(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out += key;
  out += " = ";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    appendValue(out, list[i]);
  }
  out += '\n';
}

size_t joinedSize(const std::vector<std::string>& list) {
  size_t n = 0;
  for (const std::string& s : list)
    n += s.size() + 2;
  return n;
}

}  // namespace

std::string firstEndpoint(const std::vector<std::string>& eps) {
  return eps.empty() ? std::string() : eps.front();
}

size_t snapshotTextSize(const MeshSnapshot& snap) {
  // 96 covers a section's fixed text: its blank line, the four keys and the
  // keep-alive line.
  size_t size = joinedSize(snap.HubAllowedIPs);
  for (const Peer& p : snap.Peers) {
    size += 96 + p.Name.size() + p.PublicKey.size() + joinedSize(p.AllowedIPs) +
            (p.Endpoints.empty() ? 0 : p.Endpoints.front().size());
  }
  return size;
}

Error checkSnapshotText(const MeshSnapshot& snap, size_t bodyBytes) {
  size_t text = snapshotTextSize(snap);
  if (text <= 2 * bodyBytes) return Error();
  return Error("snapshot of " + std::to_string(snap.Peers.size()) + " peer(s) in " +
               std::to_string(bodyBytes) + " bytes would write " + std::to_string(text) +
               " bytes of configuration");
}

std::string renderWireGuard(const config& cfg, const RegisterResponse& reg,
                            const MeshSnapshot& snap) {
  const int keepalive = cfg.profile == "resilience" ? 15 : 25;
  const std::string keepaliveLine = "PersistentKeepalive = " + std::to_string(keepalive) + "\n";
  const bool hub = !reg.HubPublicKey.empty() && !reg.HubEndpoint.empty();

  // Sized up front: a mesh of tens of thousands of peers renders in one pass.
  size_t size = 256 + cfg.privKey.size() + reg.OverlayIP.size() + snapshotTextSize(snap);
  if (hub) size += 128 + reg.HubPublicKey.size() + reg.HubEndpoint.size();
  std::string out;
  out.reserve(size);

  out += "# TarvikVPN — generated, do not edit by hand\n";
  out += "[Interface]\n";
  appendLine(out, "PrivateKey", cfg.privKey);
  appendLine(out, "Address", reg.OverlayIP);
  out += "ListenPort = " + std::to_string(cfg.listenPort) + "\n";

  for (const Peer& p : snap.Peers) {
    out += "\n[Peer] # ";
    appendValue(out, p.Name);
    out += '\n';
    appendLine(out, "PublicKey", p.PublicKey);
    appendJoined(out, "AllowedIPs", p.AllowedIPs);
    // Whether the line is written is decided on the endpoint as received:
    // one made only of line breaks still gives an "Endpoint = " line.
    std::string ep = firstEndpoint(p.Endpoints);
    if (!ep.empty()) appendLine(out, "Endpoint", ep);
    out += keepaliveLine;
  }

  if (hub) {
    out += "\n[Peer] # relay-hub (fallback)\n";
    appendLine(out, "PublicKey", reg.HubPublicKey);
    appendJoined(out, "AllowedIPs", snap.HubAllowedIPs);
    appendLine(out, "Endpoint", reg.HubEndpoint);
    out += keepaliveLine;
  }
  return out;
}

}  // namespace tarvik
