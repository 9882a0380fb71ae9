/*
 * Runs splitTarget over a table of accepted and refused targets, checking that the path comes back
 * decoded and the query raw: "a%2B" keeps its escape.
 */
#include "coordinator/http_wire.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Target, SplitsAndDecodesThePath) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/poll?pubkey=a%2B", true, "/poll", "pubkey=a%2B"},
      {"/%72egister", true, "/register", ""},
      {"/a+b", true, "/a+b", ""},  // "+" is only a blank in queries
      {"/x?", true, "/x", ""},
      {"http://example.test/healthz?q", true, "/healthz", "q"},
      {"http://example.test", true, "/", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"*", false, "", ""},
      {"healthz", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    // A mismatch here ends the whole test, so later rows are not run.
    ASSERT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    // After a refusal the outputs are left unchecked, so the refused rows' empty strings are only
    // fillers.
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

}  // namespace
}  // namespace tarvik
