#include "common/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  key \t\r\n", "key"},
      {"\v\f x y \n", "x y"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},        // no-break space, ideographic space
      {"\xE2\x80\x8A\xC2\x85x\xE2\x80\xA9", "x"},  // hair space, NEL, paragraph separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},                  // bytes outside UTF-8 are not either
      {" \t\r\n", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvik
