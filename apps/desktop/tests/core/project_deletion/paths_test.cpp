// The deletable-file guard on real files and links, the path-text
// normaliser, staged names and the manifest's two written forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/project_deletion/manifest.hpp"
#include "core/project_deletion/paths.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::project_deletion {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// Checks which paths the guard lets through and which message each refusal gives. An admitted file
// comes back as a path under the real root, also when it was reached through a link to that root.
TEST(DeletionGuard, AdmitsOnlyPlainFilesOfImagesAndThumbnails) {
  TempDir dir;
  const fs::path root = dir / "lib";
  write_file(root / "images/a.png", "a");
  write_file(root / "thumbnails/a.jpg", "t");
  write_file(root / "layers/l.png", "l");
  write_file(root / "other.png", "o");
  write_file(dir / "outside/x.png", "x");
  write_file(root / "images/real/b.png", "b");
  // Three kinds of link: one to a file inside the library, one to a directory inside it, and one
  // to a file outside it. The outside target is reported as lying outside the library, not as a
  // link.
  fs::create_symlink(root / "images/a.png", root / "images/link.png");
  fs::create_symlink(root / "images/real", root / "images/linked");
  fs::create_symlink(dir / "outside/x.png", root / "images/out.png");
  fs::create_directories(root / "images/folder");
  // The root itself reached through a link is fine: the walk stops there.
  fs::create_symlink(root, dir / "lib-link");

  // `file` is relative to the library root unless it begins with one of four markers that the loop
  // below resolves. `expect` holds either the returned path or the error text.
  struct Case { std::string file; std::string expect; };
  const Case cases[] = {
      {"images/a.png", (root / "images/a.png").string()},
      {"thumbnails/a.jpg", (root / "thumbnails/a.jpg").string()},
      {"relative:images/a.png", "文件路径不安全"},
      {"images/../images/a.png", "文件路径不安全"},
      {"layers/l.png", "文件不在中央素材目录内"},
      {"other.png", "文件不在中央素材目录内"},
      {"outside:", "文件不在中央库内"},
      {"root:", "文件不在中央素材目录内"},
      {"images/link.png", "不删除链接文件"},
      {"images/linked/b.png", "不删除链接文件"},
      {"images/out.png", "文件不在中央库内"},
      {"images/folder", "不删除目录"},
      {"images/missing.png", "io: No such file or directory (os error 2)"},
      {"via-link:images/a.png", (root / "images/a.png").string()},
  };
  for (const Case& c : cases) {
    fs::path file;
    // Both `relative:` and `via-link:` are nine characters long, which is the 9 cut off here and
    // below. The relative case is passed on as it stands and so is not absolute.
    if (c.file.starts_with("relative:")) file = c.file.substr(9);
    else if (c.file == "outside:") file = dir / "outside/x.png";
    else if (c.file == "root:") file = root;
    else if (c.file.starts_with("via-link:")) file = dir / "lib-link" / c.file.substr(9);
    else file = root / c.file;
    // In the via-link case the root is given through the link too, so root and file agree as text
    // before anything is resolved.
    const fs::path guard_root = c.file.starts_with("via-link:") ? dir / "lib-link" : root;
    auto r = guard_deletable_file(guard_root, file);
    EXPECT_EQ(r ? r->string() : r.error().display(), c.expect) << c.file;
  }
}

// Paths are compared as text elsewhere, so backslashes become slashes and a leading `//?/` is
// dropped. In `//?///?/x` removing the first prefix leaves `//?/x`, which is not stripped again.
TEST(DeletionGuard, NormalisedPathText) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"C:\\Users\\a\\b.png", "C:/Users/a/b.png"},
      {"\\\\?\\C:\\x", "C:/x"},
      {"//?/C:/x", "C:/x"},
      {"//?///?/x", "//?/x"},   // only once
      {"/a//?/x", "/a//?/x"},   // only at the start
      {"/Images/A.png", "/Images/A.png"},  // no case folding
      {std::string("/a\xff" "b"), "/a\xEF\xBF\xBD" "b"},
  };
  // Bytes that are not valid UTF-8 are replaced, not refused: the single byte 0xFF becomes the
  // three bytes EF BF BD of U+FFFD.
  for (const Case& c : cases) EXPECT_EQ(normalize_path_text(fs::path(c.in)), c.out) << c.in;
}

