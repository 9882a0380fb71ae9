#include "common/logsafe.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(LogSafe, EscapesControlBytesAndCuts) {
  EXPECT_EQ(logSafe("404 Not Found"), "404 Not Found");
  EXPECT_EQ(logSafe("200 OK\r\n2026/01/01 00:00:00 forged\x1b[2J\x7f"),
            "200 OK\\x0d\\x0a2026/01/01 00:00:00 forged\\x1b[2J\\x7f");
  EXPECT_EQ(logSafe("caf\xC3\xA9 \xE2\x80\x94"), "caf\xC3\xA9 \xE2\x80\x94");
  // C1 controls (CSI as U+009B) and bytes that are not UTF-8, which an
  // 8-bit terminal reads as C1 controls, are escaped too; U+00A0 is not C1.
  EXPECT_EQ(logSafe("a\xC2\x9B"
                    "2J\x9B"
                    "2J\xFF\xC3\xE0\x80\x80\xED\xA0\x80\xC2\xA0"),
            "a\\xc2\\x9b2J\\x9b2J\\xff\\xc3\\xe0\\x80\\x80\\xed\\xa0\\x80\xC2\xA0");

  EXPECT_EQ(logSafe(std::string(5000, 'a')), std::string(kLogSafeLimit, 'a'));
  // An escape that would cross the limit is left out whole.
  std::string s = std::string(kLogSafeLimit - 2, 'a') + "\n";
  EXPECT_EQ(logSafe(s), std::string(kLogSafeLimit - 2, 'a'));
  // So is a character whose bytes would cross it.
  s = std::string(kLogSafeLimit - 1, 'a') + "\xE2\x80\x94";
  EXPECT_EQ(logSafe(s), std::string(kLogSafeLimit - 1, 'a'));
}

}  // namespace
}  // namespace tarvik
