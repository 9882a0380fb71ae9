#include "agent/sync_loop.h"

#include <algorithm>
#include <thread>

#include "agent/apply.h"
#include "agent/fileio.h"
#include "agent/wgconfig.h"
#include "common/log.h"
#include "common/logsafe.h"

namespace tarvik {

namespace {

using std::chrono::milliseconds;

// One attempt; the registration's errors are those of start-up, but here
// none of them ends the process. The old tunnels stay until a snapshot of
// the coordinator that took the node in is applied.
milliseconds registerAgain(httpClient& client, const config& cfg, RegisterResponse& reg,
                           const syncSettings& settings, syncState& state) {
  RegisterResponse fresh;
  if (Error err = registerNode(client, cfg, fresh)) {
    milliseconds wait = state.rejoinWait;
    state.rejoinWait = std::min(wait * 2, settings.rejoinBackoffMax);
    logLine("rejoin: register: " + err.message() + " (retrying in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s)");
    return wait;
  }
  reg = std::move(fresh);
  // As after start-up: nothing applied yet, so the next poll fetches the
  // whole snapshot and applies it even if its epoch is the one last applied.
  // What the interface holds is still known: in live mode a node given its
  // old address back changes its peers in place, without a restart. The
  // figures go on counting for the same process.
  syncState next;
  next.inForce = std::move(state.inForce);
  next.metrics = state.metrics;
  next.metricsWriteFailed = state.metricsWriteFailed;
  state = std::move(next);
  ++state.metrics.registrations;
  logLine("rejoined mesh as " + cfg.name + " (overlay " + logSafe(reg.OverlayIP) +
          "); relay hub=" + logSafe(reg.HubEndpoint));
  return milliseconds(0);
}

}  // namespace

bool needsApply(const syncState& state, applyMode mode, const MeshSnapshot& snap,
                std::string_view rendered) {
  if (mode == applyMode::live) return !state.appliedOnce || rendered != state.inForce;
  return snap.Epoch != state.lastEpoch;
}

namespace {

// Times an apply and counts it; `mode` is the way it was put in force.
struct applyTimer {
  const syncSettings& settings;
  agentMetrics& m;
  std::chrono::steady_clock::time_point start = settings.clock.steady();

