// Staged deletion on a real library: a process stopped at every step and the
// recovery that follows, a file that cannot be staged, a clean-up that fails
// after the commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "core/project_deletion/manifest.hpp"
#include "core/project_deletion/paths.hpp"
#include "core/project_deletion/staging.hpp"
#include "db/transaction.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::project_deletion {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

struct Library {
  TestLibrary lib;
  fs::path root() const { return lib.paths().root; }
  fs::path file(const std::string& rel) const { return root() / rel; }
  // Files of the two exclusive assets, in plan order, and of a kept one.
  const std::vector<std::string> planned{"images/A.png", "images/B.png", "thumbnails/A.jpg", "thumbnails/B.jpg"};

  Library() {
    lib.exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
             "('p', 'p', '', 'kp', 1), ('q', 'q', '', 'kq', 1)");
    for (const char* id : {"A", "B", "K"}) {
      const std::string s = fmt::format("images/{}.png", id), t = fmt::format("thumbnails/{}.jpg", id);
      write_file(file(s), std::string("image ") + id);
      write_file(file(t), std::string("thumb ") + id);
      lib.exec(fmt::format("INSERT INTO assets (id, name, created_at, store_path, thumb_path) VALUES ('{}', 'n', 1, {}, {})",
                           id, sql_text(file(s).string()), sql_text(file(t).string())));
      lib.add_member(id == std::string("K") ? "q" : "p", id);
    }
  }

  // What is left beside the files: staged copies and staging entries.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const char* dir : {"images", "thumbnails", ".project-deletions"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(file(dir), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".lumenarch-delete-") || std::string(dir) == ".project-deletions") out.push_back(name);
      }
    }
    return out;
  }
  // "deleted" when the project, its assets and their files are gone, "kept"
  // when all of them are in place; anything else is a mix.
  std::string state() {
    const bool row = lib.count("SELECT COUNT(*) FROM projects WHERE id='p'") == 1;
    const std::int64_t assets = lib.count("SELECT COUNT(*) FROM assets WHERE id IN ('A','B')");
    std::size_t present = 0;
    for (const std::string& f : planned) {
      if (fs::exists(file(f))) {
        ++present;
        EXPECT_EQ(read_file(file(f)).substr(0, 5), f.starts_with("images") ? "image" : "thumb") << f;
      }
    }
    EXPECT_TRUE(fs::exists(file("images/K.png")) && fs::exists(file("thumbnails/K.jpg")));
    if (row && assets == 2 && present == 4) return "kept";
    if (!row && assets == 0 && present == 0) return "deleted";
    return fmt::format("mixed: project {} assets {} files {}", row, assets, present);
  }

  Result<std::optional<std::string>> delete_project(db::DbState& db) {
    auto conn = db.lock();
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
    TRY_ASSIGN(DeletionPlan plan, plan_deletion(conn.conn(), root(), "p"));
    return execute_staged_deletion(tx, root(), "p", plan);
  }

  // The manifest of the deletion in progress.
  Manifest manifest() const {
    for (const auto& e : fs::directory_iterator(file(".project-deletions"))) {
      if (e.path().extension() == ".json") return *read_manifest(read_file(e.path()));
    }
    ADD_FAILURE() << "no manifest";
    return {};
  }
};

// Runs the deletion in a child on a connection of its own; the child ends
// at the hook as a crash would. Answers the child's exit code.
int delete_in_child(Library& l, StagedStep stop, std::size_t index) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_staged_step_hook([&](StagedStep s, std::size_t i) {
      if (s == stop && i == index) ::_exit(42);
    });
    auto db = db::open_state(l.lib.paths().db_path);
    if (!db) ::_exit(2);
    auto r = l.delete_project(**db);
    ::_exit(r ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StagedDeletion, AStopAtEveryStepIsRestoredOrFinishedByRecovery) {
  struct Point { StagedStep step; std::size_t index; const char* name; bool committed; };
  const Point points[] = {
      {StagedStep::OperationMade, 0, "1 operation", false},
      {StagedStep::ManifestBuilt, 0, "2 manifest built", false},
      {StagedStep::FolderCreated, 0, "3 folder", false},
      {StagedStep::FolderChecked, 0, "4 folder checked", false},
      {StagedStep::ManifestDrafted, 0, "5 manifest drafted", false},
      {StagedStep::ManifestWritten, 0, "5 manifest written", false},
      {StagedStep::FileStaged, 0, "6 first file staged", false},
      {StagedStep::FileStaged, 2, "6 third file staged", false},
      {StagedStep::FileStaged, 3, "6 every file staged", false},
      {StagedStep::RowsDeleted, 0, "6 rows deleted", false},
      {StagedStep::Committed, 0, "7 committed", true},
      {StagedStep::FileSettled, 0, "7 first copy removed", true},
      {StagedStep::FileSettled, 3, "7 every copy removed", true},
      {StagedStep::Settled, 0, "7 manifest removed", true},
  };
  for (const Point& p : points) {
    Library l;
    ASSERT_EQ(delete_in_child(l, p.step, p.index), 42) << p.name;
    ok(recover_pending(l.lib.db(), l.root()));
    EXPECT_EQ(l.state(), p.committed ? "deleted" : "kept") << p.name;
    EXPECT_EQ(l.leftovers(), std::vector<std::string>{}) << p.name;
    // The recovered library deletes cleanly afterwards, or has nothing left.
    if (!p.committed) {
      EXPECT_EQ(delete_in_child(l, StagedStep::Settled, 99), 0) << p.name;
      EXPECT_EQ(l.state(), "deleted") << p.name;
    }
  }
}

