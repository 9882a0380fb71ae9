#include "agent/apply.h"

#include "agent/fileio.h"
#include "agent/routes.h"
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

Error run(const std::string& step, runRequest req, std::string& output) {
  if (Error err = runProcess(req, output))
    return Error(step + ": " + err.message() + ": " + logSafeLines(output));
  return Error();
}

}  // namespace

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
  std::string stripped, output;
  if (why.empty()) {
    if (Error err = runProcess({.program = "wg", .args = {"show", iface, "listen-port"}}, output))
      why = "no WireGuard interface " + iface;
  }
  // The file is read as wg-quick reads it, so the peers get exactly what a
  // bring-up would give them.
  if (why.empty()) {
    if (Error err =
            run("wg-quick strip", {.program = "wg-quick", .args = {"strip", iface}}, stripped))
      why = err.message();
  }
  if (!why.empty()) {
    out.restartedBecause = why;
    inForce.clear();
    if (Error err = restartInterface(iface)) return err;
    inForce = conf;
    return Error();
  }

  // wg reads the whole file before it changes anything, so a refused one
  // leaves every peer as it was.
  if (Error err = run("wg syncconf",
                      {.program = "wg",
                       .args = {"syncconf", iface, "/dev/stdin"},
                       .input = stripped,
                       .capture = captureMode::combined},
                      output))
    return err;

  std::string allowed, v4, v6;
  if (Error err =
          run("wg show", {.program = "wg", .args = {"show", iface, "allowed-ips"}}, allowed))
    return err;
  if (Error err = run("ip route show",
                      {.program = "ip", .args = {"-4", "route", "show", "dev", iface}}, v4))
    return err;
  if (Error err = run("ip route show",
                      {.program = "ip", .args = {"-6", "route", "show", "dev", iface}}, v6))
    return err;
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
