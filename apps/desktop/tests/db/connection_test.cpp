/*
 * Exercises the SQLite wrapper on real files in temporary folders: how a database opens, how
 * statements bind and read, how batches and transactions end, and how threads share one
 * connection. Most tests create a TestDb and reach its connection through the guard that
 * state().lock() returns. The TestDb helpers that run SQL are called here only while no such guard
 * is held, so tests close the guard's block first or take the guard after the setup. Failures are
 * checked by their display text and in places also by SQLite's numeric result code, so both are
 * part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "db/connection.hpp"
#include "db/probes.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

TEST(Connection, OpenTurnsOnWalForeignKeysAndTheBusyTimeout) {
  TestDb db;
  // The journal mode is stored in the database file, but foreign_keys and busy_timeout belong to
  // one connection and go back to SQLite's defaults unless each open sets them.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.count("PRAGMA busy_timeout"), 5000);
  EXPECT_TRUE(std::filesystem::exists(db.path()));
}

// The mode bits of a file, or -1 when there is none.
int mode_of(const std::filesystem::path& p) {
  // Masking with 0777 drops the file type bits, so the result compares directly with a literal
  // such as 0600.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(Connection, ADatabaseAndItsWalAndSharedMemoryFilesAreOwnerOnly) {
  TempDir dir;
  // Under a umask of 022 newly made files would normally be readable by others, so the 0600
  // expected below has to come from the open code and not from the environment the test runs in.
  const mode_t was = ::umask(022);
  {
    auto conn = db::open(dir / "library.db");
    ASSERT_TRUE(conn);
    // In WAL mode the write brings the -wal and -shm files into being. They are checked inside
    // this block because closing the last connection normally deletes them.
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
      EXPECT_EQ(mode_of(dir / name), 0600) << name;
  }
  // One made before they were private is narrowed when the library opens.
  for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
    if (mode_of(dir / name) >= 0) ::chmod((dir / name).c_str(), 0644);
  auto state = db::open_state(dir / "library.db");
  ::umask(was);
  ASSERT_TRUE(state);
  // The -wal and -shm files may be absent at this point, so only those that exist are checked.
  for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
    if (mode_of(dir / name) >= 0) { EXPECT_EQ(mode_of(dir / name), 0600) << name; }
}

// The writer's own WAL hook must go on checkpointing as SQLite's would: a
// log that is never checkpointed grows with every write.
TEST(Connection, TheLogIsCheckpointedAsItGrows) {
  TempDir dir;
  auto conn = db::open(dir / "library.db");
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t (x BLOB)"));
  // 40 commits of about 100 pages each: 4,000 pages without a checkpoint.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE((*conn)->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                                                       "INSERT INTO t SELECT randomblob(4000) FROM n"));
  // A checkpointed log is normally reused from its start and not shortened, so the file size shows
  // the longest the log has been. Frame headers make the quotient slightly too high. SQLite's
  // default checkpoints at 1,000 pages; 1,500 leaves room for the commit that crosses that mark,
  // yet is far below the 4,000 of a log never checkpointed.
  const auto pages = std::filesystem::file_size(dir / "library.db-wal") / 4096;
  EXPECT_LT(pages, 1500u);
  // A 4,000-byte blob fills a 4,096-byte page by itself, so 4,000 rows need more than 4,000 pages.
  // The main file gets that large only once the checkpoints have copied the rows into it.
  EXPECT_GT(std::filesystem::file_size(dir / "library.db"), 4000u * 4096u);
}

TEST(Connection, OpenFailures) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder; 14 is SQLITE_CANTOPEN.
  auto missing = db::open(dir / "no-such-folder/library.db");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().db_error());
  EXPECT_EQ(missing.error().display(), "db: unable to open database file");
  EXPECT_EQ(missing.error().db_error()->code, 14);

  // The explicit length of 11 keeps the zero byte and what follows it; without it the string would
  // end at "bad" and be a valid name. The reported position counts from 0.
  auto nul = db::open(std::string("bad\0name.db", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "db: nul byte found in provided data at position: 3");

  // SQLite reads the header lazily, so a bad file shows only when something first touches its
  // content. The error must already come from open, not from a later query; 26 is SQLITE_NOTADB.
  write_file(dir / "garbage.db", std::string(4096, 'x'));
  auto garbage = db::open(dir / "garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().display(), "db: file is not a database");
  EXPECT_EQ(garbage.error().db_error()->code, 26);
}

TEST(Statement, BindingAndTypedGetters) {
  TestDb db;
  auto lock = db.state().lock();
  // Columns without a declared type have no affinity, so each value keeps the storage class it was
  // bound with. The type errors below depend on that. The empty optional is stored as NULL.
  ASSERT_TRUE(lock->execute_batch("CREATE TABLE t (a, b, c, d, e)"));
  const std::uint8_t bytes[] = {0, 1, 2};
  ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", "text", std::int64_t{42}, 1.5,
                            db::Blob(std::span<const std::uint8_t>(bytes)), std::optional<std::string>()));
  auto st = lock->prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(st);
  // The statement stays on this one row for the rest of the test; it is neither stepped again nor
  // reset while the getters are tried.
  ASSERT_TRUE(*st->step());
  db::Row r = st->row();
  EXPECT_EQ(*r.get_text(0), "text");
  EXPECT_EQ(*r.get_i64(1), 42);
  EXPECT_EQ(*r.get_f64(2), 1.5);
  EXPECT_EQ(*r.get_f64(1), 42.0);  // an integer reads as a real
  EXPECT_EQ(r.get_blob(3)->size(), 3u);
  EXPECT_EQ(*r.get_opt_text(4), std::nullopt);
  EXPECT_EQ(*r.get_opt_i64(1), 42);

  // Getters of different return types are wrapped to one signature, so a single table can hold
  // them. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    Result<std::string> (*get)(const db::Row&, int);
    int index;
    const char* message;
  };
  auto text = [](const db::Row& row, int i) { return row.get_text(i); };
  auto i64 = [](const db::Row& row, int i) -> Result<std::string> {
    TRY_ASSIGN(auto v, row.get_i64(i));
    return std::to_string(v);
  };
  auto f64 = [](const db::Row& row, int i) -> Result<std::string> {
    TRY_ASSIGN(auto v, row.get_f64(i));
    return std::to_string(v);
  };
  auto opt_text = [](const db::Row& row, int i) -> Result<std::string> {
    TRY_ASSIGN(auto v, row.get_opt_text(i));
    return v.value_or("");
  };
  // Conversions are narrow: an integer may be read as a real, but 1.5 is not cut down to an
  // integer and numbers do not turn into text. An optional getter accepts NULL in addition, not
  // other types. Index 5 is one past the last of the five columns.
  Case cases[] = {
      {text, 1, "Invalid column type Integer at index: 1, name: b"},
      {text, 2, "Invalid column type Real at index: 2, name: c"},
      {text, 3, "Invalid column type Blob at index: 3, name: d"},
      {text, 4, "Invalid column type Null at index: 4, name: e"},
      {i64, 0, "Invalid column type Text at index: 0, name: a"},
      {i64, 2, "Invalid column type Real at index: 2, name: c"},
      {i64, 4, "Invalid column type Null at index: 4, name: e"},
      {f64, 0, "Invalid column type Text at index: 0, name: a"},
      {opt_text, 1, "Invalid column type Integer at index: 1, name: b"},
      {text, 5, "Invalid column index: 5"},
  };
  for (const auto& c : cases) {
    auto v = c.get(r, c.index);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().display(), std::string("db: ") + c.message);
  }
}

TEST(Statement, QueryRowWithoutRowsAndSqliteMessages) {
  TestDb db;
  auto lock = db.state().lock();
  ASSERT_TRUE(lock->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  // No row is an error here, not an empty value, so a caller that expects absence has to handle
  // that error.
  auto none = lock->query_row("SELECT id FROM t", [](db::Row r) { return r.get_text(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "db: Query returned no rows");

  ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (?1)", "a"));
  auto dup = lock->execute("INSERT INTO t VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "db: UNIQUE constraint failed: t.id");
  EXPECT_EQ(dup.error().db_error()->code, 19);
  // The extended code holds the primary one in its low byte: 1555 = 6 * 256 + 19. It alone tells a
  // primary key clash from another unique index, as the message says UNIQUE for both.
  EXPECT_EQ(dup.error().db_error()->extended, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY

  auto bad = lock->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "db: near \"SELEC\": syntax error");

  // SQLite compiles the first statement and hands back the rest as a tail. Refusing a tail keeps
  // SELECT 2 from being dropped silently.
  auto two = lock->prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().display(), "db: Multiple statements provided");

  auto rows = lock->execute("SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().display(), "db: Execute returned results - did you mean to call query?");

  // Parameters count from 1 while columns count from 0, so with a single parameter index 2 is the
  // first one out of range.
  auto range = lock->prepare("SELECT ?1");
  ASSERT_TRUE(range);
  EXPECT_EQ(error_text(range->bind_i64(2, 1)), "db: column index out of range");
}

TEST(Statement, CachedStatementsAreReusedAndReset) {
  TestDb db;
  auto lock = db.state().lock();
  const char* sql = "SELECT ?1 + 1";
  const sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    // The statement goes back to the cache when st leaves scope at the end of each pass, which is
    // what allows the next pass to receive the same handle.
    auto st = lock->prepare_cached(sql);
    ASSERT_TRUE(st);
    if (i == 0) {
      first = st->raw();
    } else {
      EXPECT_EQ(st->raw(), first);  // the same prepared handle comes back
    }
    // A statement left mid-row is reset and its bindings cleared on return.
    auto v = st->query_row([](db::Row r) { return r.get_opt_i64(0); });
    ASSERT_TRUE(v);
    if (i == 0) {
      // Nothing is bound on the first pass, so ?1 is NULL, and NULL + 1 is NULL.
      EXPECT_EQ(*v, std::nullopt);
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the bind.
    ASSERT_TRUE(st->reset());
    ASSERT_TRUE(st->bind_i64(1, i));
  }
  // Two live statements with the same text are distinct handles.
  auto a = lock->prepare_cached(sql);
  auto b = lock->prepare_cached(sql);
  ASSERT_TRUE(a && b);
  // Sharing one handle between two live users would let a step or bind through one disturb the
  // other.
  EXPECT_NE(a->raw(), b->raw());
}

TEST(Statement, QueryMapCollectsRowsAndStopsAtTheFirstBadOne) {
  TestDb db;
  db.exec("CREATE TABLE t (v); INSERT INTO t VALUES ('a'), ('b'), (3), ('d');");
  auto lock = db.state().lock();
  // The bound limit picks how far the query reads: 2 gives only the texts, 4 also takes in the
  // integer 3 in the third row.
  auto st = lock->prepare("SELECT v FROM t WHERE rowid <= ?1 ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(2));
  auto two = st->query_map([](db::Row r) { return r.get_text(0); });
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(st->reset());
  ASSERT_TRUE(st->bind_all(4));
  auto all = st->query_map([](db::Row r) { return r.get_text(0); });
  // One unreadable row fails the whole call; the 'a' and 'b' read before it are not returned.
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), "db: Invalid column type Integer at index: 0, name: v");
}

TEST(Batch, RunsStatementByStatement) {
  TestDb db;
  // Rows are ignored, comments and blank text between statements skipped.
  db.exec("-- leading comment\nCREATE TABLE t (x);\n\n/* block */ SELECT 1; PRAGMA journal_mode;\n"
          "INSERT INTO t VALUES (1); -- trailing\n");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 1);
  // The first failing statement ends the batch with its own error; earlier
  // statements have run (there is no implicit transaction).
  EXPECT_EQ(db.try_exec("INSERT INTO t VALUES (2); INSERT INTO nope VALUES (1); INSERT INTO t VALUES (3);"),
            "no such table: nope");
  // The row from before plus the 2 inserted ahead of the failure; the 3 after it never ran.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(db.try_exec("SELECT RAISE(ABORT, 'custom text')"), "RAISE() may only be used within a trigger-program");
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TestDb db;
  db.exec("CREATE TABLE t (x)");
  {
    auto lock = db.state().lock();
    // Declared after the guard and therefore destroyed before it, so the rollback on leaving the
    // block still runs under the lock. Swapping the two lines would break that.
    auto tx = db::Transaction::begin(*lock);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (?1)", 1));
  }  // dropped without commit
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 0);
  {
    auto lock = db.state().lock();
    auto tx = db::Transaction::begin(*lock, db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
    // An inactive transaction has nothing left to undo, so its destructor does not touch the
    // committed row.
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 1);
  {
    auto lock = db.state().lock();
    auto tx = db::Transaction::begin(*lock);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (?1)", 3));
    ASSERT_TRUE(tx->rollback());
    // An explicit rollback ends the transaction at the call, not at the end of the block.
    EXPECT_TRUE(lock->is_autocommit());
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 1);
}

