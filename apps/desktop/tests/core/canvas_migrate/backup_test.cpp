// The rehearsal copy on real folders and links: where a copy may go, what a
// good copy holds, and that neither the source nor an existing file is ever
// written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/canvas_migrate/backup.hpp"
#include "core/canvas_migrate/fixture.hpp"
#include "support/results.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using lumenarch::testing::read_file;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestDb;
using lumenarch::testing::write_file;

// A small closed database with a table, an index and a few rows.
struct Source {
  TestDb db;
  // Three rows cover a short blob, a NULL and a 5000-byte blob, which is too large for one page at
  // SQLite's default size of 4096 and so spills into overflow pages.
  Source() {
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB); CREATE INDEX t_name ON t(name);"
            "INSERT INTO t (name, data) VALUES ('a', x'00ff'), ('b', NULL), ('c', zeroblob(5000));"
            "PRAGMA user_version=34;");
    // Closed here so that the tests read the file with no connection of their own still holding
    // it.
    db.close();
  }
  const fs::path& path() const { return db.path(); }
};

TEST(CanvasMigrateBackup, Destinations) {
  Source source;
  // Both views are taken before the first copy. The bytes show after each case that the source was
  // not written, and the dump is what a finished copy must match.
  const std::string source_bytes = read_file(source.path());
  const std::string source_dump = test::dump(source.path());
  TempDir tmp;
  // The expected texts below are compared with resolved paths, so the root is resolved too. A
  // temporary folder reached through a link would otherwise differ in spelling alone.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "canvas-migrate-copy-1/a/b");
  fs::create_directories(root / "plain");
  fs::create_directories(root / "canvas-migrate-copy-");
  // These two links are opposites: this one has the prefix in its name but leads to a plain
  // folder, the next has a plain name but leads into a rehearsal folder. Refusing the first and
  // accepting the second shows that the resolved folder decides, not the spelling.
  fs::create_directory_symlink(root / "plain", root / "canvas-migrate-copy-link");
  fs::create_directory_symlink(root / "canvas-migrate-copy-1", root / "plainlink");
  // Zero bytes long, so that mere existence, not content, has to block the copy.
  write_file(root / "canvas-migrate-copy-1/taken.db", "");
  fs::create_directory(root / "canvas-migrate-copy-1/folder.db");
  // A link to nowhere reads as free, yet the copy must not follow it out.
  fs::create_symlink(root / "plain/escaped.db", root / "canvas-migrate-copy-1/dangling.db");

  const std::string refused = "拒绝备份：目标必须位于 canvas-migrate-copy-* 演练目录";
  struct Case {
    const char* name;
    fs::path destination;
    std::string outcome;  // the printed path, or the failure text
    // Set where a copy must appear on disk; it selects the checks after the `continue` below.
    bool made = false;
  };
  // All cases share one folder tree, and a destination that exists is refused, so each success
  // needs a file of its own. `plainlink/y.db` is reported as `canvas-migrate-copy-1/y.db`, which
  // is why the dots case uses `z.db`. A bare name has an empty parent that cannot be located,
  // hence the gap before the colon, while an empty path has no parent at all and gets a different
  // message.
  const std::vector<Case> cases = {
      {"in a rehearsal folder", root / "canvas-migrate-copy-1/x.db", (root / "canvas-migrate-copy-1/x.db").string(), true},
      {"two levels below one", root / "canvas-migrate-copy-1/a/b/x.db", (root / "canvas-migrate-copy-1/a/b/x.db").string(), true},
      {"the bare prefix is a rehearsal folder", root / "canvas-migrate-copy-/x.db", (root / "canvas-migrate-copy-/x.db").string(), true},
      {"a prefixed file name outside", root / "plain/canvas-migrate-copy-1.db", refused},
      {"a prefixed link to a plain folder", root / "canvas-migrate-copy-link/x.db", refused},
      {"a plain link to a rehearsal folder", root / "plainlink/y.db", (root / "canvas-migrate-copy-1/y.db").string(), true},
      {"dots resolved", root / "plain/../canvas-migrate-copy-1/./z.db", (root / "canvas-migrate-copy-1/z.db").string(), true},
      {"an existing file", root / "canvas-migrate-copy-1/taken.db",
       "拒绝覆盖已有副本: " + (root / "canvas-migrate-copy-1/taken.db").string()},
      {"an existing folder", root / "canvas-migrate-copy-1/folder.db",
       "拒绝覆盖已有副本: " + (root / "canvas-migrate-copy-1/folder.db").string()},
      {"a dangling link", root / "canvas-migrate-copy-1/dangling.db",
       "拒绝覆盖已有副本: " + (root / "canvas-migrate-copy-1/dangling.db").string()},
      {"a missing parent", root / "canvas-migrate-copy-1/none/x.db",
       "无法定位副本目录 " + (root / "canvas-migrate-copy-1/none").string() + ": No such file or directory (os error 2)"},
      {"a bare name", "not-here.db", "无法定位副本目录 : No such file or directory (os error 2)"},
      {"empty", "", "副本路径缺少父目录"},
  };
  for (const Case& c : cases) {
    auto r = backup_copy(source.path(), c.destination);
    // Success yields a path and failure a message, so one string comparison covers both and also
    // catches a success where a refusal was expected.
    EXPECT_EQ(r ? *r : r.error().display(), c.outcome) << c.name;
    // Checked before the `continue`, so refused cases are covered as well.
    EXPECT_EQ(read_file(source.path()), source_bytes) << c.name;
    if (!c.made) continue;
    ASSERT_TRUE(fs::exists(c.outcome)) << c.name;
    // Private like the library, and so is any journal beside it.
    for (const fs::directory_entry& f : fs::directory_iterator(fs::path(c.outcome).parent_path())) {
      // The prefix match takes in the copy and files named after it, such as `x.db-journal`, and
      // leaves out neighbours like `taken.db`, whose permissions come from the test itself.
      if (!f.is_regular_file() || !f.path().filename().string().starts_with(fs::path(c.outcome).filename().string()))
        continue;
      // Exactly read and write for the owner, mode 0600. The mask keeps just the nine permission
      // bits.
      EXPECT_EQ(f.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << c.name << " " << f.path();
    }
    EXPECT_EQ(test::dump(c.outcome), source_dump) << c.name;
    // Read-only, so the integrity check cannot alter the copy it judges.
    auto copy = db::open_with_flags(c.outcome, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(ok(check_copy_integrity(**copy)), "ok") << c.name;
  }
  // Refused destinations leave nothing behind.
  EXPECT_FALSE(fs::exists(root / "plain/canvas-migrate-copy-1.db"));
  // This is where the copy would land if the prefixed link to the plain folder were accepted.
  EXPECT_FALSE(fs::exists(root / "plain/x.db"));
  // The target of the dangling link; it would exist if creation had followed the link.
  EXPECT_FALSE(fs::exists(root / "plain/escaped.db"));
  EXPECT_TRUE(fs::is_empty(root / "canvas-migrate-copy-1/folder.db"));
  EXPECT_EQ(read_file(root / "canvas-migrate-copy-1/taken.db"), "");
}

TEST(CanvasMigrateBackup, SourceFailures) {
  TempDir tmp;
  fs::create_directories(tmp / "canvas-migrate-copy-1");
  // SQLite does not look at the header when it opens a file, so this text is found out only when
  // the backup starts reading, after the target has been made.
  write_file(tmp / "text.db", std::string(8192, 'x'));
  fs::create_directory(tmp / "folder.db");
  const fs::path dest = tmp / "canvas-migrate-copy-1/x.db";
  // The message names the resolved folder here, but the path as given for the missing file below,
  // because a path that does not exist cannot be resolved.
  EXPECT_EQ(error_text(backup_copy(tmp / "folder.db", dest)),
            "数据库路径不是文件: " + fs::canonical(tmp / "folder.db").string());
  EXPECT_EQ(error_text(backup_copy(tmp / "none.db", dest)),
            "无法定位数据库 " + (tmp / "none.db").string() + ": No such file or directory (os error 2)");
  // Both failures above come before the target is created. That also leaves `dest` free for the
  // next attempt, which must not meet the refusal for existing files.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(error_text(backup_copy(tmp / "text.db", dest)), "SQLite 在线备份失败: file is not a database");
  EXPECT_EQ(read_file(tmp / "text.db"), std::string(8192, 'x'));
  // The failed target stays and a second attempt is refused.
  EXPECT_TRUE(fs::exists(dest));
  // The same bad source now gives another message, so the destination is refused before the source
  // is read again.
  EXPECT_EQ(error_text(backup_copy(tmp / "text.db", dest)), "拒绝覆盖已有副本: " + dest.string());
}

TEST(CanvasMigrateBackup, AFileMadeAfterTheCheckIsKept) {
  Source source;
  TempDir tmp;
  fs::create_directories(tmp / "canvas-migrate-copy-1");
  const fs::path dest = tmp / "canvas-migrate-copy-1/x.db";
  BackupSeams seams;
  // The seam runs inside `backup_copy`, after the destination was found free, and plays another
  // process that takes the name in between. Creation itself must therefore refuse an existing
  // file; relying on the earlier check would overwrite this one. The text is not empty, so
  // truncation would show as well.
  seams.before_target_create = [&] { write_file(dest, "someone else's"); };
  EXPECT_EQ(error_text(backup_copy(source.path(), dest, seams)), "拒绝覆盖已有副本: " + dest.string());
  EXPECT_EQ(read_file(dest), "someone else's");
}

TEST(CanvasMigrateBackup, AKilledCopyLeavesTheSourceAndRefusesARetry) {
  TestDb db;
  // Some hundred backup steps, so the copy is still pausing when it is killed.
  db.exec("CREATE TABLE big (id INTEGER PRIMARY KEY, data BLOB);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
          " INSERT INTO big (data) SELECT randomblob(3000) FROM n;");
  db.close();
  // Hashed after the close. The rows alone hold about 18 MB, 6000 blobs of 3000 bytes.
  const std::string before = test::file_sha256(db.path());
  TempDir tmp;
  fs::create_directories(tmp / "canvas-migrate-copy-1");
  const fs::path dest = tmp / "canvas-migrate-copy-1/x.db";

  // Runs as a separate process, since SIGKILL cannot be caught and would end the test program too.
  auto child = base::process::Child::spawn(test::tool_command({"backup-copy", db.path().string(), dest.string()}));
  ASSERT_TRUE(child) << child.error().display();
  // Copying has begun once the target's rollback journal is there.
  const fs::path journal = dest.string() + "-journal";
  // Bounds the wait, so a copy that never starts fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(journal) && std::chrono::steady_clock::now() < deadline) {
    // Serves as the 5 ms pause between looks at the journal and notices a child that has ended, in
    // which case there is nothing left to kill.
    auto done = child->wait_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done) << "the copy ended before it could be killed";
  }
  // The loop also ends at the deadline, so the journal has to be checked once more.
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_TRUE(child->kill());
  // Waits until the process is really gone, so that it no longer has either file open when the
  // source is checked.
  auto status = child->wait();
  ASSERT_TRUE(status);
  // Proves that the kill ended the copy; a normal exit would carry no such signal.
  EXPECT_EQ(status->signal, SIGKILL);

  // Compared before the reopen, because a new connection could itself touch the file.
  EXPECT_EQ(test::file_sha256(db.path()), before);
  db.reopen();
  EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM big"), 6000);
  db.close();

  // The killed run leaves its partial target in place, and a retry must treat it like any other
  // existing file: exit code 1 and no overwriting.
  const test::ToolRun retry = test::run_tool({"backup-copy", db.path().string(), dest.string()});
  EXPECT_EQ(retry.code, 1);
  EXPECT_EQ(retry.err, "canvas_migrate: 拒绝覆盖已有副本: " + dest.string() + "\n");
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
