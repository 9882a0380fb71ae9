#include "coordinator/durable.h"

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "common/query.h"
#include "common/testlog.h"
#include "coordinator/reaper.h"
#include "coordinator/store.h"
#include "coordinator/testreply.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of its own for each test, removed after it.
struct tempDir {
  fs::path path;
  tempDir() {
    std::string t = (fs::temp_directory_path() / "tarvik-state-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~tempDir() { fs::remove_all(path); }
  std::string file(const char* name = "state.db") const { return (path / name).string(); }
};

// A coordinator started as main starts it, from the state file at path.
std::unique_ptr<coordinator> start(const std::string& path, Error& err,
                                   const std::string& range = "100.96.0.0/16") {
  cidr c;
  EXPECT_FALSE(parseOverlay(range, c));
  auto m = std::make_unique<coordinator>("k", c, "", "");
  m->alloc.next();
  err = loadState(*m, path);
  return m;
}

std::unique_ptr<coordinator> start(const std::string& path) {
  Error err;
  auto m = start(path, err);
  EXPECT_FALSE(err) << err.message();
  return m;
}

httpResponse reg(coordinator& c, const std::string& key, std::vector<std::string> routes = {},
                 const std::string& name = "n", int64_t port = 51820) {
  std::string body =
      toJSON(RegisterRequest{"k", name, key, {"10.0.0.5:51820"}, std::move(routes), port, "speed"});
  httpRequest r;
  r.method = "POST";
  r.path = "/register";
  r.body = body;
  r.remoteAddr = "203.0.113.9:40000";
  return c.handleRegister(r);
}

std::string pollBody(coordinator& c, const std::string& key) {
  std::string query = "pubkey=" + queryEscape(key);
  httpRequest r;
  r.method = "GET";
  r.path = "/poll";
  r.rawQuery = query;
  httpResponse w = c.handlePoll(r);
  return w.status == 200 ? bodyOf(w) : std::to_string(w.status);
}

void reap(coordinator& c, std::initializer_list<const char*> keys) {
  {
    std::lock_guard lock(c.mu);
    for (const char* k : keys)
      c.nodes.at(k).lastSeen = monoClock::now() - 1h;
  }
  reapIdle(c, 180s, monoClock::now());
}

// Runs SQL on the file from outside, as an operator's sqlite3 would.
void sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST(Durable, RestartGivesBackTableOrderAddressesAndEpoch) {
  logCapture log;
  tempDir dir;
  std::string before, etag;
  int64_t epoch;
  {
    auto c = start(dir.file());
    // Small blocks, so that the reaper's removals move blocks and the
    // table's order is no longer the order of admission.
    c->entries.blockSize = 300;
    int subnet = 0;
    for (const char* k : {"a", "b", "c", "d", "e", "f", "g", "h"})
      ASSERT_EQ(reg(*c, k, {"10.20." + std::to_string(++subnet) + ".0/24"}).status, 200);
    ASSERT_EQ(reg(*c, "c", {"192.168.1.0/24"}, "renamed", 7).status, 200);
    reap(*c, {"b", "e"});
    ASSERT_EQ(reg(*c, "late").status, 200);  // takes b's address
    before = pollBody(*c, "a");
    epoch = c->epoch;
    ASSERT_EQ(epoch, 11);
    etag = c->etagOf(epoch, c->entries.version);
  }

  auto c = start(dir.file());
  EXPECT_EQ(pollBody(*c, "a"), before);  // same nodes, same order, same epoch
  EXPECT_EQ(c->epoch, epoch);
  EXPECT_NE(c->etagOf(epoch, c->entries.version), etag);
  EXPECT_EQ(c->nodes.at("c").listenPort, 7);
  EXPECT_EQ(c->nodes.at("c").profile, "speed");
  EXPECT_EQ(pollBody(*c, "b"), "404");

  // Every node counts as seen at the start: none is idle yet.
  reapIdle(*c, 180s, monoClock::now());
  EXPECT_EQ(c->nodes.size(), 7u);

  // A key the reaper forgot gets its last address back while it is free,
  // and the epoch goes on from the file's.
  EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, "e"))), "100.96.0.6/32");
  EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, "b"))), "100.96.0.10/32");  // late holds .3
  EXPECT_EQ(c->epoch, epoch + 2);
}

