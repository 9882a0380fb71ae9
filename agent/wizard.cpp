#include "agent/wizard.h"

#include <unistd.h>

#include <cerrno>

#include "common/fdio.h"
#include "common/trim.h"

namespace tarvik {

namespace {

constexpr size_t kReadChunk = 4096;

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string readLine(lineReader& in) {
  size_t scanned = 0;
  for (;;) {
    size_t nl = in.buf.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = in.buf.substr(0, nl + 1);
      in.buf.erase(0, nl + 1);
      return line;
    }
    scanned = in.buf.size();
    if (in.atEnd) break;
    char chunk[kReadChunk];
    ssize_t n = ::read(in.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      in.atEnd = true;
      break;
    }
    in.buf.append(chunk, static_cast<size_t>(n));
  }
  std::string line;
  line.swap(in.buf);
  return line;
}

std::string ask(lineReader& in, int outFd, std::string_view prompt, const std::string& cur) {
  if (!cur.empty()) return cur;
  // A prompt that cannot be shown does not stop the question: the answer is
  // read all the same.
  (void)writeAll(outFd, prompt);
  return std::string(trimSpace(readLine(in)));
}

void wizard(config& cfg, lineReader& in, int outFd) {
  cfg.coordinator = ask(in, outFd, "Coordinator URL (e.g. http://1.2.3.4:7777): ", cfg.coordinator);
  cfg.joinKey = ask(in, outFd, "Join key: ", cfg.joinKey);
  // Looked up even when a name was given, so every run behaves alike.
  std::string host = hostName();
  cfg.name = ask(in, outFd, "Name [" + host + "]: ", cfg.name);
  if (cfg.name.empty()) cfg.name = host;
  // Asked whenever no subnet came from the command line, however many other
  // options were given.
  if (cfg.routes.empty()) {
    std::string ans =
        ask(in, outFd, "Advertise a subnet for this site? (blank = just this host): ", "");
    if (!ans.empty()) cfg.routes = {ans};
  }
  cfg.profile = ask(in, outFd, "Optimise for [speed/resilience/both]: ", cfg.profile);
  if (cfg.profile.empty()) cfg.profile = "both";
}

}  // namespace tarvik
