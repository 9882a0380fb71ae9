#include "coordinator/proxy_header.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/address.h"

namespace tarvik {

namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Whether bytes and signature agree as far as both go.
bool mayStart(std::string_view bytes, std::string_view signature) {
  size_t n = std::min(bytes.size(), signature.size());
  return bytes.substr(0, n) == signature.substr(0, n);
}

// "a.b.c.d:port", or "[v6]:port"; an IPv4-mapped address is written as the
// IPv4 address it holds, as for a client that connects directly.
std::string endpointOf(int family, const void* addr, uint16_t port) {
  char text[INET6_ADDRSTRLEN];
  if (family == AF_INET6) {
    const auto* b = static_cast<const unsigned char*>(addr);
    if (isV4Mapped(b)) return endpointOf(AF_INET, b + 12, port);
    inet_ntop(AF_INET6, addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, addr, text, sizeof text);
  }
  return joinHostPort(text, std::to_string(port));
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
proxyHeader readV1(std::string_view bytes) {
  proxyHeader h;
  size_t lf = bytes.substr(0, kMaxProxyV1Bytes).find('\n');
  if (lf == std::string_view::npos) {
    h.result = bytes.size() >= kMaxProxyV1Bytes ? proxyHeader::state::malformed
                                                : proxyHeader::state::needMore;
    return h;
  }
  h.result = proxyHeader::state::malformed;
  if (lf == 0 || bytes[lf - 1] != '\r') return h;
  std::string_view line = bytes.substr(kV1Signature.size(), lf - 1 - kV1Signature.size());
  std::vector<std::string_view> words;
  while (true) {
    size_t sp = line.find(' ');
    words.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  h.length = lf + 1;
  if (words[0] == "UNKNOWN") {
    // The sender does not know the client: the transport address stands.
    h.result = proxyHeader::state::complete;
    return h;
  }
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return h;
  int family = words[0] == "TCP4" ? AF_INET : AF_INET6;
  unsigned char src[16], dst[16];
  uint16_t sport, dport;
  if (inet_pton(family, std::string(words[1]).c_str(), src) != 1 ||
      inet_pton(family, std::string(words[2]).c_str(), dst) != 1 || !parsePort(words[3], sport) ||
      !parsePort(words[4], dport))
    return h;
  h.source = endpointOf(family, src, sport);
  h.result = proxyHeader::state::complete;
  return h;
}

// The 12-byte signature, version and command, family and transport, the
// length of what follows, then the addresses and any extensions.
proxyHeader readV2(std::string_view bytes) {
  proxyHeader h;
  if (bytes.size() < 16) return h;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t length = size_t(byte(14)) << 8 | byte(15);
  h.result = proxyHeader::state::malformed;
  unsigned version = byte(12) >> 4, command = byte(12) & 15;
  unsigned family = byte(13) >> 4, transport = byte(13) & 15;
  if (version != 2 || command > 1 || family > 3 || transport > 1) return h;
  if (16 + length > kMaxProxyV2Bytes) return h;
  if (bytes.size() < 16 + length) {
    h.result = proxyHeader::state::needMore;
    return h;
  }
  h.length = 16 + length;
  h.result = proxyHeader::state::complete;
  // LOCAL: the terminator's own connection (a health check); an unspecified
  // or UNIX family names no IP address. The transport address stands.
  if (command == 0 || family == 0 || family == 3) return h;
  const char* at = bytes.data() + 16;
  if (family == 1) {
    if (length < 12)
      h.result = proxyHeader::state::malformed;
    else
      h.source = endpointOf(AF_INET, at, uint16_t(byte(24) << 8 | byte(25)));
  } else {
    if (length < 36)
      h.result = proxyHeader::state::malformed;
    else
      h.source = endpointOf(AF_INET6, at, uint16_t(byte(48) << 8 | byte(49)));
  }
  return h;
}

}  // namespace

proxyHeader readProxyHeader(std::string_view bytes) {
  if (bytes.empty()) return proxyHeader{};
  if (mayStart(bytes, kV1Signature)) {
    if (bytes.size() < kV1Signature.size()) return proxyHeader{};
    return readV1(bytes);
  }
  if (mayStart(bytes, kV2Signature)) return readV2(bytes);
  proxyHeader h;
  h.result = proxyHeader::state::absent;
  return h;
}

bool isLoopbackPeer(std::string_view hostport) {
  std::string host, port;
  if (splitHostPort(hostport, host, port)) return false;
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, loopback, 16) == 0 || (isV4Mapped(a) && a[12] == 127);
}

}  // namespace tarvik
