// These tests change HOME, PATH and the override variables of this process;
// each test case runs in its own process under CTest and restores them.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "core/tools/tool_paths.hpp"
#include "support/test_support.hpp"

namespace tp = lumenarch::core::tools;
namespace stdfs = std::filesystem;
using namespace lumenarch::testing;

namespace {

// Sets the variables the lookups read for the life of the object.
class ToolEnv {
 public:
  stdfs::path home() const { return dir_ / "home"; }
  stdfs::path operator/(const std::string& rel) const { return dir_ / rel; }
  stdfs::path app_data() const { return home() / "Library" / "Application Support" / "app.lumenarch.desktop"; }

  // A small executable script.
  static stdfs::path tool(const stdfs::path& p) {
    // The tests rely on write_file to create missing parent folders, since they pass deep paths
    // that do not exist yet.
    write_file(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  // Must stay the first member: the initialisers of home_ and path_ below use it. Destruction runs
  // in reverse, so the variables are put back before the folder goes away.
  TempDir dir_;
  ScopedEnv home_{"HOME", home().c_str()};
  // Replaces the whole search path, so a program installed on the developer's machine is not found
  // through it. Neither folder exists until a test puts something there.
  ScopedEnv path_{"PATH", ((dir_ / "path1").string() + ":" + (dir_ / "path2").string()).c_str()};
  ScopedEnv codex_{"LUMENARCH_CODEX_BINARY", nullptr};
  ScopedEnv dreamina_{"LUMENARCH_DREAMINA_BINARY", nullptr};
};

// These two folders are absolute and cannot be redirected through the environment. Tests ask here
// first and leave out expectations that a real installation would upset.
bool system_codex_present() {
  struct stat st {};
  return ::stat("/opt/homebrew/bin/codex", &st) == 0 || ::stat("/usr/local/bin/codex", &st) == 0;
}

}  // namespace

TEST(ToolPaths, AppDataFolderFollowsHome) {
  ToolEnv env;
  EXPECT_EQ(tp::app_data_dir(), env.app_data());
  // Changing the variable directly is fine here, because the ScopedEnv in env restores the earlier
  // value at the end of the test.
  unsetenv("HOME");
  EXPECT_FALSE(tp::app_data_dir());
  setenv("HOME", "", 1);
  EXPECT_FALSE(tp::app_data_dir()) << "an empty HOME must not give a relative folder";
}

TEST(ToolPaths, CodexOverrideIsTakenAsGivenUnlessBlank) {
  ToolEnv env;
  // Gives the lookup something to fall back to, so an ignored override shows up as this path and
  // not merely as an empty result.
  const auto in_path = ToolEnv::tool(env / "path2" / "codex");

  // The surrounding spaces must survive and the missing file must not matter: the value is
  // returned unchanged, without trimming or an existence check.
  setenv("LUMENARCH_CODEX_BINARY", " /does/not/exist/codex ", 1);
  EXPECT_EQ(tp::find_codex_binary(), stdfs::path(" /does/not/exist/codex "));
  EXPECT_EQ(tp::codex_command().program, " /does/not/exist/codex ");

  // The last entry is the UTF-8 form of U+3000, the ideographic space, so blank means more than
  // ASCII whitespace.
  for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    setenv("LUMENARCH_CODEX_BINARY", blank, 1);
    EXPECT_EQ(tp::find_codex_binary(), in_path) << "blank override ignored";
  }
  // The byte 0xFF cannot occur in valid UTF-8.
  setenv("LUMENARCH_CODEX_BINARY", "/bad\xFF/codex", 1);
  EXPECT_EQ(tp::find_codex_binary(), in_path) << "an override that is not text is ignored";
}

TEST(ToolPaths, CodexLookupOrder) {
  ToolEnv env;
  // Candidates are added from the lowest rank to the highest, so each new one has to displace the
  // one before: pnpm, Volta, .local/bin, PATH, then the installed copy. Adding them in another
  // order would prove nothing about rank.
  const auto fallback = ToolEnv::tool(env.home() / ".local" / "share" / "pnpm" / "codex");
  if (!system_codex_present()) {
    EXPECT_EQ(tp::find_codex_binary(), fallback);
  }
  const auto volta = ToolEnv::tool(env.home() / ".volta" / "bin" / "codex");
  if (!system_codex_present()) {
    EXPECT_EQ(tp::find_codex_binary(), volta);
  }
  const auto local = ToolEnv::tool(env.home() / ".local" / "bin" / "codex");
  if (!system_codex_present()) {
    EXPECT_EQ(tp::find_codex_binary(), local);
  }

  // In PATH: the first folder that holds a regular file; a folder named codex
  // is passed over, a link to a file counts, the execute bit is not tested.
  stdfs::create_directories(env / "path1" / "codex");
  // Written without chmod, unlike the files made by tool().
  write_file(env / "path2" / "real", "not executable");
  stdfs::create_symlink(env / "path2" / "real", env / "path2" / "codex");
  EXPECT_EQ(tp::find_codex_binary(), env / "path2" / "codex");

  // The installed copy comes before PATH; with two, the listing's order decides.
  const stdfs::path vendor = env.app_data() / "codex-cli" / "vendor";
  ToolEnv::tool(vendor / "x86_64-unknown-linux-musl" / "bin" / "codex");
  ToolEnv::tool(vendor / "aarch64-apple-darwin" / "bin" / "codex");
  stdfs::create_directories(vendor / "broken" / "bin" / "codex");  // a folder, not a file
  // The order of readdir is unspecified and differs between file systems, so the expected winner
  // is read from the same folder instead of being fixed here. The broken entry is skipped, as its
  // codex is a folder.
  std::optional<stdfs::path> first;
  DIR* d = ::opendir(vendor.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "x86_64-unknown-linux-musl" || n == "aarch64-apple-darwin") {
      first = vendor / n / "bin" / "codex";
      break;
    }
  }
  ::closedir(d);
  EXPECT_EQ(tp::find_codex_binary(), first);
  EXPECT_EQ(tp::codex_command().program, first->string());
  EXPECT_TRUE(tp::codex_command().args.empty());
  EXPECT_TRUE(tp::codex_command().enabled);
}

