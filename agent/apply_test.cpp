#include "agent/apply.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tools_testing.h"

namespace tarvik {
namespace {

using testing::toolDir;

// Logs each call with the file as it was at that moment.
const std::string kLogging = R"(echo "$*" >> $LOG)";

TEST(ApplyWireGuard, WritesTheFileThenRestartsTheInterface) {
  toolDir t;
  // "down" fails as it does for an interface that does not exist yet.
  t.tool("wg-quick", kLogging + R"(; [ "$1" = down ] && { echo "no such interface"; exit 1; }
echo "up output that is dropped")");
  const std::string conf = "[Interface]\nPrivateKey = k";  // no final line feed added
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", conf));
  EXPECT_EQ(t.read("wg/tarvik0.conf"), conf);
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0600);
  EXPECT_EQ(t.calls(), "down tarvik0\nup tarvik0\n");

  // A file that is there keeps its permission.
  ::chmod((t.wgDir + "/tarvik0.conf").c_str(), 0644);
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", "x"));
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "x");
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0644);

  // And its owner, though the text is written anew.
  const std::string path = t.wgDir + "/tarvik0.conf";
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", "y"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "y");
}

TEST(ApplyWireGuard, FailedStartCarriesTheToolOutput) {
  struct Case {
    const char* what;
    std::string tool;  // empty: no wg-quick on PATH
    std::string want;
  } cases[] = {
      {"exit 1 after two lines on both streams",
       R"([ "$1" = up ] && { echo "line one"; echo "line two" >&2; exit 1; })",
       "wg-quick up: exit status 1: line one\nline two\n"},
      // wg quoting a key the coordinator sent: no terminal sequence gets through.
      {"hostile bytes quoted by the tool",
       R"([ "$1" = up ] && { printf 'Key is not the correct length or format: `\033[2J\302\233'"'"'\n\tat line 9\n'; exit 1; })",
       "wg-quick up: exit status 1: Key is not the correct length or format: "
       "`\\x1b[2J\\xc2\\x9b'\n\tat line 9\n"},
      {"killed", R"([ "$1" = up ] && { echo "started"; kill -TERM $$; })",
       "wg-quick up: signal: terminated: started\n"},
      {"absent", "", R"(wg-quick up: exec: "wg-quick": executable file not found in $PATH: )"},
  };
  for (const Case& c : cases) {
    toolDir t;
    if (!c.tool.empty()) t.tool("wg-quick", c.tool);
    EXPECT_EQ(applyWireGuard(t.wgDir, "tarvik0", "conf\n").message(), c.want) << c.what;
    EXPECT_EQ(t.read("wg/tarvik0.conf"), "conf\n") << c.what << ": the file is written anyway";
  }
}

TEST(ApplyWireGuard, MissingDirectoryStopsBeforeAnyTool) {
  toolDir t;
  t.tool("wg-quick", kLogging);
  std::string missing = t.root + "/nowhere";
  EXPECT_EQ(applyWireGuard(missing, "tarvik0", "conf\n").message(),
            "open " + missing + "/tarvik0.conf: no such file or directory");
  EXPECT_EQ(t.calls(), "");
}

// The file is the old text or the new one, never a mix: here the new text
// does not fit on the disk.
TEST(ApplyWireGuard, AFullDiskLeavesTheOldFileWhole) {
  toolDir t;
  t.tool("wg-quick", kLogging);
  if (::mount("tarvik-test", t.wgDir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  const std::string old = "[Interface]\nPrivateKey = old\n";
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", old));
  ::chmod((t.wgDir + "/tarvik0.conf").c_str(), 0640);
  ::unlink((t.root + "/calls.log").c_str());

  const std::string big(1 << 20, 'x');
  EXPECT_EQ(applyWireGuard(t.wgDir, "tarvik0", big).message(),
            "write " + t.wgDir + "/tarvik0.conf: no space left on device");
  EXPECT_EQ(t.read("wg/tarvik0.conf"), old);
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0640);
  EXPECT_EQ(t.calls(), "") << "no tool runs after a failed write";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(t.wgDir))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tarvik0.conf"}) << "the temporary file is gone";

  // The space comes back and so does the next write, keeping the permission.
  EXPECT_FALSE(applyWireGuard(t.wgDir, "tarvik0", "new\n"));
  EXPECT_EQ(t.read("wg/tarvik0.conf"), "new\n");
  EXPECT_EQ(t.mode("wg/tarvik0.conf"), 0640);
  ::umount2(t.wgDir.c_str(), MNT_DETACH);
}

