#include "agent/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "agent/tools_testing.h"

// A shim over the system calls of an atomic write: agent_test is linked with
// --wrap for write, fsync and rename, so every call in the test binary comes
// here first. While a test watches, on its own thread, each call is noted
// (with the inode it acts on), and one of them can be made to fail; at every
// other time the call goes straight through.
namespace {

struct syscallWatch {
  std::vector<std::string> calls;  // "write #INODE", "fsync #INODE", "rename #INODE -> NAME"
  std::string failing;             // "write file", "fsync file", "fsync directory" or "rename"
  int failErrno = 0;

  // Notes one call; the errno it is to fail with, or 0.
  int note(const std::string& call, const std::string& kind) {
    calls.push_back(call);
    if (kind != failing) return 0;
    failing.clear();
    return failErrno;
  }
};

thread_local syscallWatch* watching = nullptr;

std::string inodeOf(const struct stat& st) {
  return "#" + std::to_string(st.st_ino);
}

int noteOnFd(const char* op, int fd) {
  struct stat st {};
  (void)::fstat(fd, &st);
  return watching->note(std::string(op) + " " + inodeOf(st),
                        std::string(op) + (S_ISDIR(st.st_mode) ? " directory" : " file"));
}

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (watching) {
    if (int e = noteOnFd("write", fd)) {
      errno = e;
      return -1;
    }
  }
  return __real_write(fd, buf, n);
}

int __wrap_fsync(int fd) {
  if (watching) {
    if (int e = noteOnFd("fsync", fd)) {
      errno = e;
      return -1;
    }
  }
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  if (watching) {
    struct stat st {};
    (void)::lstat(from, &st);
    std::string name = std::filesystem::path(to).filename();
    if (int e = watching->note("rename " + inodeOf(st) + " -> " + name, "rename")) {
      errno = e;
      return -1;
    }
  }
  return __real_rename(from, to);
}
}

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::toolDir;

// Watches the calls of this thread for the life of the object.
struct watch : syscallWatch {
  watch() { watching = this; }
  ~watch() { watching = nullptr; }
  watch(const watch&) = delete;
  watch& operator=(const watch&) = delete;
};

struct fileInfo {
  bool regular = false;
  int mode = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
};

fileInfo info(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {S_ISREG(st.st_mode), int(st.st_mode & 07777), st.st_uid, st.st_gid, st.st_ino};
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename());
  return names;
}

