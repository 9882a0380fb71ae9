#include "agent/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // The new text goes to a file of its own beside the old one, reaches the
  // disk, and then takes the old one's place in one rename: a crash or a full
  // disk on the way leaves the old file whole. A temporary file left by a
  // crash is overwritten by the next write.
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string tmp = path.substr(0, base) + "." + path.substr(base) + ".tmp";

  // An existing file keeps its permission and owner.
  struct stat old;
  bool existed = ::stat(path.c_str(), &old) == 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return fileError("open", path, errno);
  // The errors name the file being replaced, as they would for a write in place.
  auto fail = [&](std::string_view op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fileError(op, path, e);
  };
  if (existed) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
    struct stat now;
    if (::fstat(fd, &now) != 0) return fail("stat", errno);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return fail("chown", errno);
    }
  }
  if (Error err = writeAll(fd, data)) return fail("write", err.code());
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // The rename itself reaches the disk with the directory. Past the rename
  // the new text is in place, so a failure here changes nothing to report.
  int dir =
      ::open(base == 0 ? "." : path.substr(0, base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Error();
}

}  // namespace tarvik
