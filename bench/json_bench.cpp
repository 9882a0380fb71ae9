// Writing and reading the wire records at mesh sizes the coordinator serves.
// The writer runs next to memcpy of the same number of bytes, so the two
// bytes/second figures can be compared within one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"

namespace {

using tarvik::MeshSnapshot;
using tarvik::Peer;
using tarvik::RegisterRequest;

// A 44-character base64 text that differs per seed, like a WireGuard key.
std::string fakeKey(uint32_t seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string k(44, 'A');
  // The + 1 keeps seed 0 from starting at x = 0, a state the shifts below would never leave. Seed
  // 0 starts at 1, becomes 270369 after one round, and 270369 % 64 = 33 picks 'h'.
  uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < 43; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    k[i] = alphabet[x % 64];
  }
  k[43] = '=';
  return k;
}

std::string overlayIP(int i) {
  return "100.96." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256) + "/32";
}

Peer fakePeer(int i) {
  Peer p;
  p.Name = "branch-" + std::to_string(i);
  p.PublicKey = fakeKey(static_cast<uint32_t>(i));
  p.OverlayIP = overlayIP(i);
  p.Endpoints = {"203.0." + std::to_string(i % 256) + "." + std::to_string(i % 251 + 1) + ":51820",
                 "192.168.1." + std::to_string(i % 254 + 1) + ":51820"};
  // Odd peers get a third endpoint and multiples of three a second allowed range, so record sizes
  // vary in a fixed pattern. Peer 3 has both.
  if (i % 2) p.Endpoints.push_back("10.0." + std::to_string(i % 256) + ".7:51820");
  p.AllowedIPs = {p.OverlayIP};
  if (i % 3 == 0) p.AllowedIPs.push_back("10." + std::to_string(i % 256) + ".0.0/24");
  return p;
}

MeshSnapshot fakeSnapshot(int peers) {
  MeshSnapshot s;
  // Index peers is one past the last listed peer, so Self shares no name or overlay address with
  // the list.
  s.Self = fakePeer(peers);
  for (int i = 0; i < peers; ++i)
    s.Peers.push_back(fakePeer(i));
  s.HubAllowedIPs = {"100.96.0.0/16"};
  s.Epoch = 4711;
  return s;
}

void BM_WriteMeshSnapshot(benchmark::State& state) {
  const MeshSnapshot snap = fakeSnapshot(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  // The snapshot is built before the loop, so only toJSON and the life of its output string are
  // timed.
  for (auto _ : state) {
    std::string out = tarvik::toJSON(snap);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass writes the same snapshot, so the last size times the iterations is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteMeshSnapshot)->Arg(1000)->Arg(10000);

// memcpy of as many bytes as the snapshot of the same size writes.
void BM_MemcpySnapshotSize(benchmark::State& state) {
  // Both buffers exist before timing starts, so the loop measures the copy alone, without
  // allocation.
  const std::string body = tarvik::toJSON(fakeSnapshot(static_cast<int>(state.range(0))));
  std::string dst(body.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), body.data(), body.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// Keep these sizes equal to those of BM_WriteMeshSnapshot, or the figures no longer pair up.
BENCHMARK(BM_MemcpySnapshotSize)->Arg(1000)->Arg(10000);

void BM_ReadRegisterRequest(benchmark::State& state) {
  RegisterRequest req;
  req.JoinKey = "s3cret-join-key-of-the-mesh";
  req.Name = "branch-17";
  req.PublicKey = fakeKey(17);
  req.Endpoints = {"192.168.1.17:51820", "10.0.3.17:51820"};
  req.Routes = {"10.20.0.0/24"};
  req.ListenPort = 51820;
  req.Profile = "speed";
  const std::string body = tarvik::toJSON(req);
  for (auto _ : state) {
    // A new target on each pass keeps fields and capacity from an earlier parse out of the
    // measurement.
    RegisterRequest got;
    tarvik::Error err = tarvik::fromJSON(body, got);
    // A failed parse marks the run as an error instead of letting its speed be reported.
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadRegisterRequest);

void BM_ReadMeshSnapshot(benchmark::State& state) {
  // The body ends in a newline after the JSON value, so fromJSON has to accept trailing whitespace
  // for this run to succeed. The newline is counted in the bytes processed.
  const std::string body = tarvik::toJSON(fakeSnapshot(static_cast<int>(state.range(0)))) + "\n";
  for (auto _ : state) {
    MeshSnapshot got;
    tarvik::Error err = tarvik::fromJSON(body, got);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(got.Peers.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadMeshSnapshot)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
