/*
 * Runs a table of inputs through quote and compares each result with the exact text expected,
 * surrounding quotes included.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, out;
  };
  // In the raw literals a backslash stands for itself, so they spell the escapes as quote writes
  // them. The input that starts with a NUL is built with its length, 4, because a bare literal
  // would end at that NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf", R"("\u2028\u2029\ufeff")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc3(", R"("\xc3(")"},                        // bad continuation byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form of "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tarvik
