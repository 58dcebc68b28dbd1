// The installer's pure parts: where npm is found, and the mode change that
// never reaches through a link.
#include "codex/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumenarch::codex::install {
namespace {

using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;
namespace fs = std::filesystem;

// Reads with lstat, so a symbolic link reports its own mode and not that of its target. The mask
// keeps the permission bits together with setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CodexInstall, NpmLocationRules) {
  TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b", fixed1 = t.path() / "f1", fixed2 = t.path() / "f2";
  write_file(b / "npm", "");
  write_file(fixed2 / "npm", "");
  fs::create_directories(a / "npm");  // a folder named npm is no program
  // The search path reads "a::b". The search must pass over a folder named npm in a and the empty
  // entry between the colons, and then find the file in b.
  const std::string path = a.string() + "::" + b.string();
  struct Case {
    std::optional<std::string> override_value;
    std::optional<std::string> path_value;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {std::nullopt, path, (b / "npm").string()},
      {"  \t", path, (b / "npm").string()},                        // blank: ignored
      {" /missing/npm", path, " /missing/npm"},                    // as given, unchecked
      {std::nullopt, a.string(), (fixed2 / "npm").string()},       // then the fixed folders in order
      {std::nullopt, std::nullopt, (fixed2 / "npm").string()},
  };
  for (const Case& c : cases) {
    NpmSearch s{c.override_value, c.path_value, {fixed1, fixed2}};
    EXPECT_EQ(locate_npm(s), c.found) << c.override_value.value_or("-") << " " << c.path_value.value_or("-");
  }
  // Only fixed1 is offered here and it was never created, so the search runs out of places and
  // yields no value instead of a guess.
  EXPECT_EQ(locate_npm(NpmSearch{std::nullopt, a.string(), {fixed1}}), std::nullopt);
}

TEST(CodexInstall, MakeExecutableLeavesLinkTargetsAlone) {
  TempDir t;
  const fs::path root = t.path() / "vendor";
  write_file(root / "x" / "bin" / "codex", "#!/bin/sh\n");
  write_file(root / "x" / "lib" / "deep" / "data", "d");
  write_file(t.path() / "outside", "o");
  // Mode 0600 makes a change visible: a chmod that went through the link would leave 0755 here.
  fs::permissions(t.path() / "outside", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(t.path() / "outside", root / "x" / "link");
  // This link leads back to the parent of the root, so a walk that entered it would reach
  // "outside" by a second way.
  fs::create_directory_symlink(t.path(), root / "x" / "dirlink");
  ASSERT_TRUE(make_executable(root));
  EXPECT_EQ(mode_of(root / "x" / "bin" / "codex"), 0755u);
  // Plain data files get 0755 too, at any depth, not only what lies in a bin folder.
  EXPECT_EQ(mode_of(root / "x" / "lib" / "deep" / "data"), 0755u);
  EXPECT_EQ(mode_of(t.path() / "outside"), 0600u);
  auto missing = make_executable(t.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumenarch::codex::install
