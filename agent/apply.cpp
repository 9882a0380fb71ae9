#include "agent/apply.h"

#include "agent/fileio.h"
#include "common/logsafe.h"
#include "common/process.h"

namespace tarvik {

Error applyWireGuard(const std::string& dir, const std::string& iface, const std::string& conf) {
  std::string path = dir + "/" + iface + ".conf";
  if (Error err = writeFile(path, conf, 0600)) return err;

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

}  // namespace tarvik
