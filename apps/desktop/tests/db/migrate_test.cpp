/*
 * These tests run db::migrate on temporary databases and check that a run either brings the file
 * to version 36 or leaves it at the version it started from. Each test prepares a TestDb, often by
 * stepping it to an older version and running SQL that creates a conflict, then migrates and
 * inspects the status, the user_version and the schema. Where a refusal must touch nothing, the
 * whole file is compared byte for byte. The remaining tests cover the single commit of a run and
 * the targets migrate_to rejects.
 */
#include <gtest/gtest.h>

#include "db/migrate.hpp"
#include "db/probes.hpp"
#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

// The text is compared with the whole of display(), so an error of kind Other must show its
// message without a prefix, unlike the "migration: " that opens Migration errors.
const char* kGuardMessage =
    "检测到未发布的一画板一会话开发库 schema v22；请丢弃该开发副本，并从 schema v20 的 SQLite Online Backup 重建项目画板库";

// The bytes of the database file with the connection closed (so the log has
// been checked back into it).
std::string file_bytes(TestDb& db) {
  // Reopening leaves a usable connection behind, so a test can take one snapshot, migrate through
  // the same TestDb and take another.
  db.close();
  std::string bytes = read_file(db.path());
  db.reopen();
  return bytes;
}

// A failed lookup also returns false, but the EXPECT_TRUE has then already failed the test, so
// EXPECT_FALSE(has_table(...)) cannot pass because of an error.
bool has_table(TestDb& db, const char* name) {
  auto lock = db.state().lock();
  auto r = db::table_exists(*lock, name);
  EXPECT_TRUE(r);
  return r && *r;
}

TEST(Migrate, LatestVersionIsLeftAlone) {
  TestDb db;
  ASSERT_TRUE(db::migrate(db.state()));
  const std::string before = file_bytes(db);
  ASSERT_TRUE(db::migrate(db.state()));
  EXPECT_EQ(file_bytes(db), before);
  EXPECT_EQ(db.user_version(), 36);
}

TEST(Migrate, RefusalsLeaveTheFileUnchanged) {
  // The negative version is caught by the same "higher than" check as a newer build: -1 taken as
  // an unsigned 64-bit number is 2^64 - 1, which prints as 18446744073709551615.
  struct Case {
    const char* name;
    int from;           // migrate to this version first (0: empty file)
    const char* setup;  // then run this
    AppError::Kind kind;
    // Null means the exact text is not compared; the test then only looks for the "schema v21；"
    // fragment.
    const char* message;
  } cases[] = {
      {"newer build", 0, "PRAGMA user_version = 37", AppError::Kind::Migration,
       "migration: database migration version 37 is higher than the 36 migrations this build supports"},
      {"negative version", 0, "PRAGMA user_version = -1", AppError::Kind::Migration,
       "migration: database migration version 18446744073709551615 is higher than the 36 migrations this build "
       "supports"},
      {"development layout at 22", 22, "CREATE TABLE creative_sessions (id TEXT)", AppError::Kind::Other,
       kGuardMessage},
      {"21 without canvases", 20, "PRAGMA user_version = 21", AppError::Kind::Other, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    if (c.from > 0) db.migrate_to(c.from);
    db.exec(c.setup);
    // Version and bytes are taken after the setup, since the refusal has to preserve that prepared
    // state and not the one before it.
    const std::int64_t version = db.user_version();
    const std::string before = file_bytes(db);
    Status st = db::migrate(db.state());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind);
    if (c.message) EXPECT_EQ(st.error().display(), c.message);
    else EXPECT_NE(st.error().display().find("schema v21；"), std::string::npos) << st.error().display();
    EXPECT_EQ(db.user_version(), version);
    EXPECT_EQ(file_bytes(db), before);
  }
}

