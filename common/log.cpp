// The log writes each line on the caller's thread until startLogWriter; from
// then on a caller only stamps and formats its line, exactly as it would have
// written it, and queues it. One writer thread takes the queue in batches and
// writes them, so lines keep the order they were handed over in (for the
// coordinator, the order of its locked sections) and are never cut. The queue
// is bounded in bytes: a caller finding it over the bound drops its line and
// counts it, and the count rides on the next line queued, which the writer
// precedes with a line of its own.
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fdio.h"

namespace tarvik {

namespace {

std::atomic<int> logFd{2};

std::atomic<uint64_t> droppedLines{0};

// Serialises writers so that a line cut short by a partial write is finished
// before the next one starts; a single write(2) alone only promises that for
// pipes up to PIPE_BUF.
std::mutex writeMu;

// A megabyte: about a thousand joins with the longest names, far more than a
// healthy standard error falls behind by, and little memory for a stuck one.
constexpr size_t kMaxUnwrittenBytes = size_t(1) << 20;

// A dying process waits this long for its last lines, so that a stuck
// standard error does not keep it alive.
constexpr auto kFatalWait = std::chrono::seconds(2);

// flushLog and setLogFd give up after this long for the same reason.
constexpr auto kFlushWait = std::chrono::seconds(5);

struct queuedLine {
  std::string text;
  int droppedBefore = 0;  // lines dropped just before this one
};

struct logWriter {
  std::mutex mu;
  std::condition_variable wake;     // a line queued into an empty queue, or stop
  std::condition_variable written;  // done moved on
  std::deque<queuedLine> queue;
  size_t unwritten = 0;  // bytes queued or being written
  uint64_t handed = 0;   // lines queued so far
  uint64_t done = 0;     // lines written so far
  int dropped = 0;       // since the last line queued
  bool running = false;
  bool stopping = false;
  std::thread thread;
};

// Never destroyed: the thread may still be writing while the process exits.
logWriter& writer() {
  static logWriter& w = *new logWriter;
  return w;
}

std::string droppedLine(int count) {
  char message[96];
  std::snprintf(message, sizeof message, "log: %d lines dropped, standard error not keeping up",
                count);
  return formatLogLine(std::time(nullptr), message);
}

void writeNow(std::string_view text) {
  std::lock_guard<std::mutex> lock(writeMu);
  // The log has nowhere else to report its own failure.
  (void)writeAll(logFd.load(), text);
}

// Queues `line` with w.mu held; the line's number, or 0 when it was dropped.
// Only the last line of a dying process goes past the bound.
uint64_t queueLine(logWriter& w, std::string line, bool bounded) {
  if (bounded && w.unwritten > kMaxUnwrittenBytes) {
    if (w.dropped < INT_MAX) w.dropped++;
    droppedLines.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  bool wasEmpty = w.queue.empty();
  w.unwritten += line.size();
  w.queue.push_back(queuedLine{std::move(line), std::exchange(w.dropped, 0)});
  // The writer sleeps only on an empty queue.
  if (wasEmpty) w.wake.notify_one();
  return ++w.handed;
}

void writeLines() {
  logWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&w] { return !w.queue.empty() || w.stopping; });
    if (w.queue.empty()) break;
    std::deque<queuedLine> batch;
    batch.swap(w.queue);
    lock.unlock();

    // One write for the batch: the lines stay whole, as this thread alone writes.
    std::string text;
    size_t bytes = 0;
    for (const queuedLine& l : batch) {
      if (l.droppedBefore > 0) text += droppedLine(l.droppedBefore);
      text += l.text;
      bytes += l.text.size();
    }
    writeNow(text);

    lock.lock();
    w.unwritten -= bytes;
    w.done += batch.size();
    w.written.notify_all();
  }
  // Callers write for themselves from here on.
  w.running = false;
}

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
  logWriter& w = writer();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.running) {
      queueLine(w, std::move(line), true);
      return;
    }
  }
  writeNow(line);
}

void fatal(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  logWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mu);
  if (w.running) {
    uint64_t mine = queueLine(w, std::move(line), false);
    w.written.wait_for(lock, kFatalWait, [&] { return w.done >= mine; });
    _exit(1);
  }
  lock.unlock();
  writeNow(line);
  _exit(1);
}

uint64_t logLinesDropped() {
  return droppedLines.load(std::memory_order_relaxed);
}

void startLogWriter() {
  logWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.running) return;
  w.running = true;
  w.stopping = false;
  w.thread = std::thread(writeLines);
}

void stopLogWriter() {
  logWriter& w = writer();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (!w.running || w.stopping) return;
    w.stopping = true;
    t = std::move(w.thread);
  }
  w.wake.notify_one();
  t.join();
  int dropped;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.stopping = false;
    dropped = std::exchange(w.dropped, 0);
  }
  // Lines dropped with none queued after them are still told.
  if (dropped > 0) writeNow(droppedLine(dropped));
}

void flushLog() {
  logWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mu);
  if (!w.running) return;
  uint64_t target = w.handed;
  w.written.wait_for(lock, kFlushWait, [&] { return w.done >= target; });
}

void setLogFd(int fd) {
  flushLog();
  logFd.store(fd);
}

}  // namespace tarvik
