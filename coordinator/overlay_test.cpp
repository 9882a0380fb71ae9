/*
 * Runs parseOverlay over valid and refused texts and compares either the normalized range or the
 * exact error message.
 */
#include "coordinator/overlay.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Overlay, ParsesAndReducesToTheNetwork) {
  struct Case {
    const char* text;
    const char* range;  // the overlay range text, or the error message
  };
  // The prefix may have a leading zero ("/08" reads as 8) but an address part may not ("010"). The
  // /32 and /0 rows are the two ends of the mask: every bit kept, and none.
  const Case cases[] = {
      {"100.96.0.0/16", "100.96.0.0/16"},
      {"100.96.3.4/16", "100.96.0.0/16"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/08", "10.0.0.0/8"},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0", "invalid CIDR address: 10.0.0.0"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"10.0.0/8", "invalid CIDR address: 10.0.0/8"},
      {"10.0.0.256/8", "invalid CIDR address: 10.0.0.256/8"},
      {"010.0.0.0/8", "invalid CIDR address: 010.0.0.0/8"},
      {"10.0.0.0/+8", "invalid CIDR address: 10.0.0.0/+8"},
      {" 10.0.0.0/8", "invalid CIDR address:  10.0.0.0/8"},
      {"", "invalid CIDR address: "},
      {"fd00::/64", "range must be IPv4: fd00::/64"},
      {"::ffff:10.0.0.0/104", "range must be IPv4: ::ffff:10.0.0.0/104"},
      {"fd00::/129", "invalid CIDR address: fd00::/129"},
  };
  for (const auto& c : cases) {
    cidr got;
    Error err = parseOverlay(c.text, got);
    // An Error that tests true selects the message, so a text wrongly accepted shows up as a range
    // where a message was expected.
    EXPECT_EQ(err ? err.message() : cidrText(got), c.range) << c.text;
  }
}

}  // namespace
}  // namespace tarvik
