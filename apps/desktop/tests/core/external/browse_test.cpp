// The local file browser over real folders: what is listed, its order, the
// pages and the folder choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/external/browse.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::external {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

// Keeps the order of the result, so one comparison checks both what is listed and how it is
// sorted.
std::vector<std::string> names(const BrowseResult& r) {
  std::vector<std::string> out;
  for (auto& e : r.entries) out.push_back(e.name);
  return out;
}

TEST(ExternalBrowse, FoldersFirstLowerCaseOrderNoHiddenNoLinks) {
  testing::TempDir dir;
  stdfs::path f = dir / "pick";
  stdfs::create_directories(f / "z");
  stdfs::create_directories(f / ".hidden-folder");
  for (const char* n : {"B.png", "a.JPG", "c.txt", ".hidden.png"}) write_file(f / n, "x");
  // The targets of both links are listed under their own names, so a followed link would show up
  // as an extra entry.
  stdfs::create_symlink(f / "B.png", f / "link.png");
  stdfs::create_symlink(f / "z", f / "folder-link");
  auto r = browse_folder(f.string(), 0);
  ASSERT_TRUE(r) << r.error().display();
  // "z" leads because it is a folder. By plain bytes "B.png" would come before "a.JPG"; in lower
  // case "a" sorts first.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"z", "a.JPG", "B.png"}));
  EXPECT_EQ(r->total, 3u);
  EXPECT_TRUE(r->entries[0].directory);
  EXPECT_FALSE(r->entries[1].directory);
  // The paths returned are canonical, so the expected ones must be too: the temporary folder may
  // itself lie behind a link.
  EXPECT_EQ(r->entries[1].path, (stdfs::canonical(f) / "a.JPG").string());
  EXPECT_EQ(r->parent, stdfs::canonical(dir.path()).string());
  // The start and end of the text fix the order of the fields, with path and parent first and
  // total last.
  std::string json = json::to_json_string(*r);
  EXPECT_TRUE(json.starts_with("{\"path\":\"" + stdfs::canonical(f).string() + "\",\"parent\":")) << json;
  EXPECT_TRUE(json.ends_with(",\"total\":3}")) << json;
}

TEST(ExternalBrowse, FullUnicodeLowerCaseThenBytes) {
  testing::TempDir dir;
  // Full lower-casing compared as bytes: "ä" (C3 A4) < "é" (C3 A9) < "σ"
  // (CF 83), all after ASCII; "Ä.png" and "ä.png" lower-case alike and fall
  // back to their paths, where "Ä" (C3 84) comes first.
  for (const char* n : {"Zebra.png", "éclair.png", "Éa.png", "ä.png", "Ä.png", "ΣIGMA.png", "apple.png"}) {
    write_file(dir / n, "x");
  }
  auto r = browse_folder(dir.path().string(), 0);
  ASSERT_TRUE(r);
  // "Éa.png" and "éclair.png" agree in their first letter once lower-cased, so the "a" and "c"
  // after it decide.
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{"apple.png", "Zebra.png", "Ä.png", "ä.png", "Éa.png", "éclair.png", "ΣIGMA.png"}));
}

TEST(ExternalBrowse, PagesOf120) {
  testing::TempDir dir;
  // Starting at 1000 keeps the numbers at four digits, so the order by name is also the order by
  // number.
  for (int i = 0; i < 250; ++i) write_file(dir / fmt::format("f{}.png", 1000 + i), "x");
  // The offset counts entries, not pages: from 240 only 10 of the 250 are left. At or past the end
  // the page is empty but the call still succeeds and reports the full total.
  for (auto [offset, count] : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 120}, {120, 120}, {240, 10}, {250, 0}, {9999, 0}}) {
    auto r = browse_folder(dir.path().string(), offset);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), count) << offset;
    EXPECT_EQ(r->total, 250u);
  }
  EXPECT_EQ(browse_folder(dir.path().string(), 120)->entries[0].name, "f1120.png");
}

TEST(ExternalBrowse, FolderChoiceAndErrors) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "real/inner");
  // A link chosen as the folder itself is followed, unlike links found inside a listing. The
  // result then carries the real path, not the one asked for.
  stdfs::create_symlink(dir / "real", dir / "volume");
  auto r = browse_folder((dir / "volume").string(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, stdfs::canonical(dir / "real").string());
  EXPECT_EQ(r->entries.at(0).path, (stdfs::canonical(dir / "real") / "inner").string());

  auto root = browse_folder("/", 0);
  ASSERT_TRUE(root);
  // The root has nothing above it, so parent is unset.
  EXPECT_FALSE(root->parent);

  write_file(dir / "file.png", "x");
  // An empty path, a file and a missing folder all end in the same kind of error.
  for (std::string bad : {std::string(), (dir / "file.png").string(), (dir / "missing").string()}) {
    auto e = browse_folder(bad, 0);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().is(AppError::Kind::Io)) << bad;
  }
}

TEST(ExternalBrowse, DefaultFolderFromTheEnvironment) {
  const char* home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string saved = home ? home : "";
  ::setenv("HOME", "/tmp/h", 1);
  EXPECT_EQ(default_browse_folder(), "/tmp/h");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/tmp/u", 1);
  // USERPROFILE is asked only after HOME is gone, and the root folder is the last resort.
  EXPECT_EQ(default_browse_folder(), "/tmp/u");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(default_browse_folder(), "/");
  // Put back only if it was set before, so that an unset HOME does not become an empty one.
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumenarch::core::external
