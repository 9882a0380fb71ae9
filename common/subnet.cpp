#include "common/subnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "common/digits.h"
#include "common/quote.h"
#include "common/trim.h"

namespace tarvik {

namespace {

// The reason `s` is not one entry, or nullptr when it is one.
const char* entryFault(std::string_view s) {
  if (s.empty()) return "no address";
  // A list would be split by every peer into entries that were never checked.
  if (s.find(',') != std::string_view::npos) return "more than one subnet";

  size_t slash = s.find('/');
  std::string_view addr = s.substr(0, slash);
  // As in WireGuard, a colon makes it IPv6, an IPv4 tail ("::ffff:1.2.3.4")
  // included.
  const bool v6 = addr.find(':') != std::string_view::npos;
  unsigned char buf[16];
  // A NUL would end the text early for inet_pton and hide what follows it.
  if (addr.find('\0') != std::string_view::npos ||
      ::inet_pton(v6 ? AF_INET6 : AF_INET, std::string(addr).c_str(), buf) != 1) {
    return "not an IP address";
  }
  if (slash == std::string_view::npos) return nullptr;

  std::string_view prefix = s.substr(slash + 1);
  if (!isDecimal(prefix)) return "prefix length is not a number";
  // Leading zeros are fine to WireGuard ("/024"), and no length of digits
  // can overflow the value.
  uint64_t length = decimalValue(prefix, 129);
  if (length > (v6 ? 128u : 32u)) return "prefix length out of range";
  // Every other node would send all its traffic, not just the mesh's, here.
  if (length == 0) return "prefix length 0 takes every address";
  // WireGuard would take 10.20.0.0/1 as 0.0.0.0/1: one slipped digit must
  // not quietly route half of all addresses here.
  for (size_t bit = length; bit < (v6 ? 128u : 32u); ++bit) {
    if (buf[bit / 8] & (0x80 >> (bit % 8))) return "host bits set past the prefix length";
  }
  static_assert(kMinSubnetPrefix == 8, "the reason below names it");
  if (length < kMinSubnetPrefix) return "prefix length shorter than 8";
  return nullptr;
}

}  // namespace

Error checkSubnet(std::string_view text) {
  // Checked without the blanks WireGuard's reader drops (line ends are not
  // among them: they would end the AllowedIPs line on every other node), but
  // sent and stored exactly as given.
  if (const char* fault = entryFault(trimBlanks(text))) {
    return Error("bad subnet " + quote(text) + ": " + fault);
  }
  return Error();
}

}  // namespace tarvik
