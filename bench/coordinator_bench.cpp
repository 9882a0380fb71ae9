// The coordinator's handlers without sockets: admitting nodes into a /16 (the
// first and the last thousand should cost the same), filling the whole range,
// serving a poll from the shared table, plain and gzip, what deflating a
// block costs after a change, and the memory a full table takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "coordinator/coordinator.h"

namespace {

using namespace tarvik;

constexpr int kRange = 65533;  // nodes a /16 holds once the hub has its address

// A key shaped like a WireGuard public key: 44 base64 characters, the last "=".
std::string benchKey(uint64_t i) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string k;
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (int c = 0; c < 43; c++) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    k += b64[(x >> 40) % 64];
  }
  return k + "=";
}

// "pubkey=" and the key with "+", "/" and "=" escaped, as an agent sends it.
std::string pollQuery(uint64_t i) {
  std::string q = "pubkey=";
  for (char ch : benchKey(i)) {
    if (ch == '+')
      q += "%2B";
    else if (ch == '/')
      q += "%2F";
    else if (ch == '=')
      q += "%3D";
    else
      q += ch;
  }
  return q;
}

// Node i as an agent registers it: two or three endpoints, a route on one in three.
std::string benchBody(uint64_t i) {
  RegisterRequest r;
  r.JoinKey = "mesh-join-key";
  r.Name = "node-" + std::to_string(i);
  r.PublicKey = benchKey(i);
  r.Endpoints = {
      "192.168." + std::to_string(i % 250) + "." + std::to_string(i % 200 + 2) + ":51820",
      "10.20." + std::to_string(i / 250 % 250) + ".7:51820"};
  if (i % 2) r.Endpoints.push_back("172.16.0." + std::to_string(i % 250) + ":51820");
  if (i % 3 == 0) r.Routes = {"10.100." + std::to_string(i % 250) + ".0/24"};
  r.ListenPort = 51820;
  r.Profile = "both";
  return toJSON(r);
}

const std::vector<std::string>& bodies() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kRange + 1; i++)
      v.push_back(benchBody(i));
    return v;
  }();
  return all;
}

std::unique_ptr<coordinator> newMesh() {
  cidr c;
  if (Error err = parseOverlay("100.96.0.0/16", c)) fatal(err.message());
  auto m = std::make_unique<coordinator>("mesh-join-key", c, "", "");
  m->alloc.next();
  return m;
}

int admit(coordinator& c, int i) {
  httpRequest r;
  r.method = "POST";
  r.path = "/register";
  r.body = bodies()[i];
  r.remoteAddr = "203.0.113.9:40000";
  return c.handleRegister(r).status;
}

void quietLog() {
  setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
}

