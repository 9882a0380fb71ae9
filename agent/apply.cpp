#include "agent/apply.h"

#include <algorithm>
#include <set>
#include <vector>

#include "agent/fileio.h"
#include "agent/routes.h"
#include "common/ascii.h"
#include "common/logsafe.h"
#include "common/process.h"

namespace tarvik {

namespace {

std::string confPath(const std::string& dir, const std::string& iface) {
  return dir + "/" + iface + ".conf";
}

Error restartInterface(const std::string& iface) {
  // The interface may not exist yet, or may be down already; either way the
  // "up" that follows is what counts, so the "down" may fail.
  std::string output;
  (void)runProcess(
      {.program = "wg-quick", .args = {"down", iface}, .capture = captureMode::nothing}, output);

  if (Error err = runProcess(
          {.program = "wg-quick", .args = {"up", iface}, .capture = captureMode::combined}, output))
    return Error("wg-quick up: " + err.message() + ": " + logSafeLines(output));
  return Error();
}

// The text from "[Interface]" to the first line of the next section: all
// that wg-quick reads at bring-up alone.
std::string_view interfaceSection(std::string_view conf) {
  size_t start = conf.find("[Interface]");
  if (start == std::string_view::npos) return {};
  size_t end = conf.find("\n[", start);
  return conf.substr(start, end == std::string_view::npos ? end : end - start);
}

bool routesEverything(std::string_view conf) {
  for (size_t at = conf.find("AllowedIPs = "); at != std::string_view::npos;
       at = conf.find("AllowedIPs = ", at + 1)) {
    size_t end = conf.find('\n', at);
    std::string_view list =
        conf.substr(at + 13, end == std::string_view::npos ? end : end - at - 13);
    for (size_t from = 0; from <= list.size();) {
      size_t comma = list.find(',', from);
      std::string_view entry =
          list.substr(from, comma == std::string_view::npos ? comma : comma - from);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
        entry.remove_suffix(1);
      if (entry.ends_with("/0")) return true;
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  return false;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The keys `wg show <iface> peers` lists that the peers' text has no section
// for. wg takes a key only in its one base64 form, so texts compare.
std::vector<std::string> gonePeers(std::string_view running, std::string_view peers) {
  std::set<std::string_view> keep;
  for (size_t at = peers.find("\nPublicKey"); at != std::string_view::npos;
       at = peers.find("\nPublicKey", at + 1)) {
    size_t eq = peers.find('=', at), end = peers.find('\n', at + 1);
    if (eq == std::string_view::npos || eq > end) continue;
    keep.insert(trimBlanks(peers.substr(eq + 1, end - eq - 1)));
  }
  std::vector<std::string> gone;
  while (!running.empty()) {
    size_t nl = running.find('\n');
    std::string_view key = trimBlanks(running.substr(0, nl));
    if (!key.empty() && !keep.contains(key)) gone.emplace_back(key);
    if (nl == std::string_view::npos) break;
    running.remove_prefix(nl + 1);
  }
  return gone;
}

Error run(const std::string& step, runRequest req, std::string& output) {
  if (Error err = runProcess(req, output))
    return Error(step + ": " + err.message() + ": " + logSafeLines(output));
  return Error();
}

}  // namespace

std::string peersOnly(std::string_view conf) {
  static constexpr std::string_view kInterfaceOnly[] = {
      "Address", "MTU",      "DNS",        "Table",      "PreUp",     "PreDown",
      "PostUp",  "PostDown", "SaveConfig", "PrivateKey", "ListenPort"};
  std::string out;
  out.reserve(conf.size());
  bool inInterface = false;
  while (!conf.empty()) {
    size_t nl = conf.find('\n');
    std::string_view line = conf.substr(0, nl);
    conf.remove_prefix(nl == std::string_view::npos ? conf.size() : nl + 1);
    std::string_view key = line.substr(0, line.find('#'));
    key = trimBlanks(key.substr(0, key.find('=')));
    if (key.starts_with("[")) inInterface = equalsIgnoringCase(key, "[Interface]");
    if (inInterface && std::any_of(std::begin(kInterfaceOnly), std::end(kInterfaceOnly),
                                   [&](std::string_view k) { return equalsIgnoringCase(key, k); }))
      continue;
    out += trimBlanks(line);
    out += '\n';
  }
  return out;
}

bool parseApplyMode(std::string_view text, applyMode& out) {
  if (text == "restart") {
    out = applyMode::restart;
  } else if (text == "live") {
    out = applyMode::live;
  } else {
    return false;
  }
  return true;
}

Error applyWireGuard(const std::string& dir, const std::string& iface, const std::string& conf) {
  if (Error err = writeFile(confPath(dir, iface), conf, 0600)) return err;
  return restartInterface(iface);
}

std::string restartReason(const std::string& inForce, const std::string& conf) {
  if (inForce.empty()) return "no configuration known to be in force";
  if (interfaceSection(inForce) != interfaceSection(conf)) return "the [Interface] section changed";
  if (routesEverything(inForce) || routesEverything(conf))
    return "an allowed address of prefix length 0 takes policy routing";
  return "";
}

std::string lastWritten(const std::string& dir, const std::string& iface) {
  std::string text;
  if (readFile(confPath(dir, iface), text)) return "";
  return text;
}

Error applyWireGuardLive(const std::string& dir, const std::string& iface, const std::string& conf,
                         std::string& inForce, liveOutcome& out) {
  out = liveOutcome();
  if (Error err = writeFile(confPath(dir, iface), conf, 0600)) return err;

  std::string why = restartReason(inForce, conf);
  std::string running, output;
  if (why.empty()) {
    if (Error err = runProcess({.program = "wg", .args = {"show", iface, "peers"}}, running))
      why = "no WireGuard interface " + iface;
  }
  if (!why.empty()) {
    out.restartedBecause = why;
    inForce.clear();
    if (Error err = restartInterface(iface)) return err;
    inForce = conf;
    return Error();
  }

  // `wg syncconf` would do these two steps in one, but it hands the device
  // its port again, and user-space WireGuard then reopens its socket and
  // drops what arrives meanwhile. wg reads the whole text before it changes
  // anything, so a refused one leaves every peer as it was. A peer that did
  // not change is set to what it has, and keeps its session.
  std::string peers = peersOnly(conf);
  if (Error err = run("wg addconf",
                      {.program = "wg",
                       .args = {"addconf", iface, "/dev/stdin"},
                       .input = peers,
                       .capture = captureMode::combined},
                      output))
    return err;
  // Peers go after the new ones are in, so an address that moves from one
  // peer to another is never without one.
  std::vector<std::string> remove = {"set", iface};
  for (const std::string& key : gonePeers(running, peers)) {
    remove.insert(remove.end(), {"peer", key, "remove"});
  }
  if (remove.size() > 2) {
    if (Error err = run(
            "wg set", {.program = "wg", .args = remove, .capture = captureMode::combined}, output))
      return err;
  }

  std::string allowed, v4, v6;
  if (Error err =
          run("wg show", {.program = "wg", .args = {"show", iface, "allowed-ips"}}, allowed))
    return err;
  if (Error err = run("ip route show",
                      {.program = "ip", .args = {"-4", "route", "show", "dev", iface}}, v4))
    return err;
  // A kernel without IPv6 refuses the question; it then has no such routes.
  if (runProcess({.program = "ip", .args = {"-6", "route", "show", "dev", iface}}, v6)) v6.clear();
  ifaceRoutes present;
  parseRouteList(v4, false, present);
  parseRouteList(v6, true, present);
  routePlan plan = planRoutes(iface, present, parseAllowedIPs(allowed));
  if (!plan.batch.empty()) {
    // -force goes on past a refused line, so every other route is in place
    // while the refused one waits for the next try.
    if (Error err = run("ip -batch",
                        {.program = "ip",
                         .args = {"-force", "-batch", "-"},
                         .input = plan.batch,
                         .capture = captureMode::combined},
                        output))
      return err;
  }
  out.routesAdded = plan.added;
  out.routesDeleted = plan.deleted;
  inForce = conf;
  return Error();
}

}  // namespace tarvik
