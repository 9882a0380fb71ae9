/*
 * Writes registered nodes into the table and answers their polls with a snapshot or a 304. putNode
 * runs with mu already held and changes the node map and the encoded entries together, so that
 * each node's entry id leads to its own text. A poll takes mu itself, finds its node by public
 * key, and under that one lock fixes the epoch, the tag, the view and the node's place in it. The
 * snapshot reply is built from these after the lock is released, so a large table does not hold up
 * other requests.
 */
#include "coordinator/coordinator.h"

#include <charconv>
#include <cstdio>
#include <random>
#include <unordered_set>
#include <utility>

#include "common/address.h"
#include "common/entry_limits.h"
#include "common/json.h"
#include "common/log.h"
#include "common/logsafe.h"
#include "common/trim.h"
#include "coordinator/accept_encoding.h"
#include "coordinator/snapshot.h"

namespace tarvik {

namespace {

std::string newRunTag() {
  std::random_device rd;
  // Two draws, as random_device yields 32 bits at a time; buf holds their 16 hex digits and the
  // terminating null.
  uint64_t v = (uint64_t(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string overlayIPText(const ipv4& ip) {
  return dotted(ip) + "/32";
}

coordinator::coordinator(std::string joinKey, const cidr& overlay, std::string hubKey,
                         std::string hubEndpt)
    : alloc(overlay),
      joinKey(std::move(joinKey)),
      overlay(overlay),
      hubKey(std::move(hubKey)),
      hubEndpt(std::move(hubEndpt)),
      overlayText(cidrText(overlay)),
      runTag(newRunTag()) {}

std::string coordinator::etagOf(int64_t epoch, uint64_t version, bool gzip) const {
  // Made in one allocation: a conditional poll makes both of its tags.
  char digits[48];
  // The longest int64_t, with its sign, takes 20 characters; after the dash 27 remain for a
  // version of at most 20 digits, so neither conversion can run out of room.
  char* end = std::to_chars(digits, digits + 20, epoch).ptr;
  *end++ = '-';
  end = std::to_chars(end, digits + sizeof digits, version).ptr;
  std::string tag;
  // The 8 are the opening quote, the dash after the run tag and the six characters of the gzip
  // ending, the longer of the two.
  tag.reserve(runTag.size() + size_t(end - digits) + 8);
  tag += '"';
  tag += runTag;
  tag += '-';
  tag.append(digits, end);
  tag += gzip ? "-gzip\"" : "\"";
  return tag;
}

std::string positiveDecimal(int64_t v) {
  char buf[20];
  // Digits are filled in from the end, lowest first: 120 writes 0, 2, 1 and leaves i at 17. The
  // largest value has 19 digits, so i never reaches 0.
  size_t i = sizeof buf;
  while (v > 0) {
    buf[--i] = char('0' + v % 10);
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - i);
}

std::string observedEndpoint(const httpRequest& r, int64_t listenPort) {
  std::string host, port;
  // A true result from splitHostPort means the address did not split.
  if (splitHostPort(r.remoteAddr, host, port) || host.empty() || listenPort == 0) return "";
  return joinHostPort(host, positiveDecimal(listenPort));
}

std::vector<std::string> mergeEndpoints(const std::vector<std::string>& reported,
                                        const std::string& observed) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> taken;
  auto add = [&](std::string_view e) {
    e = trimSpace(e);
    if (e.empty() || taken.contains(e)) return;
    out.emplace_back(e);
    taken.insert(e);  // views into the callers' texts, which outlive this call
  };
  add(observed);
  for (const auto& e : reported)
    add(e);
  return out;
}

httpResponse coordinator::putNode(const RegisterRequest& req, node n, const std::string& entry,
                                  bool admitted) {
  if (admitted) {
    epoch++;
    logLine("join: " + logSafe(req.Name) + " -> " + dotted(n.overlayIP));
    n.entry = addEntry(entries, entry);
  } else {
    // A known node keeps its entry id, so n must arrive with the id it already had.
    replaceEntry(entries, n.entry, entry);
  }
  n.lastSeen = monoClock::now();
  // Taken before n is moved into the map on the next line.
  std::string overlayIP = overlayIPText(n.overlayIP);
  // Replaces a known node's record whole, so n must carry every field that is to survive.
  nodes.insert_or_assign(req.PublicKey, std::move(n));
  bump(admitted ? counters.admitted : counters.reregistered);
  httpResponse w;
  writeJSON(w,
            RegisterResponse{std::move(overlayIP), overlayText, hubKey, hubEndpt, req.PublicKey});
  return w;
}

httpResponse coordinator::handlePoll(const httpRequest& r) {
  httpResponse w = poll(r);
  // Counted here, so that every outcome of poll, a 404 or 304 included, passes through one place.
  counters.polled(w, r.method != "HEAD");
  return w;
}

httpResponse coordinator::poll(const httpRequest& r) {
  std::string key = queryParam(r.rawQuery, "pubkey");
  bool gzip = admitsGzip(r.acceptEncoding);
  std::shared_ptr<const tableView> view;
  entryPlace self;
  std::string etag;
  int64_t at;
  {
    std::lock_guard lock(mu);
    auto it = nodes.find(key);
    if (it == nodes.end()) return errorReply(404, "unknown node; re-register");
    node& n = it->second;
    // A poll answered 304 is a sign of life all the same.
    n.lastSeen = monoClock::now();
    // Copied, as epoch may rise once the lock is released and the body must match its tag.
    at = epoch;
    etag = etagOf(at, entries.version, gzip);
    // The tag names these very bytes, and its other coding's tag the same
    // content: a poll that names either already has it.
    if (!r.ifNoneMatch.empty() &&
        noneMatchNames(r.ifNoneMatch, etag, etagOf(at, entries.version, !gzip))) {
      httpResponse same = notModified(std::move(etag));
      same.varyCoding = gzip;
      return same;
    }
    view = viewOf(entries);
    self = entries.places[n.entry];
  }

  return snapshotReply(std::move(view), self, overlayText, at, std::move(etag), gzip);
}

std::vector<route> coordinatorRoutes(coordinator& c) {
  return {
      {"/register", [&c](const httpRequest& r) { return c.handleRegister(r); }},
      {"/poll", [&c](const httpRequest& r) { return c.handlePoll(r); }},
      {"/healthz", [](const httpRequest&) { return healthReply(); }},
  };
}

}  // namespace tarvik
