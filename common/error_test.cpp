#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvik {
namespace {

// Two spellings of the system's reasons, each kept byte for byte where it
// is used: errno texts are lowered whole, sentences only at their start.

TEST(ErrnoText, LowerCaseWholeOrAtTheStart) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EREMOTEIO), "remote i/o error");
  EXPECT_EQ(inSentence("Remote I/O error"), "remote I/O error");
  EXPECT_EQ(inSentence("Name or service not known"), "name or service not known");
  EXPECT_EQ(inSentence(""), "");
}

}  // namespace
}  // namespace tarvik
