// What setup leaves behind, and the library root it chooses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/ingest/import_journal.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;

TEST(SetupE2E, LibraryRootIsTheNamedFolderOnlyWhenItExists) {
  struct Case { const char* name; bool create; bool named_is_app_data; bool expect_named; };
  const Case cases[] = {
      {"existing folder", true, false, true},
      {"deleted folder", false, false, false},
      {"the app data folder itself", true, true, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::path named = c.named_is_app_data ? app_data(home.path()) : home / "elsewhere/lib";
    if (c.create) fs::create_directories(named);
    fs::create_directories(app_data(home.path()));
    std::string settings = "{\"library_root\":\"" + named.string() + "\"}";
    write_file(app_data(home.path()) / "settings.json", settings);

    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << c.name << "\n" << inst.output();
    fs::path root = c.expect_named ? named : app_data(home.path());
    EXPECT_EQ(inst.count_output("library at " + root.string() + " ; fts5_enabled=true"), 1) << c.name;
    EXPECT_TRUE(fs::exists(root / "library.db")) << c.name;
    EXPECT_TRUE(fs::is_directory(root / "images")) << c.name;
    EXPECT_TRUE(fs::is_directory(root / "thumbnails")) << c.name;
    EXPECT_EQ(read_file(app_data(home.path()) / "settings.json"), settings) << c.name;  // never rewritten
    // The tools' private profiles are prepared in the app data folder.
    EXPECT_EQ(read_file(app_data(home.path()) / "cli-profiles/codex/config.toml"),
              "cli_auth_credentials_store = \"file\"\n") << c.name;
    EXPECT_TRUE(fs::is_directory(app_data(home.path()) / "cli-profiles/dreamina/AppData/Local")) << c.name;
  }
}

// Mode bits of a folder, or -1 when it cannot be read.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(SetupE2E, TheAppDataFolderAndTheFoldersMadeInItArePrivate) {
  const std::string narrowed = "narrowed to 0700";
  {
    TempDir home;
    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
    const fs::path data = app_data(home.path());
    for (const fs::path& p : {data, data / "images", data / "thumbnails", data / "cli-profiles",
                              data / "cli-profiles/codex", data / "cli-profiles/dreamina/AppData/Local"}) {
      EXPECT_EQ(mode_of(p), 0700) << p;
    }
    EXPECT_EQ(inst.count_output(narrowed), 0);
  }
  {
    TempDir home;
    const fs::path data = app_data(home.path());
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
    EXPECT_EQ(mode_of(data), 0700);
    EXPECT_EQ(inst.count_output("app data folder " + data.string() + " was open to others (0755); " + narrowed), 1)
        << inst.output();
  }
}

TEST(SetupE2E, ALinkedToolProfileStopsStartUp) {
  TempDir home;
  fs::create_directories(app_data(home.path()) / "cli-profiles/codex");
  fs::create_symlink(home / "elsewhere.json", app_data(home.path()) / "cli-profiles/codex/auth.json");
  DesktopInstance inst(home.path(), home / "b.sock");
  EXPECT_EQ(inst.wait_exit(), 1);
  EXPECT_TRUE(inst.wait_for_output("Failed to setup app: ")) << inst.output();
  EXPECT_NE(inst.output().find("CLI profile must not be a symbolic link"), std::string::npos) << inst.output();
  EXPECT_FALSE(fs::exists(app_data(home.path()) / "library.db"));  // nothing of the library touched
}

// A previous run killed between an import's copy and its row left the copy;
// the next start removes it and nothing else.
TEST(SetupE2E, TheFilesOfAnImportThatNeverFinishedGoAtTheNextStart) {
  TempDir home;
  fs::path lost;
  fs::path other;
  {
    auto lib = open_library(app_data(home.path()));
    ASSERT_TRUE(lib) << lib.error().display();
    lost = lib->paths.images / "2026/12/01LOST.png";
    other = lib->paths.images / "2026/12/other.png";
    auto pending = core::ingest::begin_import(lib->paths, "01LOST", {lost});
    ASSERT_TRUE(pending) << pending.error().display();
    fs::create_directories(lost.parent_path());
    write_file(lost, "copied");
    write_file(other, "the user's");
    new core::ingest::PendingImport(std::move(*pending));  // killed: the entry stays
  }
  DesktopInstance inst(home.path(), home / "b.sock");
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  EXPECT_FALSE(fs::exists(lost));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(inst.count_output("removed 1 files of imports that never finished"), 1) << inst.output();
}

