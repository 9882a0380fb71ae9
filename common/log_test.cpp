#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(LogLine, ThreadsNeverInterleave) {
  logCapture log;
  ASSERT_GE(log.fd, 0);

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

  std::istringstream in(log.text());
  // Stamp, then "tN ", then 2000 copies of thread N's letter, nothing else.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) )");
  std::map<int, int> perThread;
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous))
        << "broken line " << total;
    int t = std::stoi(m[1]);
    ASSERT_EQ(line.substr(m.length(0)), std::string(2000, static_cast<char>('a' + t)))
        << "broken line " << total;
    ++perThread[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(perThread[t], kLines) << "thread " << t;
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

}  // namespace
}  // namespace tarvik