// The staged name keeps the directory but not the original file name, so only the operation id and
// the index tell staged files apart. The index is written without padding.
TEST(DeletionGuard, StagedNamesSitBesideTheirFiles) {
  EXPECT_EQ(staged_name("/lib/images/a.png", "01J0000000000000000000000A", 0).string(),
            "/lib/images/.lumenarch-delete-01J0000000000000000000000A-0");
  EXPECT_EQ(staged_name("/lib/thumbnails/b.jpg", "01J0000000000000000000000A", 12).string(),
            "/lib/thumbnails/.lumenarch-delete-01J0000000000000000000000A-12");
}

// The writer emits one fixed compact object. The reader also takes an array of the three values in
// field order, and both must give the same manifest.
TEST(DeletionManifest, WrittenCompactAndReadInBothForms) {
  Manifest m{"p1", "01J0000000000000000000000A", {"/lib/images/a \"q\".png", "/lib/thumbnails/b.jpg"}};
  const std::string text = ok(m.to_json());
  EXPECT_EQ(text, R"({"project":"p1","operation":"01J0000000000000000000000A","files":["/lib/images/a \"q\".png","/lib/thumbnails/b.jpg"]})");
  Manifest back = ok(read_manifest(text));
  EXPECT_EQ(back.project, "p1");
  EXPECT_EQ(back.files, m.files);

  // Writing fails on a path that is not valid UTF-8, because a replaced character would name a
  // different file when read back.
  Manifest bad{"p1", "01J0000000000000000000000A", {"/lib/images/\xff.png"}};
  EXPECT_EQ(error_text(bad.to_json()), "json: path contains invalid UTF-8 characters");

  // Objects may list their members in another order and carry unknown ones, which are skipped;
  // duplicates and missing members fail. Columns count from 1: in the missing `files` case the
  // closing brace is character 31, which is the position reported.
  struct Case { std::string text; std::string expect; };
  const Case cases[] = {
      {R"({"files":[],"extra":{"x":[1]},"operation":"o","project":"p"})", "<ok>"},
      {R"(["p","o",["/a"]])", "<ok>"},
      {R"({"project":"p","operation":"o"})", "json: missing field `files` at line 1 column 31"},
      {R"({"project":"p","project":"q","operation":"o","files":[]})", "json: duplicate field `project` at line 1 column 24"},
      {R"({"project":1,"operation":"o","files":[]})", "json: invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"project":"p","operation":"o","files":[1]})", "json: invalid type: integer `1`, expected a string at line 1 column 41"},
      {R"(["p","o"])", "json: invalid length 2, expected struct Manifest with 3 elements at line 1 column 9"},
      {R"(["p","o",[],4])", "json: invalid length 4, expected fewer elements in array at line 1 column 14"},
      {R"({"project":"p","operation":"o","files":[]} x)", "json: trailing characters at line 1 column 44"},
      {R"({"project":"p","operation":"o","files":[)", "json: EOF while parsing a list at line 1 column 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(read_manifest(c.text)), c.expect) << c.text;
}

// An id is 26 characters of digits and letters without I, L, O and U, in upper or lower case.
TEST(DeletionManifest, OperationIdsOfTheUlidAlphabetInEitherCase) {
  EXPECT_TRUE(is_operation_id("01J0000000000000000000000A"));
  EXPECT_TRUE(is_operation_id("01j0000000000000000000000a"));
  EXPECT_TRUE(is_operation_id("ZZZZZZZZZZZZZZZZZZZZZZZZZZ"));  // nothing else is tested of it
  // The first two are one character too short and one too long. The others have the right length
  // or are empty, and fail on an excluded letter, a hyphen, or having no characters at all.
  for (const char* bad : {"01J000000000000000000000A", "01J0000000000000000000000AB", "01J000000000000000000000IA",
                          "01J000000000000000000000LA", "01J000000000000000000000OA", "01J000000000000000000000uA",
                          "01J00000000000000000000-0A", ""}) {
    EXPECT_FALSE(is_operation_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumenarch::core::project_deletion
