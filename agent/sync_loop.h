// The rest of the agent's life after start-up: poll the coordinator and
// rewrite and restart the interface whenever the mesh's epoch changes, or,
// in live mode, change the interface in place whenever the rendered
// configuration does (agent/apply.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/apply.h"
#include "agent/client.h"
#include "agent/config.h"
#include "proto/records.h"

namespace tarvik {

struct syncSettings {
  std::string dir = kWireGuardDir;  // where the configuration file goes
  std::chrono::milliseconds pollEvery{15000};
  std::chrono::milliseconds retryAfter{5000};  // after a failed poll
  applyMode apply = applyMode::restart;
};

struct syncState {
  int64_t lastEpoch = -1;  // the epoch of the last configuration applied successfully
  // The tag of the last snapshot dealt with: applied, or of the epoch last
  // applied and so with nothing to do; empty when it had none.
  std::string lastTag;
  // Live mode: the configuration the interface was last brought to, empty
  // when it is not known.
  std::string inForce;
  bool appliedOnce = false;  // live mode: whether this process has applied yet
};

// One pass: poll, and render and apply when the epoch differs from the last
// one applied (live mode: when the rendered text differs from the one in
// force). The poll names the tag of the last snapshot dealt with, so a
// coordinator whose mesh has not changed since answers 304 and nothing is
// done. Returns how long to wait before the next pass.
std::chrono::milliseconds syncPass(httpClient& client, const config& cfg,
                                   const RegisterResponse& reg, const syncSettings& settings,
                                   syncState& state);

// Passes for ever, each wait measured from the end of the pass before it. In
// live mode the file left by an agent before this one stands for what the
// interface holds, so an agent restart does not restart the interface.
// `passes` bounds the loop for tests; the program passes -1.
void syncLoop(httpClient& client, const config& cfg, const RegisterResponse& reg,
              const syncSettings& settings, int64_t passes = -1);

}  // namespace tarvik
