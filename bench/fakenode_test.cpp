#include "bench/fakenode.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "common/json.h"

namespace tarvik {
namespace {

TEST(FakeNode, KeysLookLikeWireGuardKeysAndNeverRepeatAcrossTheRange) {
  std::unordered_set<std::string> seen;
  for (uint64_t i = 0; i < 70000; i++) {
    std::string k = fakeKey(i);
    ASSERT_EQ(k.size(), 44u) << i;
    ASSERT_EQ(k.back(), '=') << i;
    ASSERT_EQ(
        k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        43u)
        << k;
    ASSERT_TRUE(seen.insert(k).second) << "repeated key for node " << i;
  }
}

TEST(FakeNode, RegistrationHasTwoOrThreeEndpointsWithTheObservedOneAndRoutesOnSome) {
  int withRoute = 0;
  for (uint64_t i = 0; i < 12; i++) {
    RegisterRequest r = fakeNode(i, "jk");
    // The coordinator puts the observed endpoint first: one or two reported
    // endpoints make two or three in the snapshot.
    EXPECT_GE(r.Endpoints.size(), 1u);
    EXPECT_LE(r.Endpoints.size(), 2u);
    withRoute += !r.Routes.empty();
    RegisterRequest back;
    ASSERT_FALSE(fromJSON(toJSON(r), back));
    EXPECT_EQ(back, r);
  }
  EXPECT_GT(withRoute, 0);
  EXPECT_LT(withRoute, 12);
  EXPECT_NE(toJSON(fakeNode(5, "jk", 1)), toJSON(fakeNode(5, "jk", 2)));
  EXPECT_EQ(fakeNode(5, "jk", 1).PublicKey, fakeNode(5, "jk", 2).PublicKey);
}

}  // namespace
}  // namespace tarvik
