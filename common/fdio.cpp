#include "common/fdio.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvik {

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Error("write: " + errnoText(e), e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  for (char& c : reason)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

std::string inSentence(std::string reason) {
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace tarvik
