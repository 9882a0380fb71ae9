/*
 * Feeds connection openings to the PROXY header reader and checks its verdict, the header's length
 * and the client address it reports. Version 1 lines are written out as text, while v2 and bytes
 * assemble the binary version 2 headers. One table holds complete, unfinished, absent and
 * malformed openings, and one loop runs them through readProxyHeader. A second test checks which
 * peer addresses count as this host.
 */
#include "coordinator/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

using state = proxyHeader::state;

// A version 2 header: command, family and transport, then the payload.
std::string v2(int command, int family, int transport, std::string payload, int version = 2) {
  // The explicit 12 keeps the whole signature: it holds a NUL, at which a constructor taking the
  // literal alone would stop after four bytes.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += char(version << 4 | command);
  h += char(family << 4 | transport);
  // The length goes high byte first and counts the payload alone, not the 16-byte head: 216 bytes
  // become 00 D8.
  h += char(payload.size() >> 8);
  h += char(payload.size() & 0xFF);
  return h + payload;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s += char(c);
  return s;
}

TEST(ProxyHeader, VersionsOneAndTwo) {
  const std::string inet = bytes({192, 0, 2, 7, 127, 0, 0, 1, 0x9C, 0x40, 0x1E, 0x61});
  std::string inet6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  inet6 += std::string(15, '\0') + '\1' + bytes({0x9C, 0x40, 0x1E, 0x61});
  // An IPv4 address mapped into IPv6: ten zero bytes, FF FF, then the four IPv4 bytes. The source
  // must come out as plain IPv4, without brackets.
  std::string mapped = std::string(10, '\0') + bytes({0xFF, 0xFF, 192, 0, 2, 7});
  mapped += std::string(15, '\0') + '\1' + bytes({0x9C, 0x40, 0x1E, 0x61});
  const std::string tlv = bytes({0x01, 0x00, 0x02, 'h', '2'});
  // 37 + 80 = 117 bytes with no line end, past the limit of 107, so more input can't complete it
  // and the result must be malformed, not needMore.
  const std::string longLine = "PROXY TCP4 192.0.2.7 127.0.0.1 40000 " + std::string(80, '7');
  struct Case {
    const char* what;
    std::string in;
    state result;
    size_t length;
    std::string source;
  };
  const std::string get = "GET /poll HTTP/1.1\r\n";
  // The length field separates unfinished from malformed: 12 payload bytes announced and 4
  // received is needMore, but 8 announced for INET is malformed, as its addresses and ports take
  // 12. The last row passes only the 16-byte head; 65,530 + 16 exceeds 65,536, so it must be
  // refused before any payload arrives.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 7777\r\n" + get, state::complete, 43,
       "192.0.2.7:40000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 40000 7777\r\n", state::complete, 39,
       "[2001:db8::1]:40000"},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.7 ::1 40000 7777\r\n", state::complete, 44,
       "192.0.2.7:40000"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n" + get, state::complete, 15, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n", state::complete, 35,
       ""},
      {"v2 PROXY INET", v2(1, 1, 1, inet) + get, state::complete, 28, "192.0.2.7:40000"},
      {"v2 PROXY INET6", v2(1, 2, 1, inet6), state::complete, 52, "[2001:db8::1]:40000"},
      {"v2 PROXY INET6 mapped", v2(1, 2, 1, mapped), state::complete, 52, "192.0.2.7:40000"},
      {"v2 extensions after the addresses", v2(1, 1, 1, inet + tlv), state::complete, 33,
       "192.0.2.7:40000"},
      {"v2 LOCAL", v2(0, 0, 0, ""), state::complete, 16, ""},
      {"v2 LOCAL with addresses", v2(0, 1, 1, inet), state::complete, 28, ""},
      {"v2 unspecified family", v2(1, 0, 0, ""), state::complete, 16, ""},
      {"v2 UNIX family", v2(1, 3, 1, std::string(216, '\0')), state::complete, 232, ""},

      {"nothing yet", "", state::needMore, 0, ""},
      {"v1 signature cut", "PROX", state::needMore, 0, ""},
      {"v1 line cut", "PROXY TCP4 192.0.2.7", state::needMore, 0, ""},
      {"v2 signature cut", "\r\n\r\n", state::needMore, 0, ""},
      {"v2 head cut", v2(1, 1, 1, inet).substr(0, 15), state::needMore, 0, ""},
      {"v2 addresses cut", v2(1, 1, 1, inet).substr(0, 20), state::needMore, 0, ""},

      {"a request", get, state::absent, 0, ""},
      {"lower case", "proxy TCP4 192.0.2.7 127.0.0.1 40000 7777\r\n", state::absent, 0, ""},
      {"an empty line first", "\r\nGET", state::absent, 0, ""},

      {"v1 missing port", "PROXY TCP4 192.0.2.7 127.0.0.1 40000\r\n", state::malformed, 0, ""},
      {"v1 family mismatch", "PROXY TCP4 ::1 ::1 40000 7777\r\n", state::malformed, 0, ""},
      {"v1 port out of range", "PROXY TCP4 192.0.2.7 127.0.0.1 65536 7777\r\n", state::malformed, 0,
       ""},
      {"v1 double blank", "PROXY TCP4  192.0.2.7 127.0.0.1 40000 7777\r\n", state::malformed, 0,
       ""},
      {"v1 bare LF", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 7777\n", state::malformed, 0, ""},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 127.0.0.1 40000 7777\r\n", state::malformed, 0,
       ""},
      {"v1 longer than 107 bytes", longLine, state::malformed, 0, ""},
      {"v1 empty", "PROXY \r\n", state::malformed, 0, ""},
      {"v2 version 1", v2(1, 1, 1, inet, 1), state::malformed, 0, ""},
      {"v2 unknown command", v2(2, 1, 1, inet), state::malformed, 0, ""},
      {"v2 datagram", v2(1, 1, 2, inet), state::malformed, 0, ""},
      {"v2 unknown family", v2(1, 4, 1, inet), state::malformed, 0, ""},
      {"v2 INET too short", v2(1, 1, 1, inet.substr(0, 8)), state::malformed, 0, ""},
      {"v2 INET6 too short", v2(1, 2, 1, inet6.substr(0, 20)), state::malformed, 0, ""},
      {"v2 longer than a head may be", v2(1, 1, 1, std::string(65530, 'x')).substr(0, 16),
       state::malformed, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    proxyHeader h = readProxyHeader(tc.in);
    EXPECT_EQ(int(h.result), int(tc.result));
    if (tc.result == state::complete) {
      EXPECT_EQ(h.length, tc.length);
      EXPECT_EQ(h.source, tc.source);
    }
  }
}

TEST(ProxyHeader, LoopbackPeers) {
  for (const char* peer : {"127.0.0.1:5", "127.255.0.9:5", "[::1]:5", "[::ffff:127.0.0.1]:5"})
    EXPECT_TRUE(isLoopbackPeer(peer)) << peer;
  for (const char* peer : {"10.0.0.1:5", "128.0.0.1:5", "[::2]:5", "[::ffff:10.0.0.1]:5",
                           "[2001:db8::1]:5", "", "127.0.0.1"})
    EXPECT_FALSE(isLoopbackPeer(peer)) << peer;
}

}  // namespace
}  // namespace tarvik
