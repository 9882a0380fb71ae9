/*
 * Keeps the nodes, their order and the epoch in one SQLite database, over a single connection that
 * closes with its nodeStore. openStore checks and upgrades the file through prepare, which also
 * works out nextPos; loadStore then reads the rows back. saveNode, forgetNodes and saveOrder each
 * run their statements inside one transaction, and nextPos moves only after the commit, so a
 * refused change leaves file and memory agreeing.
 */
#include "coordinator/store.h"

#include <sqlite3.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace tarvik {

struct nodeStore {
  std::string path;
  sqlite3* db = nullptr;
  int64_t nextPos = 0;  // where the next admitted node goes in the order

  // Also closes the handle SQLite usually leaves behind after a failed open; closing a null one
  // does nothing.
  ~nodeStore() { sqlite3_close_v2(db); }
};

namespace {

// Each step brings a file from the version before it to its own; step 0
// makes a new file. A version's step is never changed once released: a
// change is a new step.
constexpr const char* kSteps[kStoreSchema] = {
    // 1: the table and the epoch.
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "INSERT INTO meta VALUES('epoch', 0);"
    "CREATE TABLE nodes(key BLOB PRIMARY KEY, pos INTEGER NOT NULL,"
    " addr INTEGER NOT NULL UNIQUE, listen_port INTEGER NOT NULL, profile BLOB NOT NULL,"
    " peer BLOB NOT NULL) WITHOUT ROWID;",
    // 2: the last address of every key the reaper forgot, one key per address.
    "CREATE TABLE forgotten(key BLOB PRIMARY KEY, addr INTEGER NOT NULL UNIQUE) WITHOUT ROWID;",
};

// A prepared statement, finalized on every way out.
struct statement {
  // Stays null when the SQL cannot be prepared, so it is tested before rows or errors are read;
  // finalizing null does nothing.
  sqlite3_stmt* s = nullptr;
  statement(sqlite3* db, std::string_view sql) {
    sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &s, nullptr);
  }
  ~statement() { sqlite3_finalize(s); }
  // A copy would finalize the same statement twice.
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  // Parameters count from 1, while the columns read below count from 0.
  statement& bind(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  // SQLITE_STATIC keeps the pointer and copies nothing, so the bytes must stay alive and unchanged
  // until the statement has run.
  statement& bind(int i, std::string_view v) {
    // Keys and profiles are bytes as the agent sent them, entries as the
    // writer encodes them.
    sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_STATIC);
    return *this;
  }
  // SQLite returns a null pointer for an empty blob, which becomes an empty string here.
  std::string text(int col) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(s, col));
    return p ? std::string(p, size_t(sqlite3_column_bytes(s, col))) : std::string();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(s, col); }
};

// The text belongs to the connection's latest call, so it has to be taken before another call
// replaces it.
Error dbError(const nodeStore& st) {
  return Error(sqlite3_errmsg(st.db));
}

// Runs one statement to its end.
Error run(nodeStore& st, statement& q) {
  if (!q.s) return dbError(st);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? Error() : dbError(st);
}

// Takes several statements separated by semicolons, as the schema steps need; a statement object
// holds just one.
Error exec(nodeStore& st, const char* sql) {
  return sqlite3_exec(st.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Error() : dbError(st);
}

// One transaction around body: committed whole, or rolled back with the
// first error's text.
template <class Body>
Error transaction(nodeStore& st, Body body) {
  // IMMEDIATE takes the write lock up front, so a file held by another process is refused before
  // body has run. Nothing has begun then, so there is nothing to roll back.
  if (Error err = exec(st, "BEGIN IMMEDIATE")) return err;
  Error err = body();
  if (!err) err = exec(st, "COMMIT");
  // Covers a failed COMMIT too, which can leave the transaction open and make the next BEGIN fail.
  if (err) sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

Error pragmaInt(nodeStore& st, const char* sql, int64_t& out) {
  statement q(st.db, sql);
  if (!q.s || sqlite3_step(q.s) != SQLITE_ROW) return dbError(st);
  out = q.integer(0);
  return Error();
}

Error saveEpoch(nodeStore& st, int64_t epoch) {
  statement q(st.db, "UPDATE meta SET value = ? WHERE name = 'epoch'");
  return run(st, q.bind(1, epoch));
}

// SQLite's application_id is a signed 32-bit number; the cast keeps a negative one to eight
// digits, so -1 prints as 0xffffffff.
std::string hex(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(uint32_t(v)));
  return buf;
}

// The checks and the upgrade, with messages that say what to do.
Error prepare(nodeStore& st) {
  const std::string file = "state file " + st.path + ": ";
  const std::string damaged = "; restore it from a backup, or move it away to start afresh";
  int64_t app = 0, version = 0, tables = 0;
  // Opening reads little or nothing of the file, so one that is not a database is first noticed at
  // this query.
  if (Error err = pragmaInt(st, "PRAGMA application_id", app))
    return Error(file + "not a coordinator state file, or damaged (" + err.message() +
                 "); give -state another path, or move the file away to start afresh");
  if (Error err = pragmaInt(st, "PRAGMA user_version", version)) return err.wrap(file);
  if (Error err = pragmaInt(st, "SELECT count(*) FROM sqlite_master", tables))
    return Error(file + "damaged (" + err.message() + ")" + damaged);
  // An id of 0 passes only with version 0 and no tables, which is a new, empty database. One with
  // id 0 and a table belongs to something else and is refused.
  if (app != kStoreApplicationId && (app != 0 || version != 0 || tables != 0))
    return Error(file + "not a coordinator state file (application_id " + hex(app) +
                 "); give -state another path");
  if (version > kStoreSchema)
    return Error(file + "written by a newer coordinator (schema " + std::to_string(version) +
                 ", this one reads up to " + std::to_string(kStoreSchema) +
                 "); run that version, or restore a backup made with this one");

  // Checked before anything is written to it.
  {
    // quick_check gives the single row "ok" for a sound file, otherwise rows of problems, of which
    // the first goes into the message.
    statement q(st.db, "PRAGMA quick_check");
    std::string verdict;
    if (q.s && sqlite3_step(q.s) == SQLITE_ROW) verdict = q.text(0);
    if (verdict != "ok")
      return Error(file + "damaged (" + (verdict.empty() ? sqlite3_errmsg(st.db) : verdict) + ")" +
                   damaged);
  }

  std::string mode;
  {
    statement q(st.db, "PRAGMA journal_mode = WAL");
    if (q.s && sqlite3_step(q.s) == SQLITE_ROW) mode = q.text(0);
  }
  if (mode != "wal")
    return Error(file + "cannot use a write-ahead log (" + sqlite3_errmsg(st.db) +
                 "); let the coordinator write the file and its folder");
  // Unlike WAL mode, this setting belongs to the connection and is not stored in the file, so it
  // is set at each open.
  if (Error err = exec(st, "PRAGMA synchronous = FULL")) return err.wrap(file);

  // Version v runs steps v and up: a new file at 0 runs both, a file at 1 runs only kSteps[1].
  if (version < kStoreSchema) {
    Error err = transaction(st, [&] {
      for (int64_t v = version; v < kStoreSchema; v++)
        if (Error e = exec(st, kSteps[v])) return e;
      // Both numbers live in the database header and commit with the steps, so a failed upgrade
      // leaves the old version number with the old tables.
      std::string set = "PRAGMA application_id = " + std::to_string(kStoreApplicationId) +
                        "; PRAGMA user_version = " + std::to_string(kStoreSchema);
      return exec(st, set.c_str());
    });
    if (err)
      return err.wrap(file + "cannot bring it up to schema " + std::to_string(kStoreSchema) + ": ");
  }
  // One past the highest place, or 0 without nodes: places 0, 1 and 4 give 5. Gaps do no harm,
  // since only the order counts.
  return pragmaInt(st, "SELECT coalesce(max(pos) + 1, 0) FROM nodes", st.nextPos);
}

}  // namespace

Error openStore(const std::string& path, std::shared_ptr<nodeStore>& out) {
  auto st = std::make_shared<nodeStore>();
  st->path = path;
  int rc =
      sqlite3_open_v2(path.c_str(), &st->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK)
    return Error("state file " + path + ": " + sqlite3_errstr(rc) +
                 "; check the path, and that the coordinator may write the file and its folder");
  sqlite3_extended_result_codes(st->db, 1);
  // Another process holding the file (a backup being taken) is waited for
  // this long, then the change is refused.
  sqlite3_busy_timeout(st->db, 1000);
  // out is set only after every check has passed; on an error the local pointer closes the
  // connection.
  if (Error err = prepare(*st)) return err;
  out = std::move(st);
  return Error();
}

Error loadStore(nodeStore& s, int64_t& epoch, std::vector<storedNode>& nodes) {
  const std::string file = "state file " + s.path + ": ";
  if (Error err = pragmaInt(s, "SELECT value FROM meta WHERE name = 'epoch'", epoch))
    return err.wrap(file);
  statement q(s.db, "SELECT key, addr, listen_port, profile, peer FROM nodes ORDER BY pos");
  if (!q.s) return dbError(s).wrap(file);
  nodes.clear();
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW)
    nodes.push_back({q.text(0), uint32_t(q.integer(1)), q.integer(2), q.text(3), q.text(4)});
  if (rc != SQLITE_DONE) return dbError(s).wrap(file);
  return Error();
}

Error saveNode(nodeStore& s, const storedNode& n, bool admitted, int64_t epoch) {
  Error err = transaction(s, [&] {
    // A known node keeps its address and place, and the saved epoch is left alone.
    if (!admitted) {
      statement q(s.db, "UPDATE nodes SET listen_port = ?, profile = ?, peer = ? WHERE key = ?");
      return run(s, q.bind(1, n.listenPort).bind(2, n.profile).bind(3, n.peer).bind(4, n.key));
    }
    statement add(s.db, "INSERT INTO nodes VALUES(?, ?, ?, ?, ?, ?)");
    add.bind(1, n.key).bind(2, s.nextPos).bind(3, int64_t(n.addr));
    if (Error e = run(s, add.bind(4, n.listenPort).bind(5, n.profile).bind(6, n.peer))) return e;
    // Can remove two rows: this key's own old address, and another key's claim to the address just
    // given out.
    statement last(s.db, "DELETE FROM forgotten WHERE key = ? OR addr = ?");
    if (Error e = run(s, last.bind(1, n.key).bind(2, int64_t(n.addr)))) return e;
    return saveEpoch(s, epoch);
  });
  // Counted after the commit, so a failed admission leaves its place for the next one.
  if (!err && admitted) s.nextPos++;
  return err;
}

Error forgetNodes(nodeStore& s, const std::vector<forgottenNode>& gone, int64_t epoch) {
  return transaction(s, [&] {
    statement del(s.db, "DELETE FROM nodes WHERE key = ?");
    // REPLACE removes a row that clashes on key or on address, so an address stays the last one of
    // a single key, the latest to lose it.
    statement keep(s.db, "INSERT OR REPLACE INTO forgotten VALUES(?, ?)");
    for (const auto& g : gone) {
      if (Error e = run(s, del.bind(1, g.key))) return e;
      if (Error e = run(s, keep.bind(1, g.key).bind(2, int64_t(g.addr)))) return e;
      // A statement that has been stepped takes new bindings only after a reset.
      sqlite3_reset(del.s);
      sqlite3_reset(keep.s);
    }
    return saveEpoch(s, epoch);
  });
}

Error saveOrder(nodeStore& s, const std::vector<std::string>& keys) {
  Error err = transaction(s, [&] {
    // ?1 is the new place again, so rows already there are not rewritten. With a at 0, b at 3, c
    // at 1 and keys a, c, b, only b changes, to 2, and nextPos becomes 3. The keys must name every
    // node, or one left out keeps its old place.
    statement q(s.db, "UPDATE nodes SET pos = ? WHERE key = ? AND pos <> ?1");
    for (size_t i = 0; i < keys.size(); i++) {
      if (Error e = run(s, q.bind(1, int64_t(i)).bind(2, keys[i]))) return e;
      sqlite3_reset(q.s);
    }
    return Error();
  });
  if (!err) s.nextPos = int64_t(keys.size());
  return err;
}

Error lastAddress(nodeStore& s, const std::string& key, std::optional<uint32_t>& out) {
  statement q(s.db, "SELECT addr FROM forgotten WHERE key = ?");
  if (!q.s) return dbError(s);
  q.bind(1, key);
  int rc = sqlite3_step(q.s);
  // A key with no row is not an error: out is left empty.
  out.reset();
  if (rc == SQLITE_ROW) out = uint32_t(q.integer(0));
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? Error() : dbError(s);
}

const std::string& storePath(const nodeStore& s) {
  return s.path;
}

}  // namespace tarvik
