/*
 * Repeats write on whatever remains until nothing is left.
 */
#include "common/fdio.h"

#include <unistd.h>

#include <cerrno>

namespace tarvik {

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since building the message may change errno.
      int e = errno;
      return Error("write: " + errnoText(e), e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace tarvik
