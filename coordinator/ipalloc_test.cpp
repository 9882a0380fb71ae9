#include "coordinator/ipalloc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarvik {
namespace {

cidr mustParse(const std::string& text) {
  cidr c;
  EXPECT_FALSE(parseOverlay(text, c)) << text;
  return c;
}

std::string nextText(ipAllocator& a) {
  auto ip = a.next();
  return ip ? dotted(*ip) : "none";
}

// take gives a stored address back only where next could have handed it
// out, and only while it is free; next then goes round it.
TEST(IPAllocator, TakeOnlyFreeAssignableAddresses) {
  ipAllocator a(mustParse("100.96.5.0/24"));
  a.next();  // 100.96.5.1
  struct Case {
    ipv4 ip;
    bool taken;
  };
  const Case cases[] = {
      {{100, 96, 5, 3}, true},   {{100, 96, 5, 3}, false},    // already taken
      {{100, 96, 5, 1}, false},                               // handed out by next
      {{100, 96, 5, 0}, false},  {{100, 96, 5, 255}, false},  // the range's first and last
      {{100, 96, 6, 3}, false},  {{10, 0, 0, 3}, false},      // outside
      {{100, 96, 5, 254}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a.take(c.ip), c.taken) << dotted(c.ip);
  EXPECT_EQ(nextText(a), "100.96.5.2");
  EXPECT_EQ(nextText(a), "100.96.5.4");
  EXPECT_FALSE(ipAllocator(mustParse("10.0.0.0/31")).take({10, 0, 0, 1}));
  EXPECT_TRUE(ipAllocator(mustParse("0.0.0.0/0")).take({255, 255, 255, 254}));
}

TEST(IPAllocator, HandsOutLowestOffsetsPerPrefixLength) {
  struct Case {
    std::string range;
    std::vector<std::string> first;  // what the first calls of next give
  };
  const Case cases[] = {
      {"100.96.0.0/16", {"100.96.0.1", "100.96.0.2", "100.96.0.3"}},
      {"100.96.3.4/16", {"100.96.0.1"}},  // host bits are dropped
      {"10.0.0.0/30", {"10.0.0.1", "10.0.0.2", "none", "none"}},
      {"10.0.0.0/31", {"none"}},
      {"10.0.0.0/32", {"none"}},
      {"10.0.0.0/8", {"10.0.0.1", "10.0.0.2"}},
      {"0.0.0.0/0", {"0.0.0.1", "0.0.0.2"}},
  };
  for (const auto& c : cases) {
    ipAllocator a(mustParse(c.range));
    for (size_t i = 0; i < c.first.size(); i++)
      EXPECT_EQ(nextText(a), c.first[i]) << c.range << " call " << i;
  }
}

TEST(IPAllocator, CountsOfAssignableAddresses) {
  for (auto [range, count] : {std::pair{"100.96.5.0/24", 254}, {"100.96.0.0/16", 65534}}) {
    ipAllocator a(mustParse(range));
    EXPECT_EQ(a.freeCount(), uint64_t(count)) << range;
    std::optional<ipv4> last;
    for (int i = 0; i < count; i++) {
      last = a.next();
      ASSERT_TRUE(last) << range << " call " << i;
    }
    EXPECT_EQ(nextText(a), "none") << range;
    EXPECT_EQ(a.freeCount(), 0u) << range;
    EXPECT_EQ(a.used.size(), 1u) << "one run covers a full range";
    if (std::string(range) == "100.96.5.0/24") {
      EXPECT_EQ(dotted(*last), "100.96.5.254");
    }
  }
  EXPECT_EQ(ipAllocator(mustParse("10.0.0.0/31")).freeCount(), 0u);
  EXPECT_EQ(ipAllocator(mustParse("10.0.0.0/32")).freeCount(), 0u);
  EXPECT_EQ(ipAllocator(mustParse("0.0.0.0/0")).freeCount(), 0xfffffffeu);
}

TEST(IPAllocator, ReleasedAddressesComeBackLowestFirst) {
  ipAllocator a(mustParse("100.96.0.0/16"));
  for (int i = 0; i < 4; i++)
    a.next();
  a.release(ipv4{100, 96, 0, 3});
  EXPECT_EQ(nextText(a), "100.96.0.3");
  EXPECT_EQ(nextText(a), "100.96.0.5");

  a.release(ipv4{100, 96, 0, 4});
  a.release(ipv4{100, 96, 0, 2});
  a.release(ipv4{100, 96, 0, 2});  // twice is once
  a.release(ipv4{100, 96, 0, 9});  // free already: nothing changes
  EXPECT_EQ(nextText(a), "100.96.0.2");
  EXPECT_EQ(nextText(a), "100.96.0.4");
  EXPECT_EQ(nextText(a), "100.96.0.6");
}

TEST(IPAllocator, ReserveTakesOffsetsOutOfThePool) {
  ipAllocator a(mustParse("100.96.0.0/16"));
  a.next();  // the hub address, as at start-up
  a.reserve(ipv4{100, 96, 0, 3});
  EXPECT_EQ(nextText(a), "100.96.0.2");
  EXPECT_EQ(nextText(a), "100.96.0.4");
  a.reserve(ipv4{100, 96, 0, 2});  // already handed out: stays used
  EXPECT_EQ(nextText(a), "100.96.0.5");
}

TEST(IPAllocator, MappedAddressesActOnTheSameOffset) {
  ipAllocator a(mustParse("100.96.0.0/16"));
  const uint8_t mapped2[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 100, 96, 0, 2};
  const uint8_t plain6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 96, 0, 1};
  a.reserve(mapped2);
  a.reserve(plain6);  // no 4-byte form: ignored
  EXPECT_EQ(nextText(a), "100.96.0.1");
  EXPECT_EQ(nextText(a), "100.96.0.3");
  a.release(mapped2);
  EXPECT_EQ(nextText(a), "100.96.0.2");
}

TEST(IPAllocator, OffsetArithmeticWrapsModulo32Bits) {
  EXPECT_EQ(ipToU32(ipv4{100, 96, 0, 1}), 0x64600001u);
  EXPECT_EQ(ipOffset(ipv4{100, 96, 0, 0}, ipv4{100, 96, 1, 2}), 258u);
  EXPECT_EQ(ipOffset(ipv4{100, 96, 0, 0}, ipv4{100, 95, 255, 255}), 0xffffffffu);
  EXPECT_EQ(dotted(offsetIP(ipv4{255, 255, 255, 255}, 2)), "0.0.0.1");
}

// The observable order must be exactly that of a scan for the lowest free
// offset from 1, whatever mix of next, reserve and release came before, and
// so must the count of free addresses, which reserve may take from outside
// the assignable offsets.
TEST(IPAllocator, MatchesLowestFreeScanUnderRandomOperations) {
  ipAllocator a(mustParse("10.1.0.0/24"));
  std::set<uint32_t> model;
  auto modelNext = [&]() -> std::optional<uint32_t> {
    for (uint32_t off = 1; off < 255; off++)
      if (model.insert(off).second) return off;
    return std::nullopt;
  };
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; step++) {
    uint32_t off = rng() % 256;
    ipv4 ip = offsetIP(a.base, off);
    switch (rng() % 4) {
      case 0:
        a.reserve(ip);
        model.insert(off);
        break;
      case 1:
        a.release(ip);
        model.erase(off);
        break;
      default: {
        auto got = a.next();
        auto want = modelNext();
        ASSERT_EQ(got.has_value(), want.has_value()) << "step " << step;
        if (want) {
          ASSERT_EQ(ipOffset(a.base, *got), *want) << "step " << step;
        }
      }
    }
    uint64_t modelFree = 254;
    for (uint32_t off : model)
      if (off >= 1 && off < 255) modelFree--;
    ASSERT_EQ(a.freeCount(), modelFree) << "step " << step;
  }
}

}  // namespace
}  // namespace tarvik
