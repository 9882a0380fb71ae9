/*
 * Holds the agent's option table to its exact command-line behaviour: the usage text, the values
 * set, the arguments handed back, the error texts and the exit statuses. Most tests build a new
 * agentFlags, pass agentOptions of it to the parser, then read the results both from the returned
 * outcome and from the struct the table points into. The last test goes through the wrapper that
 * ends the process instead of returning a status. One expected usage text serves the help and
 * error tests as well, so a changed option, default or description has to be matched there.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

// Options stand in alphabetical order here, not in the table's order, which starts with
// coordinator. A default is shown only when it is not blank or false, with strings quoted and the
// port bare.
const char kAgentUsage[] =
    "Usage of ./agent:\n"
    "  -advertise string\n"
    "    \tsubnet this endpoint routes for the mesh (blank = host only)\n"
    "  -apply string\n"
    "    \thow a mesh change reaches the interface: restart | live (change it in place) "
    "(default \"restart\")\n"
    "  -coordinator string\n"
    "    \tcoordinator base URL, e.g. http://1.2.3.4:7777\n"
    "  -iface string\n"
    "    \tWireGuard interface name (default \"tarvik0\")\n"
    "  -metrics-file string\n"
    "    \tfile for node_exporter's textfile collector, rewritten after every poll (blank = "
    "off)\n"
    "  -name string\n"
    "    \tthis endpoint's name\n"
    "  -port int\n"
    "    \tWireGuard listen port (default 51820)\n"
    "  -profile string\n"
    "    \tspeed | resilience | both\n"
    "  -rejoin\n"
    "    \tregister again when the coordinator no longer knows this node\n";

TEST(AgentFlags, UsageTextByteForByte) {
  agentFlags flags;
  EXPECT_EQ(usageText("./agent", agentOptions(flags)), kAgentUsage);
}

TEST(AgentFlags, SetsValuesAndReturnsTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string name, iface;
    int64_t port;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that is not an option, and everything from there on comes
  // back untouched: after "pos", "-port", "1" the port is still 51820. A lone "-" and an empty
  // argument stop it too and are kept, while the first "--" is dropped, so "--", "--" leaves one.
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
    // New for each case, because the table writes through pointers into it and a value set by one
    // case would show up in the next.
    agentFlags agent;
    parseOutcome out = parseOptions("agent", c.args, agentOptions(agent));
    std::string label = ::testing::PrintToString(c.args);
    // -1 means there is no reason to exit; 0 and 2 are the statuses for help and for errors.
    EXPECT_EQ(out.exitStatus, -1) << label;
    EXPECT_EQ(out.errorOutput, "") << label;
    EXPECT_EQ(agent.cfg.name, c.name) << label;
    EXPECT_EQ(agent.cfg.iface, c.iface) << label;
    EXPECT_EQ(agent.cfg.listenPort, c.port) << label;
    EXPECT_EQ(out.rest, c.rest) << label;
  }
}

TEST(AgentFlags, ErrorsGiveMessageThenUsageAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the option with one dash however it was typed, but quote bad syntax as given.
  // The twenty nines exceed the int64_t maximum of 9223372036854775807, hence a range error and
  // not a parse error.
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
    agentFlags agent;
    parseOutcome out = parseOptions("./agent", c.args, agentOptions(agent));
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.exitStatus, 2) << label;
    EXPECT_EQ(out.errorOutput, c.message + "\n" + kAgentUsage) << label;
  }
}

TEST(AgentFlags, UsageAfterAnErrorShowsTheDeclaredDefaults) {
  agentFlags agent;
  // Both -iface and -port come before the unknown -x, yet the usage must still show tarvik0 and
  // 51820, not wg9 and 1.
  parseOutcome out =
      parseOptions("./agent", {"-iface", "wg9", "-port", "1", "-x"}, agentOptions(agent));
  EXPECT_EQ(out.exitStatus, 2);
  EXPECT_EQ(out.errorOutput, std::string("flag provided but not defined: -x\n") + kAgentUsage);
}

// Help is not in the table, yet both spellings work with one dash or two, and even with a value.
// In the last case -h wins because it comes before -bogus, which would otherwise give status 2.
TEST(AgentFlags, HelpWritesUsageAndStatus0) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=yes"}, {"-name", "a", "-h", "-bogus"}}) {
    agentFlags agent;
    parseOutcome out = parseOptions("./agent", args, agentOptions(agent));
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(out.exitStatus, 0) << label;
    EXPECT_EQ(out.errorOutput, kAgentUsage) << label;
  }
}

TEST(ParseOptionsOrExit, ReturnsTheRestOrEndsTheProcess) {
  agentFlags agent;
  auto table = agentOptions(agent);
  // Writable arrays, since argv elements are char* and cannot point at string literals in C++.
  char prog[] = "agent", name[] = "-name", value[] = "n1", extra[] = "extra", bogus[] = "-bogus",
       help[] = "-help";

  char* ok[] = {prog, name, value, extra, nullptr};
  EXPECT_EQ(parseOptionsOrExit(4, ok, table), std::vector<std::string>{"extra"});
  EXPECT_EQ(agent.cfg.name, "n1");

  char* bad[] = {prog, bogus, nullptr};
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // matches the pattern against the child's standard error.
  EXPECT_EXIT(parseOptionsOrExit(2, bad, table), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of agent:\n");
  char* askHelp[] = {prog, help, nullptr};
  EXPECT_EXIT(parseOptionsOrExit(2, askHelp, table), ::testing::ExitedWithCode(0),
              "^Usage of agent:\n  -advertise string\n");
}

}  // namespace
}  // namespace tarvik
