/*
 * Runs a program, feeds it input, collects its output and turns the way it ended into an Error.
 * runProcess finds the file through lookPath, sets up pipes, starts the child with posix_spawn and
 * then serves the pipes in one poll loop until they are closed or the child has exited; after that
 * it reaps the child. The loop depends on the pipes being non-blocking and on the parent having
 * closed the child's ends. ownedFd and sigpipeGuard undo their work when their scope ends, early
 * returns included.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.h"
#include "common/quote.h"

extern char** environ;

namespace tarvik {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owns one descriptor; -1 when closed.
struct ownedFd {
  int fd = -1;
  ownedFd() = default;
  // Not copyable, as two owners would close the same number twice, and by then it may belong to
  // another file.
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error makePipe(ownedFd& readEnd, ownedFd& writeEnd) {
  int p[2];
  // O_CLOEXEC keeps these ends out of programs started elsewhere in the process; the copies dup2
  // makes for descriptors 0 to 2 do not carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    return Error("pipe: " + errnoText(e), e);
  }
  readEnd.fd = p[0];
  writeEnd.fd = p[1];
  return Error();
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available; false once the pipe is at its end or broken.
bool readSome(int fd, std::string* sink) {
  char buf[65536];
  // Reads until the pipe is empty, so fd must be non-blocking: on a blocking one the read after
  // the last bytes would wait. A null sink drains and discards.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

Error statusError(int status) {
  // An exit code of 3 gives "exit status 3", and signal 9 gives "signal: killed".
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("exit status " + std::to_string(status));
}

// While the input is fed, a child that stops reading early must not kill us
// with SIGPIPE: the signal is blocked for this thread and a pending one is
// swallowed before the mask is restored.
struct sigpipeGuard {
  sigset_t old;
  bool wasBlocked = false;
  sigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    wasBlocked = sigismember(&old, SIGPIPE) == 1;
  }
  ~sigpipeGuard() {
    // If SIGPIPE was already blocked, a pending one may be the caller's, so neither it nor the
    // mask is touched.
    if (wasBlocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // With a zero timeout sigtimedwait takes a pending SIGPIPE or returns at once. Restoring the
    // mask before this would deliver the signal.
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

}  // namespace

std::string signalName(int sig) {
  switch (sig) {
    case SIGABRT:
      return "aborted";
    case SIGALRM:
      return "alarm clock";
    case SIGBUS:
      return "bus error";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGFPE:
      return "floating point exception";
    case SIGHUP:
      return "hangup";
    case SIGILL:
      return "illegal instruction";
    case SIGINT:
      return "interrupt";
    // On Linux SIGPOLL has the same number, so a case for it would not compile.
    case SIGIO:
      return "i/o possible";
    case SIGKILL:
      return "killed";
    case SIGPIPE:
      return "broken pipe";
    case SIGPROF:
      return "profiling timer expired";
    case SIGPWR:
      return "power failure";
    case SIGQUIT:
      return "quit";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSTKFLT:
      return "stack fault";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGSYS:
      return "bad system call";
    case SIGTERM:
      return "terminated";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent i/o condition";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGXCPU:
      return "cpu time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
  }
  // Numbers without a case above, such as real-time signals, end here: 40 gives "signal 40".
  return "signal " + std::to_string(sig);
}

Error lookPath(std::string_view program, std::string& found) {
  std::string name(program);
  // A name with a slash is taken as a path and not looked up in PATH. On both routes found is set
  // only on success.
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
      int e = errno;
      return Error("exec: " + quote(name) + ": stat " + name + ": " + errnoText(e), e);
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      return Error("exec: " + quote(name) + ": permission denied");
    }
    found = name;
    return Error();
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  if (!name.empty() && !path.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
      // An empty entry means the current directory: /usr/bin::/bin is searched as /usr/bin, then
      // ., then /bin.
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) {
        // Running a program that PATH found through a relative entry would
        // depend on the working directory of whoever started the agent.
        if (dir[0] != '/') {
          // The first match decides: a relative one ends the search with an error even if a later
          // directory has the program too.
          return Error("exec: " + quote(name) +
                       ": cannot run executable found relative to current directory");
        }
        found = candidate;
        return Error();
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Error("exec: " + quote(name) + ": executable file not found in $PATH");
}

Error runProcess(const runRequest& req, std::string& output) {
  // Cleared first, so a failed start leaves no old output; a child that starts and then fails
  // still leaves what it wrote.
  output.clear();
  std::string path;
  if (Error err = lookPath(req.program, path)) return err;

  ownedFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (req.input) {
    if (Error err = makePipe(inRead, inWrite)) return err;
  }
  if (req.capture != captureMode::nothing) {
    if (Error err = makePipe(outRead, outWrite)) return err;
  }
  // In this mode standard error is read and discarded. Its pipe still has to be drained, as a
  // child blocks on writing once it is full.
  if (req.capture == captureMode::standardOutput) {
    if (Error err = makePipe(errRead, errWrite)) return err;
  }

  // Each step fails only short of memory; the first failure is kept and
  // nothing is started, as a child with the wrong descriptors would do harm.
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0)
    return Error("fork/exec " + path + ": " + errnoText(rc), rc);
  int actionsFailed = 0;
  auto action = [&actionsFailed](int rc) {
    if (rc != 0 && actionsFailed == 0) actionsFailed = rc;
  };
  // The actions run in the child in the order added, so the pipe ends are copied to 0, 1 and 2
  // before descriptors from 3 up are closed.
  if (req.input) {
    action(posix_spawn_file_actions_adddup2(&fa, inRead.fd, 0));
  } else {
    action(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
  }
  switch (req.capture) {
    case captureMode::standardOutput:
      action(posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1));
      action(posix_spawn_file_actions_adddup2(&fa, errWrite.fd, 2));
      break;
    case captureMode::combined:
      // One pipe behind both streams keeps the order in which they were written.
      action(posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1));
      action(posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 2));
      break;
    case captureMode::nothing:
      action(posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0));
      action(posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0));
      break;
  }
  // Descriptors the caller left inheritable (an HTTP connection, say) stay
  // with us; a daemon started by the tool must not hold them open.
  action(posix_spawn_file_actions_addclosefrom_np(&fa, 3));

  if (actionsFailed != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return Error("fork/exec " + path + ": " + errnoText(actionsFailed), actionsFailed);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child would otherwise inherit the SIGPIPE block set by sigpipeGuard, or an ignored
  // SIGPIPE; it gets an empty mask and the default action instead.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStore;
  argvStore.reserve(req.args.size() + 1);
  argvStore.push_back(req.program);
  argvStore.insert(argvStore.end(), req.args.begin(), req.args.end());
  // Points into argvStore, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  sigpipeGuard sigpipe;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies. Kept open here, outWrite would stop outRead from ever reaching
  // its end, and inRead would stop a write from failing with EPIPE.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) return Error("fork/exec " + path + ": " + errnoText(rc), rc);

  // The child's exit is watched through a pidfd so that a grandchild that
  // keeps our pipes open (a daemon started by the tool) cannot hold us here.
  ownedFd exitFd;
  // If no pidfd can be had this is -1, and the loop then ends with the pipes alone.
  exitFd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  size_t written = 0;
  // poll promises room for some bytes, not for the whole input: a blocking write could wait on a
  // child that itself waits for us to read its output.
  if (inWrite.fd >= 0) setNonBlocking(inWrite.fd);
  if (outRead.fd >= 0) setNonBlocking(outRead.fd);
  if (errRead.fd >= 0) setNonBlocking(errRead.fd);
  // With nothing to send, the child must see end of file at once.
  if (req.input && req.input->empty()) inWrite.reset();

  bool exited = false;
  while (inWrite.fd >= 0 || outRead.fd >= 0 || errRead.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    // An index stays -1 when its descriptor is closed and so not polled; fds is packed, so
    // positions shift as pipes close.
    int inIdx = -1, outIdx = -1, errIdx = -1, exitIdx = -1;
    if (inWrite.fd >= 0) fds[inIdx = n++] = {inWrite.fd, POLLOUT, 0};
    if (outRead.fd >= 0) fds[outIdx = n++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[errIdx = n++] = {errRead.fd, POLLIN, 0};
    if (exitFd.fd >= 0) fds[exitIdx = n++] = {exitFd.fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      const std::string& in = *req.input;
      // The pipe may take only part of the data; written marks where the next round goes on.
      ssize_t w = ::write(inWrite.fd, in.data() + written, in.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stopped reading (EPIPE) simply does not get the rest.
      if (written == in.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
    // A hang-up without data sets revents too; readSome then returns false and the pipe is closed,
    // which lets the loop end.
    if (outIdx >= 0 && fds[outIdx].revents && !readSome(outRead.fd, &output)) {
      outRead.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents && !readSome(errRead.fd, nullptr)) errRead.reset();
    if (exitIdx >= 0 && fds[exitIdx].revents) {
      exited = true;
      break;
    }
  }
  if (exited) {
    // Everything the child itself wrote is in the pipes by now.
    if (outRead.fd >= 0) readSome(outRead.fd, &output);
  }

  int status = 0;
  // Repeated when a signal interrupts it. With no pipes at all the loop above is skipped and the
  // whole wait for the child happens here.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return statusError(status);
}

}  // namespace tarvik
