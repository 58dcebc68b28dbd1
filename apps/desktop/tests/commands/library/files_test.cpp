// The open and reveal step and the existing-file check, against the
// recording opener.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/library/files.hpp"
#include "shell/opener.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

TEST(RequireExistingFile, OnlyRegularFilesPassLinksFollowed) {
  TempDir dir;
  write_file(dir / "a.png", "x");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "a.png", dir / "link.png");
  fs::create_symlink(dir / "folder", dir / "link-dir");
  fs::create_symlink(dir / "gone.png", dir / "dangling.png");
  struct Case {
    std::string name;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{"a.png", true}, {"link.png", true}, {"folder", false}, {"link-dir", false},
                                          {"dangling.png", false}, {"missing.png", false}}) {
    const std::string path = (dir / c.name).string();
    auto r = library::require_existing_file(path);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    if (r) EXPECT_EQ(*r, path);
    else EXPECT_EQ(r.error().display(), "文件不存在: " + path);
  }
}

TEST(OpenWithSystem, HandsOverAbsolutePathsAndWordsFailures) {
  shell::RecordingOpener opener;
  ASSERT_TRUE(library::open_with_system(opener, "/abs/a b.png", false));
  ASSERT_TRUE(library::open_with_system(opener, "/abs/a b.png", true));
  // A relative path that looks like an option is made absolute first.
  ASSERT_TRUE(library::open_with_system(opener, "-R.png", false));
  ASSERT_EQ(opener.requests.size(), 3u);
  EXPECT_EQ(opener.requests[0], (shell::RecordingOpener::Request{false, "/abs/a b.png"}));
  EXPECT_EQ(opener.requests[1], (shell::RecordingOpener::Request{true, "/abs/a b.png"}));
  EXPECT_EQ(opener.requests[2], (shell::RecordingOpener::Request{false, fs::current_path() / "-R.png"}));

  opener.failure = IoError::from_errno(ENOENT);
  auto open = library::open_with_system(opener, "/abs/x.png", false);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(), "打开文件失败: No such file or directory (os error 2)");
  auto reveal = library::open_with_system(opener, "/abs/x.png", true);
  ASSERT_FALSE(reveal);
  EXPECT_EQ(reveal.error().display(), "定位文件失败: No such file or directory (os error 2)");
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  EXPECT_EQ(shell::file_uri("/a/b c,d%e/中.png"), "file:///a/b%20c%2Cd%25e/%E4%B8%AD.png");
  EXPECT_EQ(shell::file_uri("/x/'quote\"'/-_.~"), "file:///x/%27quote%22%27/-_.~");
}

}  // namespace
}  // namespace lumenarch::commands
