// Test helper: the body of a handler's reply as one string, read the way the
// server sends it, so tests compare bytes without a socket.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "common/json.h"
#include "coordinator/http.h"

namespace tarvik {

// The bytes of the body, in order: the reply's text, or its slices read from
// their memory files, shared bytes or the text.
inline std::string bodyOf(const httpResponse& r) {
  if (r.slices.empty()) return r.text;
  std::string out;
  out.reserve(bodySize(r));
  for (const auto& s : r.slices) {
    if (s.file >= 0) {
      size_t at = out.size();
      out.resize(at + s.end - s.begin);
      for (size_t done = 0; done < s.end - s.begin;) {
        ssize_t n =
            pread(s.file, out.data() + at + done, s.end - s.begin - done, off_t(s.begin + done));
        if (n <= 0) break;
        done += size_t(n);
      }
      continue;
    }
    const char* from = s.from ? s.from : r.text.data();
    out.append(from + s.begin, s.end - s.begin);
  }
  return out;
}

// The address a registration reply hands out, read as the agent reads it;
// the reader's error when the body is no such reply.
inline std::string overlayIPOf(std::string_view body) {
  RegisterResponse r;
  if (Error err = fromJSON(body, r)) return err.message();
  return r.OverlayIP;
}

}  // namespace tarvik
