// Fuzzes the configuration renderer with whatever a coordinator could send:
// texts full of line breaks, '#', '[', '=' and any other bytes. The output
// must hold exactly the lines the file format writes, in its order: the
// header comment, [Interface], PrivateKey, Address, ListenPort, then per peer
// an empty line, "[Peer] # name", PublicKey, AllowedIPs, an optional
// Endpoint and PersistentKeepalive, and the relay hub's section last. Every
// value is the input with its line breaks removed, and no CR appears. What
// the snapshot adds stays within snapshotTextSize.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wgconfig.h"

namespace {

using namespace tarvik;

[[noreturn]] void fail(const char* what, std::string_view line, std::string_view text) {
  std::fprintf(stderr, "%s\n  line: [%.*s]\n  text:\n%.*s\n", what, int(line.size()), line.data(),
               int(text.size()), text.data());
  std::abort();
}

std::string text(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(64);
}

std::vector<std::string> list(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& s : out)
    s = text(in);
  return out;
}

std::string noBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string joined(const std::vector<std::string>& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); i++)
    out += (i ? ", " : "") + noBreaks(l[i]);
  return out;
}

// Walks the lines of the rendered text in the one order the format allows.
struct reader {
  std::string_view all;
  std::string_view rest;
  std::string_view take() {
    if (rest.empty()) fail("text ends early", "", all);
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) fail("last line has no line feed", rest, all);
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
  }
  void expect(std::string_view want) {
    std::string_view got = take();
    if (got != want) fail(("expected: " + std::string(want)).c_str(), got, all);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  config cfg;
  RegisterResponse reg;
  MeshSnapshot snap;
  cfg.privKey = text(in);
  cfg.listenPort = in.ConsumeIntegral<int64_t>();
  cfg.profile = in.ConsumeBool() ? "resilience" : text(in);
  reg.OverlayIP = text(in);
  reg.HubPublicKey = text(in);
  reg.HubEndpoint = text(in);
  snap.HubAllowedIPs = list(in);
  snap.Peers.resize(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (Peer& p : snap.Peers) {
    p.Name = text(in);
    p.PublicKey = text(in);
    p.AllowedIPs = list(in);
    p.Endpoints = list(in);
  }

  const std::string out = renderWireGuard(cfg, reg, snap);
  if (out.find('\r') != std::string::npos) fail("carriage return in the text", "", out);
  if (renderWireGuard(cfg, reg, snap) != out) fail("same inputs, different text", "", out);

  const std::string keepalive =
      "PersistentKeepalive = " + std::string(cfg.profile == "resilience" ? "15" : "25");
  reader r{out, out};
  r.expect("# TarvikVPN \u2014 generated, do not edit by hand");
  r.expect("[Interface]");
  r.expect("PrivateKey = " + noBreaks(cfg.privKey));
  r.expect("Address = " + noBreaks(reg.OverlayIP));
  r.expect("ListenPort = " + std::to_string(cfg.listenPort));
  for (const Peer& p : snap.Peers) {
    r.expect("");
    r.expect("[Peer] # " + noBreaks(p.Name));
    r.expect("PublicKey = " + noBreaks(p.PublicKey));
    r.expect("AllowedIPs = " + joined(p.AllowedIPs));
    if (!p.Endpoints.empty() && !p.Endpoints.front().empty())
      r.expect("Endpoint = " + noBreaks(p.Endpoints.front()));
    r.expect(keepalive);
  }
  if (!reg.HubPublicKey.empty() && !reg.HubEndpoint.empty()) {
    r.expect("");
    r.expect("[Peer] # relay-hub (fallback)");
    r.expect("PublicKey = " + noBreaks(reg.HubPublicKey));
    r.expect("AllowedIPs = " + joined(snap.HubAllowedIPs));
    r.expect("Endpoint = " + noBreaks(reg.HubEndpoint));
    r.expect(keepalive);
  }
  if (!r.rest.empty()) fail("lines after the last section", r.rest, out);

  // The client holds a reply's snapshot to this figure, so it must bound what
  // the snapshot adds.
  if (out.size() - renderWireGuard(cfg, reg, MeshSnapshot{}).size() > snapshotTextSize(snap))
    fail("the snapshot adds more than snapshotTextSize", "", out);
  return 0;
}
