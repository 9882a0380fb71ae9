/*
 * Runs the option parser and its usage text on small tables of options and compares results and
 * messages exactly. Two of the parsing tests loop over cases: a round declares fresh targets,
 * parses one argument list and then checks either the stored value or the error. An empty message
 * or reason marks a case that must succeed.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/quote.h"

namespace tarvik {
namespace {

TEST(UsageText, QuotesTextDefaultsAndShowsNegativeIntegers) {
  std::string s = "a\"b\tc";
  int64_t n = -5;
  // Declared with s first, yet -n leads the text, as entries are sorted by name.
  const option options[] = {{"s", "text", &s}, {"n", "number", &n}};
  EXPECT_EQ(usageText("p", options),
            "Usage of p:\n"
            "  -n int\n"
            "    \tnumber (default -5)\n"
            "  -s string\n"
            "    \ttext (default \"a\\\"b\\tc\")\n");
}

TEST(UsageText, BooleansShowNoKindAndOnlyATrueDefault) {
  bool off = false, on = true;
  const option options[] = {{"on", "starts on", &on}, {"off", "starts off", &off}};
  EXPECT_EQ(usageText("p", options),
            "Usage of p:\n"
            "  -off\n"
            "    \tstarts off\n"
            "  -on\n"
            "    \tstarts on (default true)\n");
}

TEST(ParseOptions, BooleanForms) {
  struct Case {
    std::vector<std::string> args;
    bool value;                     // when message is empty
    std::vector<std::string> rest;  // when message is empty
    std::string message;            // "" for success
  };
  // Rows that give -b twice show that the last one wins. -b= differs from -b: an empty value is an
  // error, not a switch turned on.
  const Case cases[] = {
      {{}, false, {}, ""},
      {{"-b"}, true, {}, ""},
      {{"--b"}, true, {}, ""},
      {{"-b=true"}, true, {}, ""},
      {{"-b=1"}, true, {}, ""},
      {{"-b=t"}, true, {}, ""},
      {{"-b=T"}, true, {}, ""},
      {{"-b=TRUE"}, true, {}, ""},
      {{"-b=True"}, true, {}, ""},
      {{"-b=false"}, false, {}, ""},
      {{"-b", "-b=0"}, false, {}, ""},
      {{"-b=f"}, false, {}, ""},
      {{"-b=F"}, false, {}, ""},
      {{"-b=FALSE"}, false, {}, ""},
      {{"-b=False"}, false, {}, ""},
      {{"-b=false", "-b"}, true, {}, ""},
      // The next argument is not a boolean's value: it ends the options.
      {{"-b", "false", "-s", "x"}, true, {"false", "-s", "x"}, ""},
      {{"-b", "-s", "x"}, true, {}, ""},
      {{"-b="}, false, {}, "invalid value \"\" for flag -b: parse error"},
      {{"-b=yes"}, false, {}, "invalid value \"yes\" for flag -b: parse error"},
      {{"-b=tRUE"}, false, {}, "invalid value \"tRUE\" for flag -b: parse error"},
      {{"-b= 1"}, false, {}, "invalid value \" 1\" for flag -b: parse error"},
  };
  for (const Case& c : cases) {
    // Starts at false, so a true result proves a write; -b -b=0 proves that false is written as
    // well.
    bool b = false;
    std::string s;
    const option options[] = {{"b", "a switch", &b}, {"s", "text", &s}};
    parseOutcome out = parseOptions("p", c.args, options);
    std::string label = ::testing::PrintToString(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(out.exitStatus, -1) << label << ": " << out.errorOutput;
      EXPECT_EQ(b, c.value) << label;
      EXPECT_EQ(out.rest, c.rest) << label;
    } else {
      EXPECT_EQ(out.exitStatus, 2) << label;
      // This usage is made after the parse, from the targets as they stand then. It matches the
      // parser's output because the failing rows leave b and s at their defaults; a row that set b
      // before failing would print (default true) here but not there.
      EXPECT_EQ(out.errorOutput, c.message + "\n" + usageText("p", options)) << label;
    }
  }
}

TEST(ParseOptions, OwnHOptionIsOrdinary) {
  // A program that defines -h gets it as an ordinary option.
  std::string h;
  const option options[] = {{"h", "host", &h}};
  parseOutcome out = parseOptions("p", {"-h", "x"}, options);
  // -1 shows that the table is searched before the built-in help, which would have returned 0.
  EXPECT_EQ(out.exitStatus, -1);
  EXPECT_EQ(h, "x");
}

TEST(ParseOptions, IntegerForms) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    int64_t value;       // when reason is empty
    std::string reason;  // "" for success
  };
  // 0x1F90 is 4096 + 3840 + 144 = 8080, and 017 is octal, 8 + 7 = 15, while 08 has a digit that
  // octal lacks. 0x1_0000_0000_0000_0000 is 2^64, which would wrap to 0 if the range were not
  // checked at each digit.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+42", 42, ""},
      {"-1", -1, ""},
      {"70000", 70000, ""},
      {"0x1F90", 8080, ""},
      {"0X1f90", 8080, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"0b1010", 10, ""},
      {"0B11", 3, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0_7", 7, ""},
      {"-0x_1_f", -31, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"-0x8000000000000000", kMin, ""},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {"0x1g", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"_0x1", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"0x1_0000_0000_0000_0000", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a parse that wrote nothing would fail the check.
    int64_t port = 51820;
    const option options[] = {{"port", "WireGuard listen port", &port}};
    parseOutcome out = parseOptions("a", {"-port", c.text}, options);
    if (c.reason.empty()) {
      EXPECT_EQ(out.exitStatus, -1) << c.text << ": " << out.errorOutput;
      EXPECT_EQ(port, c.value) << c.text;
    } else {
      EXPECT_EQ(out.exitStatus, 2) << c.text;
      // Only the first line is compared; the usage text follows it.
      EXPECT_EQ(out.errorOutput.substr(0, out.errorOutput.find('\n')),
                "invalid value " + quote(c.text) + " for flag -port: " + c.reason);
    }
  }
}

}  // namespace
}  // namespace tarvik
