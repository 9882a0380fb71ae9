#include "common/query.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

TEST(QueryEscape, KeepsOnlyTheUnreservedSet) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},  // a base64 key's own bytes
      {"a b", "a+b"},
      {"\xff\n", "%FF%0A"},
      {"a+b/c= d&%\xC3\xA9\n", "a%2Bb%2Fc%3D+d%26%25%C3%A9%0A"},
      {"x\0y"s, "x%00y"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, keep;
    bool blankAsPlus;
    std::string want;
  } cases[] = {
      {"/a b/+", "/+", false, "/a%20b/+"},      // a blank as %20
      {"/a b/+", "/+", true, "/a+b/+"},         // or as +
      {"a-b~", "", false, "a%2Db%7E"},          // only the bytes named stay
      {"\x80\x7F\x1F", "", true, "%80%7F%1F"},  // high bytes and controls
      {"a\0b"s, "/", false, "a%00b"},           // NUL included
  };
  for (const Case& c : cases)
    EXPECT_EQ(percentEncode(c.in, c.keep, c.blankAsPlus), c.want) << c.in;
}

}  // namespace
}  // namespace tarvik
