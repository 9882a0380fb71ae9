// The coordinator's state: the node table, the allocator and the epoch under
// one lock, and the handlers of registration and polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coordinator/counters.h"
#include "coordinator/http.h"
#include "coordinator/ipalloc.h"
#include "coordinator/overlay.h"
#include "coordinator/router.h"
#include "coordinator/table.h"
#include "proto/records.h"

namespace tarvik {

using monoClock = std::chrono::steady_clock;

// One registered node, owned by the table under its public key.
struct node {
  std::string name;
  ipv4 overlayIP{};
  int64_t listenPort = 0;
  // Kept for the state file alone: nothing here acts on it, but the file
  // holds the profile each node last registered with, so a re-registration
  // that changes only the profile is saved.
  std::string profile;
  monoClock::time_point lastSeen;
  // The id of the node's Peer, exactly as the writer encodes it, in the
  // coordinator's entries. The endpoints and routes are kept in that form
  // only: nothing but snapshots reads them, and a second copy would double
  // the memory of a large mesh.
  uint32_t entry = 0;
};

struct nodeStore;

struct coordinator {
  coordinator(std::string joinKey, const cidr& overlay, std::string hubKey, std::string hubEndpt);

  std::mutex mu;  // the coordinator lock
  std::unordered_map<std::string, node> nodes;
  ipAllocator alloc;
  // MeshSnapshot::Epoch (proto/records.h) says what raises it: putNode for
  // an admission, the reaper for each node it removes, both under mu; with
  // a state file it is saved before it rises and goes on from the file's.
  int64_t epoch = 0;
  const std::string joinKey;
  const cidr overlay;
  const std::string hubKey;
  const std::string hubEndpt;
  const std::string overlayText;
  // Tells this run of the coordinator from every other, so that a poll's
  // tag from before a restart never matches: the table's version starts
  // again at 0, and so does the epoch without a state file.
  const std::string runTag;

  // The ETag, with its quotes, of every snapshot at this epoch and table
  // version. A snapshot's bytes are the table's, the epoch and the overlay,
  // so a tag names one body for each node that polls; the version moves with changes that
  // keep the epoch, such as a known node's new endpoints.
  // The gzip form of the same bytes has a tag of its own.
  std::string etagOf(int64_t epoch, uint64_t version, bool gzip = false) const;

  // Every node's entry, in blocks that snapshots send from after the lock
  // is released.
  entryTable entries;

  // The state file (-state), or null when the table lives in memory alone.
  // With it, every change of the table is saved before it takes effect,
  // and writeMu, taken before mu, keeps changes one at a time while a
  // commit runs outside mu, which polls take (durable.h).
  std::shared_ptr<nodeStore> store;
  std::mutex writeMu;

  // What the metrics page counts (metrics.h); bumped without the lock.
  meshCounters counters;

  httpResponse handleRegister(const httpRequest& r);
  httpResponse handlePoll(const httpRequest& r);

  // A registration's last step, with mu held, whether or not a state file
  // saved it first: the node and its entry in the table, and for a new node
  // the raised epoch and its join line. Returns the registration's reply.
  httpResponse putNode(const RegisterRequest& req, node n, const std::string& entry, bool admitted);

 private:
  httpResponse registration(const httpRequest& r);
  httpResponse poll(const httpRequest& r);
};

// The endpoint the node can be reached on as the coordinator sees it: the
// host of the request's remote address with the reported listen port; empty
// when there is no host or the port is 0, and with no port after the colon
// ("203.0.113.9:") when the port is negative.
std::string observedEndpoint(const httpRequest& r, int64_t listenPort);

// The observed endpoint first, then the reported ones in order, each trimmed
// of Unicode white space, without empty texts or repeats.
std::vector<std::string> mergeEndpoints(const std::vector<std::string>& reported,
                                        const std::string& observed);

// A node's overlay address as the wire carries it: dotted, then "/32".
std::string overlayIPText(const ipv4& ip);

// Decimal digits of a positive value; empty for 0 and negative values.
std::string positiveDecimal(int64_t v);

// "/register", "/poll" and "/healthz" bound to c.
std::vector<route> coordinatorRoutes(coordinator& c);

}  // namespace tarvik
