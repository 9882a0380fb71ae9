#include "agent/keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/tools_testing.h"

namespace tarvik {
namespace {

using testing::toolDir;

// `wg genkey` prints a key wrapped in white space; `wg pubkey` keeps what it
// was fed so the test can look at it. Every call is logged.
const std::string kGenkey = R"(echo "genkey" >> $LOG; printf '  GEN+KEY/=\r\n')";
const std::string kPubkey = R"(echo "pubkey" >> $LOG; cat > $LOG.stdin; echo " PUB=")";

std::string wgScript(const std::string& genkey, const std::string& pubkey) {
  return "case \"$1\" in\n genkey) " + genkey + ";;\n pubkey) " + pubkey + ";;\nesac";
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LoadOrCreateKeys, FirstStartCreatesTheKeyFileLaterStartsReadIt) {
  toolDir t;
  t.tool("wg", wgScript(kGenkey, kPubkey));

  keyPair kp;
  Error err = loadOrCreateKeys(t.wgDir, "tarvik0", kp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(kp.priv, "GEN+KEY/=");
  EXPECT_EQ(kp.pub, "PUB=");
  EXPECT_EQ(t.read("wg/tarvik0.key"), "GEN+KEY/=\n");
  EXPECT_EQ(t.mode("wg/tarvik0.key"), 0600);
  EXPECT_EQ(t.read("calls.log.stdin"), "GEN+KEY/=\n");
  // The temporary file the key went through is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.wgDir), {}), 1);

  keyPair again;
  ASSERT_FALSE(loadOrCreateKeys(t.wgDir, "tarvik0", again));
  EXPECT_EQ(again.priv, kp.priv);
  EXPECT_EQ(again.pub, kp.pub);
  EXPECT_EQ(t.calls(), "genkey\npubkey\npubkey\n");

  // Another interface is another identity, in its own file.
  keyPair other;
  ASSERT_FALSE(loadOrCreateKeys(t.wgDir, "wg1", other));
  EXPECT_TRUE(t.exists("wg/wg1.key"));
  EXPECT_EQ(t.calls(), "genkey\npubkey\npubkey\ngenkey\npubkey\n");
}

TEST(LoadOrCreateKeys, AnExistingFileIsUsedTrimmedAndLeftAlone) {
  struct Case {
    std::string content, wantPriv;
  } cases[] = {
      {"  abc=  \r\n", "abc="},
      {"", ""},  // wg pubkey gets a lone line feed and decides
      {" \n\t\n", ""},
  };
  for (const Case& c : cases) {
    toolDir t;
    t.tool("wg", wgScript(kGenkey, kPubkey));
    writeText(t.wgDir + "/tarvik0.key", c.content);
    keyPair kp;
    Error err = loadOrCreateKeys(t.wgDir, "tarvik0", kp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(kp.priv, c.wantPriv);
    EXPECT_EQ(t.read("calls.log.stdin"), c.wantPriv + "\n");
    EXPECT_EQ(t.read("wg/tarvik0.key"), c.content);
    EXPECT_EQ(t.calls(), "pubkey\n") << "no new key over an existing file";
  }
}

TEST(LoadOrCreateKeys, ToolFailures) {
  struct Case {
    const char* what;
    std::string wg;  // empty: no wg on PATH
    bool keyFile;
    std::string want;
  } cases[] = {
      {"no wg, no key file", "", false,
       R"(wg genkey: exec: "wg": executable file not found in $PATH)"},
      {"no wg, key file", "", true, R"(wg pubkey: exec: "wg": executable file not found in $PATH)"},
      {"genkey exits 1", wgScript("echo oops >&2; exit 1", kPubkey), false,
       "wg genkey: exit status 1"},
      {"genkey killed", wgScript("kill -KILL $$", kPubkey), false, "wg genkey: signal: killed"},
      {"pubkey refuses the key; its complaint quoting the key stays out of the error",
       wgScript(kGenkey, "echo \"bad key: $(cat)\" >&2; exit 1"), true, "wg pubkey: exit status 1"},
  };
  for (const Case& c : cases) {
    toolDir t;
    if (!c.wg.empty()) t.tool("wg", c.wg);
    if (c.keyFile) writeText(t.wgDir + "/tarvik0.key", "SECRET=\n");
    keyPair kp;
    EXPECT_EQ(loadOrCreateKeys(t.wgDir, "tarvik0", kp).message(), c.want) << c.what;
    EXPECT_EQ(kp.priv, "") << c.what;
    EXPECT_EQ(kp.pub, "") << c.what;
    if (!c.keyFile) {
      EXPECT_FALSE(t.exists("wg/tarvik0.key")) << c.what << ": nothing written";
    }
  }
}

TEST(LoadOrCreateKeys, GeneratedKeyStaysWhenPubkeyFails) {
  toolDir t;
  t.tool("wg", wgScript(kGenkey, "exit 1"));
  keyPair kp;
  EXPECT_EQ(loadOrCreateKeys(t.wgDir, "tarvik0", kp).message(), "wg pubkey: exit status 1");
  EXPECT_EQ(t.read("wg/tarvik0.key"), "GEN+KEY/=\n");

  t.tool("wg", wgScript(kGenkey, kPubkey));
  ASSERT_FALSE(loadOrCreateKeys(t.wgDir, "tarvik0", kp));
  EXPECT_EQ(kp.priv, "GEN+KEY/=");
  EXPECT_EQ(t.calls(), "genkey\npubkey\n") << "the second start generates nothing";
}

TEST(LoadOrCreateKeys, FileErrors) {
  toolDir t;
  t.tool("wg", wgScript(kGenkey, kPubkey));

  // No directory: the key is generated, then storing it fails, and no
  // directory is made.
  std::string missing = t.root + "/nowhere";
  keyPair kp;
  EXPECT_EQ(loadOrCreateKeys(missing, "tarvik0", kp).message(),
            "open " + missing + "/tarvik0.key: no such file or directory");
  EXPECT_EQ(t.calls(), "genkey\n");
  EXPECT_FALSE(t.exists("nowhere"));

  // A key file that is there but cannot be read stops with the read error
  // and is not replaced.
  std::filesystem::create_directory(t.wgDir + "/tarvik0.key");
  EXPECT_EQ(loadOrCreateKeys(t.wgDir, "tarvik0", kp).message(),
            "read " + t.wgDir + "/tarvik0.key: is a directory");
  EXPECT_EQ(t.calls(), "genkey\n");
}

TEST(LoadOrCreateKeys, KeyStoredMeanwhileByAnotherRunWins) {
  // Another agent stores its key while ours is being generated: ours is
  // dropped and theirs used, never overwritten.
  toolDir t;
  t.tool("wg", wgScript("printf 'THEIRS=\\n' > " + t.wgDir + "/tarvik0.key; " + kGenkey, kPubkey));
  keyPair kp;
  Error err = loadOrCreateKeys(t.wgDir, "tarvik0", kp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(kp.priv, "THEIRS=");
  EXPECT_EQ(t.read("wg/tarvik0.key"), "THEIRS=\n");
  EXPECT_EQ(t.read("calls.log.stdin"), "THEIRS=\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.wgDir), {}), 1);
}

}  // namespace
}  // namespace tarvik
