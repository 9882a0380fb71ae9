#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testlog.h"

namespace tarvik {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::filesystem::path tempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         (name + "." + std::to_string(::getpid()) + "." +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(FormatLogLine, LocalDateTimeThenMessage) {
  const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(formatLogLine(when, "join: a -> b"), "2023/11/14 22:13:20 join: a -> b\n");
    EXPECT_EQ(formatLogLine(0, "x"), "1970/01/01 00:00:00 x\n");
  }
  {
    // Local time, not UTC: three hours east crosses midnight into the 15th.
    ScopedTZ tz("EAST-3");
    EXPECT_EQ(formatLogLine(when, "m"), "2023/11/15 01:13:20 m\n");
  }
}

TEST(FormatLogLine, AddsALineEndOnlyWhenMissing) {
  ScopedTZ tz("UTC");
  const std::string stamp = "2023/11/14 22:13:20 ";
  struct Case {
    std::string message, tail;
  };
  const Case cases[] = {
      {"", "\n"},
      {"\n", "\n"},
      {"done", "done\n"},
      {"done\n", "done\n"},
      {"one\ntwo", "one\ntwo\n"},
      {"one\ntwo\n", "one\ntwo\n"},
      {"two ends\n\n", "two ends\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogLine(1700000000, c.message), stamp + c.tail) << c.message;
  }
}

using namespace std::chrono_literals;

// The log with its writer thread for the life of the object: lines handed
// over until then are written before the test goes on.
struct writerThread {
  writerThread() { startLogWriter(); }
  ~writerThread() { stopLogWriter(); }
  writerThread(const writerThread&) = delete;
  writerThread& operator=(const writerThread&) = delete;
};

// A pipe whose write end takes nothing more: the smallest buffer the system
// allows, filled. Standard error that nobody drains.
struct fullPipe {
  int read = -1, write = -1;
  size_t filled = 0;  // bytes put in to fill it

  fullPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read = fds[0];
    write = fds[1];
    (void)fcntl(write, F_SETPIPE_SZ, 4096);
    (void)fcntl(write, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '-');
    for (ssize_t n; (n = ::write(write, filler.data(), filler.size())) > 0;)
      filled += size_t(n);
    (void)fcntl(write, F_SETFL, 0);
  }
};

// Every line "YYYY/MM/DD HH:MM:SS message\n" (the last one ended too); their
// messages, or "bad line: ..." for a line that is not.
std::vector<std::string> stampedMessages(const std::string& text) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    bool good =
        nl != std::string::npos && line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp);
    out.push_back(good ? line.substr(20) : "bad line: " + line);
  }
  return out;
}

TEST(LogLine, ThreadsNeverInterleave) {
  for (bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter ? "writer thread" : "caller's thread");
    logCapture log;
    ASSERT_GE(log.fd, 0);
    std::optional<writerThread> writer;
    if (withWriter) writer.emplace();

    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long lines, so a torn write would show up as a broken line.
        std::string body(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          logLine("t" + std::to_string(t) + " " + body);
      });
    }
    for (auto& th : threads)
      th.join();
    writer.reset();

    // Stamp, then "tN ", then 2000 copies of thread N's letter, nothing else;
    // or, from the writer thread, a count of lines it had no room for.
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) )");
    const std::regex droppedLine(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: (\d+) lines dropped, standard error not keeping up)");
    std::istringstream in(log.text());
    std::map<int, int> perThread;
    std::string line;
    int total = 0, dropped = 0;
    while (std::getline(in, line)) {
      ++total;
      std::smatch m;
      if (withWriter && std::regex_match(line, m, droppedLine)) {
        dropped += std::stoi(m[1]);
        continue;
      }
      ASSERT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous))
          << "broken line " << total;
      int t = std::stoi(m[1]);
      ASSERT_EQ(line.substr(m.length(0)), std::string(2000, static_cast<char>('a' + t)))
          << "broken line " << total;
      ++perThread[t];
    }
    int written = 0;
    for (int t = 0; t < kThreads; ++t) {
      written += perThread[t];
      if (dropped == 0) {
        EXPECT_EQ(perThread[t], kLines) << "thread " << t;
      }
    }
    EXPECT_EQ(written + dropped, kThreads * kLines);
  }
}