// Links to a file of another owner and mode, and FIFOs, planted where the
// write goes: at the fixed name its temporary file once had, and at the file
// itself. Whatever is there, nothing is written, created or changed outside
// the directory, the write neither hangs nor fails, and the file it leaves is
// a regular file of our own with 0600: only a file of one name hands on its
// mode and owner (ApplyWireGuard's tests).
TEST(WriteFile, PlantedLinksAndFifosAreNeitherFollowedNorWaitedOn) {
  struct Case {
    const char* what;
    std::function<int(const std::string& outside, const std::string& oldTmp,
                      const std::string& conf)>
        plant;
    bool atTmp;  // planted at the old temporary name (and left there)
  } cases[] = {
      {"hard link at the old temporary name",
       [](auto& outside, auto& tmp, auto&) { return ::link(outside.c_str(), tmp.c_str()); }, true},
      {"symbolic link at the old temporary name",
       [](auto& outside, auto& tmp, auto&) { return ::symlink(outside.c_str(), tmp.c_str()); },
       true},
      {"FIFO at the old temporary name",
       [](auto&, auto& tmp, auto&) { return ::mkfifo(tmp.c_str(), 0644); }, true},
      {"hard link at the file",
       [](auto& outside, auto&, auto& conf) { return ::link(outside.c_str(), conf.c_str()); },
       false},
      {"symbolic link at the file",
       [](auto& outside, auto&, auto& conf) { return ::symlink(outside.c_str(), conf.c_str()); },
       false},
      {"dangling symbolic link at the file",
       [](auto& outside, auto&, auto& conf) {
         return ::symlink((outside + ".absent").c_str(), conf.c_str());
       },
       false},
      {"FIFO at the file", [](auto&, auto&, auto& conf) { return ::mkfifo(conf.c_str(), 0644); },
       false},
  };
  const std::string data = "[Interface]\nPrivateKey = secret\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    toolDir t;
    const std::string outsideDir = t.root + "/outside";
    const std::string outside = outsideDir + "/target";
    const std::string oldTmp = t.wgDir + "/.tarvik0.conf.tmp";
    const std::string conf = t.wgDir + "/tarvik0.conf";
    std::filesystem::create_directory(outsideDir);
    { std::ofstream(outside) << "outside\n"; }
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    ASSERT_EQ(::chown(outside.c_str(), 4321, 4321), 0);
    ASSERT_EQ(c.plant(outside, oldTmp, conf), 0) << std::strerror(errno);

    // A write that waits on a FIFO is let go by a reader, and fails the case.
    auto done = std::async(std::launch::async, [&] { return writeFile(conf, data, 0600); });
    if (done.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the write hangs";
      int a = ::open(oldTmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      int b = ::open(conf.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      done.wait();
      for (int fd : {a, b})
        if (fd >= 0) ::close(fd);
    }
    Error err = done.get();
    EXPECT_FALSE(err) << err.message();

    // Outside: the same bytes, mode and owner, and nothing new.
    EXPECT_EQ(t.read("outside/target"), "outside\n");
    fileInfo out = info(outside);
    EXPECT_EQ(out.mode, 0644);
    EXPECT_EQ(out.uid, 4321u);
    EXPECT_EQ(namesIn(outsideDir), std::set<std::string>{"target"});

    // Inside: the file, and whatever was planted at the old name, untouched.
    fileInfo got = info(conf);
    EXPECT_TRUE(got.regular);
    EXPECT_EQ(t.read("wg/tarvik0.conf"), data);
    EXPECT_EQ(got.mode, 0600);
    EXPECT_EQ(got.uid, ::geteuid());
    EXPECT_EQ(got.gid, ::getegid());
    std::set<std::string> want{"tarvik0.conf"};
    if (c.atTmp) want.insert(".tarvik0.conf.tmp");
    EXPECT_EQ(namesIn(t.wgDir), want) << "no temporary file is left";
  }
}

// What a power cut at any moment leaves is the old file or the new one,
// whole: the text reaches the disk in the file that is then renamed over the
// old one, and the rename reaches it with the directory.
TEST(WriteFile, TextReachesTheDiskBeforeTheRenameAndTheRenameAfter) {
  toolDir t;
  const std::string conf = t.wgDir + "/tarvik0.conf";
  ASSERT_FALSE(writeFile(conf, "old\n", 0600));
  std::vector<std::string> calls;
  {
    watch w;
    ASSERT_FALSE(writeFile(conf, "new\n", 0600));
    calls = w.calls;
  }
  const std::string file = "#" + std::to_string(info(conf).ino);
  struct stat dir;
  ASSERT_EQ(::stat(t.wgDir.c_str(), &dir), 0);
  const std::string directory = "#" + std::to_string(dir.st_ino);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"write " + file, "fsync " + file,
                                      "rename " + file + " -> tarvik0.conf", "fsync " + directory}))
      << "new file " << file << ", directory " << directory;
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "new\n");
}

// A step that fails leaves the old file whole, with its mode, and no
// temporary file; the error names the file. Past the rename the new text is
// in place, so a directory that cannot be synced is no failure.
TEST(WriteFile, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* failing;
    int err;
    const char* want;  // the error after the path; empty: none, the new text in place
  } cases[] = {
      {"write file", ENOSPC, "write %: no space left on device"},
      {"fsync file", EIO, "sync %: input/output error"},
      {"rename", EIO, "rename %: input/output error"},
      {"fsync directory", EIO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    toolDir t;
    const std::string conf = t.wgDir + "/tarvik0.conf";
    ASSERT_FALSE(writeFile(conf, "old\n", 0600));
    ASSERT_EQ(::chmod(conf.c_str(), 0640), 0);
    Error err;
    {
      watch w;
      w.failing = c.failing;
      w.failErrno = c.err;
      err = writeFile(conf, "new\n", 0600);
      EXPECT_EQ(w.failing, "") << "the step was never taken";
    }
    std::string want = c.want;
    if (size_t at = want.find('%'); at != std::string::npos) want.replace(at, 1, conf);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(t.read("wg/tarvik0.conf"), want.empty() ? "new\n" : "old\n");
    EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0640);
    EXPECT_EQ(namesIn(t.wgDir), std::set<std::string>{"tarvik0.conf"});
  }
}

}  // namespace
}  // namespace tarvik
