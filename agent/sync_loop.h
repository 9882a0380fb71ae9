// The rest of the agent's life after start-up: poll the coordinator and
// rewrite and restart the interface whenever the mesh's epoch changes, or,
// in live mode, change the interface in place whenever the rendered
// configuration does (agent/apply.h).
//
// A coordinator that restarted without a state file, or reaped a node cut off
// for longer than its idle limit, answers that node's polls with 404 for
// ever. By default the agent goes on polling with its last tunnels until it
// is restarted; with `rejoin` it registers again after kRejoinAfter such
// answers in a row, with the start-up's request, and from then on is a node
// that has just started: its new overlay address is rendered, and the next
// snapshot is applied whatever its epoch, which a coordinator without a
// state file counts again from 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/apply.h"
#include "agent/client.h"
#include "agent/config.h"
#include "agent/metrics.h"
#include "proto/records.h"

namespace tarvik {

struct syncSettings {
  std::string dir = kWireGuardDir;  // where the configuration file goes
  std::chrono::milliseconds pollEvery{15000};
  std::chrono::milliseconds retryAfter{5000};  // after a failed poll
  bool rejoin = false;                         // register again once forgotten
  // Failed registrations are tried again after retryAfter, then after twice
  // the wait before, up to this.
  std::chrono::milliseconds rejoinBackoffMax{60000};
  applyMode apply = applyMode::restart;
  // Rewritten after every pass with the figures of agent/metrics.h; empty
  // writes nothing.
  std::string metricsFile;
  agentClock clock;
};

// Polls answered 404 in a row before a rejoin registers again: some 10 s at
// the 5 s retry, after up to a poll period in which the node was already
// unknown.
inline constexpr int kRejoinAfter = 3;

struct syncState {
  int64_t lastEpoch = -1;  // the epoch of the last configuration applied successfully
  // The tag of the last snapshot dealt with: applied, or of the epoch last
  // applied and so with nothing to do; empty when it had none.
  std::string lastTag;
  int unknownPolls = 0;  // polls answered 404 since the last successful one
  // While registering again: the wait after the next failed attempt; zero
  // while the coordinator knows the node.
  std::chrono::milliseconds rejoinWait{0};
  // Live mode: the configuration the interface was last brought to, empty
  // when it is not known.
  std::string inForce;
  bool appliedOnce = false;  // live mode: whether this process has applied yet
  // What this process has counted; a registration again keeps it.
  agentMetrics metrics;
  bool metricsWriteFailed = false;  // the last write of the metrics file failed
};

// Whether a polled snapshot is put in force, the agent's one rule for it.
// Restart mode: when its epoch is not the one last applied, compared for
// equality only (MeshSnapshot::Epoch says why), so details that change
// within one epoch (a node's new endpoints) wait for the next. Live mode:
// when `rendered`, the snapshot's configuration text, is not the one in
// force, within one epoch too (a node that registered again with another
// subnet), or when this process has applied nothing yet: the file left
// before may hold the text while the interface is down or holds less.
// `rendered` is read in live mode only, so restart mode decides before
// rendering anything.
bool needsApply(const syncState& state, applyMode mode, const MeshSnapshot& snap,
                std::string_view rendered);

// One pass: poll, and render and apply when needsApply says so. The poll names the tag of the last
// snapshot dealt with, so a coordinator whose mesh has not changed since answers 304 and nothing is
// done. With settings.rejoin, a pass may register again instead, and then
// replaces `reg`. Then, with settings.metricsFile, the figures are written
// there; a failed write is logged once until one succeeds, and changes
// nothing else. Returns how long to wait before the next pass.
std::chrono::milliseconds syncPass(httpClient& client, const config& cfg, RegisterResponse& reg,
                                   const syncSettings& settings, syncState& state);

// Passes for ever, each wait measured from the end of the pass before it. In
// live mode the file left by an agent before this one stands for what the
// interface holds, so an agent restart does not restart the interface.
// `passes` bounds the loop for tests; the program passes -1.
void syncLoop(httpClient& client, const config& cfg, const RegisterResponse& reg,
              const syncSettings& settings, int64_t passes = -1);

}  // namespace tarvik
