/*
 * Lowers the system's reason texts, wholly or at the first letter.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace tarvik {

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values.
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