  void done(applyMode mode, bool ok, size_t peers) {
    m.lastApplyDuration = std::chrono::duration<double>(settings.clock.steady() - start).count();
    m.countApply(mode, ok);
    m.applyPending = !ok;
    if (!ok) return;
    m.peers = peers;
    m.lastApplySuccess = unixSeconds(settings.clock.wall());
  }
};

milliseconds pass(httpClient& client, const config& cfg, RegisterResponse& reg,
                  const syncSettings& settings, syncState& state) {
  if (state.rejoinWait.count() > 0) return registerAgain(client, cfg, reg, settings, state);
  agentMetrics& m = state.metrics;
  pollReply p;
  Error err = poll(client, cfg, state.lastTag, p);
  if (!err && !p.notModified) err = checkSnapshotText(p.snap, p.bodyBytes);
  if (err) {
    m.countPoll(p.status == kUnknownNode ? pollOutcome::unknownNode : pollOutcome::failed);
    logLine("poll: " + err.message() + " (retrying)");
    // Other failures say nothing of whether the coordinator knows the node,
    // so they neither count nor break the run of 404s.
    if (settings.rejoin && p.status == kUnknownNode && ++state.unknownPolls >= kRejoinAfter) {
      logLine("rejoin: the coordinator no longer knows this node (" +
              std::to_string(state.unknownPolls) + " polls answered 404), registering again");
      state.rejoinWait = settings.retryAfter;
      return registerAgain(client, cfg, reg, settings, state);
    }
    return settings.retryAfter;
  }
  state.unknownPolls = 0;
  m.countPoll(p.notModified ? pollOutcome::notModified : pollOutcome::changed);
  m.lastPollSuccess = unixSeconds(settings.clock.wall());
  // The tag named a snapshot already dealt with: the bytes are the same.
  if (p.notModified) return settings.pollEvery;
  if (settings.apply == applyMode::live) {
    std::string conf = renderWireGuard(cfg, reg, p.snap);
    if (!needsApply(state, settings.apply, p.snap, conf)) {
      state.lastEpoch = p.snap.Epoch;
      state.lastTag = p.etag;
      m.applyPending = false;
      return settings.pollEvery;
    }
    // Once for each text put in force, not for each poll that brings it.
    if (!p.leftOut.empty()) logLine(leftOutLine(p.leftOut));
    liveOutcome out;
    applyTimer timer{settings, m};
    Error err = applyWireGuardLive(settings.dir, cfg.iface, conf, state.inForce, out);
    timer.done(out.restartedBecause.empty() ? applyMode::live : applyMode::restart, !err,
               p.snap.Peers.size());
    if (!out.restartedBecause.empty())
      logLine("apply: restarting " + cfg.iface + ": " + out.restartedBecause);
    if (err) {
      // lastTag stays, so the next successful poll brings the whole
      // snapshot and tries again.
      logLine("apply: " + err.message());
      return settings.pollEvery;
    }
    state.appliedOnce = true;
  } else {
    if (!needsApply(state, settings.apply, p.snap, "")) {
      // The tag changed, not the epoch. Naming this tag from now on keeps the
      // next polls at 304 instead of fetching the whole mesh until the next
      // epoch.
      state.lastTag = p.etag;
      m.applyPending = false;
      return settings.pollEvery;
    }
    // Once for each snapshot applied, not for each poll that brings it.
    if (!p.leftOut.empty()) logLine(leftOutLine(p.leftOut));
    std::string conf = renderWireGuard(cfg, reg, p.snap);
    applyTimer timer{settings, m};
    Error err = applyWireGuard(settings.dir, cfg.iface, conf);
    timer.done(applyMode::restart, !err, p.snap.Peers.size());
    if (err) {
      // lastEpoch and lastTag stay, so the next successful poll brings the
      // whole snapshot and applies again.
      logLine("apply: " + err.message());
      return settings.pollEvery;
    }
  }
  state.lastEpoch = p.snap.Epoch;
  state.lastTag = p.etag;
  logLine("mesh updated: " + std::to_string(p.snap.Peers.size()) + " peer(s) connected (epoch " +
          std::to_string(p.snap.Epoch) + ")");
  return settings.pollEvery;
}

// The file goes on being tried after every pass; a failure is logged when
// it starts, not again until a write has succeeded, so a missing folder costs
// one line and not one every 15 s.
void writeMetrics(const syncSettings& settings, const config& cfg, syncState& state) {
  Error err = writeFile(settings.metricsFile, agentMetricsText(state.metrics, cfg.iface), 0644);
  if (err && !state.metricsWriteFailed) logLine("metrics file: " + err.message());
  state.metricsWriteFailed = static_cast<bool>(err);
}

}  // namespace

std::chrono::milliseconds syncPass(httpClient& client, const config& cfg, RegisterResponse& reg,
                                   const syncSettings& settings, syncState& state) {
  milliseconds wait = pass(client, cfg, reg, settings, state);
  if (!settings.metricsFile.empty()) writeMetrics(settings, cfg, state);
  return wait;
}

void syncLoop(httpClient& client, const config& cfg, const RegisterResponse& startReg,
              const syncSettings& settings, int64_t passes) {
  RegisterResponse reg = startReg;
  syncState state;
  state.metrics.startTime = unixSeconds(settings.clock.wall());
  if (settings.apply == applyMode::live) state.inForce = lastWritten(settings.dir, cfg.iface);
  for (int64_t i = 0; passes < 0 || i < passes; ++i) {
    std::this_thread::sleep_for(syncPass(client, cfg, reg, settings, state));
  }
}

}  // namespace tarvik
