/*
 * Checks that creating a library's paths makes the image and thumbnail folders on disk, can be
 * repeated on the same root, and gives an I/O error when a plain file holds a folder's name.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumenarch::core::paths {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::TempDir;

TEST(LibraryPaths, CreatesTheTwoStoreFoldersAndNothingElse) {
  TempDir dir;
  fs::path root = dir / "new/root";  // missing parents are made too
  auto p = LibraryPaths::create(root);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->root, root);
  EXPECT_EQ(p->images, root / "images");
  EXPECT_EQ(p->thumbnails, root / "thumbnails");
  EXPECT_EQ(p->db_path, root / "library.db");
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(root)) entries.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted first. library.db is absent from
  // the list: create works out db_path without making the file.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"images", "thumbnails"}));
  EXPECT_TRUE(LibraryPaths::create(root));  // again: no error, no change
}

TEST(LibraryPaths, AFileInTheWayIsAnIoError) {
  TempDir dir;
  lumenarch::testing::write_file(dir / "thumbnails", "x");
  auto p = LibraryPaths::create(dir.path());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(AppError::Kind::Io)) << p.error().display();
}

}  // namespace
}  // namespace lumenarch::core::paths