TEST(StagedDeletion, ASecondFileThatCannotBeStagedPutsTheFirstBack) {
  Library l;
  {
    auto conn = l.lib.db().lock();
    auto tx = db::Transaction::begin(conn.conn(), db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    DeletionPlan plan = ok(plan_deletion(conn.conn(), l.root(), "p"));
    // Between the plan and the staging the second file became a link.
    fs::remove(l.file("images/B.png"));
    fs::create_symlink(l.file("images/K.png"), l.file("images/B.png"));
    EXPECT_EQ(error_text(execute_staged_deletion(*tx, l.root(), "p", plan)), "不删除链接文件");
    EXPECT_TRUE(conn->is_autocommit());  // rolled back
  }
  EXPECT_EQ(read_file(l.file("images/A.png")), "image A");
  EXPECT_TRUE(fs::is_symlink(l.file("images/B.png")));
  EXPECT_EQ(l.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(l.lib.count("SELECT COUNT(*) FROM projects WHERE id='p'"), 1);
  EXPECT_EQ(l.lib.count("SELECT COUNT(*) FROM assets"), 3);
}

TEST(StagedDeletion, ACleanUpFailureAfterTheCommitIsReportedAndFinishedLater) {
  Library l;
  fs::path aside;
  fs::path blocked;
  set_staged_step_hook([&](StagedStep s, std::size_t) {
    if (s != StagedStep::Committed) return;
    const Manifest m = l.manifest();
    blocked = staged_name(m.files[1], m.operation, 1);
    aside = l.file("aside");
    fs::rename(blocked, aside);
    fs::create_directory(blocked);
  });
  auto r = l.delete_project(l.lib.db());
  set_staged_step_hook(nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->value_or("<none>"), "不删除目录");
  EXPECT_EQ(l.lib.count("SELECT COUNT(*) FROM projects WHERE id='p'"), 0);
  EXPECT_EQ(l.leftovers().size(), 4u);  // the blocked copy, the two not reached, the manifest
  fs::remove(blocked);
  fs::rename(aside, blocked);
  ok(recover_pending(l.lib.db(), l.root()));
  EXPECT_EQ(l.state(), "deleted");
  EXPECT_EQ(l.leftovers(), std::vector<std::string>{});
}

TEST(StagedDeletion, RecoveryEdges) {
  {
    Library l;  // no staging folder: nothing done, none made
    ok(recover_pending(l.lib.db(), l.root()));
    EXPECT_FALSE(fs::exists(l.file(".project-deletions")));
  }
  {
    Library l;  // a manifest whose operation is no ULID touches nothing
    const std::string staged = l.file("images/.lumenarch-delete-01J000000000000000000000IA-0").string();
    fs::rename(l.file("images/A.png"), staged);
    write_file(l.file(".project-deletions/x.json"),
               R"({"project":"gone","operation":"01J000000000000000000000IA","files":[")" + l.file("images/A.png").string() + "\"]}");
    EXPECT_EQ(error_text(recover_pending(l.lib.db(), l.root())), "删除恢复记录无效");
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(l.file(".project-deletions/x.json")));
  }
  {
    Library l;  // restoring over a file that appeared: the staged copy stays
    const fs::path staged = staged_name(l.file("images/A.png"), "01j0000000000000000000000a", 0);
    fs::rename(l.file("images/A.png"), staged);
    write_file(l.file("images/A.png"), "new");
    write_file(l.file(".project-deletions/01J.json"),
               R"(["p","01j0000000000000000000000a",[")" + l.file("images/A.png").string() + "\"]]");
    EXPECT_EQ(error_text(recover_pending(l.lib.db(), l.root())), "恢复冲突，已保留暂存文件：" + staged.string());
    EXPECT_EQ(read_file(staged), "image A");
    EXPECT_EQ(read_file(l.file("images/A.png")), "new");
  }
  {
    Library l;  // a linked staging folder is refused
    fs::create_directories(l.file("elsewhere"));
    fs::create_symlink(l.file("elsewhere"), l.file(".project-deletions"));
    EXPECT_EQ(error_text(recover_pending(l.lib.db(), l.root())), "删除恢复目录不安全");
  }
}

}  // namespace
}  // namespace lumenarch::core::project_deletion
