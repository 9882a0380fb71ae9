/*
 * Turns the text of an IPv4 range into its network address and prefix length, and back into text.
 * parseOverlay splits at the first slash, reads the prefix, then the address, and clears the host
 * bits; its output is written only on success, so a refused text leaves it untouched.
 */
#include "coordinator/overlay.h"

#include <arpa/inet.h>

#include <string>

#include "common/digits.h"

namespace tarvik {

namespace {

// Four decimal parts of at most 255 each; a part with a leading zero is
// refused so that "010.0.0.1" cannot be read as octal by anyone downstream.
bool parseIPv4(std::string_view s, ipv4& out) {
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    // Stopping after four digits keeps the value at 9,999 or less, so it cannot overflow, and a
    // fourth digit is refused below.
    while (i < s.size() && i - start < 4 && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + unsigned(s[i] - '0');
      i++;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    out[part++] = uint8_t(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

bool isIPv6(std::string_view s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

// Decimal digits only, at least one; leading zeros are allowed.
bool parsePrefix(std::string_view s, int& out) {
  if (!isDecimal(s)) return false;
  uint64_t value = decimalValue(s, 1001);
  // This bound only keeps the value small enough for an int; the caller applies 32 or 128.
  if (value > 1000) return false;
  out = int(value);
  return true;
}

}  // namespace

Error parseOverlay(std::string_view text, cidr& out) {
  Error invalid("invalid CIDR address: " + std::string(text));
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid;
  std::string_view addr = text.substr(0, slash);
  int ones = 0;
  if (!parsePrefix(text.substr(slash + 1), ones)) return invalid;

  ipv4 ip;
  if (!parseIPv4(addr, ip)) {
    // Only a range valid as IPv6 gets this reason: "fd00::/64" does, "fd00::/129" gets the general
    // one.
    if (isIPv6(addr) && ones <= 128) return Error("range must be IPv4: " + std::string(text));
    return invalid;
  }
  if (ones > 32) return invalid;

  uint32_t value = uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
  uint32_t mask = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
  value &= mask;
  out.ip = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  out.ones = ones;
  return Error();
}

std::string dotted(const ipv4& ip) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    if (i) s += '.';
    s += std::to_string(ip[i]);
  }
  return s;
}

std::string cidrText(const cidr& c) {
  return dotted(c.ip) + "/" + std::to_string(c.ones);
}

}  // namespace tarvik
