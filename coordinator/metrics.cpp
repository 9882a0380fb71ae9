/*
 * Builds the metrics page afresh on every request and supplies the routes that serve it. A scrape
 * enters through the "/metrics" handler, which calls metricsPage; that copies the table's figures
 * under the coordinator's lock, then reads atomic counters, the mesh listener's connection table
 * and the process's own figures from /proc without holding it. The page is therefore not one
 * snapshot: figures from different sources can be moments apart. Nothing here changes a counter.
 */
#include "coordinator/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log.h"
#include "common/metrics_text.h"
#include "coordinator/connections.h"
#include "coordinator/coordinator.h"
#include "coordinator/counters.h"
#include "coordinator/table.h"

// The package script names the version; a build without it is "unknown".
#ifndef TARVIK_VERSION
#define TARVIK_VERSION "unknown"
#endif

namespace tarvik {

namespace {

// The wall clock when the program was loaded: its start time where the
// kernel's cannot be read (the packaged unit hides /proc/stat, which holds
// the boot time the kernel's figure counts from).
const double kLoadedAt =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Relaxed order is enough for a figure that is only reported, but it promises no order between two
// counters. Inside this namespace the name also hides the system call, which is why procText
// writes ::read.
uint64_t read(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// A small file of /proc, whole; empty when it cannot be read.
std::string procText(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  // Reads until end of file instead of asking for a size first, since /proc files commonly report
  // a size of 0. An error midway ends the loop too, and what was read so far is returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, size_t(n));
  close(fd);
  return out;
}

// The standard figures of every Prometheus client, each absent when the
// system does not tell it.
struct processFigures {
  std::optional<double> cpuSeconds;
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> openFds;
  std::optional<uint64_t> maxFds;
  // Not optional like the others: the load time stands in until readProcess finds a better value,
  // so the page can show a start time in every case.
  double startSeconds = kLoadedAt;
};

// Each source is tried on its own, so one that fails leaves only its own figures unset. CPU time
// and start time share /proc/self/stat and depend on it together.
processFigures readProcess() {
  processFigures p;
  const double tick = double(sysconf(_SC_CLK_TCK));
  // The fields after the command, which may hold blanks and parentheses,
  // start at the third: utime is the 14th, stime the 15th, starttime (ticks
  // after boot) the 22nd.
  std::string stat = procText("/proc/self/stat");
  if (size_t close = stat.rfind(')'); close != std::string::npos && tick > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::string f;
    double utime = 0, stime = 0, started = -1;
    // Counting starts at 3 because the first word after the command's closing parenthesis is the
    // third field. With 100 ticks a second, a utime of 250 and a stime of 50 give 3 seconds of
    // CPU.
    for (int i = 3; i <= 22 && fields >> f; i++) {
      if (i == 14) utime = std::strtod(f.c_str(), nullptr);
      if (i == 15) stime = std::strtod(f.c_str(), nullptr);
      if (i == 22) started = std::strtod(f.c_str(), nullptr);
    }
    // Still -1 when the text ended before field 22; a cut-off line then gives no CPU figure
    // instead of a wrong one.
    if (started >= 0) {
      p.cpuSeconds = (utime + stime) / tick;
      std::string all = procText("/proc/stat");
      // The leading newline ties the match to the start of a line, and the 7 added below skips the
      // newline, the word and the blank. A btime of 1000 with 5000 ticks at 100 a second gives a
      // start of 1050.
      if (size_t at = all.find("\nbtime "); at != std::string::npos)
        p.startSeconds = std::strtod(all.c_str() + at + 7, nullptr) + started / tick;
    }
  }
  std::istringstream statm(procText("/proc/self/statm"));
  uint64_t size = 0, resident = 0;
  // The file counts in pages, and its second number is the resident part: 3 pages of 4096 bytes
  // become 12288.
  if (statm >> size >> resident) p.residentBytes = resident * uint64_t(sysconf(_SC_PAGESIZE));
  if (DIR* d = opendir("/proc/self/fd")) {
    uint64_t n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    p.openFds = n - 1;  // not the one reading the folder
  }
  rlimit lim{};
  // With no limit set there is no number to report, so the field stays empty and the page leaves
  // the family out.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    p.maxFds = uint64_t(lim.rlim_cur);
  return p;
}

// The refusals every page shows, at 0 before the first, so that rate() has
// a start; any other status appears once it happens.
constexpr int kRefusalsShown[] = {400, 401, 413, 503};

bool shownAlways(size_t status) {
  for (int s : kRefusalsShown)
    if (size_t(s) == status) return true;
  return false;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view buildVersion() {
  return TARVIK_VERSION;
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string metricsPage(coordinator& c, connTable& mesh) {
  uint64_t nodes, freeAddresses;
  int64_t epoch;
  {
    // Held only while three numbers are copied, so they agree with one another, and formatting the
    // page does not keep the lock from requests.
    std::lock_guard lock(c.mu);
    nodes = c.nodes.size();
    freeAddresses = c.alloc.freeCount();
    epoch = c.epoch;
  }
  const meshCounters& n = c.counters;
  metricsText m;

  m.family("tarvik_nodes", "gauge", "Nodes in the table.");
  m.sample("tarvik_nodes", nodes);
  m.family("tarvik_overlay_addresses_free", "gauge", "Overlay addresses not handed out.");
  m.sample("tarvik_overlay_addresses_free", freeAddresses);
  m.family("tarvik_epoch", "gauge", "The mesh's epoch, raised by every join and removal.");
  m.sample("tarvik_epoch", uint64_t(epoch));

  const char* regs = "tarvik_registrations_total";
  m.family(regs, "counter", "Registrations answered, by outcome and status code.");
  m.sample(regs, {{"outcome", "admitted"}, {"code", "200"}}, read(n.admitted));
  m.sample(regs, {{"outcome", "reregistered"}, {"code", "200"}}, read(n.reregistered));
  // The index is the status code itself. A count of 0 is skipped unless the code is in
  // kRefusalsShown: 413 appears at 0, while 404 appears only after its first refusal.
  for (size_t status = 0; status < kStatusCodes; status++) {
    uint64_t v = read(n.refused[status]);
    if (v == 0 && !shownAlways(status)) continue;
    std::string code = std::to_string(status);
    m.sample(regs, {{"outcome", "refused"}, {"code", code}}, v);
  }

  const char* polls = "tarvik_polls_total";
  m.family(polls, "counter", "Polls answered, by status code and body coding.");
  m.sample(polls, {{"code", "200"}, {"coding", "identity"}}, read(n.pollsIdentity));
  m.sample(polls, {{"code", "200"}, {"coding", "gzip"}}, read(n.pollsGzip));
  m.sample(polls, {{"code", "304"}, {"coding", "none"}}, read(n.pollsNotModified));
  m.sample(polls, {{"code", "404"}, {"coding", "none"}}, read(n.pollsUnknown));
  m.sample(polls, {{"code", "other"}, {"coding", "none"}}, read(n.pollsOther));
  const char* bytes = "tarvik_poll_reply_bytes_total";
  m.family(bytes, "counter", "Body bytes of polls answered 200, by coding.");
  m.sample(bytes, {{"coding", "identity"}}, read(n.identityBytes));
  m.sample(bytes, {{"coding", "gzip"}}, read(n.gzipBytes));

  m.family("tarvik_gzip_pieces_total", "counter", "Gzip pieces of entry blocks made.");
  m.sample("tarvik_gzip_pieces_total", gzipPiecesMade());
  m.family("tarvik_gzip_piece_seconds_total", "counter", "Time spent making gzip pieces.");
  m.sample("tarvik_gzip_piece_seconds_total", gzipPieceSeconds());

  const char* conns = "tarvik_connections";
  m.family(conns, "gauge", "Open connections of the mesh's listener, by what each waits for.");
  // Taken once, before the loop. Asking again for each state could count a connection twice, or
  // miss it, as it moves between states. The index pairs counts with names, so kConnStateNames
  // must keep the order of the states.
  std::array<size_t, kConnStates> states = mesh.byState();
  for (size_t s = 0; s < kConnStates; s++)
    m.sample(conns, {{"state", kConnStateNames[s]}}, uint64_t(states[s]));
  m.family("tarvik_connection_capacity", "gauge",
           "Connections the mesh's listener serves at once.");
  m.sample("tarvik_connection_capacity", uint64_t(mesh.capacity));
  const char* closed = "tarvik_connections_closed_total";
  m.family(closed, "counter",
           "Connections the mesh's listener closed on its own, by the limit that ended them.");
  for (size_t r = 0; r < kCloseReasons; r++)
    m.sample(closed, {{"reason", kCloseReasonNames[r]}}, read(mesh.closed[r]));
  m.family("tarvik_unfinished_request_bytes", "gauge", "Bytes held for requests still arriving.");
  m.sample("tarvik_unfinished_request_bytes",
           uint64_t(mesh.partial.load(std::memory_order_relaxed)));
  m.family("tarvik_superseded_block_bytes", "gauge",
           "Bytes of replaced entry blocks that replies being sent still hold.");
  m.sample("tarvik_superseded_block_bytes", uint64_t(supersededBlockBytes()));

  m.family("tarvik_log_lines_dropped_total", "counter",
           "Log lines dropped while standard error was not keeping up.");
  m.sample("tarvik_log_lines_dropped_total", logLinesDropped());
  m.family("tarvik_reaper_removals_total", "counter", "Nodes the reaper removed as idle.");
  m.sample("tarvik_reaper_removals_total", read(n.reaped));

  // A figure that could not be read loses its family line as well as its sample, so a scraper sees
  // it as absent and not as 0.
  processFigures p = readProcess();
  if (p.cpuSeconds) {
    m.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    m.sample("process_cpu_seconds_total", *p.cpuSeconds);
  }
  if (p.residentBytes) {
    m.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    m.sample("process_resident_memory_bytes", *p.residentBytes);
  }
  if (p.openFds) {
    m.family("process_open_fds", "gauge", "Number of open file descriptors.");
    m.sample("process_open_fds", *p.openFds);
  }
  if (p.maxFds) {
    m.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    m.sample("process_max_fds", *p.maxFds);
  }
  m.family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  m.sample("process_start_time_seconds", p.startSeconds);

  m.family("tarvik_build_info", "gauge", "This build's version and architecture; always 1.");
  // The value carries nothing; the labels hold the information.
  m.sample("tarvik_build_info", {{"version", buildVersion()}, {"arch", buildArch()}}, uint64_t(1));
  return m.take();
}

// The handler keeps references to both arguments, so they must outlive the returned routes.
std::vector<route> metricsRoutes(coordinator& c, connTable& mesh) {
  return {
      {"/metrics",
       [&c, &mesh](const httpRequest& r) {
         // HEAD passes here and has the whole page built just as GET does.
         if (r.method != "GET" && r.method != "HEAD") {
           httpResponse refused = errorReply(405, "405 method not allowed");
           refused.allow = "GET, HEAD";
           return refused;
         }
         httpResponse w;
         w.contentType = kMetricsContentType;
         w.text = metricsPage(c, mesh);
         return w;
       }},
      {"/healthz", [](const httpRequest&) { return healthReply(); }},
  };
}

}  // namespace tarvik
