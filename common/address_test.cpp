/*
 * Checks address splitting, joining, port parsing and the IPv4-in-IPv6 test. Splitting and parsing
 * run from tables whose rows print their input when they fail, and joining is also checked by a
 * round trip through splitHostPort.
 */
#include "common/address.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(HostPort, Split) {
  struct Case {
    const char* in;
    const char* host;  // or the error
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:7777", "127.0.0.1", "7777"},
      {":7777", "", "7777"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"host:", "host", ""},
      {"127.0.0.1", "address 127.0.0.1: missing port in address", ""},
      {"::1:80", "address ::1:80: too many colons in address", ""},
      {"[::1]", "address [::1]: missing port in address", ""},
      {"[::1", "address [::1: missing ']' in address", ""},
      {"[::1]x:80", "address [::1]x:80: missing port in address", ""},
      {"a]:80", "address a]:80: unexpected ']' in address", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    Error err = splitHostPort(c.in, host, port);
    // One column serves both outcomes, the error text on failure and the host otherwise. Port
    // starts empty, so "" in a failing row also shows that it was not written.
    EXPECT_EQ(err ? err.message() : host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// Whatever splitHostPort takes apart, joinHostPort puts back as it was.
TEST(HostPort, JoinBracketsIPv6Hosts) {
  EXPECT_EQ(joinHostPort("10.0.0.1", "51820"), "10.0.0.1:51820");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(joinHostPort("", "7777"), ":7777");
  for (const char* in : {"127.0.0.1:7777", "[::1]:80", ":7777", "name:http"}) {
    std::string host, port;
    ASSERT_FALSE(splitHostPort(in, host, port)) << in;
    EXPECT_EQ(joinHostPort(host, port), in);
  }
}

TEST(Port, DecimalUpTo65535) {
  struct Case {
    const char* in;
    bool ok;
    uint16_t want;
  };
  // Length counts as well as value: "00080" has five digits and gives 80, while "000080" has six
  // and is refused.
  const Case cases[] = {
      {"0", true, 0},      {"7777", true, 7777}, {"65535", true, 65535}, {"00080", true, 80},
      {"65536", false, 0}, {"000080", false, 0}, {"", false, 0},         {"+80", false, 0},
      {"8 0", false, 0},   {"http", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at 1, which no row expects, so a success that wrote nothing would show.
    uint16_t port = 1;
    EXPECT_EQ(parsePort(c.in, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(port, c.want) << c.in;
    }
  }
}

TEST(V4Mapped, OnlyTheFfffPrefix) {
  uint8_t a[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  EXPECT_TRUE(isV4Mapped(a));
  // Changes the last byte of the twelve-byte prefix, then, with that restored, the first, so both
  // ends of the comparison are covered.
  a[11] = 0xFE;
  EXPECT_FALSE(isV4Mapped(a));
  a[11] = 0xFF;
  a[0] = 0x20;
  EXPECT_FALSE(isV4Mapped(a));
}

}  // namespace
}  // namespace tarvik
