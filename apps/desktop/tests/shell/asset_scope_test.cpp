/*
 * Checks how AssetScope matches paths, using made-up absolute paths and creating no files. A path
 * is allowed when it is the allowed folder, lies below it, or equals an allowed file.
 */
#include "shell/asset_scope.hpp"

#include <gtest/gtest.h>

namespace lumenarch::shell {
namespace {

TEST(AssetScope, FoldersCoverWhatLiesBelowThemComponentByComponent) {
  AssetScope scope;
  // The trailing slash must not matter, and neither must doubled slashes or "." in the paths asked
  // about.
  ASSERT_TRUE(scope.allow_directory("/lib/root/"));
  ASSERT_TRUE(scope.allow_file("/elsewhere/one.png"));

  struct Case { const char* path; bool allowed; };
  const Case cases[] = {
      {"/lib/root", true},
      {"/lib/root/images/2026/03/a.png", true},
      {"/lib//root/./thumbnails/01/a.jpg", true},
      {"/lib/root2/a.png", false},           // a sibling sharing the prefix text
      {"/lib/root/../secret.txt", false},    // climbs out
      {"/lib", false},
      {"/elsewhere/one.png", true},
      {"/elsewhere/two.png", false},
      {"/elsewhere/one.png/x", false},       // a file covers nothing below it
      {"relative/a.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

TEST(AssetScope, RefusesRelativeAllowances) {
  AssetScope scope;
  EXPECT_FALSE(scope.allow_directory("lib"));
  // An empty path counts as relative. A refused allowance must leave no entry in either list.
  EXPECT_FALSE(scope.allow_file(""));
  EXPECT_TRUE(scope.directories().empty());
  EXPECT_TRUE(scope.files().empty());
}

}  // namespace
}  // namespace lumenarch::shell
