#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/fdio.h"

namespace tarvik {

namespace {

std::atomic<int> logFd{2};

// Serialises writers so that a line cut short by a partial write is finished
// before the next one starts; a single write(2) alone only promises that for
// pipes up to PIPE_BUF.
std::mutex writeMu;

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard<std::mutex> lock(writeMu);
  // The log has nowhere else to report its own failure.
  (void)writeAll(logFd.load(), line);
}

void fatal(std::string_view message) {
  logLine(message);
  _exit(1);
}

void setLogFd(int fd) {
  logFd.store(fd);
}

}  // namespace tarvik
