// Test helper: points the log at a memory file for the life of the object and
// hands back what was written. Tests only: no library includes it.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace tarvik {

struct logCapture {
  int fd = ::memfd_create("log", MFD_CLOEXEC);

  logCapture() { setLogFd(fd); }
  ~logCapture() {
    setLogFd(2);
    ::close(fd);
  }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // Everything logged so far, stamps included, once the writer thread (if
  // any) has written it.
  std::string text() const {
    flushLog();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string();
    std::string t(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::pread(fd, t.data(), t.size(), 0);
    t.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return t;
  }

  // Each line's message: what follows "YYYY/MM/DD HH:MM:SS ".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = text();
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      size_t end = nl == std::string::npos ? all.size() : nl;
      std::string line = all.substr(at, end - at);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      at = end + 1;
    }
    return out;
  }
};

}  // namespace tarvik
