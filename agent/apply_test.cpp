#include "agent/apply.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

  // And its owner, though the text is written anew.
  const std::string path = t.wgDir + "/tarvik0.conf";
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", "y"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "y");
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

// The file is the old text or the new one, never a mix: here the new text
// does not fit on the disk.
TEST(ApplyWireGuard, AFullDiskLeavesTheOldFileWhole) {
  toolDir t;
  t.tool("wg-quick", kLogging);
  if (::mount("tarvik-test", t.wgDir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  const std::string old = "[Interface]\nPrivateKey = old\n";
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", old));
  ::chmod((t.wgDir + "/tarvik0.conf").c_str(), 0640);
  ::unlink((t.root + "/calls.log").c_str());

  const std::string big(1 << 20, 'x');
  EXPECT_EQ(applyWireGuard(t.wgDir, "tarvik0", big).message(),
            "write " + t.wgDir + "/tarvik0.conf: no space left on device");
  EXPECT_EQ(t.read("wg/tarvik0.conf"), old);
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0640);
  EXPECT_EQ(t.calls(), "") << "no tool runs after a failed write";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(t.wgDir))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tarvik0.conf"}) << "the temporary file is gone";

  // The space comes back and so does the next write, keeping the permission.
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", "new\n"));
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "new\n");
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0640);
  ::umount2(t.wgDir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tarvik
