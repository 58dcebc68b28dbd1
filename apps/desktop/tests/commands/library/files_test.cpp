// The open and reveal step and the existing-file check, against the
// recording opener; the commands against the application's platform.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/library/files.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "shell/opener.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::library {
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
  // A link is judged by what it points to: one to a file passes, one to a folder or to nothing
  // does not.
  for (const Case& c : std::vector<Case>{{"a.png", true}, {"link.png", true}, {"folder", false}, {"link-dir", false},
                                          {"dangling.png", false}, {"missing.png", false}}) {
    const std::string path = (dir / c.name).string();
    auto r = library::require_existing_file(path);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    // The path comes back as it was given: for link.png the link's own path, not that of a.png.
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
  // Stops the test here if a request is absent, as the indexing below would otherwise read past
  // the end.
  ASSERT_EQ(opener.requests().size(), 3u);
  EXPECT_EQ(opener.requests()[0], (shell::RecordingOpener::Request{false, "/abs/a b.png"}));
  EXPECT_EQ(opener.requests()[1], (shell::RecordingOpener::Request{true, "/abs/a b.png"}));
  // The first field is the reveal flag, the second the path; the relative name is resolved against
  // the current folder.
  EXPECT_EQ(opener.requests()[2], (shell::RecordingOpener::Request{false, fs::current_path() / "-R.png"}));

  // The failure stays set for the calls that follow, so opening and revealing meet the same error
  // and differ only in the wording before it.
  opener.set_failure(IoError::from_errno(ENOENT));
  auto open = library::open_with_system(opener, "/abs/x.png", false);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(), "打开文件失败: No such file or directory (os error 2)");
  auto reveal = library::open_with_system(opener, "/abs/x.png", true);
  ASSERT_FALSE(reveal);
  EXPECT_EQ(reveal.error().display(), "定位文件失败: No such file or directory (os error 2)");
}

// The answer body of `command` called with `args` on `app`.
std::string answer_of(shell::App& app, void (*command)(shell::CommandCall), const std::string& args) {
  // Calls the handler directly, not through the command table, so cmd is only a label. The
  // recorder is shared with the reply, which lets the answer be read after the call has been moved
  // into the handler.
  auto answer = std::make_shared<lumenarch::testing::ReplyRecorder>();
  shell::CommandCall call;
  call.cmd = "open_probe";
  call.args = *json::parse(args);
  call.reply = shell::Reply(answer);
  call.app = &app;
  command(std::move(call));
  return answer->wait().value_or("<no answer>");
}

TEST(OpenAndRevealCommands, GoThroughTheApplicationsPlatform) {
  TempDir dir;
  const fs::path pic = dir / "a pic.png";
  write_file(pic, "x");
  // The path is pasted in without JSON escaping, which holds as long as the temporary folder's
  // name has no quotes or backslashes.
  const std::string args = R"({"path":")" + pic.string() + "\"}";
  lumenarch::testing::TestApp app;
  // A reference to the opener inside the app, so requests made by the commands show up here and a
  // failure set here reaches them.
  shell::RecordingOpener& opener = app.platform_.opener;

  EXPECT_EQ(answer_of(app, &open_path_with_system, args), R"("ok":null)");
  EXPECT_EQ(answer_of(app, &reveal_path_in_explorer, args), R"("ok":null)");
  EXPECT_EQ(opener.requests(), (std::vector<shell::RecordingOpener::Request>{{false, pic}, {true, pic}}));

  opener.set_failure(IoError::from_errno(EACCES));
  // The raw string needs its own delimiter x because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(answer_of(app, &reveal_path_in_explorer, args), R"x("err":"定位文件失败: Permission denied (os error 13)")x");
  // A failed attempt is recorded as well: two successes and one failure make three.
  EXPECT_EQ(opener.requests().size(), 3u);
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  // Encoding works on UTF-8 bytes, so 中 becomes the three escapes %E4%B8%AD. A percent sign is
  // itself encoded as %25, so a path must be passed in unencoded.
  EXPECT_EQ(shell::file_uri("/a/b c,d%e/中.png"), "file:///a/b%20c%2Cd%25e/%E4%B8%AD.png");
  EXPECT_EQ(shell::file_uri("/x/'quote\"'/-_.~"), "file:///x/%27quote%22%27/-_.~");
}

}  // namespace
}  // namespace lumenarch::commands::library