TEST(Transaction, InsideAnOpenOneIsASavepointOfIt) {
  TestDb db;
  db.exec("CREATE TABLE t (x)");
  auto lock = db.state().lock();
  auto outer = db::Transaction::begin(*lock);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (1)"));
  {
    // SQLite rejects a BEGIN inside a transaction, so a nested begin becomes a savepoint and
    // asking for Immediate is no error there.
    auto kept = db::Transaction::begin(*lock, db::TxMode::Immediate);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(kept->commit());
  }
  {
    auto dropped = db::Transaction::begin(*lock);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(lock->execute("INSERT INTO t VALUES (3)"));
  }  // its own row only goes
  // Ending either inner one must leave the outer transaction open.
  EXPECT_FALSE(lock->is_autocommit());
  EXPECT_EQ(ok(lock->query_row("SELECT group_concat(x) FROM t", [](db::Row r) { return r.get_text(0); })), "1,2");
  ASSERT_TRUE(outer->rollback());
  EXPECT_TRUE(lock->is_autocommit());
  // Committing an inner one is provisional: row 2 goes with the outer rollback just like row 1.
  EXPECT_EQ(ok(lock->query_row("SELECT COUNT(*) FROM t", [](db::Row r) { return r.get_i64(0); })), 0);
}

TEST(Transaction, ImmediateTakesTheWriteLockAtOnce) {
  TestDb db;
  db.exec("CREATE TABLE t (x)");
  // A second connection (another process, in real life) cannot begin an
  // immediate transaction while ours holds the write lock; it waits for the
  // busy timeout and then gets "database is locked". A deferred one can begin.
  auto other = db::open(db.path());
  ASSERT_TRUE(other);
  sqlite3_busy_timeout((*other)->raw(), 0);  // fail at once instead of after 5 s
  auto lock = db.state().lock();
  auto tx = db::Transaction::begin(*lock, db::TxMode::Immediate);
  ASSERT_TRUE(tx);
  // A deferred BEGIN takes no lock until the first read or write, so it succeeds beside the
  // writer.
  auto deferred = db::Transaction::begin(**other);
  ASSERT_TRUE(deferred);
  // Needed before the next begin on this connection, which would otherwise become a savepoint of
  // the open transaction and never ask for the write lock.
  ASSERT_TRUE(deferred->rollback());
  auto blocked = db::Transaction::begin(**other, db::TxMode::Immediate);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "db: database is locked");
  EXPECT_EQ(blocked.error().db_error()->code, 5);
}

