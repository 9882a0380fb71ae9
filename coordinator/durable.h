// The coordinator with a state file (-state): the table loaded at start,
// and registrations and reaper passes saved before they take effect.
//
// A change is made in three steps. Under mu, briefly: look at the table and,
// for a new node, take its address. Without mu: commit the change to the
// file (store.h). Under mu again: make the change in memory. writeMu, held
// from the first step to the last, keeps every change of the table one at a
// time, so nothing moves between the steps but poll times; polls take mu
// alone and never wait for a commit. A failed commit leaves the table as it
// was (a new node's address goes back to the pool) and is answered 503.
//
// Poll times are not saved. A poll that comes while a reaper pass commits
// still finds its node; the pass removes it all the same, as if the poll had
// come just before the pass looked, and its next poll gets 404.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "coordinator/coordinator.h"

namespace tarvik {

// Opens the state file at path and loads it into c, which holds no node yet
// (its hub address taken): every node, in its order and with its address,
// counts as seen now; the epoch goes on from the file's. From then on c
// saves its changes there.
Error loadState(coordinator& c, const std::string& path);

// handleRegister's steps under the lock, with the change saved first. A
// new key the reaper forgot gets its last address back when it is free.
httpResponse registerDurably(coordinator& c, const RegisterRequest& req,
                             std::vector<std::string> endpoints);

// reapIdle's pass, saved as one transaction first.
void reapDurably(coordinator& c, monoClock::duration idleLimit, monoClock::time_point now);

}  // namespace tarvik
