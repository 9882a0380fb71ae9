#include "coordinator/durable.h"

#include <optional>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/logsafe.h"
#include "coordinator/store.h"

namespace tarvik {

namespace {

const std::string kStartAfresh = "; restore it from a backup, or move it away to start afresh";

// Why a stored address cannot be given back under this overlay.
std::string misplaced(const coordinator& c, const ipv4& ip) {
  ipAllocator fresh(c.overlay);
  bool inside = fresh.take(ip);
  return "node " + dotted(ip) +
         (inside
              ? " has the hub's address or another node's"
              : " is outside the overlay " + c.overlayText + " (or is its first or last address)") +
         "; start with the -overlay the file was written with, or move the file away to start "
         "afresh";
}

// The table's keys in its order, the order snapshots list them in.
std::vector<std::string> keysInOrder(const coordinator& c) {
  std::vector<const std::string*> byEntry(c.entries.places.size());
  for (const auto& [key, n] : c.nodes)
    byEntry[n.entry] = &key;
  std::vector<std::string> keys;
  keys.reserve(c.nodes.size());
  for (const auto& b : c.entries.blocks)
    for (uint32_t id : b.members)
      keys.push_back(*byEntry[id]);
  return keys;
}

}  // namespace

Error loadState(coordinator& c, const std::string& path) {
  std::shared_ptr<nodeStore> st;
  if (Error err = openStore(path, st)) return err;
  int64_t epoch = 0;
  std::vector<storedNode> rows;
  if (Error err = loadStore(*st, epoch, rows)) return err;

  const std::string file = "state file " + path + ": ";
  std::vector<std::string> entries;
  entries.reserve(rows.size());
  c.nodes.reserve(rows.size());
  auto now = monoClock::now();
  for (auto& row : rows) {
    ipv4 ip = offsetIP(ipv4{}, row.addr);
    if (!c.alloc.take(ip)) return Error(file + misplaced(c, ip));
    // The entry is sent as it lies, so it must be one this writer makes,
    // of this very node.
    Peer p;
    if (fromJSON(row.peer, p) || p.PublicKey != row.key || p.OverlayIP != overlayIPText(ip) ||
        p.AllowedIPs.empty() || p.AllowedIPs[0] != p.OverlayIP)
      return Error(file + "damaged (the entry of node " + dotted(ip) + " is not that node's)" +
                   kStartAfresh);
    std::string entry;
    appendJSON(entry, p);
    node& n = c.nodes[row.key];
    n.name = std::move(p.Name);
    n.overlayIP = ip;
    n.listenPort = row.listenPort;
    n.profile = std::move(row.profile);
    n.lastSeen = now;
    entries.push_back(std::move(entry));
  }
  std::vector<uint32_t> ids = loadEntries(c.entries, entries);
  for (size_t i = 0; i < rows.size(); i++)
    c.nodes[rows[i].key].entry = ids[i];
  c.epoch = epoch;
  c.store = std::move(st);
  return Error();
}

httpResponse registerDurably(coordinator& c, const RegisterRequest& req,
                             std::vector<std::string> endpoints) {
  nodeStore& st = *c.store;
  std::lock_guard writer(c.writeMu);

  // The node as it is, if it is.
  node was;
  std::string wasEntry;
  bool admitted;
  int64_t epoch;
  {
    std::lock_guard lock(c.mu);
    auto it = c.nodes.find(req.PublicKey);
    admitted = it == c.nodes.end();
    if (!admitted) {
      was = it->second;
      wasEntry = entryOf(c.entries, was.entry);
    }
    epoch = c.epoch;
  }

  // Its address: kept, the one it held before the reaper forgot it when
  // that is free, or the lowest free one.
  node n = was;
  if (admitted) {
    std::optional<uint32_t> last;
    if (Error err = lastAddress(st, req.PublicKey, last)) last.reset();  // only a preference
    std::lock_guard lock(c.mu);
    std::optional<ipv4> ip;
    if (last && c.alloc.take(offsetIP(ipv4{}, *last))) ip = offsetIP(ipv4{}, *last);
    if (!ip) ip = c.alloc.next();
    if (!ip) return errorReply(503, "overlay exhausted");
    n.overlayIP = *ip;
  }
  n.name = req.Name;
  n.listenPort = req.ListenPort;
  n.profile = req.Profile;
  std::string entry;
  appendJSON(entry, toPeer(req.PublicKey, n, std::move(endpoints), req.Routes));

  // Saved first, unless nothing the file holds changed.
  if (admitted || entry != wasEntry || n.listenPort != was.listenPort || n.profile != was.profile) {
    storedNode s{req.PublicKey, ipToU32(n.overlayIP), n.listenPort, n.profile, entry};
    if (Error err = saveNode(st, s, admitted, admitted ? epoch + 1 : epoch)) {
      if (admitted) {
        std::lock_guard lock(c.mu);
        c.alloc.release(n.overlayIP);
      }
      logLine("state file " + storePath(st) + ": " + err.message() + "; registration of " +
              logSafe(req.Name) + " refused");
      return errorReply(503, "state file not written: " + err.message());
    }
  }

  std::lock_guard lock(c.mu);
  return c.putNode(req, std::move(n), entry, admitted);
}

void reapDurably(coordinator& c, monoClock::duration idleLimit, monoClock::time_point now) {
  nodeStore& st = *c.store;
  std::lock_guard writer(c.writeMu);
  std::vector<forgottenNode> gone;
  int64_t epoch;
  {
    std::lock_guard lock(c.mu);
    for (const auto& [key, n] : c.nodes)
      if (now - n.lastSeen > idleLimit) gone.push_back({key, ipToU32(n.overlayIP)});
    epoch = c.epoch;
  }
  if (gone.empty()) return;
  if (Error err = forgetNodes(st, gone, epoch + int64_t(gone.size()))) {
    logLine("state file " + storePath(st) + ": " + err.message() + "; " +
            std::to_string(gone.size()) + " idle node(s) kept until the next pass");
    return;
  }

  std::vector<std::string> order;
  {
    std::lock_guard lock(c.mu);
    std::vector<uint32_t> ids;
    for (const auto& g : gone) {
      auto it = c.nodes.find(g.key);
      node& n = it->second;
      c.alloc.release(n.overlayIP);
      c.epoch++;
      logLine("reap: " + logSafe(n.name) + " (" + dotted(n.overlayIP) + ") idle");
      ids.push_back(n.entry);
      c.nodes.erase(it);
    }
    bump(c.counters.reaped, ids.size());
    removeEntries(c.entries, std::move(ids));
    order = keysInOrder(c);
  }
  // Removals move blocks; the file follows, so a start lists the nodes as
  // the snapshots did. Should this fail, only the order after a start differs.
  if (Error err = saveOrder(st, order))
    logLine("state file " + storePath(st) + ": " + err.message() + "; the table's order not saved");
}

}  // namespace tarvik