// Admission of nodes [from, from + 1000) after the first `from` are in.
void admitThousand(benchmark::State& state, int from) {
  quietLog();
  bodies();
  for (auto _ : state) {
    state.PauseTiming();
    auto c = newMesh();
    for (int i = 0; i < from; i++)
      admit(*c, i);
    state.ResumeTiming();
    for (int i = from; i < from + 1000; i++)
      if (admit(*c, i) != 200) state.SkipWithError("not admitted");
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["per_admission"] = benchmark::Counter(
      1000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AdmitFirst1000(benchmark::State& state) {
  admitThousand(state, 0);
}
void BM_AdmitLast1000(benchmark::State& state) {
  admitThousand(state, kRange - 1000);
}
BENCHMARK(BM_AdmitFirst1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AdmitLast1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole /16, then the refusal that follows.
void BM_FillSlash16(benchmark::State& state) {
  quietLog();
  bodies();
  for (auto _ : state) {
    auto c = newMesh();
    for (int i = 0; i < kRange; i++)
      if (admit(*c, i) != 200) state.SkipWithError("not admitted");
    if (admit(*c, kRange) != 503) state.SkipWithError("not refused");
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FillSlash16)->Unit(benchmark::kMillisecond)->Iterations(3);

httpResponse pollOf(coordinator& c, const std::string& query, bool gzip = false) {
  httpRequest r;
  r.method = "GET";
  r.path = "/poll";
  r.rawQuery = query;
  if (gzip) r.acceptEncoding = "gzip";
  return c.handlePoll(r);
}

// A poll of a steady mesh of N nodes: the lock, a look-up and a few slices;
// asking for gzip, every block already deflated, the stream stitched from
// the blocks' pieces with the poller's own piece stored.
void pollSteady(benchmark::State& state, bool gzip) {
  quietLog();
  int n = int(state.range(0));
  auto c = newMesh();
  for (int i = 0; i < n; i++)
    admit(*c, i);
  std::string query = pollQuery(n / 2);
  httpResponse first = pollOf(*c, query, gzip);
  if (first.status != 200) state.SkipWithError("not found");
  if (gzip && first.contentEncoding != "gzip") state.SkipWithError("no gzip");
  size_t bytes = bodySize(first);
  for (auto _ : state)
    benchmark::DoNotOptimize(pollOf(*c, query, gzip));
  state.counters["reply_bytes"] = double(bytes);
}

void BM_Poll(benchmark::State& state) {
  pollSteady(state, false);
}
BENCHMARK(BM_Poll)->Arg(1000)->Arg(10000)->Arg(kRange);

void BM_PollGzip(benchmark::State& state) {
  pollSteady(state, true);
}
BENCHMARK(BM_PollGzip)->Arg(10000)->Arg(kRange);

// The first poll after a change rebuilds the shared table once.
void BM_PollAfterChange(benchmark::State& state) {
  quietLog();
  int n = int(state.range(0));
  auto c = newMesh();
  for (int i = 0; i < n; i++)
    admit(*c, i);
  std::string query = pollQuery(0);
  for (auto _ : state) {
    // What a registration or removal does.
    c->entries.version++;
    c->entries.view.reset();
    if (pollOf(*c, query).status != 200) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_PollAfterChange)->Arg(10000)->Arg(kRange)->Unit(benchmark::kMillisecond);

// Entries as the coordinator encodes them, in its table's order, from a mesh
// of enough nodes for five blocks.
const std::vector<std::string>& realEntries() {
  static const std::vector<std::string> all = [] {
    auto c = newMesh();
    for (int i = 0; i < 7000; i++)
      admit(*c, i);
    std::vector<std::string> v;
    for (const tableBlock& b : c->entries.blocks)
      for (uint32_t id : b.members)
        v.push_back(entryOf(c->entries, id));
    return v;
  }();
  return all;
}

// Deflating one full block version, as the first gzip poll after a change
// does for the block that changed.
void BM_GzipBlockVersion(benchmark::State& state) {
  quietLog();
  entryTable t;
  for (const std::string& e : realEntries())
    addEntry(t, e);
  std::string bytes;
  appendBytes(*t.blocks[0].bytes, 0, t.blocks[0].bytes->size, bytes);
  size_t deflated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const blockBytes> b = makeBlock(bytes, true);
    state.ResumeTiming();
    deflated = b->gzip.of(*b)->deflated.size;
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
  state.counters["block_bytes"] = double(bytes.size());
  state.counters["deflated_bytes"] = double(deflated);
}
BENCHMARK(BM_GzipBlockVersion)->Unit(benchmark::kMillisecond);

// What one change leaves to deflate: after it, every block of the view that
// has no pieces yet, as the next gzip poll finds them. Only the deflating is
// timed. The table is made afresh each time: four full blocks and a last
// one half full (or, for a join that starts a block, full), every block
// deflated. A join that starts a block moves the full one to a memory file,
// a new version of the same bytes.
enum changeKind { kJoin, kJoinNewBlock, kChange, kRemoval, kMergingRemoval };

void BM_GzipAfterChange(benchmark::State& state, changeKind kind) {
  quietLog();
  const std::vector<std::string>& all = realEntries();
  auto sizeOf = [](const tableBlock& b) { return b.bytes->size; };
  size_t versions = 0, plain = 0;
  for (auto _ : state) {
    state.PauseTiming();
    entryTable t;
    size_t used = 0;
    size_t lastFill = kind == kJoinNewBlock ? kTableBlockBytes : kTableBlockBytes / 2;
    while (t.blocks.size() < 5 || sizeOf(t.blocks.back()) + all.at(used).size() < lastFill)
      addEntry(t, all.at(used++));
    if (kind == kMergingRemoval) {
      // Block 1 shrunk until it and the last block together fit in one,
      // with merging held off, so that the next removal from it merges.
      t.blockSize = 0;
      while (sizeOf(t.blocks[1]) + sizeOf(t.blocks.back()) > kTableBlockBytes - 512)
        removeEntry(t, t.blocks[1].members.back());
      t.blockSize = kTableBlockBytes;
    }
    for (const auto& b : viewOf(t)->blocks)
      b->gzip.of(*b);
    size_t blocksBefore = t.blocks.size();

    switch (kind) {
      case kJoin:
      case kJoinNewBlock:
        addEntry(t, all.at(used));
        break;
      case kChange: {
        // The same entry with a port moved.
        uint32_t id = t.blocks[0].members[7];
        std::string e = entryOf(t, id);
        e.replace(e.find("51820"), 5, "51821");
        replaceEntry(t, id, e);
        break;
      }
      case kRemoval:
      case kMergingRemoval:
        removeEntry(t, t.blocks[1].members[3]);
        break;
    }
    std::shared_ptr<const tableView> view = viewOf(t);
    versions = 0;
    plain = 0;
    for (const auto& b : view->blocks) {
      if (!b->gzip.ifMade()) {
        versions++;
        plain += b->size;
      }
    }
    state.ResumeTiming();

    for (const auto& b : view->blocks)
      b->gzip.of(*b);

    state.PauseTiming();
    size_t meant = blocksBefore + (kind == kJoinNewBlock) - (kind == kMergingRemoval);
    if (t.blocks.size() != meant) state.SkipWithError("not the blocks meant");
    view.reset();
    t = entryTable{};
    state.ResumeTiming();
  }
  state.counters["versions"] = double(versions);
  state.counters["deflated_from"] = double(plain);
}
// A fixed count: the timed part is a fraction of a millisecond once only
// the pieces a change touches are deflated, and the table made around each
// takes far longer, untimed.
BENCHMARK_CAPTURE(BM_GzipAfterChange, join, kJoin)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_GzipAfterChange, join_new_block, kJoinNewBlock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(BM_GzipAfterChange, change, kChange)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(BM_GzipAfterChange, removal, kRemoval)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(BM_GzipAfterChange, merging_removal, kMergingRemoval)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// Heap taken by a full /16, the shared table of a served poll included.
void BM_MemoryFullSlash16(benchmark::State& state) {
  quietLog();
  bodies();
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    auto c = newMesh();
    for (int i = 0; i < kRange; i++)
      admit(*c, i);
    if (pollOf(*c, pollQuery(0)).status != 200) state.SkipWithError("not found");
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_node"] = double(after - before) / kRange;
    state.counters["entry_bytes"] = double(tableBytes(c->entries)) / kRange;
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryFullSlash16)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
