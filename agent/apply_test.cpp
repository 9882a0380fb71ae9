#include "agent/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/tools_testing.h"

namespace tarvik {
namespace {

using testing::toolDir;

// Logs each call with the file as it was at that moment.
const std::string kLogging = R"(echo "$*" >> $LOG)";

TEST(ApplyWireGuard, WritesTheFileThenRestartsTheInterface) {
  toolDir t;
  // "down" fails as it does for an interface that does not exist yet.
  t.tool("wg-quick", kLogging + R"(; [ "$1" = down ] && { echo "no such interface"; exit 1; }
echo "up output that is dropped")");
  const std::string conf = "[Interface]\nPrivateKey = k";  // no final line feed added
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", conf));
  EXPECT_EQ(t.read("wg/tarvik0.conf"), conf);
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0600);
  EXPECT_EQ(t.calls(), "down tarvik0\nup tarvik0\n");

  // A file that is there keeps its permission.
  ::chmod((t.wgDir + "/tarvik0.conf").c_str(), 0644);
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", "x"));
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "x");
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0644);
}

TEST(ApplyWireGuard, FailedStartCarriesTheToolOutput) {
  struct Case {
    const char* what;
    std::string tool;  // empty: no wg-quick on PATH
    std::string want;
  } cases[] = {
      {"exit 1 after two lines on both streams",
       R"([ "$1" = up ] && { echo "line one"; echo "line two" >&2; exit 1; })",
       "wg-quick up: exit status 1: line one\nline two\n"},
      // wg quoting a key the coordinator sent: no terminal sequence gets through.
      {"hostile bytes quoted by the tool",
       R"([ "$1" = up ] && { printf 'Key is not the correct length or format: `\033[2J\302\233'"'"'\n\tat line 9\n'; exit 1; })",
       "wg-quick up: exit status 1: Key is not the correct length or format: "
       "`\\x1b[2J\\xc2\\x9b'\n\tat line 9\n"},
      {"killed", R"([ "$1" = up ] && { echo "started"; kill -TERM $$; })",
       "wg-quick up: signal: terminated: started\n"},
      {"absent", "", R"(wg-quick up: exec: "wg-quick": executable file not found in $PATH: )"},
  };
  for (const Case& c : cases) {
    toolDir t;
    if (!c.tool.empty()) t.tool("wg-quick", c.tool);
    EXPECT_EQ(applyWireGuard(t.wgDir, "tarvik0", "conf\n").message(), c.want) << c.what;
    EXPECT_EQ(t.read("wg/tarvik0.conf"), "conf\n") << c.what << ": the file is written anyway";
  }
}

TEST(ApplyWireGuard, MissingDirectoryStopsBeforeAnyTool) {
  toolDir t;
  t.tool("wg-quick", kLogging);
  std::string missing = t.root + "/nowhere";
  EXPECT_EQ(applyWireGuard(missing, "tarvik0", "conf\n").message(),
            "open " + missing + "/tarvik0.conf: no such file or directory");
  EXPECT_EQ(t.calls(), "");
}

}  // namespace
}  // namespace tarvik
