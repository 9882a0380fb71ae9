#include "agent/wgconfig.h"

#include <algorithm>
#include <string_view>

namespace tarvik {

namespace {

// What the helpers below would append, counted instead of written, so that
// the bound on a file's size is taken from the very lines the file is made of.
// A value counts whole: the line breaks taken out of it only make it shorter.
struct textSize {
  size_t n = 0;
  textSize& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
  textSize& operator+=(char) {
    ++n;
    return *this;
  }
};

// Appends `value` without carriage returns and line feeds, so a value can
// never start a line of its own (a peer named "x\n[Interface]" stays a name).
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
}

void appendValue(textSize& out, std::string_view value) {
  out += value;
}

template <class Out>
void appendLine(Out& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  appendValue(out, value);
  out += '\n';
}

template <class Out>
void appendList(Out& out, const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    appendValue(out, list[i]);
  }
}

template <class Out>
void appendJoined(Out& out, std::string_view key, const std::vector<std::string>& list) {
  out += key;
  out += " = ";
  appendList(out, list);
  out += '\n';
}

// Every peer section ends with it; a node that asked for resilience probes
// more often.
std::string_view keepaliveLine(std::string_view profile) {
  return profile == "resilience" ? "PersistentKeepalive = 15\n" : "PersistentKeepalive = 25\n";
}

template <class Out>
void appendPeer(Out& out, const Peer& p, std::string_view keepalive) {
  out += "\n[Peer] # ";
  appendValue(out, p.Name);
  out += '\n';
  appendLine(out, "PublicKey", p.PublicKey);
  appendJoined(out, "AllowedIPs", p.AllowedIPs);
  // Whether the line is written is decided on the endpoint as received:
  // one made only of line breaks still gives an "Endpoint = " line.
  std::string ep = firstEndpoint(p.Endpoints);
  if (!ep.empty()) appendLine(out, "Endpoint", ep);
  out += keepalive;
}

}  // namespace

std::string firstEndpoint(const std::vector<std::string>& eps) {
  return eps.empty() ? std::string() : eps.front();
}

size_t snapshotTextSize(const MeshSnapshot& snap) {
  const std::string_view keepalive =
      std::max(keepaliveLine("resilience"), keepaliveLine("speed"),
               [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
  textSize size;
  appendList(size, snap.HubAllowedIPs);
  for (const Peer& p : snap.Peers)
    appendPeer(size, p, keepalive);
  return size.n;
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
  const std::string_view keepalive = keepaliveLine(cfg.profile);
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

  for (const Peer& p : snap.Peers)
    appendPeer(out, p, keepalive);

  if (hub) {
    out += "\n[Peer] # relay-hub (fallback)\n";
    appendLine(out, "PublicKey", reg.HubPublicKey);
    appendJoined(out, "AllowedIPs", snap.HubAllowedIPs);
    appendLine(out, "Endpoint", reg.HubEndpoint);
    out += keepalive;
  }
  return out;
}

}  // namespace tarvik