TEST(Fatal, WritesTheLineAndExitsWith1WithoutCleanup) {
  const auto marker = tempPath("tarvik-atexit");
  std::filesystem::remove(marker);
  static std::string markerPath;
  markerPath = marker.string();

  EXPECT_EXIT(
      {
        // exit() would run this handler; _exit() must not.
        std::atexit([] { std::ofstream(markerPath) << "cleaned up"; });
        fatal("TARVIK_JOIN_KEY must be set");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} TARVIK_JOIN_KEY must be set\n$");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "fatal ran the exit handlers";
  std::filesystem::remove(marker);
}

// Nobody reads standard error: the calls still return at once, the lines the
// queue has room for come out whole and in order once somebody reads, and the
// rest are counted just before the next line.
TEST(LogWriter, AStuckStandardErrorCostsLinesNotTime) {
  fullPipe err;
  ASSERT_GE(err.write, 0);
  setLogFd(err.write);
  startLogWriter();
  const uint64_t droppedBefore = logLinesDropped();

  // Five megabytes, well past what the queue holds.
  constexpr int kLines = 5000;
  auto message = [](int i) { return "line " + std::to_string(i) + " " + std::string(1000, 'x'); };

  // Should the calls wait for the pipe after all, it is read after 2 s, so
  // that the test fails instead of hanging.
  std::promise<void> burstDone;
  std::string text;
  std::thread reader([&text, done = burstDone.get_future(), fd = err.read] {
    done.wait_for(2s);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, size_t(n));
  });
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i)
    logLine(message(i));
  auto took = std::chrono::steady_clock::now() - begin;
  burstDone.set_value();
  EXPECT_LT(took, 2s) << "logLine waited for the descriptor";

  // Once the queue is written, the next line gets through.
  flushLog();
  logLine("caught up");
  stopLogWriter();
  setLogFd(2);
  ::close(err.write);
  reader.join();
  ::close(err.read);

  // What the pipe held before the log came.
  ASSERT_TRUE(text.starts_with(std::string(err.filled, '-')));
  std::vector<std::string> got = stampedMessages(text.substr(err.filled));
  size_t kept = 0;
  while (kept < got.size() && got[kept] == message(int(kept)))
    kept++;
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size_t(kLines)) << "nothing was dropped";
  EXPECT_EQ(std::vector<std::string>(got.begin() + long(kept), got.end()),
            (std::vector<std::string>{"log: " + std::to_string(kLines - int(kept)) +
                                          " lines dropped, standard error not keeping up",
                                      "caught up"}));
  // The process's count, which the coordinator's metrics show, agrees.
  EXPECT_EQ(logLinesDropped() - droppedBefore, uint64_t(kLines) - kept);
}

// fatal with the writer thread: the lines handed over before it, then its own.
TEST(Fatal, WithTheWriterThreadQueuedLinesComeFirst) {
  EXPECT_EXIT(
      {
        startLogWriter();
        logLine("first");
        logLine("second");
        fatal("last");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8} first\n[0-9/]{10} [0-9:]{8} second\n[0-9/]{10} [0-9:]{8} last\n$");
}

// A standard error that takes nothing holds a dying process a couple of
// seconds, not for ever (the alarm ends one that would hang).
TEST(Fatal, AStuckStandardErrorDelaysTheExitABoundedTime) {
  EXPECT_EXIT(
      {
        fullPipe err;
        setLogFd(err.write);
        startLogWriter();
        logLine("never read");
        alarm(10);
        fatal("last");
      },
      ::testing::ExitedWithCode(1), "");
}

// A dying process whose standard error lags past the queue's bound still
// tells why it died, last: lines are dropped, its own never is. The pipe is
// stuck while the lines pile up and read once fatal has been called.
TEST(Fatal, ItsLineIsNeverDroppedPastTheBound) {
  // The dying process's standard error is read here, in the parent, so that
  // every byte it wrote before it ended is seen: a reader inside it would be
  // cut off by its own exit.
  fullPipe err;
  ASSERT_GE(err.write, 0);
  stopLogWriter();  // the child starts its own, with no thread of ours copied in a running state
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setLogFd(err.write);
    startLogWriter();
    // Three megabytes, well past what the queue holds.
    for (int i = 0; i < 3000; ++i)
      logLine(std::string(1000, 'x'));
    fatal("the reason it died");
  }
  ::close(err.write);
  // Standard error lags: nobody reads it for a moment.
  std::this_thread::sleep_for(300ms);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(err.read, buf, sizeof buf)) > 0;)
    text.append(buf, size_t(n));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::vector<std::string> lines = stampedMessages(text.substr(err.filled));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "the reason it died");
  const std::string dropped = " lines dropped, standard error not keeping up";
  const std::string& before = lines[lines.size() - 2];
  EXPECT_TRUE(before.starts_with("log: ") && before.ends_with(dropped)) << before;
}

}  // namespace
}  // namespace tarvik