// A stand-in for a running interface: wg keeps its peers in `peers` ("key
// TAB allowed addresses" lines) and the last text it was given in `given`,
// ip keeps the interface's routes in routes4, and wg-quick brings it up (the
// file "up") and down. The kernel refuses a route for 192.0.2.0/24, which a
// LAN of the node already has; wg refuses a key that reads BAD.
struct liveWorld {
  liveWorld() {
    const std::string head = R"(PATH=/usr/bin:/bin; R=${LOG%/calls.log}
table() { awk '/^PublicKey/ { k = $3 } /^AllowedIPs/ { sub(/^AllowedIPs = /, ""); gsub(/, /, " "); print k "\t" $0 }' "$@"; }
)";
    t.tool("wg", head + R"(case "$*" in
"show tarvik0 peers") [ -f $R/up ] && { cut -f 1 $R/peers; exit 0; }
  echo "Unable to access interface: No such device" >&2; exit 1 ;;
"addconf tarvik0 /dev/stdin") cat > $R/given
  grep -q BAD $R/given && { echo "Key is not the correct length or format: \`BAD'"; exit 1; }
  echo "wg addconf" >> $LOG
  table $R/given > $R/new; cut -f 1 $R/new > $R/keys
  grep -v -F -f $R/keys $R/peers > $R/old; cat $R/old $R/new > $R/peers ;;
"show tarvik0 allowed-ips") cat $R/peers ;;
"set tarvik0 "*) echo "wg $*" >> $LOG; shift 2
  while [ $# -ge 3 ]; do grep -v -F "$2" $R/peers > $R/old; mv $R/old $R/peers; shift 3; done ;;
*) echo "wg $*" >> $LOG; exit 1 ;;
esac)");
    t.tool("wg-quick", head + R"(echo "wg-quick $*" >> $LOG
case "$1" in
down) rm -f $R/up $R/routes4 $R/peers ;;
up) touch $R/up; table $R/wg/$2.conf > $R/peers ;;
esac)");
    t.tool("ip", head + R"(case "$*" in
"-4 route show dev tarvik0") cat $R/routes4 2>/dev/null ;;
"-6 route show dev tarvik0") ;;
"-force -batch -") rc=0
  while read -r obj op p rest; do
    echo "ip $obj $op $p" >> $LOG
    if [ $p = 192.0.2.0/24 ]; then echo "RTNETLINK answers: File exists"; echo "Command failed -:1"; rc=1
    elif [ $op = add ]; then echo "$p proto boot scope link " >> $R/routes4
    else grep -v "^$p " $R/routes4 > $R/r; mv $R/r $R/routes4; fi
  done; exit $rc ;;
*) echo "ip $*" >> $LOG; exit 1 ;;
esac)");
  }
  // Up with `conf` in force, as a bring-up leaves it.
  void bringUp(const std::string& conf) {
    std::string in;
    ASSERT_FALSE(applyWireGuardLive(t.wgDir, "tarvik0", conf, in, out));
    ASSERT_EQ(in, conf);
    std::string routes;
    for (const char* r : {"100.96.0.5", "100.96.0.6", "10.20.0.0/24"})
      if (conf.find(r) != std::string::npos) routes += std::string(r) + " proto boot scope link \n";
    std::ofstream(t.root + "/routes4") << routes;
    ::unlink((t.root + "/calls.log").c_str());
  }
  std::string calls() {
    std::string c = t.calls();
    ::unlink((t.root + "/calls.log").c_str());
    return c;
  }

  toolDir t;
  liveOutcome out;
};

