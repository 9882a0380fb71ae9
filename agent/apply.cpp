#include "agent/apply.h"

#include "agent/fileio.h"
#include "common/logsafe.h"
#include "common/process.h"

namespace tarvik {

Error applyWireGuard(const std::string& dir, const std::string& iface, const std::string& conf) {
  std::string path = dir + "/" + iface + ".conf";
  if (Error err = writeFile(path, conf, 0600)) return err;

  // The interface may not exist yet, or may be down already; either way the
  // "up" that follows is what counts.
  runProcess({.program = "wg-quick", .args = {"down", iface}, .capture = Capture::Nothing});

  RunResult up =
      runProcess({.program = "wg-quick", .args = {"up", iface}, .capture = Capture::Combined});
  if (up.err) return Error("wg-quick up: " + up.err.message() + ": " + logSafeLines(up.output));
  return Error();
}

}  // namespace tarvik
