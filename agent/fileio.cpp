#include "agent/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvik {

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  for (char& c : reason)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  return Error(std::move(msg));
}

Error readFile(const std::string& path, std::string& out, int* err) {
  out.clear();
  if (err) *err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return fileError("open", path, errno);
  }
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
    if (err) *err = e;
    return fileError("read", path, e);
  }
  ::close(fd);
  return Error();
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error writeFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return fileError("open", path, errno);
  if (int e = writeAll(fd, data)) {
    ::close(fd);
    return fileError("write", path, e);
  }
  if (::close(fd) != 0) return fileError("close", path, errno);
  return Error();
}

}  // namespace tarvik
