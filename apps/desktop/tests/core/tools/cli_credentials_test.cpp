/*
 * Exercises the helpers that prepare, check and clear the command-line profile folders, working on
 * real files in temporary folders. The cases cover three promises: preparing creates the folders
 * and leaves one exact config text behind, a symbolic link at a tested place in the tree makes
 * every operation fail, and removal treats a missing file as success. Files are read back from
 * disk after each call, so the tests judge effects as well as returned statuses.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/tools/cli_credentials.hpp"
#include "support/test_support.hpp"

namespace cc = lumenarch::core::tools;
namespace stdfs = std::filesystem;
using namespace lumenarch::testing;

namespace {
constexpr const char* kRefused = "io: CLI profile must not be a symbolic link";

timespec mtime_of(const stdfs::path& p) {
  // Zero-initialised, so a failed stat yields time zero and the comparison in the test fails
  // instead of reading garbage.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}
}  // namespace

TEST(CliCredentials, PrepareProfilesCreatesFoldersAndConfig) {
  TempDir dir;
  const auto data = dir / "app.lumenarch.desktop";
  ASSERT_TRUE(cc::prepare_profiles(data));
  for (const char* sub : {"cli-profiles/codex", "cli-profiles/dreamina/AppData/Roaming",
                          "cli-profiles/dreamina/AppData/Local"})
    EXPECT_TRUE(stdfs::is_directory(data / sub)) << sub;
  const auto config = data / "cli-profiles" / "codex" / "config.toml";
  EXPECT_EQ(read_file(config), "cli_auth_credentials_store = \"file\"\n");
  // 26 bytes of key, 3 for the spaced equals sign, 6 for the quoted value and 1 newline.
  EXPECT_EQ(read_file(config).size(), 36u);
  EXPECT_EQ(cc::codex_home(data), data / "cli-profiles" / "codex");
}

TEST(CliCredentials, ConfigIsRewrittenUnlessExact) {
  TempDir dir;
  const auto data = dir.path();
  const auto config = data / "cli-profiles" / "codex" / "config.toml";
  const std::string exact = "cli_auth_credentials_store = \"file\"\n";
  // Near misses: no final newline, another setting, an empty file, and one newline too many. Each
  // must be replaced, so the comparison has to cover the whole file.
  for (const std::string& before : {std::string("cli_auth_credentials_store = \"file\""),
                                   std::string("model = \"x\"\n"), std::string(),
                                   exact + "\n"}) {
    write_file(config, before);
    ASSERT_TRUE(cc::prepare_profiles(data));
    EXPECT_EQ(read_file(config), exact) << before;
  }

  // Exactly the expected bytes: left alone, modification time included.
  const timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
  // A rewrite with the same text would not show in the content. Backdating the file makes it show,
  // because any write would move the time to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old_time, 0), 0);
  ASSERT_TRUE(cc::prepare_profiles(data));
  EXPECT_EQ(mtime_of(config).tv_sec, 1000000000);
  EXPECT_EQ(read_file(config), exact);
}

TEST(CliCredentials, SymbolicLinksInProfilePathsAreRefused) {
  for (const char* linked : {"cli-profiles", "cli-profiles/codex", "cli-profiles/codex/auth.json",
                             "cli-profiles/codex/config.toml", "cli-runtime"}) {
    TempDir dir;
    const auto data = dir / "data";
    stdfs::create_directories(data / "cli-profiles" / "codex");
    const auto target = dir / "elsewhere";
    stdfs::create_directories(target);
    write_file(target / "auth.json", "secret");
    const auto link = data / linked;
    // create_symlink fails on an existing path, so whatever stands there goes first. For
    // cli-profiles this also removes the codex folder made above.
    stdfs::remove_all(link);
    // With cli-profiles/codex linked, its auth.json resolves to the target's file, so a removal
    // that followed the link would delete the secret.
    stdfs::create_symlink(stdfs::path(linked).filename() == "auth.json" ? target / "auth.json" : target, link);

    auto st = cc::ensure_not_symlinks(data);
    ASSERT_FALSE(st) << linked;
    EXPECT_EQ(st.error().display(), kRefused);
    EXPECT_FALSE(cc::prepare_profiles(data)) << linked;
    auto removed = cc::remove_codex_auth(data);
    ASSERT_FALSE(removed) << linked;
    EXPECT_EQ(removed.error().display(), kRefused);
    EXPECT_EQ(read_file(target / "auth.json"), "secret") << "nothing behind the link is touched";
  }
}

TEST(CliCredentials, RemoveCodexAuth) {
  TempDir dir;
  const auto data = dir.path();
  EXPECT_TRUE(cc::remove_codex_auth(data)) << "missing file is success";
  const auto auth = data / "cli-profiles" / "codex" / "auth.json";
  write_file(auth, "{}");
  ASSERT_TRUE(cc::remove_codex_auth(data));
  EXPECT_FALSE(stdfs::exists(auth));

  EXPECT_TRUE(cc::remove_file_if_exists(data / "none"));
  // An empty folder is the telling case: std::filesystem::remove would delete it and report
  // success, while this helper must return an error.
  stdfs::create_directories(data / "adir");
  auto st = cc::remove_file_if_exists(data / "adir");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(lumenarch::AppError::Kind::Io));
  EXPECT_EQ(st.error().display().rfind("io: ", 0), 0u);
}