std::string confOf(const std::string& address, const std::vector<std::string>& peerIPs) {
  std::string c =
      "# generated\n[Interface]\nPrivateKey = k\nAddress = " + address + "\nListenPort = 51820\n";
  for (size_t i = 0; i < peerIPs.size(); ++i)
    c += "\n[Peer] # p" + std::to_string(i) + "\nPublicKey = key" +
         peerIPs[i].substr(0, peerIPs[i].find('/')) + "\nAllowedIPs = " + peerIPs[i] +
         "\nPersistentKeepalive = 25\n";
  return c;
}

// wg-quick reads keys and the section's name ignoring case, after taking off
// a comment and blanks.
TEST(ApplyLive, PeersOnlyLeavesWhatWgQuickStripLeavesLessThePortAndKey) {
  EXPECT_EQ(peersOnly("# head\n[interface]\n  address=100.96.0.3/32 # mine\nPrivateKey = k\n"
                      "LISTENPORT = 1\nmtu = 1400\nDNS = 1.1.1.1\nTable = off\nPostUp = x\n"
                      "FwMark = 7\n\n[Peer] # a\nPublicKey = p\n Address = kept \n"
                      "AllowedIPs = 10.0.0.0/8"),
            "# head\n[interface]\nFwMark = 7\n\n[Peer] # a\nPublicKey = p\nAddress = kept\n"
            "AllowedIPs = 10.0.0.0/8\n");
}

TEST(ApplyLive, ChangesPeersAndRoutesInPlace) {
  liveWorld w;
  const std::string one = confOf("100.96.0.3/32", {"100.96.0.5/32"});
  w.bringUp(one);
  std::string inForce = one;

  // A join, with a subnet.
  const std::string two = confOf("100.96.0.3/32", {"100.96.0.5/32", "100.96.0.6/32, 10.20.0.0/24"});
  EXPECT_FALSE(applyWireGuardLive(w.t.wgDir, "tarvik0", two, inForce, w.out));
  EXPECT_EQ(w.t.read("wg/tarvik0.conf"), two);
  EXPECT_EQ(w.calls(),
            "wg addconf\n"
            "ip route add 100.96.0.6/32\nip route add 10.20.0.0/24\n");
  // What wg-quick strip leaves, without the port and key in force.
  EXPECT_EQ(w.t.read("given"), "# generated\n[Interface]\n" + two.substr(two.find("\n[Peer]")));
  EXPECT_EQ(inForce, two);
  EXPECT_EQ(w.out.restartedBecause, "");
  EXPECT_EQ(w.out.routesAdded, 2u);

  // The first node leaves.
  const std::string three = confOf("100.96.0.3/32", {"100.96.0.6/32, 10.20.0.0/24"});
  EXPECT_FALSE(applyWireGuardLive(w.t.wgDir, "tarvik0", three, inForce, w.out));
  EXPECT_EQ(w.calls(),
            "wg addconf\nwg set tarvik0 peer key100.96.0.5 remove\n"
            "ip route del 100.96.0.5/32\n");
  EXPECT_EQ(w.t.read("peers"), "key100.96.0.6\t100.96.0.6/32 10.20.0.0/24\n");
  EXPECT_EQ(w.out.routesDeleted, 1u);
  EXPECT_EQ(inForce, three);
}