TEST(ToolPaths, CodexWithoutHomeSearchesOnlyPathAndSystemFolders) {
  ToolEnv env;
  // Both copies lie under the home folder and would be found if HOME were set. Without it they
  // must stay invisible.
  ToolEnv::tool(env.home() / ".local" / "bin" / "codex");
  ToolEnv::tool(env.app_data() / "codex-cli" / "vendor" / "v" / "bin" / "codex");
  unsetenv("HOME");
  if (system_codex_present()) GTEST_SKIP() << "a codex is installed in a system folder";
  EXPECT_FALSE(tp::find_codex_binary());
  // With nothing found, the command falls back to the bare name.
  EXPECT_EQ(tp::codex_command().program, "codex");
  const auto in_path = ToolEnv::tool(env / "path1" / "codex");
  EXPECT_EQ(tp::find_codex_binary(), in_path);
}

TEST(ToolPaths, DreaminaLookupOrder) {
  ToolEnv env;
  EXPECT_FALSE(tp::find_dreamina_binary());
  const auto in_path = ToolEnv::tool(env / "path2" / "dreamina");
  EXPECT_EQ(tp::find_dreamina_binary(), in_path);
  // Here .local/bin wins over PATH, the reverse of the codex order, where PATH wins over
  // .local/bin.
  const auto local = ToolEnv::tool(env.home() / ".local" / "bin" / "dreamina");
  EXPECT_EQ(tp::find_dreamina_binary(), local);
  setenv("LUMENARCH_DREAMINA_BINARY", "  ", 1);
  EXPECT_EQ(tp::find_dreamina_binary(), local);
  setenv("LUMENARCH_DREAMINA_BINARY", "/opt/x/dreamina", 1);
  EXPECT_EQ(tp::find_dreamina_binary(), stdfs::path("/opt/x/dreamina"));
}

TEST(ToolPaths, EmptyPathEntryNeverFindsAProgramInTheWorkingFolder) {
  ToolEnv env;
  ToolEnv::tool(env / "work" / "dreamina");
  // The leading and trailing colons make empty entries, which POSIX lookup takes as the current
  // folder. The program sits in exactly that folder, so following the convention would find it.
  setenv("PATH", (":" + (env / "path1").string() + ":").c_str(), 1);
  const auto cwd = stdfs::current_path();
  stdfs::current_path(env / "work");
  const auto found = tp::find_dreamina_binary();
  const auto direct = tp::find_in_path("::", "dreamina");
  // The working folder is process-wide, so it is restored before the checks and before the
  // temporary folder is removed.
  stdfs::current_path(cwd);
  EXPECT_FALSE(found);
  EXPECT_FALSE(direct);
}

TEST(ToolPaths, SearchHelpers) {
  TempDir dir;
  ToolEnv::tool(dir / "b" / "prog");
  ToolEnv::tool(dir / "c" / "prog");
  stdfs::create_directories(dir / "a" / "prog");
  // The search passes a folder named prog in a, then an empty entry, and stops at the file in b
  // although c has one too.
  const std::string value = (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();
  EXPECT_EQ(tp::find_in_path(value, "prog"), dir / "b" / "prog");
  EXPECT_FALSE(tp::find_in_path("", "prog"));
  EXPECT_FALSE(tp::find_in_path(value, "other"));
  // Listing c before b shows that the caller's order decides, not the names.
  EXPECT_EQ(tp::find_in_dirs({dir / "missing", dir / "c", dir / "b"}, "prog"), dir / "c" / "prog");
  EXPECT_FALSE(tp::find_in_dirs({}, "prog"));
}
