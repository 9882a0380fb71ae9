#include "common/options.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/quote.h"

namespace tarvik {
namespace {

// The agent's own option table, with its defaults.
struct AgentOptions {
  std::string coordinator, name, advertise, profile;
  std::string iface = "tarvik0";
  int64_t port = 51820;
  std::vector<option> table() {
    return {
        {"coordinator", "coordinator base URL, e.g. http://1.2.3.4:7777", &coordinator},
        {"name", "this endpoint's name", &name},
        {"advertise", "subnet this endpoint routes for the mesh (blank = host only)", &advertise},
        {"profile", "speed | resilience | both", &profile},
        {"iface", "WireGuard interface name", &iface},
        {"port", "WireGuard listen port", &port},
    };
  }
};

const char kAgentUsage[] =
    "Usage of ./agent:\n"
    "  -advertise string\n"
    "    \tsubnet this endpoint routes for the mesh (blank = host only)\n"
    "  -coordinator string\n"
    "    \tcoordinator base URL, e.g. http://1.2.3.4:7777\n"
    "  -iface string\n"
    "    \tWireGuard interface name (default \"tarvik0\")\n"
    "  -name string\n"
    "    \tthis endpoint's name\n"
    "  -port int\n"
    "    \tWireGuard listen port (default 51820)\n"
    "  -profile string\n"
    "    \tspeed | resilience | both\n";

TEST(UsageText, MatchesBothProgramsByteForByte) {
  std::string listen = ":7777", overlay = "100.96.0.0/16", hubEndpoint, hubKey;
  const option coordinator[] = {
      {"listen", "HTTP listen address", &listen},
      {"overlay", "overlay address range", &overlay},
      {"hub-endpoint", "public ip:port of the WireGuard relay hub", &hubEndpoint},
      {"hub-pubkey", "WireGuard public key of the relay hub", &hubKey},
  };
  EXPECT_EQ(usageText("/usr/local/bin/coordinator", coordinator),
            "Usage of /usr/local/bin/coordinator:\n"
            "  -hub-endpoint string\n"
            "    \tpublic ip:port of the WireGuard relay hub\n"
            "  -hub-pubkey string\n"
            "    \tWireGuard public key of the relay hub\n"
            "  -listen string\n"
            "    \tHTTP listen address (default \":7777\")\n"
            "  -overlay string\n"
            "    \toverlay address range (default \"100.96.0.0/16\")\n");

  AgentOptions agent;
  EXPECT_EQ(usageText("./agent", agent.table()), kAgentUsage);
}

TEST(UsageText, QuotesTextDefaultsAndShowsNegativeIntegers) {
  std::string s = "a\"b\tc";
  int64_t n = -5;
  const option options[] = {{"s", "text", &s}, {"n", "number", &n}};
  EXPECT_EQ(usageText("p", options),
            "Usage of p:\n"
            "  -n int\n"
            "    \tnumber (default -5)\n"
            "  -s string\n"
            "    \ttext (default \"a\\\"b\\tc\")\n");
}

TEST(ParseOptions, SetsValuesAndReturnsTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string name, iface;
    int64_t port;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", "tarvik0", 51820, {}},
      {{"-name", "a", "--iface=wg1", "-port=7"}, "a", "wg1", 7, {}},
      {{"--name", "-port"}, "-port", "tarvik0", 51820, {}},  // next argument taken despite its dash
      {{"-name=x=y"}, "x=y", "tarvik0", 51820, {}},
      {{"-name="}, "", "tarvik0", 51820, {}},
      {{"-name", "a", "-name", "b"}, "b", "tarvik0", 51820, {}},
      {{"-name", "a", "pos", "-port", "1"}, "a", "tarvik0", 51820, {"pos", "-port", "1"}},
      {{"-name", "a", "-", "-port", "1"}, "a", "tarvik0", 51820, {"-", "-port", "1"}},
      {{"-name", "a", "--", "-port", "1"}, "a", "tarvik0", 51820, {"-port", "1"}},
      {{"--", "--"}, "", "tarvik0", 51820, {"--"}},
      {{"", "-port", "1"}, "", "tarvik0", 51820, {"", "-port", "1"}},
  };
  for (const Case& c : cases) {
    AgentOptions agent;
    parseOutcome out = parseOptions("agent", c.args, agent.table());
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.exitStatus, -1) << label;
    EXPECT_EQ(out.errorOutput, "") << label;
    EXPECT_EQ(agent.name, c.name) << label;
    EXPECT_EQ(agent.iface, c.iface) << label;
    EXPECT_EQ(agent.port, c.port) << label;
    EXPECT_EQ(out.rest, c.rest) << label;
  }
}

