#include "agent/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik {

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  return Error(std::move(msg), err);
}

Error readFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    out.clear();
    return fileError("read", path, e);
  }
  ::close(fd);
  return Error();
}

Error writeFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return fileError("open", path, errno);
  if (Error err = writeAll(fd, data)) {
    ::close(fd);
    return fileError("write", path, err.code());
  }
  if (::close(fd) != 0) return fileError("close", path, errno);
  return Error();
}

}  // namespace tarvik
