#include "agent/sync_loop.h"

#include <thread>

#include "agent/apply.h"
#include "agent/wgconfig.h"
#include "common/log.h"

namespace tarvik {

std::chrono::milliseconds syncPass(httpClient& client, const config& cfg,
                                   const RegisterResponse& reg, const syncSettings& settings,
                                   syncState& state) {
  pollReply p;
  Error err = poll(client, cfg, state.lastTag, p);
  if (!err && !p.notModified) err = checkSnapshotText(p.snap, p.bodyBytes);
  if (err) {
    logLine("poll: " + err.message() + " (retrying)");
    return settings.retryAfter;
  }
  // The tag named a snapshot already dealt with: the bytes are the same.
  if (p.notModified) return settings.pollEvery;
  if (settings.apply == applyMode::live) {
    // Any change of the text counts, within one epoch too (a node that
    // registered again with another subnet).
    // The first pass puts the text in force even when the file left before
    // already holds it: the interface may not be up, or not hold all of it.
    std::string conf = renderWireGuard(cfg, reg, p.snap);
    if (conf == state.inForce && state.appliedOnce) {
      state.lastEpoch = p.snap.Epoch;
      state.lastTag = p.etag;
      return settings.pollEvery;
    }
    liveOutcome out;
    Error err = applyWireGuardLive(settings.dir, cfg.iface, conf, state.inForce, out);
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
    // Only the epoch is compared, and only for equality: a coordinator that
    // restarted counts from 0 again, and that is a change too.
    if (p.snap.Epoch == state.lastEpoch) {
      // Other details within one epoch (a node's new endpoints) change the
      // tag but are not acted on. Naming this tag from now on keeps the next
      // polls at 304 instead of fetching the whole mesh until the next epoch.
      state.lastTag = p.etag;
      return settings.pollEvery;
    }
    std::string conf = renderWireGuard(cfg, reg, p.snap);
    if (Error err = applyWireGuard(settings.dir, cfg.iface, conf)) {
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

void syncLoop(httpClient& client, const config& cfg, const RegisterResponse& reg,
              const syncSettings& settings, int64_t passes) {
  syncState state;
  if (settings.apply == applyMode::live) state.inForce = lastWritten(settings.dir, cfg.iface);
  for (int64_t i = 0; passes < 0 || i < passes; ++i) {
    std::this_thread::sleep_for(syncPass(client, cfg, reg, settings, state));
  }
}

}  // namespace tarvik