// Four threads add 1 fifty times each, so 200 means no update was lost. The guard spans the read,
// the write and the commit; with it released in between, two threads could read the same x, or one
// could begin inside the other's transaction on the shared connection.
TEST(DbState, TheLockSerialisesHolders) {
  TestDb db;
  db.exec("CREATE TABLE t (x INTEGER)");
  db.exec("INSERT INTO t VALUES (0)");
  auto handle = db.handle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([handle] {
      for (int i = 0; i < 50; ++i) {
        auto lock = handle->lock();
        auto tx = db::Transaction::begin(*lock, db::TxMode::Immediate);
        ASSERT_TRUE(tx);
        auto v = lock->query_row("SELECT x FROM t", [](db::Row r) { return r.get_i64(0); });
        ASSERT_TRUE(v);
        ASSERT_TRUE(lock->execute("UPDATE t SET x = ?1", *v + 1));
        ASSERT_TRUE(tx->commit());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(db.count("SELECT x FROM t"), 200);
}

TEST(Probes, Fts5AndTableExistence) {
  TestDb db;
  auto fts = db::fts5_enabled(db.state());
  ASSERT_TRUE(fts);
  EXPECT_TRUE(*fts);  // Debian's SQLite has FTS5
  db.exec("CREATE TABLE Real_Table (x); CREATE VIEW a_view AS SELECT 1; CREATE TEMP TABLE temp_t (x);"
          "CREATE INDEX an_index ON Real_Table(x);");
  auto lock = db.state().lock();
  // Only ordinary tables of the main schema count, and the name must match in case, although
  // SQLite itself would accept real_table in a query. Views, indexes, temporary tables and the
  // empty name give false, not an error.
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {{"Real_Table", true}, {"real_table", false}, {"a_view", false},
               {"temp_t", false},    {"an_index", false},   {"", false}};
  for (const auto& c : cases) {
    auto r = db::table_exists(*lock, c.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.exists) << c.name;
  }
}

TEST(Probes, HealthCounts) {
  TestDb db;
  // Before any migration the table is absent, and that is reported as an error instead of a count
  // of 0.
  auto missing = db::count_queued_tasks(db.state());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "db: no such table: task_queue");
  db.migrate_to(34);
  auto tables = db::count_tables(db.state());
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, 46);  // 41 of the schema and the full-text index's 5
  db.exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES"
          " ('a','k','{}','queued',1), ('b','k','{}','running',1), ('c','k','{}','queued',2), ('d','k','{}','done',3)");
  auto queued = db::count_queued_tasks(db.state());
  ASSERT_TRUE(queued);
  // Only 'a' and 'c' are queued; the running and the finished task are left out.
  EXPECT_EQ(*queued, 2);
}

}  // namespace
}  // namespace lumenarch::testing
