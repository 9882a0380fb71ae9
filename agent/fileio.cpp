#include "agent/fileio.h"

#include <fcntl.h>
#include <stdlib.h>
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
  // disk on the way leaves the old file whole. The temporary file is a new
  // inode every time: mkostemp picks a name nothing holds and creates it,
  // never opening what is there already, so a link or a FIFO left in the
  // directory is neither written through nor waited on. One left by a crash
  // stays beside the file, under a name no later write takes.
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string tmp = path.substr(0, base) + "." + path.substr(base) + ".tmp-XXXXXX";

  // Only a regular file of one name hands on its permission and owner.
  // Anything else at the path (a symbolic link, a FIFO, a file with another
  // name elsewhere) is replaced by the rename, not followed, and the new file
  // is ours with `perm`: a link to a file of another owner or mode never makes
  // the key-bearing file theirs.
  struct stat old;
  bool keep = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1;
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  // The errors name the file being replaced, as they would for a write in place.
  auto fail = [&](std::string_view op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fileError(op, path, e);
  };
  if (keep) {
    // Owner first: a change of owner clears the set-user and set-group bits
    // that the mode then puts back.
    struct stat now;
    if (::fstat(fd, &now) != 0) return fail("stat", errno);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return fail("chown", errno);
    }
  }
  // The mode is set outright: mkostemp's 0600 is what the umask left of it.
  if (::fchmod(fd, keep ? old.st_mode & 07777 : perm) != 0) return fail("chmod", errno);
  if (Error err = writeAll(fd, data)) return fail("write", err.code());
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // The rename itself reaches the disk with the directory. Past the rename
  // the new text is in place, so a failure here changes nothing to report.
  syncDirOf(path);
  return Error();
}

void syncDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace tarvik
