#include "common/subnet.h"

#include <gtest/gtest.h>

#include <string>

#include "common/quote.h"
#include "common/testsubnets.h"

namespace tarvik {
namespace {

TEST(CheckSubnet, AcceptsOneAllowedIPEntryAndNamesTheFault) {
  for (const testing::SubnetCase& c : testing::kSubnetCases) {
    Error err = checkSubnet(c.text);
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << quote(c.text) << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "bad subnet " + quote(c.text) + ": " + c.fault) << quote(c.text);
    }
  }
  // The line as the operator reads it, control bytes escaped.
  EXPECT_EQ(checkSubnet("10.20.0.0/33").message(),
            "bad subnet \"10.20.0.0/33\": prefix length out of range");
  EXPECT_EQ(checkSubnet("\x1b[2J10.20.0.0/24\n").message(),
            "bad subnet \"\\x1b[2J10.20.0.0/24\\n\": not an IP address");
}

// Every prefix length at the edge of the network it names: the address with
// only the last bit of the prefix set is taken, one bit further is not.
TEST(CheckSubnet, HostBitsAtEveryPrefixLength) {
  for (int length = 8; length <= 32; ++length) {
    auto v4 = [](uint32_t a) {
      return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
             std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
    };
    const std::string prefix = "/" + std::to_string(length);
    EXPECT_FALSE(checkSubnet(v4(uint32_t{1} << (32 - length)) + prefix)) << length;
    if (length < 32) {
      EXPECT_TRUE(checkSubnet(v4(uint32_t{1} << (31 - length)) + prefix)) << length;
    }
  }
}

}  // namespace
}  // namespace tarvik