TEST(ApplyLive, RestartsWhatCannotChangeInPlace) {
  const std::string base = confOf("100.96.0.3/32", {"100.96.0.5/32"});
  struct Case {
    const char* what;
    std::string inForce, conf;
    bool up;
    std::string why;
  } cases[] = {
      {"nothing known in force", "", base, true, "no configuration known to be in force"},
      {"a new overlay address", confOf("100.96.0.9/32", {"100.96.0.5/32"}), base, true,
       "the [Interface] section changed"},
      {"a default route in the new file", base,
       confOf("100.96.0.3/32", {"100.96.0.5/32", "0.0.0.0/0"}), true,
       "an allowed address of prefix length 0 takes policy routing"},
      {"a default route in the old one", confOf("100.96.0.3/32", {"::/0, 100.96.0.5/32"}), base,
       true, "an allowed address of prefix length 0 takes policy routing"},
      {"no interface", confOf("100.96.0.3/32", {}), base, false, "no WireGuard interface tarvik0"},
  };
  for (const Case& c : cases) {
    liveWorld w;
    if (c.up) w.bringUp(c.inForce.empty() ? base : c.inForce);
    std::string inForce = c.inForce;
    EXPECT_FALSE(applyWireGuardLive(w.t.wgDir, "tarvik0", c.conf, inForce, w.out)) << c.what;
    EXPECT_EQ(w.out.restartedBecause, c.why) << c.what;
    std::string calls = w.calls();
    EXPECT_NE(calls.find("wg-quick down tarvik0\nwg-quick up tarvik0\n"), std::string::npos)
        << c.what << ": " << calls;
    EXPECT_EQ(calls.find("addconf"), std::string::npos) << c.what;
    EXPECT_EQ(inForce, c.conf) << c.what;
  }

  // A restart that fails leaves nothing known in force, so the next try
  // restarts again instead of trusting an interface in an unknown state.
  liveWorld w;
  w.bringUp(base);
  w.t.tool("wg-quick", R"(echo "wg-quick $*" >> $LOG; [ "$1" = up ] && exit 1; exit 0)");
  std::string inForce = confOf("100.96.0.9/32", {});
  EXPECT_EQ(applyWireGuardLive(w.t.wgDir, "tarvik0", base, inForce, w.out).message(),
            "wg-quick up: exit status 1: ");
  EXPECT_EQ(inForce, "");
}

// What a restart could only fail on too is returned without one: the
// tunnels that work stay up, and the same change is tried again next time.
TEST(ApplyLive, RefusedConfigurationOrRouteKeepsTheTunnelsAndIsRetried) {
  liveWorld w;
  const std::string one = confOf("100.96.0.3/32", {"100.96.0.5/32"});
  w.bringUp(one);
  std::string inForce = one;

  const std::string badKey = confOf("100.96.0.3/32", {"100.96.0.5/32", "100.96.0.6/32"}) +
                             "\n[Peer] # p9\nPublicKey = BAD\nAllowedIPs = 100.96.0.9/32\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(applyWireGuardLive(w.t.wgDir, "tarvik0", badKey, inForce, w.out).message(),
              "wg addconf: exit status 1: Key is not the correct length or format: `BAD'\n");
    EXPECT_EQ(w.calls(), "") << "tried again, never restarted";
    EXPECT_EQ(inForce, one);
    EXPECT_EQ(w.t.read("wg/tarvik0.conf"), badKey) << "the file is written as in restart mode";
  }
  EXPECT_EQ(w.t.read("peers"), "key100.96.0.5\t100.96.0.5/32\n") << "the old peers kept";

  // A peer's subnet that the node's LAN already routes: every other route
  // goes in, the refused one is tried again on the next call.
  const std::string lan = confOf("100.96.0.3/32", {"100.96.0.5/32", "100.96.0.6/32, 192.0.2.0/24"});
  EXPECT_EQ(applyWireGuardLive(w.t.wgDir, "tarvik0", lan, inForce, w.out).message(),
            "ip -batch: exit status 1: RTNETLINK answers: File exists\nCommand failed -:1\n");
  EXPECT_EQ(w.calls(),
            "wg addconf\n"
            "ip route add 100.96.0.6/32\nip route add 192.0.2.0/24\n");
  EXPECT_EQ(inForce, one);
  EXPECT_TRUE(w.t.exists("up"));
  EXPECT_NE(w.t.read("routes4").find("100.96.0.5 "), std::string::npos);

  EXPECT_TRUE(applyWireGuardLive(w.t.wgDir, "tarvik0", lan, inForce, w.out));
  EXPECT_EQ(w.calls(), "wg addconf\nip route add 192.0.2.0/24\n");
  EXPECT_TRUE(w.t.exists("up"));
}

}  // namespace
}  // namespace tarvik
