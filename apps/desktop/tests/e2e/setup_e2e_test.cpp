// What setup leaves behind, and the library root it chooses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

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
