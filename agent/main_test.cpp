// Runs of the built agent program. Every run that gets as far as the key
// file does so in a private mount namespace with a fresh tmpfs on
// /etc/wireguard, and with only fake WireGuard tools on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/client.h"
#include "agent/flags.h"
#include "agent/http_server_testing.h"
#include "agent/tools_testing.h"
#include "common/json.h"

namespace tarvik {
namespace {

using testing::fakeReply;
using testing::fakeRequest;
using testing::fakeServer;
using testing::toolDir;

const std::string kAgent = AGENT_BINARY;

struct agentRun {
  int status = -1;  // exit status, or -1 when we stopped it
  std::string out;
  std::string err;
};

struct runOptions {
  std::vector<std::string> args = {};
  std::string stdinText = "";
  std::string joinKey = "";  // TARVIK_JOIN_KEY, unset when empty
  bool isolated = true;
  // Checked on standard error while the agent runs; true stops the agent.
  std::function<bool(const std::string&)> stopWhen = nullptr;
};

agentRun runAgent(toolDir& t, const runOptions& o) {
  std::vector<std::string> argv;
  if (o.isolated) {
    argv = {"/usr/bin/unshare",
            "-m",
            "/bin/sh",
            "-c",
            "/bin/mount -t tmpfs -o mode=0755 tmpfs /etc/wireguard && exec \"$@\"",
            "sh"};
  }
  argv.push_back(kAgent);
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env = {"PATH=" + t.bin, "ROOT=" + t.root};
  if (!o.joinKey.empty()) env.push_back("TARVIK_JOIN_KEY=" + o.joinKey);

  std::ofstream(t.root + "/stdin") << o.stdinText;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (t.root + "/stdin").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (t.root + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (t.root + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);

  agentRun run;
  int status = 0;
  // A bound so that a fault shows as a failure, not a hung test run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    bool stop = o.stopWhen && o.stopWhen(t.read("stderr"));
    if (stop || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(stop) << "the agent did not get there in time: " << t.read("stderr");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.out = t.read("stdout");
  run.err = t.read("stderr");
  return run;
}

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// What the program prints for its options: its own table's usage text, whose
// bytes flags_test pins.
std::string usage() {
  agentFlags flags;
  return usageText(kAgent, agentOptions(flags));
}

// Fake tools that report from inside the namespace what they saw there.
void fakeTools(toolDir& t) {
  t.tool("wg", R"(case "$1" in
 genkey) echo "genkey" >> $LOG; echo "GEN=KEY" ;;
 pubkey) cat > /dev/null; stat -c %a /etc/wireguard/tarvik0.key > $ROOT/keymode
         cp /etc/wireguard/tarvik0.key $ROOT/seen.key; echo "PUB/KEY=" ;;
esac)");
  t.tool("wg-quick", R"(echo "wg-quick $*" >> $LOG
[ "$1" = up ] && cp /etc/wireguard/$2.conf $ROOT/seen.conf
exit 0)");
}

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/unshare -m /bin/true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no mount namespaces here";
    }
    fakeTools(t);
  }
  toolDir t;
};

TEST_F(AgentProgram, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-port=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n"},
      {{"-name"}, 2, "flag needs an argument: -name\n"},
      {{"-apply", "Live"}, 2, "invalid value \"Live\" for flag -apply: want restart or live\n"},
  };
  for (const Case& c : cases) {
    agentRun r = runAgent(t, {.args = c.args, .isolated = false});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.message + usage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_EQ(t.calls(), "") << "nothing else happens";
}

TEST_F(AgentProgram, QuestionsAtEndOfInputThenRegistrationFails) {
  agentRun r = runAgent(t, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Coordinator URL (e.g. http://1.2.3.4:7777): Join key: Name [" + hostName() +
                       "]: Advertise a subnet for this site? (blank = just this host): "
                       "Optimise for [speed/resilience/both]: ");
  std::string log = testing::logMessages(r.err);
  EXPECT_TRUE(log.starts_with("identity: " + hostName() +
                              "  pubkey=PUB/KEY=\n"
                              "register: Post \"/register\": "))
      << log;
  EXPECT_EQ(t.read("keymode"), "600\n");
  EXPECT_EQ(t.read("seen.key"), "GEN=KEY\n");
}

TEST_F(AgentProgram, OnlyTheSubnetIsAskedWhenOptionsAndEnvironmentGiveTheRest) {
  std::string base = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  agentRun r = runAgent(t, {.args = {"-coordinator", base, "-name", "n1", "-profile", "fast"},
                            .joinKey = "join-SECRET-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Advertise a subnet for this site? (blank = just this host): ");
  EXPECT_EQ(testing::logMessages(r.err),
            "identity: n1  pubkey=PUB/KEY=\n"
            "register: Post \"" +
                base + "/register\": Couldn't connect to server\n");
}

TEST_F(AgentProgram, WrongJoinKey) {
  fakeServer coord([](const fakeRequest&) {
    fakeReply r;
    r.status = "401 Unauthorized";
    r.body = "unauthorized\n";
    return r;
  });
  agentRun r = runAgent(t, {.args = {"-coordinator", coord.url(), "-name", "n1", "-advertise",
                                     "10.1.0.0/24", "-profile", "speed"},
                            .joinKey = "wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::logMessages(r.err),
            "identity: n1  pubkey=PUB/KEY=\n"
            "register: coordinator returned 401 Unauthorized\n");
}

// A subnet no WireGuard can read ends the start before the key file or the
// registration: every other node would have written it into its own file.
TEST_F(AgentProgram, BadSubnetEndsTheStartBeforeAnyKeyOrRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string prompts;
    std::string line;
  } cases[] = {
      {{"-advertise", "10.20.0.0/33"},
       "",
       "",
       "bad subnet \"10.20.0.0/33\": prefix length out of range"},
      {{},
       "10.20.0/24x\n",
       "Advertise a subnet for this site? (blank = just this host): ",
       "bad subnet \"10.20.0/24x\": not an IP address"},
      {{"-advertise", "10.20.0.0/1"},
       "",
       "",
       "bad subnet \"10.20.0.0/1\": host bits set past the prefix length"},
  };
  fakeServer coord([](const fakeRequest&) { return testing::snapshotReply(1, 1); });
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-coordinator", coord.url(), "-name", "n1", "-profile", "speed"});
    agentRun r = runAgent(t, {.args = args, .stdinText = c.answer, .joinKey = "join-SECRET-1"});
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, c.prompts);
    EXPECT_EQ(testing::logMessages(r.err), c.line + "\n");
  }
  EXPECT_EQ(t.calls(), "") << "no wg genkey, so no key file; no wg-quick";
  EXPECT_TRUE(coord.requests().empty());
}

