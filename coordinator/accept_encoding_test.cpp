#include "coordinator/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

TEST(AcceptEncoding, AdmitsGzipByTheRulesOfTheField) {
  const struct {
    std::string value;
    bool gzip;
  } cases[] = {
      // Named, in any case, alone or among others; x-gzip is gzip.
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=1.0, br", true},
      {" \tgzip\t ", true},
      {"br,,gzip", true},
      // Weights: above 0 admits, and identity must not be preferred.
      {"gzip;q=0.001", true},
      {"gzip; q=0.5", true},
      {"gzip ;Q=0.5", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0.5, identity", false},
      {"gzip;q=0.5, identity;q=0.5", true},
      {"gzip, identity;q=0", true},
      {"identity;q=0.9, gzip", true},
      // Named twice: the higher weight counts.
      {"gzip;q=0, gzip;q=0.8", true},
      // "*" stands for every coding not named.
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"*;q=0.5", true},
      {"*;q=0.5, identity", false},
      {"*;q=0, identity", false},
      {"br, deflate", false},
      {"identity", false},
      // Empty: identity only.
      {"", false},
      {" , ", false},
      // Malformed anywhere: identity, the one coding every client reads.
      {"gzip;q=1.5", false},
      {"gzip;q=1.001", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=.5", false},
      {"gzip;q=", false},
      {"gzip;level=9", false},
      {"gzip;", false},
      {"gzip q=1", false},
      {"gzip;q=0.5;q=1", false},
      {"g\"zip\"", false},
      {";q=1", false},
      {"gzip, br;q=2", false},
      {"gzi", false},
      {"gzipx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admitsGzip(c.value), c.gzip) << "[" << c.value << "]";
}

}  // namespace
}  // namespace tarvik