// The open and the load refuse what they cannot serve, with a fatal line
// that names the file and what to do, and leave the file as it was.
TEST(Durable, RefusesFilesItCannotServe) {
  logCapture log;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* range;
    const char* says;
  };
  auto saved = [](const std::string& path) {
    auto c = start(path);
    for (int i = 0; i < 300; i++)
      ASSERT_EQ(reg(*c, "key" + std::to_string(i)).status, 200);
  };
  const Case cases[] = {
      {"not SQLite", [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); },
       "100.96.0.0/16",
       "not a coordinator state file, or damaged (file is not a database); give -state another "
       "path"},
      {"another program's database",
       [](const std::string& p) { sql(p, "CREATE TABLE t(x); PRAGMA application_id = 7"); },
       "100.96.0.0/16", "not a coordinator state file (application_id 0x00000007)"},
      {"a newer schema",
       [&](const std::string& p) {
         saved(p);
         sql(p, "PRAGMA user_version = 3");
       },
       "100.96.0.0/16",
       "written by a newer coordinator (schema 3, this one reads up to 2); run that version, or "
       "restore a backup made with this one"},
      {"damaged pages",
       [&](const std::string& p) {
         saved(p);
         sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 * 3);
         f << std::string(4096 * 4, '\x5a');
       },
       "100.96.0.0/16", "damaged ("},
      {"an entry that is not its node's",
       [&](const std::string& p) {
         saved(p);
         sql(p, "UPDATE nodes SET peer = CAST('{}' AS BLOB) WHERE key = CAST('key7' AS BLOB)");
       },
       "100.96.0.0/16",
       "damaged (the entry of node 100.96.0.9 is not that node's); restore it from a backup, or "
       "move it away to start afresh"},
      {"addresses outside the overlay", saved, "100.97.0.0/16",
       "node 100.96.0.2 is outside the overlay 100.97.0.0/16 (or is its first or last address); "
       "start with the -overlay the file was written with"},
      {"an address past a smaller overlay", saved, "100.96.0.0/24",
       "node 100.96.0.255 is outside the overlay 100.96.0.0/24"},
      {"the hub's address",
       [&](const std::string& p) {
         saved(p);
         sql(p,
             "UPDATE nodes SET addr = addr - 1 WHERE key = CAST('key0' AS BLOB);"
             "UPDATE nodes SET peer = replace(peer, '100.96.0.2/32', '100.96.0.1/32')"
             " WHERE key = CAST('key0' AS BLOB)");
       },
       "100.96.0.0/16", "node 100.96.0.1 has the hub's address or another node's"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tempDir dir;
    k.make(dir.file());
    auto bytes = [&] {
      std::ifstream in(dir.file(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string before = bytes();
    Error err;
    start(dir.file(), err, k.range);
    ASSERT_TRUE(err);
    EXPECT_TRUE(bytes() == before) << "the refused file was changed";
    EXPECT_TRUE(err.message().starts_with("state file " + dir.file() + ": ")) << err.message();
    EXPECT_NE(err.message().find(k.says), std::string::npos) << err.message();
  }
}

// A file from the first schema, before keys the reaper forgot were kept,
// is brought up to date and served.
TEST(Durable, OpensAFileOfTheFirstSchema) {
  logCapture log;
  tempDir dir;
  sql(dir.file(),
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
      "INSERT INTO meta VALUES('epoch', 4);"
      "CREATE TABLE nodes(key BLOB PRIMARY KEY, pos INTEGER NOT NULL,"
      " addr INTEGER NOT NULL UNIQUE, listen_port INTEGER NOT NULL, profile BLOB NOT NULL,"
      " peer BLOB NOT NULL) WITHOUT ROWID;"
      "INSERT INTO nodes VALUES(CAST('old' AS BLOB), 0, 1684013058, 51820, CAST('both' AS BLOB),"
      " CAST('{\"name\":\"o\",\"public_key\":\"old\",\"overlay_ip\":\"100.96.0.2/32\","
      "\"endpoints\":[],\"allowed_ips\":[\"100.96.0.2/32\"]}' AS BLOB));"
      "PRAGMA application_id = 1414682187; PRAGMA user_version = 1;");
  {
    auto c = start(dir.file());
    EXPECT_EQ(c->epoch, 4);
    EXPECT_EQ(c->nodes.at("old").profile, "both");
    reap(*c, {"old"});
    EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, "new"))), "100.96.0.2/32");
  }
  auto c = start(dir.file());
  EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, "old"))), "100.96.0.3/32");
  EXPECT_EQ(c->epoch, 7);
}