// Blanks around a subnet are WireGuard's to drop; the coordinator gets the
// text as typed, as it always has.
TEST_F(AgentProgram, SubnetIsSentAsTyped) {
  fakeServer coord([](const fakeRequest&) {
    fakeReply r;
    r.status = "401 Unauthorized";
    return r;
  });
  agentRun r = runAgent(t, {.args = {"-coordinator", coord.url(), "-name", "n1", "-advertise",
                                     " 10.1.0.0/24\t", "-profile", "speed"},
                            .joinKey = "wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::logMessages(r.err),
            "identity: n1  pubkey=PUB/KEY=\n"
            "register: coordinator returned 401 Unauthorized\n");
  std::vector<fakeRequest> reqs = coord.requests();
  ASSERT_EQ(reqs.size(), 1u);
  RegisterRequest want;
  want.JoinKey = "wrong";
  want.Name = "n1";
  want.PublicKey = "PUB/KEY=";
  want.Endpoints = localEndpoints(51820);
  want.Routes = {" 10.1.0.0/24\t"};
  want.ListenPort = 51820;
  want.Profile = "speed";
  EXPECT_EQ(reqs[0].body, toJSON(want));
}

TEST_F(AgentProgram, JoinsAndAppliesTheMesh) {
  fakeServer coord([](const fakeRequest& req) {
    if (req.target == "/register") {
      fakeReply r;
      r.body = R"({"overlay_ip":"100.96.0.2/32","overlay_cidr":"100.96.0.0/16",)"
               R"("hub_public_key":"HUB=","hub_endpoint":"198.51.100.7:51820","token":"PUB/KEY="})"
               "\n";
      return r;
    }
    return testing::snapshotReply(1, 1);
  });
  agentRun r = runAgent(t, {.args = {"-coordinator", coord.url(), "-name", "n1", "-advertise",
                                     "10.1.0.0/24", "-profile", "resilience", "-port", "0x1F90"},
                            .joinKey = "join-SECRET-1",
                            .stopWhen = [](const std::string& err) {
                              return err.find("mesh updated") != std::string::npos;
                            }});
  EXPECT_EQ(r.out, "") << "nothing left to ask";
  EXPECT_EQ(testing::logMessages(r.err),
            "identity: n1  pubkey=PUB/KEY=\n"
            "joined mesh as n1 (overlay 100.96.0.2/32); relay hub=198.51.100.7:51820\n"
            "mesh updated: 1 peer(s) connected (epoch 1)\n");
  EXPECT_EQ(r.err.find("GEN=KEY"), std::string::npos);
  EXPECT_EQ(r.err.find("join-SECRET-1"), std::string::npos);

  std::vector<fakeRequest> reqs = coord.requests();
  ASSERT_GE(reqs.size(), 2u);
  RegisterRequest want;
  want.JoinKey = "join-SECRET-1";
  want.Name = "n1";
  want.PublicKey = "PUB/KEY=";
  want.Endpoints = localEndpoints(8080);
  want.Routes = {"10.1.0.0/24"};
  want.ListenPort = 8080;
  want.Profile = "resilience";
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, toJSON(want));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/poll?pubkey=PUB%2FKEY%3D");

  EXPECT_EQ(t.calls(), "genkey\nwg-quick down tarvik0\nwg-quick up tarvik0\n");
  std::string conf = t.read("seen.conf");
  EXPECT_TRUE(
      conf.starts_with("# TarvikVPN \xE2\x80\x94 generated, do not edit by hand\n"
                       "[Interface]\nPrivateKey = GEN=KEY\nAddress = 100.96.0.2/32\n"
                       "ListenPort = 8080\n\n[Peer] # peer-0\n"))
      << conf;
  EXPECT_TRUE(
      conf.ends_with("\n[Peer] # relay-hub (fallback)\nPublicKey = HUB=\n"
                     "AllowedIPs = 100.96.0.0/16\nEndpoint = 198.51.100.7:51820\n"
                     "PersistentKeepalive = 15\n"))
      << conf;
}

}  // namespace
}  // namespace tarvik
