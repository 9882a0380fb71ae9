// Growing a buffer that is held to a cap.
#pragma once

#include <cstddef>
#include <string>

namespace tarvik {

// Makes `s` hold room for `room` bytes (no fewer than it holds), and not the
// twice-the-old-room that reserving in place may round a growth up to: a new
// string gets what it asks for, and the old one is freed at once.
inline void reserveExactly(std::string& s, size_t room) {
  std::string grown;
  grown.reserve(room);
  grown.append(s);
  s.swap(grown);
}

}  // namespace tarvik
