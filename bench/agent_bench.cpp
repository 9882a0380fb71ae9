// The agent's work on one change of a large mesh: reading the snapshot of a
// 65,000-peer poll reply and rendering the configuration text from it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/client.h"
#include "agent/config.h"
#include "agent/wgconfig.h"
#include "common/json.h"

namespace {

using namespace tarvik;

constexpr int kPeers = 65533;  // a full /16

MeshSnapshot bigSnapshot() {
  MeshSnapshot snap;
  snap.Epoch = 65000;
  snap.HubAllowedIPs = {"100.96.0.0/16"};
  snap.Peers.reserve(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    Peer p;
    std::string ip = "100.96." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    p.Name = "node-" + std::to_string(i);
    // A key the length of a real one, distinct per peer.
    p.PublicKey = std::to_string(1000000 + i) + "abcdefghijklmnopqrstuvwxyzABCDEFGH=";
    p.OverlayIP = ip + "/32";
    p.Endpoints = {"203.0." + std::to_string(i % 250) + ".7:51820", "192.168.1.20:51820"};
    p.AllowedIPs = {p.OverlayIP, "10." + std::to_string(i % 250) + ".0.0/24"};
    snap.Peers.push_back(std::move(p));
  }
  return snap;
}

const std::string& snapshotJSON() {
  static const std::string body = toJSON(bigSnapshot()) + "\n";
  return body;
}

config benchConfig() {
  config cfg;
  cfg.privKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  cfg.listenPort = 51820;
  cfg.profile = "both";
  return cfg;
}

RegisterResponse benchReply() {
  RegisterResponse reg;
  reg.OverlayIP = "100.96.0.1/32";
  reg.HubPublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  reg.HubEndpoint = "198.51.100.7:51820";
  return reg;
}

void BM_ReadSnapshot65k(benchmark::State& state) {
  const std::string& body = snapshotJSON();
  for (auto _ : state) {
    MeshSnapshot snap;
    Error err = fromJSON(body, snap, kReplyLimits);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadSnapshot65k)->Unit(benchmark::kMillisecond);

// The same as a poll reads it: every peer held to the bounds of an entry.
void BM_ReadSnapshot65kAsPolled(benchmark::State& state) {
  const std::string& body = snapshotJSON();
  for (auto _ : state) {
    MeshSnapshot snap;
    std::vector<leftOutPeer> leftOut;
    Error err = readSnapshot(body, snap, leftOut);
    if (err || !leftOut.empty()) state.SkipWithError("not read whole");
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadSnapshot65kAsPolled)->Unit(benchmark::kMillisecond);

void BM_RenderConfig65k(benchmark::State& state) {
  MeshSnapshot snap = bigSnapshot();
  config cfg = benchConfig();
  RegisterResponse reg = benchReply();
  size_t size = 0;
  for (auto _ : state) {
    std::string text = renderWireGuard(cfg, reg, snap);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RenderConfig65k)->Unit(benchmark::kMillisecond);

// What one epoch change costs the sync loop before the file is written.
void BM_ReadAndRender65k(benchmark::State& state) {
  const std::string& body = snapshotJSON();
  config cfg = benchConfig();
  RegisterResponse reg = benchReply();
  for (auto _ : state) {
    MeshSnapshot snap;
    std::vector<leftOutPeer> leftOut;
    Error err = readSnapshot(body, snap, leftOut);
    if (err) state.SkipWithError(err.message().c_str());
    std::string text = renderWireGuard(cfg, reg, snap);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadAndRender65k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