// The first row starts at 20 and passes through 21 to 23 with creative_sessions present, yet
// reaches 36. The guard therefore judges the version a file starts from, not the versions a run
// passes through.
TEST(Migrate, GuardLooksOnlyAtVersions21To23) {
  struct Case {
    int from;
    const char* setup;
  } cases[] = {
      {20, "CREATE TABLE creative_sessions (id TEXT)"},  // 20 and 24 are not examined
      {24, "CREATE TABLE creative_sessions (id TEXT)"},
      {21, ""},  // the published layout of 21 goes on
      {23, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    TestDb db;
    db.migrate_to(c.from);
    if (*c.setup) db.exec(c.setup);
    Status st = db::migrate(db.state());
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(db.user_version(), 36);
  }
}

// Starting from 25, migrations 26 to 29 succeed before 30 fails, so there is finished work for the
// rollback to undo. The list is indexed from zero, which is why migration 30 is element 29.
TEST(Migrate, AFailureMidRunRollsBackEveryMigrationOfTheRun) {
  TestDb db;
  db.migrate_to(25);
  // Migration 30 creates this trigger; an object of that name makes it fail.
  db.exec("CREATE TRIGGER canvas_only_asset_after_delete AFTER DELETE ON presets BEGIN SELECT 1; END;");
  Status st = db::migrate(db.state());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), AppError::Kind::Migration);
  const std::string msg = st.error().display();
  // rfind with position 0 can only match at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(msg.rfind("migration: migration 30 (030_canvas_only_assets) failed: SQLite error code 1 (extended code 1): "
                      "trigger canvas_only_asset_after_delete already exists; script:\n",
                      0),
            0u)
      << msg;
  // The whole failing script is in the description.
  EXPECT_NE(msg.find(std::string(db::migration_list()[29].script)), std::string::npos);
  EXPECT_EQ(db.user_version(), 25);
  EXPECT_FALSE(has_table(db, "local_classification_state"));  // 26
  EXPECT_FALSE(has_table(db, "onboarding_imports"));          // 29
  // A column added to an existing table has to disappear as well, not just newly created tables.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_table_info('tags') WHERE name = 'classification_enabled'"), 0);
  // The next start tries again from 25.
  db.exec("DROP TRIGGER canvas_only_asset_after_delete");
  ASSERT_TRUE(db::migrate(db.state()));
  EXPECT_EQ(db.user_version(), 36);
}

TEST(Migrate, ExistingTableAtVersionZeroFailsMigrationOne) {
  TestDb db;
  db.exec("CREATE TABLE folders (id TEXT)");
  Status st = db::migrate(db.state());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("migration 1 (001_initial_schema) failed: SQLite error code 1 (extended code "
                                      "1): table folders already exists"),
            std::string::npos);
  EXPECT_EQ(db.user_version(), 0);
  EXPECT_FALSE(has_table(db, "assets"));
  // The one remaining row is the folders table made above; its id has no key constraint, so it
  // brings no automatic index.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master"), 1);
}

// Assets a and b share a phash, so the hook of migration 11 has duplicates to merge and needs the
// folder merged_duplicates, whose id is already taken. Extended code 1555 is 19 + 6 * 256,
// SQLite's primary key form of a constraint failure.
TEST(Migrate, AFailingHookRollsBackTheRun) {
  TestDb db;
  db.migrate_to(10);
  db.exec(
      "INSERT INTO assets (id, name, phash, width, height, created_at) VALUES"
      " ('a', 'a', '0f0f0f0f0f0f0f0f', 10, 10, 1), ('b', 'b', '0f0f0f0f0f0f0f0f', 20, 20, 1);"
      "INSERT INTO folders (id, name, kind) VALUES ('merged_duplicates', 'taken', 'folder');");
  Status st = db::migrate(db.state());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "migration: migration 11 (011_merge_dhash_duplicates) hook failed: SQLite error code 19 (extended code "
            "1555): UNIQUE constraint failed: folders.id");
  EXPECT_EQ(db.user_version(), 10);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = 'kind'"), 0);  // 12 undone
}

TEST(Migrate, RunsAsOneTransactionWithOneCommit) {
  // Intermediate versions are never committed: a reader in another
  // connection sees 0 until the run commits 36 (checked by the data-version
  // counter, which moves once per commit of another connection).
  TestDb db;
  // The counter is read before and after on this same connection, because data_version values of
  // different connections cannot be compared.
  auto other = db::open(db.path());
  ASSERT_TRUE(other);
  auto data_version = [&] {
    return *(*other)->query_row("PRAGMA data_version", [](db::Row r) { return r.get_i64(0); });
  };
  const std::int64_t before = data_version();
  ASSERT_TRUE(db::migrate(db.state()));
  EXPECT_EQ(data_version(), before + 1);
  EXPECT_EQ(*db::user_version(**other), 36);
}

// Valid targets run from 1 to 36 and may not lie below the current version; the refused step from
// 12 to 11 must leave the version at 12.
TEST(Migrate, MigrateToRefusesOutOfRangeTargets) {
  TestDb db;
  EXPECT_FALSE(db::migrate_to(db.state(), 0));
  EXPECT_FALSE(db::migrate_to(db.state(), 37));
  db.migrate_to(12);
  Status back = db::migrate_to(db.state(), 11);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), AppError::Kind::Migration);
  EXPECT_EQ(db.user_version(), 12);
}

}  // namespace
}  // namespace lumenarch::testing