// A library file left empty (a failed copy, a full disk) opens as an empty
// library, and the start says which file it was; a first start says nothing.
TEST(SetupE2E, AnEmptyLibraryFileIsNamedInAWarning) {
  struct Case { const char* name; bool empty_file; };
  const Case cases[] = {{"empty file", true}, {"no file yet", false}};
  for (const auto& c : cases) {
    TempDir home;
    const fs::path db = app_data(home.path()) / "library.db";
    if (c.empty_file) {
      fs::create_directories(db.parent_path());
      write_file(db, "");
    }
    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << c.name << "\n" << inst.output();
    EXPECT_EQ(inst.count_output("library database " + db.string() + " is an empty file"), c.empty_file ? 1 : 0)
        << c.name << "\n" << inst.output();
  }
}

// Another program writing to a library while this one starts on it: each
// of its inserts opens a fresh connection (it reads the schema anew), and
// none may fail because of what the start does. A connection's first use of
// a full-text table fails when the schema changed since it read it, so a
// start of a library this build made already changes none of it.
TEST(SetupE2E, APlainWriterStartedWithTheProgramNeverFails) {
  constexpr int kStarts = 20;
  TempDir home;
  const fs::path db = app_data(home.path()) / "library.db";
  {
    DesktopInstance first(home.path(), home / "b.sock");
    ASSERT_TRUE(first.wait_for_output("auxiliary structures filled", 1, 60s)) << first.output();
  }
  auto schema_version = [&] {
    sqlite3* raw = nullptr;
    std::int64_t v = -1;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(raw, "PRAGMA schema_version", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return v;
  };
  const std::int64_t schema = schema_version();
  int n = 0;
  for (int start = 0; start < kStarts; ++start) {
    std::atomic<bool> done{false};
    std::atomic<int> inserted{0};
    std::vector<std::string> failures;
    std::thread writer([&] {
      while (!done) {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
          sqlite3_busy_timeout(raw, 20000);
          const std::string sql =
              "INSERT INTO assets (id, name, created_at) VALUES ('w" + std::to_string(n++) + "', 'plain writer', 1)";
          char* err = nullptr;
          if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK)
            ++inserted;
          else
            failures.push_back(err ? err : "?");
          sqlite3_free(err);
        }
        sqlite3_close(raw);
      }
    });
    {
      DesktopInstance inst(home.path(), home / "b.sock");
      const bool listening = inst.wait_for_output("bridge listening on", 1, 60s);
      // The writer goes on past the start, into the work after it.
      const int target = inserted + 50;
      for (auto until = std::chrono::steady_clock::now() + 30s;
           inserted < target && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      done = true;
      writer.join();
      ASSERT_TRUE(listening) << "start " << start << "\n" << inst.output();
    }
    EXPECT_GE(inserted.load(), 50) << "start " << start;
    EXPECT_TRUE(failures.empty()) << "start " << start << ": " << failures.size() << " failed inserts, the first: "
                                  << failures.front();
  }
  EXPECT_EQ(schema_version(), schema);
}

// Paths under a folder whose name is not text would be recorded under
// another name, so such a folder stops the start before anything is made.
TEST(SetupE2E, AnAppDataFolderWhosePathIsNotTextStopsStartUp) {
  TempDir dir;
  const fs::path home = dir / "home-\xff\xfe";
  fs::create_directories(home);
  DesktopInstance inst(home, dir / "b.sock");
  EXPECT_EQ(inst.wait_exit(), 1);
  EXPECT_TRUE(inst.wait_for_output("Failed to setup app: 应用数据目录的路径不是 UTF-8 文本，无法记录：")) << inst.output();
  EXPECT_FALSE(fs::exists(app_data(home)));
}

TEST(SetupE2E, APendingSignInResetIsCarriedOutFirst) {
  struct Case { const char* name; bool reachable_store; };
  for (const auto& c : {Case{"store reachable", true}, Case{"store unreachable", false}}) {
    if (c.reachable_store && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) continue;
    TempDir home;
    const fs::path auth = app_data(home.path()) / "cli-profiles/codex/auth.json";
    const fs::path marker = app_data(home.path()) / "installation-auth-reset.pending";
    fs::create_directories(auth.parent_path());
    write_file(auth, "{}");
    write_file(marker, "1");
    std::vector<std::string> env;
    if (!c.reachable_store) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
    DesktopInstance inst(home.path(), home / "b.sock", {}, env);
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << c.name << "\n" << inst.output();
    if (c.reachable_store) {
      EXPECT_FALSE(fs::exists(auth)) << c.name;
      EXPECT_FALSE(fs::exists(marker)) << c.name;
    } else {
      // An unreachable store does not keep the program from starting: the
      // reset is left, whole, for the next start.
      EXPECT_EQ(inst.count_output("WARN lumenarch_desktop_lib: pending sign-in reset left for the next start: "
                                  "cloud: 清除系统凭据失败: "), 1) << inst.output();
      EXPECT_TRUE(fs::exists(marker)) << c.name;
      EXPECT_TRUE(fs::exists(auth)) << c.name;
      EXPECT_TRUE(fs::exists(app_data(home.path()) / "library.db")) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumenarch::e2e
