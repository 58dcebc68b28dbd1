// The folder walk of the folder import: which names are pictures, the stack
// order, hidden entries, and trees whose links lead back up.
#include "core/ingest/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lumenarch::core::ingest {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

TEST(FolderImportNames, ExtensionAndPictureTest) {
  struct Case {
    std::string name;
    std::optional<std::string> ext;
    bool picture;
  };
  const Case cases[] = {
      {"a.JPG", "JPG", true},
      {"b.jpeg", "jpeg", true},
      {"c.Png", "Png", true},
      {"d.gif", "gif", true},
      {"e.BMP", "BMP", true},
      {"f.webp", "webp", true},
      {"g.tif", "tif", true},
      {"h.TIFF", "TIFF", true},
      {".png", std::nullopt, false},   // the only dot leads the name
      {".x.png", "png", true},         // hidden, with an extension
      {"..png", "png", true},
      {"noext", std::nullopt, false},
      {"trailing.", "", false},
      {"b.txt", "txt", false},
      {"c.heic", "heic", false},
      {"v.mp4", "mp4", false},
      {"s.svg", "svg", false},
      {"a.png.txt", "txt", false},
      {"bad.\xff\xfe", std::nullopt, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(is_folder_image_name(c.name), c.picture) << c.name;
  }
}

class FolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "tree";
    for (const char* f : {"a.JPG", "b.txt", "c.heic", ".png", ".x.png", "z.gif", "f.svg", "g.mp4", "sub/d.webp",
                          "sub/deeper/k.bmp", ".hid/e.tiff"}) {
      fs::create_directories((root_ / f).parent_path());
      write_file(root_ / f, "bytes");
    }
    // Links back up the tree, into the tree, and to nothing.
    fs::create_directory_symlink("..", root_ / "sub/loop");
    fs::create_directory_symlink(".", root_ / "sub/self");
    fs::create_directory_symlink("../..", root_ / "sub/deeper/up");
    fs::create_directory_symlink("sub", root_ / "zlink");
    fs::create_symlink("missing.png", root_ / "dangling.png");
    fs::create_symlink("a.JPG", root_ / "linked.png");
    // A pipe under a picture's name would block a reader forever.
    ASSERT_EQ(::mkfifo((root_ / "pipe.png").c_str(), 0600), 0);
  }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(FolderWalk, StackOrderEndsOnLinksAndTakesOnlyPictureFiles) {
  // The root's files first (name order); then the folder pushed last: sub
  // (after .hid), its files, then its own sub-folder; .hid last. zlink,
  // loop, self and up reach folders already walked.
  const std::vector<fs::path> expected = {
      root_ / ".x.png", root_ / "a.JPG", root_ / "linked.png", root_ / "z.gif", root_ / "sub/d.webp",
      root_ / "sub/deeper/k.bmp", root_ / ".hid/e.tiff",
  };
  std::vector<fs::path> passed_over;
  EXPECT_EQ(folder_image_files(root_, &passed_over), expected);
  // The other regular files, in the same order, the hidden ".png" left out:
  // no pipe, no dangling link.
  EXPECT_EQ(passed_over, (std::vector<fs::path>{root_ / "b.txt", root_ / "c.heic", root_ / "f.svg", root_ / "g.mp4"}));

  // A final slash names the same folder.
  std::vector<fs::path> slashed = folder_image_files(root_.string() + "/");
  ASSERT_EQ(slashed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(slashed[i].filename(), expected[i].filename());
}

TEST_F(FolderWalk, WalkStartedInsideTheLoopStillEnds) {
  // From the sub-folder, deeper/up leads to the root, whose sub is where
  // the walk began.
  auto files = folder_image_files(root_ / "sub");
  // Every picture of the whole tree is found once, whatever path reached it.
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".x.png", "a.JPG", "d.webp", "e.tiff", "k.bmp", "linked.png",
                                             "z.gif"}));
  EXPECT_EQ(files.front(), root_ / "sub/d.webp");
}

TEST_F(FolderWalk, MissingUnreadableOrFileGivesNothingOrSkips) {
  EXPECT_TRUE(folder_image_files(tmp_ / "no-such").empty());
  EXPECT_TRUE(folder_image_files(root_ / "a.JPG").empty());
  if (::geteuid() != 0) {
    fs::permissions(root_ / "sub", fs::perms::none);
    auto files = folder_image_files(root_);
    fs::permissions(root_ / "sub", fs::perms::owner_all);
    EXPECT_EQ(files, (std::vector<fs::path>{root_ / ".x.png", root_ / "a.JPG", root_ / "linked.png",
                                            root_ / "z.gif", root_ / ".hid/e.tiff"}));
  }
}

}  // namespace
}  // namespace lumenarch::core::ingest
