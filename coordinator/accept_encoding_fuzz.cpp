// Fuzzes the Accept-Encoding reader.
//
// Properties: letter case does not matter; blanks after a comma do not
// matter; gzip is only ever admitted by a value that names it or "*"; and
// naming identity as unacceptable never takes away a gzip that was admitted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "coordinator/accept_encoding.h"

namespace {

using namespace tarvik;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = "") {
  std::fprintf(stderr, "%s\n  [%.*s]\n  [%.*s]\n", what, int(a.size()), a.data(), int(b.size()),
               b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  bool gzip = admitsGzip(value);

  std::string upper(value);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  if (admitsGzip(upper) != gzip) fail("letter case changed the answer", value, upper);

  std::string spaced;
  for (char c : value) {
    spaced += c;
    if (c == ',') spaced += " \t";
  }
  if (admitsGzip(spaced) != gzip) fail("blanks after a comma changed the answer", value, spaced);

  if (gzip) {
    std::string lower;
    for (char c : value)
      lower += asciiLower(c);
    if (lower.find("gzip") == std::string::npos && lower.find('*') == std::string::npos)
      fail("gzip admitted by a value that names neither gzip nor *", value);
    std::string excluded = "identity;q=0," + std::string(value);
    if (!admitsGzip(excluded)) fail("excluding identity took gzip away", value, excluded);
  }
  return 0;
}
