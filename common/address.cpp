/*
 * Works on the text alone: brackets and colons decide where a host ends, and neither the host nor
 * the port is checked for meaning. A port split off here is still text, which parsePort turns into
 * a number.
 */
#include "common/address.h"

#include <cstring>

#include "common/digits.h"

namespace tarvik {

Error splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](const char* why) {
    return Error("address " + std::string(hostport) + ": " + why);
  };
  // The last colon is the one before the port: in "[::1]:80" it is at 5, just after the bracket at
  // 4.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  size_t j = 0, k = 0;  // where '[' and ']' may no longer appear
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    h = hostport.substr(1, end - 1);
    // Each search below starts past the bracket already accepted, so only a second one is found.
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // Written only after every check has passed, which keeps both outputs untouched on failure.
  host.assign(h);
  port.assign(hostport.substr(colon + 1));
  return Error();
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool v6 = host.find(':') != std::string_view::npos;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

bool parsePort(std::string_view s, uint16_t& port) {
  if (s.size() > 5 || !isDecimal(s)) return false;
  // Capped one above the largest port, so 99999 comes back as 65536 and is refused.
  uint64_t v = decimalValue(s, 65536);
  if (v > 65535) return false;
  port = uint16_t(v);
  return true;
}

bool isV4Mapped(const uint8_t* v6) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(v6, prefix, sizeof prefix) == 0;
}

}  // namespace tarvik
