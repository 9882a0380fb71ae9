// Fuzzes the JSON reader for the four wire records. The first byte picks the
// record, the rest is the body. Whatever the reader accepts must survive a
// round trip: written by the writer and read back, it is the same record,
// and writing it again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace {

using namespace tarvik;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, int(a.size()), a.data(),
               int(b.size()), b.data());
  std::abort();
}

template <class Record>
void check(std::string_view body) {
  Record r;
  if (fromJSON(body, r)) return;

  std::string written = toJSON(r);
  Record back;
  if (Error err = fromJSON(written, back))
    fail("writer output does not read", written, err.message());
  if (!(back == r)) fail("round trip changed the record", written, toJSON(back));
  std::string again = toJSON(back);
  if (again != written) fail("writing twice differs", written, again);

  // The coordinator sends its replies with a line feed after the value.
  Record withLF;
  if (fromJSON(written + "\n", withLF) || !(withLF == r))
    fail("a line feed after the value changed the read", written, toJSON(withLF));
}

// Leaving peers out never takes a body the reader refuses without limits,
// and changes nothing of one read whole within the same limits.
void checkLeftOut(std::string_view body) {
  const readLimits small{.listItems = 4, .texts = 24, .textBytes = 12, .elementTexts = 5};
  MeshSnapshot kept;
  std::vector<leftOutPeer> leftOut;
  const bool read = !fromJSON(body, kept, small, &leftOut);
  MeshSnapshot plain;
  if (read && fromJSON(body, plain)) fail("read only when leaving peers out", body, "");
  MeshSnapshot strict;
  if (fromJSON(body, strict, small)) return;
  if (!read || !leftOut.empty() || !(kept == strict))
    fail("leaving peers out changed a read within limits", toJSON(strict), toJSON(kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check<RegisterRequest>(body);
      break;
    case 1:
      check<RegisterResponse>(body);
      break;
    case 2:
      check<Peer>(body);
      break;
    case 3:
      check<MeshSnapshot>(body);
      checkLeftOut(body);
      break;
  }
  return 0;
}
