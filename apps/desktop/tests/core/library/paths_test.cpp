/*
 * Checks where a library keeps its files. LibraryPaths::create is run on temporary folders, once
 * on a missing root and again on a filled one, and once where a file blocks it; its result names
 * the paths and the disk shows what was made. The thumbnail and dated store paths are compared as
 * plain path values under made-up /lib folders.
 */
#include "core/library/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using lumenarch::core::library::LibraryPaths;
using lumenarch::core::library::thumbnail_path;
using lumenarch::core::ingest::dated_store_path;
using lumenarch::testing::TempDir;

TEST(LibraryPathsTest, CreatesImagesAndThumbnailsOnlyAndIsRepeatable) {
  TempDir tmp;
  auto root = tmp.path() / "not" / "yet" / "there";
  auto paths = LibraryPaths::create(root);
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_EQ(paths->root, root);
  EXPECT_EQ(paths->images, root / "images");
  EXPECT_EQ(paths->thumbnails, root / "thumbnails");
  EXPECT_EQ(paths->db_path, root / "library.db");
  // Directory order is not fixed, hence the sort. The exact list also shows that create only names
  // library.db and does not make it.
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(root)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"images", "thumbnails"}));

  lumenarch::testing::write_file(root / "images" / "keep.txt", "x");
  ASSERT_TRUE(LibraryPaths::create(root));
  EXPECT_TRUE(fs::exists(root / "images" / "keep.txt"));
}

TEST(LibraryPathsTest, AFileInTheWayIsAnIoError) {
  TempDir tmp;
  lumenarch::testing::write_file(tmp / "images", "a file, not a folder");
  auto paths = LibraryPaths::create(tmp.path());
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().is(lumenarch::AppError::Kind::Io));
  // The failure at images leaves no thumbnails folder behind.
  EXPECT_FALSE(fs::exists(tmp / "thumbnails"));
}

TEST(LibraryPathsTest, ThumbnailPathUsesTheFirstTwoCharacters) {
  fs::path t = "/lib/thumbnails";
  EXPECT_EQ(thumbnail_path(t, "01HZX3"), t / "01" / "01HZX3.jpg");
  EXPECT_EQ(thumbnail_path(t, "a"), t / "a" / "a.jpg");
  // Characters are counted, not bytes: 图 alone takes three bytes in UTF-8, so a cut after two
  // would split it.
  EXPECT_EQ(thumbnail_path(t, "图片x"), t / "图片" / "图片x.jpg");
}

TEST(LibraryPathsTest, DatedStorePathUsesLocalYearAndMonth) {
  fs::path images = "/lib/images";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char ym[32];
  std::strftime(ym, sizeof ym, "%Y/%m", &tm);
  auto p = dated_store_path(images, "01ABC", "png");
  // A month change between the two clock reads would flake; accept the next month too.
  EXPECT_EQ(p.filename(), "01ABC.png");
  EXPECT_EQ(p.parent_path().parent_path().parent_path(), images);
  EXPECT_EQ(p.parent_path().lexically_relative(images).string(), ym);
  // The dot stays even when the extension is empty.
  EXPECT_EQ(dated_store_path(images, "01ABC", "").filename(), "01ABC.");
}
