// Test helper: the body of a handler's reply as one string, read the way the
// server sends it, so tests compare bytes without a socket.
#pragma once

#include <unistd.h>
#include <zlib.h>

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

// What zlib's gzip reader makes of `stream`: ok tells that it checked the
// CRC and the size in the trailer, and that nothing follows the end.
inline std::string gunzip(const std::string& stream, bool& ok) {
  z_stream z{};
  ok = false;
  if (inflateInit2(&z, 16 + 15) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = uInt(stream.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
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