TEST(ParseOptions, ErrorsGiveMessageThenUsageAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1", "-name", "a"}, "flag provided but not defined: -bogus"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-iface", "x", "--port"}, "flag needs an argument: -port"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "bad flag syntax: --=v"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "1\n"}, "invalid value \"1\\n\" for flag -port: parse error"},
  };
  for (const Case& c : cases) {
    AgentOptions agent;
    parseOutcome out = parseOptions("./agent", c.args, agent.table());
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.exitStatus, 2) << label;
    EXPECT_EQ(out.errorOutput, c.message + "\n" + kAgentUsage) << label;
  }
}

TEST(ParseOptions, UsageAfterAnErrorShowsTheDeclaredDefaults) {
  AgentOptions agent;
  parseOutcome out = parseOptions("./agent", {"-iface", "wg9", "-port", "1", "-x"}, agent.table());
  EXPECT_EQ(out.exitStatus, 2);
  EXPECT_EQ(out.errorOutput, std::string("flag provided but not defined: -x\n") + kAgentUsage);
}

TEST(ParseOptions, HelpWritesUsageAndStatus0) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=yes"}, {"-name", "a", "-h", "-bogus"}}) {
    AgentOptions agent;
    parseOutcome out = parseOptions("./agent", args, agent.table());
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(out.exitStatus, 0) << label;
    EXPECT_EQ(out.errorOutput, kAgentUsage) << label;
  }

  // A program that defines -h gets it as an ordinary option.
  std::string h;
  const option options[] = {{"h", "host", &h}};
  parseOutcome out = parseOptions("p", {"-h", "x"}, options);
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
    int64_t port = 51820;
    const option options[] = {{"port", "WireGuard listen port", &port}};
    parseOutcome out = parseOptions("a", {"-port", c.text}, options);
    if (c.reason.empty()) {
      EXPECT_EQ(out.exitStatus, -1) << c.text << ": " << out.errorOutput;
      EXPECT_EQ(port, c.value) << c.text;
    } else {
      EXPECT_EQ(out.exitStatus, 2) << c.text;
      EXPECT_EQ(out.errorOutput.substr(0, out.errorOutput.find('\n')),
                "invalid value " + quote(c.text) + " for flag -port: " + c.reason);
    }
  }
}

TEST(ParseOptionsOrExit, ReturnsTheRestOrEndsTheProcess) {
  AgentOptions agent;
  std::vector<option> table = agent.table();
  char prog[] = "agent", name[] = "-name", value[] = "n1", extra[] = "extra", bogus[] = "-bogus",
       help[] = "-help";

  char* ok[] = {prog, name, value, extra, nullptr};
  EXPECT_EQ(parseOptionsOrExit(4, ok, table), std::vector<std::string>{"extra"});
  EXPECT_EQ(agent.name, "n1");

  char* bad[] = {prog, bogus, nullptr};
  EXPECT_EXIT(parseOptionsOrExit(2, bad, table), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of agent:\n");
  char* askHelp[] = {prog, help, nullptr};
  EXPECT_EXIT(parseOptionsOrExit(2, askHelp, table), ::testing::ExitedWithCode(0),
              "^Usage of agent:\n  -advertise string\n");
}

}  // namespace
}  // namespace tarvik
