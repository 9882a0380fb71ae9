#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A temporary directory of tiny scripts put first on PATH.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    setPath(dir_ + ":/usr/bin:/bin");
  }
  void TearDown() override {
    setPath(oldPath_);
    fs::remove_all(dir_);
  }
  void setPath(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  std::string script(const std::string& name, const std::string& body, int mode = 0755,
                     const std::string& sub = "") {
    std::string d = sub.empty() ? dir_ : dir_ + "/" + sub;
    fs::create_directories(d);
    std::string path = d + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
  std::string oldPath_;
};

TEST_F(ProcessTest, LookupSkipsWhatCannotRun) {
  std::string found;
  Error err = lookPath("no-such-tool", found);
  EXPECT_EQ(err.message(), R"(exec: "no-such-tool": executable file not found in $PATH)");

  // A plain file and a directory of the same name come first on PATH and are
  // passed over in favour of the executable one behind them.
  script("tool", "exit 0", 0644, "a");
  fs::create_directories(dir_ + "/b/tool");
  std::string real = script("tool", "exit 0", 0755, "c");
  setPath(dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c");
  ASSERT_FALSE(lookPath("tool", found)) << lookPath("tool", found).message();
  EXPECT_EQ(found, real);

  setPath(dir_ + "/a");
  std::string output;
  EXPECT_EQ(runProcess({.program = "tool"}, output).message(),
            R"(exec: "tool": executable file not found in $PATH)");

  // A name with a slash is taken as a path, not looked up.
  ASSERT_FALSE(lookPath(real, found));
  EXPECT_EQ(found, real);
}

TEST_F(ProcessTest, CapturesAsAsked) {
  script("talk", "echo one; echo two >&2; echo three");
  struct Case {
    captureMode capture;
    std::string want;
  } cases[] = {
      {captureMode::standardOutput, "one\nthree\n"},
      {captureMode::combined, "one\ntwo\nthree\n"},
      {captureMode::nothing, ""},
  };
  for (const Case& c : cases) {
    std::string output;
    Error err = runProcess({.program = "talk", .capture = c.capture}, output);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(output, c.want);
  }
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  script("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  std::string output;
  EXPECT_FALSE(runProcess({.program = "args", .args = {"up", "a b", "$HOME", "*"}}, output));
  EXPECT_EQ(output, "[up][a b][$HOME][*]");
}

TEST_F(ProcessTest, FeedsStandardInput) {
  std::string output;
  EXPECT_FALSE(runProcess({.program = "cat", .input = std::string("key\n")}, output));
  EXPECT_EQ(output, "key\n");

  // No input means the null device: cat sees its end at once.
  EXPECT_FALSE(runProcess({.program = "cat"}, output));
  EXPECT_EQ(output, "");

  // Far more than a pipe holds, echoed back while it is still being fed.
  std::string big(4 << 20, 'x');
  EXPECT_FALSE(runProcess({.program = "cat", .input = big}, output));
  EXPECT_EQ(output.size(), big.size());
  EXPECT_EQ(output, big);
}

TEST_F(ProcessTest, ChildThatIgnoresItsInputDoesNotHurtUs) {
  script("deaf", "exec 0<&-; echo done");
  std::string output;
  Error err = runProcess({.program = "deaf", .input = std::string(1 << 20, 'k')}, output);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(output, "done\n");
}

TEST_F(ProcessTest, ReportsHowTheRunEnded) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo partial; exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"echo partial; kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const Case& c : cases) {
    script("end", c.body);
    std::string output;
    EXPECT_EQ(runProcess({.program = "end", .capture = captureMode::combined}, output).message(),
              c.want)
        << c.body;
    if (c.body.starts_with("echo")) {
      EXPECT_EQ(output, "partial\n") << "output until the end is kept";
    }
  }
}

TEST_F(ProcessTest, StartFailureNamesThePath) {
  // Executable bit set but no interpreter line and not a binary either.
  std::string path = dir_ + "/broken";
  std::ofstream(path) << "\x7f"
                      << "ELF garbage";
  ::chmod(path.c_str(), 0755);
  std::string output;
  EXPECT_EQ(runProcess({.program = "broken"}, output).message(),
            "fork/exec " + path + ": exec format error");
}

TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHoldUsUp) {
  // The background sleeper inherits standard output and keeps it open long
  // after the script itself has exited; without the exit watch this hangs.
  script("daemonize", "sleep 600 & echo $! > " + dir_ + "/pid; echo started");
  std::string output;
  EXPECT_FALSE(runProcess({.program = "daemonize", .capture = captureMode::combined}, output));
  EXPECT_EQ(output, "started\n");
  std::ifstream pidFile(dir_ + "/pid");
  pid_t pid = 0;
  pidFile >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tarvik
