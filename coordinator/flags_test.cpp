/*
 * Pins the whole usage text, so changing an option's name, help or default fails here until the
 * expected text follows.
 */
#include "coordinator/flags.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(CoordinatorFlags, UsageTextByteForByte) {
  coordinatorFlags flags;
  // Options come sorted by name, though the table starts with listen, and a default is shown only
  // where it is not empty, so -state has none.
  EXPECT_EQ(usageText("/usr/local/bin/coordinator", coordinatorOptions(flags)),
            "Usage of /usr/local/bin/coordinator:\n"
            "  -hub-endpoint string\n"
            "    \tpublic ip:port of the WireGuard relay hub\n"
            "  -hub-pubkey string\n"
            "    \tWireGuard public key of the relay hub\n"
            "  -listen string\n"
            "    \tHTTP listen address (default \":7777\")\n"
            "  -metrics string\n"
            "    \taddress of the Prometheus metrics listener (blank = off)\n"
            "  -overlay string\n"
            "    \toverlay address range (default \"100.96.0.0/16\")\n"
            "  -state string\n"
            "    \tfile that keeps the node table across restarts\n");
}

}  // namespace
}  // namespace tarvik
