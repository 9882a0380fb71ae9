#include "coordinator/process_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// A quarter of the open files for memory files, at least a few; the rest,
// less the reserve, for connections, and half of it where it is too small
// for the reserve.
TEST(ProcessLimits, DescriptorSharesOfAFileLimit) {
  struct Case {
    size_t files;
    size_t memoryFiles;
    size_t connections;
  };
  const Case cases[] = {
      {1024, 256, 704},
      {65536, 16384, 49088},
      {size_t(1) << 20, 262144, 786368},
      {172, 43, 65},  // 129 left: just over twice the reserve
      {170, 42, 64},  // 128 left: not over twice the reserve, so half
      {16, 8, 6},
      {1, 8, 1},
      {0, 8, 1},
  };
  for (const Case& c : cases) {
    descriptorShares s = sharesOfFileLimit(c.files);
    EXPECT_EQ(s.memoryFiles, c.memoryFiles) << c.files;
    EXPECT_EQ(s.connections, c.connections) << c.files;
  }
}

// Both shares follow the soft limit as it is when they are asked for.
TEST(ProcessLimits, SharesFollowTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit is below 512";
  for (rlim_t soft : {rlim_t(512), rlim_t(300)}) {
    rlimit lim = saved;
    lim.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    descriptorShares now = descriptorSharesNow(), want = sharesOfFileLimit(soft);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(now.memoryFiles, want.memoryFiles) << soft;
    EXPECT_EQ(now.connections, want.connections) << soft;
  }
}

}  // namespace
}  // namespace tarvik