// A commit that fails leaves the table as it was, answers 503 with the
// reason and logs one line; a re-registration that changes nothing needs
// no commit and is answered as usual.
TEST(Durable, LockedFileRefusesChangesAndKeepsTheTable) {
  logCapture log;
  tempDir dir;
  auto c = start(dir.file());
  ASSERT_EQ(reg(*c, "a").status, 200);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  httpResponse refused = reg(*c, "b");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(bodyOf(refused), "state file not written: database is locked\n");
  EXPECT_EQ(reg(*c, "a", {"10.9.0.0/16"}).status, 503);
  EXPECT_EQ(reg(*c, "a").status, 200);
  EXPECT_EQ(pollBody(*c, "b"), "404");
  EXPECT_EQ(c->epoch, 1);
  reap(*c, {"a"});
  EXPECT_EQ(c->nodes.size(), 1u);  // kept until a pass can be saved

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "state file " + dir.file() + ": database is locked; registration of n refused");
  EXPECT_EQ(lines[3], "state file " + dir.file() +
                          ": database is locked; 1 idle node(s) kept until the next pass");
  // The refused node's address was given back.
  EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, "b"))), "100.96.0.3/32");
  reapIdle(*c, 180s, monoClock::now() + 1h);
  EXPECT_EQ(c->nodes.size(), 0u);
  EXPECT_EQ(c->epoch, 4);
}

// Runs body on a thread of its own with a small tmpfs at dir, in a mount
// namespace of that thread alone; skipped where mounts cannot be made.
void onTmpfs(const fs::path& dir, const std::function<void(const std::string& mount)>& body) {
  bool skipped = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k")) {
      skipped = true;
      return;
    }
    body(dir.string());
    umount2(dir.c_str(), MNT_DETACH);
  }).join();
  if (skipped) GTEST_SKIP() << "no mount namespace here";
}

TEST(Durable, FullOrReadOnlyDiskRefusesChangesAndLosesNothing) {
  logCapture log;
  tempDir dir;
  onTmpfs(dir.path, [&](const std::string& m) {
    std::string path = m + "/state.db";
    int admitted = 0;
    {
      auto c = start(path);
      httpResponse last;
      for (; admitted < 20000; admitted++) {
        last = reg(*c, "node" + std::to_string(admitted), {}, std::string(200, 'n'));
        if (last.status != 200) break;
      }
      EXPECT_EQ(last.status, 503);
      EXPECT_EQ(bodyOf(last), "state file not written: database or disk is full\n");
      EXPECT_EQ(c->nodes.size(), size_t(admitted));
      EXPECT_EQ(c->epoch, admitted);
    }
    {
      ASSERT_EQ(mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << errnoText(errno);
      // A read-only file still serves what it holds, and refuses changes.
      auto c = start(path);
      EXPECT_EQ(pollBody(*c, "node0").substr(0, 1), "{");
      httpResponse ro = reg(*c, "node0", {"10.1.0.0/16"});
      EXPECT_EQ(ro.status, 503);
      EXPECT_EQ(bodyOf(ro), "state file not written: attempt to write a readonly database\n");
      ASSERT_EQ(mount(nullptr, m.c_str(), nullptr, MS_REMOUNT, "size=1m"), 0);
    }
    auto c = start(path);
    EXPECT_EQ(c->nodes.size(), size_t(admitted));
    EXPECT_EQ(c->epoch, admitted);
    EXPECT_EQ(overlayIPOf(bodyOf(reg(*c, "node0"))), "100.96.0.2/32");
  });
}

}  // namespace
}  // namespace tarvik
