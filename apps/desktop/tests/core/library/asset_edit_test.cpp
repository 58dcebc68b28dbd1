// Asset deletion, rename and move on a real migrated database and real files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/external/files.hpp"
#include "core/library/asset_edit.hpp"
#include "core/projects/projects.hpp"
#include "support/test_library.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace lib = core::library;
namespace ext = core::external;

// Its first six characters, "01HZX3", are the suffix the naming rules append, its first two, "01",
// name the thumbnail's folder, and the whole id is the stem when a name has nothing usable left.
constexpr const char* kId = "01HZX3K9QF8W2M4N6P7R8S9T0V";

// An asset whose stored file and thumbnail exist under the fixture's root.
struct StoredAsset {
  fs::path store;
  // Stays an empty path when the asset is made without a thumbnail.
  fs::path thumb;
};

// Writes the files before the row, so the row never names a file that is not there yet. The row's
// name is "photo" and its ext 'png' whatever `file` is called, so tests that compare the name
// before and after a rename start from "photo".
StoredAsset add_stored(TestLibrary& db, const std::string& id, const std::string& file, bool with_thumb = true) {
  StoredAsset a;
  a.store = db.paths().root / "images" / "2024" / "05" / file;
  fs::create_directories(a.store.parent_path());
  write_file(a.store, "image bytes of " + id);
  // Holds a piece of SQL, not a plain value: either the bare keyword NULL or a quoted literal from
  // sql_text. It is spliced into the value list below without further quoting.
  std::string thumb_value = "NULL";
  if (with_thumb) {
    a.thumb = db.paths().root / "thumbnails" / id.substr(0, 2) / (id + ".jpg");
    fs::create_directories(a.thumb.parent_path());
    write_file(a.thumb, "thumb of " + id);
    thumb_value = sql_text(a.thumb.string());
  }
  db.add_named_asset(id, "photo", 100, "ext, store_path, thumb_path",
                     "'png', " + sql_text(a.store.string()) + ", " + thumb_value);
  return a;
}

// The cases pin down how the rules combine. Each forbidden character becomes one underscore, white
// space and dots are trimmed at the ends, and a reserved device name gets the id suffix. "nul."
// shows the order: the trim leaves "nul", which is reserved, so the result is "nul_01HZX3".
// "con.jpg" is reserved because of the part before its dot, while "COM10" is an ordinary name.
TEST(FileStem, FollowsTheNameRules) {
  const std::string seventy(70, 'x');
  std::string wide;  // 70 two-byte characters: the cut counts characters
  // Each "é" is two bytes in UTF-8, so the string has 140 bytes. Keeping 64 characters leaves 128
  // bytes; a cut at 64 bytes would keep only 32 characters.
  for (int i = 0; i < 70; ++i) wide += "é";
  struct Case {
    std::string name;
    std::string stem;
  } cases[] = {
      {"a/b:c", "a_b_c"},
      {"*?\"<>|\\", "_______"},
      {" . . ", kId},
      {"\x01", "_"},
      {"x\xc2\x85", "x_"},  // U+0085 is a control character, replaced before the trim
      {"\xe3\x80\x80spaced\xe3\x80\x80", "spaced"},  // ideographic spaces are white space
      {"name.. . ", "name"},
      {"con.jpg", std::string("con.jpg_") + std::string(kId).substr(0, 6)},
      {"Lpt3", std::string("Lpt3_") + std::string(kId).substr(0, 6)},
      {"COM10", "COM10"},
      {"nul.", std::string("nul_") + std::string(kId).substr(0, 6)},
      {seventy, seventy.substr(0, 64)},
      {wide, wide.substr(0, 128)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib::file_stem_for_name(c.name, kId), c.stem) << c.name;
  }
}

// The candidates are tried in order: the stem with the old extension, then the stem with the id
// suffix, then further names until one is free. The function only picks a path; the move itself is
// a separate step.
TEST(RenameTarget, PicksAFreeNameAndNeverAnExistingFile) {
  TempDir dir;
  const fs::path stored = dir / "a.png";
  write_file(stored, "a");
  EXPECT_EQ(ext::rename_target_path(stored, "b", kId), dir / "b.png");
  // The file's own current path counts as free although a file exists there. Otherwise renaming to
  // the same name would add a needless suffix.
  EXPECT_EQ(ext::rename_target_path(stored, "a", kId), stored);

  write_file(dir / "b.png", "other");
  // With "b.png" taken, the second candidate is "b_01HZX3.png".
  const fs::path second = dir / (std::string("b_") + std::string(kId).substr(0, 6) + ".png");
  EXPECT_EQ(ext::rename_target_path(stored, "b", kId), second);

  // Both names the rule offers are taken: the search goes on to a free name.
  write_file(second, "another");
  // The checks below leave the form of the third name open. They only require that it is new,
  // unused, in the same folder and has the same extension.
  auto found = ext::rename_target_path(stored, "b", kId);
  ASSERT_TRUE(found);
  const fs::path third = *found;
  EXPECT_NE(third, dir / "b.png");
  EXPECT_NE(third, second);
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(third.parent_path(), dir.path());
  EXPECT_EQ(third.extension(), ".png");

  // A dangling link takes its name as well.
  fs::create_symlink(dir / "missing", dir / "c.png");
  // fs::exists follows links and reports false for a dangling one, so a check built on it alone
  // would call "c.png" free. The expected suffix proves that the link itself is seen.
  EXPECT_EQ(ext::rename_target_path(stored, "c", kId),
            dir / (std::string("c_") + std::string(kId).substr(0, 6) + ".png"));

  // Without an extension the stem alone names the file.
  write_file(dir / "plain", "p");
  EXPECT_EQ(ext::rename_target_path(dir / "plain", "d", kId), dir / "d");
}

// A plain POSIX rename silently replaces an existing target, so a refusal has to be built into the
// move. Error 17 is EEXIST on Linux, and after it both files must still hold their own bytes.
TEST(MoveFile, NeverReplacesTheTarget) {
  TempDir dir;
  write_file(dir / "src", "source");
  write_file(dir / "dst", "kept");
  Status s = ext::move_file(dir / "src", dir / "dst");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "io: File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "src"), "source");
  EXPECT_EQ(read_file(dir / "dst"), "kept");

  // The same source moves once the target name is free, which shows that the refused attempt left
  // it usable.
  ASSERT_TRUE(ext::move_file(dir / "src", dir / "new"));
  EXPECT_FALSE(fs::exists(dir / "src"));
  EXPECT_EQ(read_file(dir / "new"), "source");
}

TEST(MoveFile, CopiesAcrossFileSystems) {
  TempDir dir;
  // Different st_dev values mean two file systems. A rename cannot cross them, so the move has to
  // copy the bytes and then remove the source.
  struct stat a, b;
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char other[] = "/dev/shm/lumenarch-move-XXXXXX";
  // The order matters: mkdtemp comes last, so the folder is created only when both stat calls
  // succeed and the devices differ. A skipped test leaves nothing behind in /dev/shm.
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
      ::mkdtemp(other) == nullptr) {
    GTEST_SKIP() << "no second file system to move across";
  }
  const fs::path target = fs::path(other) / "moved.png";
  write_file(dir / "src.png", "bytes");
  Status s = ext::move_file(dir / "src.png", target);
  EXPECT_TRUE(s) << error_text(s);
  EXPECT_FALSE(fs::exists(dir / "src.png"));
  EXPECT_EQ(read_file(target), "bytes");
  // A taken target across file systems fails too and keeps both files.
  write_file(dir / "again.png", "again");
  // The copying path needs its own check for a taken target, because it does not end in the same
  // system call as a move within one file system.
  EXPECT_FALSE(ext::move_file(dir / "again.png", target));
  EXPECT_EQ(read_file(target), "bytes");
  EXPECT_EQ(read_file(dir / "again.png"), "again");
  // This folder lies outside the TempDir and must be removed by hand. The checks above are EXPECT
  // and not ASSERT, so a failed one still reaches this line.
  fs::remove_all(other);
}

// The name column keeps the text exactly as the user gave it, while the files use the stem made
// from it: "a/b:c" is stored as the name and "a_b_c" goes on disk.
TEST(RenameAsset, RenamesStoredFileAndThumbnailAndKeepsTheNameAsGiven) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  Status s = lib::rename_asset(db.db(), kId, "a/b:c");
  ASSERT_TRUE(s) << error_text(s);
  const fs::path store = a.store.parent_path() / "a_b_c.png";
  // The thumbnail was named after the id and now takes the same stem as the stored file, but it
  // keeps its own folder and its own .jpg extension.
  const fs::path thumb = a.thumb.parent_path() / "a_b_c.jpg";
  EXPECT_EQ(db.scalar(std::string("SELECT name FROM assets WHERE id='") + kId + "'"), "a/b:c");
  EXPECT_EQ(db.scalar(std::string("SELECT store_path FROM assets WHERE id='") + kId + "'"), store.string());
  EXPECT_EQ(db.scalar(std::string("SELECT thumb_path FROM assets WHERE id='") + kId + "'"), thumb.string());
  // The flag marks a name chosen by the user; it is what makes apply_auto_name decline further
  // down.
  EXPECT_EQ(db.scalar(std::string("SELECT name_manual FROM assets WHERE id='") + kId + "'"), "1");
  EXPECT_FALSE(fs::exists(a.store));
  EXPECT_FALSE(fs::exists(a.thumb));
  EXPECT_EQ(read_file(store), std::string("image bytes of ") + kId);
  EXPECT_EQ(read_file(thumb), std::string("thumb of ") + kId);

  // Automatic naming no longer replaces the user's name.
  auto auto_named = lib::apply_auto_name(db.db(), kId, "auto");
  // The result has two layers: the outer one says whether the database call worked, the inner bool
  // whether a name was written. Declining to overwrite a manual name is a success with false, not
  // an error.
  ASSERT_TRUE(auto_named);
  EXPECT_FALSE(*auto_named);
  EXPECT_EQ(db.scalar(std::string("SELECT name FROM assets WHERE id='") + kId + "'"), "a/b:c");
}

TEST(RenameAsset, AutoNameWritesOnlyUnsetNames) {
  TestLibrary db;
  db.add_named_asset("x", "old", 1);
  auto r = lib::apply_auto_name(db.db(), "x", "new");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Joining both columns checks them at once: "new0" is the new name followed by a flag still at
  // 0. An automatic name does not count as the user's choice.
  EXPECT_EQ(db.scalar("SELECT name || name_manual FROM assets WHERE id='x'"), "new0");
  // An id without a row is also a success with false.
  r = lib::apply_auto_name(db.db(), "nope", "new");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// The first rename meets one foreign file and takes the suffixed name. The second asset then meets
// both that file and the suffixed one, so each fallback is used in turn.
TEST(RenameAsset, TakenNameGetsTheIdSuffixAndTheOtherFileStays) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png", false);
  write_file(a.store.parent_path() / "b.png", "someone else");
  ASSERT_TRUE(lib::rename_asset(db.db(), kId, "b"));
  const fs::path expected = a.store.parent_path() / (std::string("b_") + std::string(kId).substr(0, 6) + ".png");
  EXPECT_EQ(db.scalar(std::string("SELECT store_path FROM assets WHERE id='") + kId + "'"), expected.string());
  // The helper gives SQL NULL as the text "NULL". A rename must not invent a thumbnail path for an
  // asset that has none.
  EXPECT_EQ(db.scalar(std::string("SELECT thumb_path FROM assets WHERE id='") + kId + "'"), "NULL");
  EXPECT_EQ(read_file(a.store.parent_path() / "b.png"), "someone else");
  EXPECT_TRUE(fs::exists(expected));

  // Both names the rule offers are taken now: a third one is used and
  // neither existing file is replaced.
  StoredAsset b = add_stored(db, "01HZX3K9QFAAAAAAAAAAAAAAAA", "other.png", false);
  // This id also starts with "01HZX3", so its suffixed candidate is "b_01HZX3.png", the file the
  // first asset has just taken. An id with another beginning would not reach the third name.
  ASSERT_TRUE(lib::rename_asset(db.db(), "01HZX3K9QFAAAAAAAAAAAAAAAA", "b"));
  const std::string third = db.scalar("SELECT store_path FROM assets WHERE id='01HZX3K9QFAAAAAAAAAAAAAAAA'");
  EXPECT_NE(third, expected.string());
  EXPECT_EQ(fs::path(third).parent_path(), b.store.parent_path());
  EXPECT_EQ(read_file(third), "image bytes of 01HZX3K9QFAAAAAAAAAAAAAAAA");
  EXPECT_EQ(read_file(expected), std::string("image bytes of ") + kId);
  EXPECT_EQ(read_file(a.store.parent_path() / "b.png"), "someone else");
}

TEST(RenameAsset, SameNameMovesNothingAndThumbnailEqualToStoreFollowsIt) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png", false);
  // Both columns now name one file. Moving it once for each column would fail the second time,
  // because the source would already be gone.
  db.exec(std::string("UPDATE assets SET thumb_path = store_path WHERE id='") + kId + "'");
  // The target equals the current path, so no file moves, yet the call still counts as a naming by
  // the user and sets name_manual.
  ASSERT_TRUE(lib::rename_asset(db.db(), kId, "photo"));
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_EQ(db.scalar(std::string("SELECT name_manual FROM assets WHERE id='") + kId + "'"), "1");

  ASSERT_TRUE(lib::rename_asset(db.db(), kId, "sunset"));
  const fs::path moved = a.store.parent_path() / "sunset.png";
  // After a real rename both columns must follow the single file to its new path; a thumb_path
  // left behind would name a file that no longer exists.
  EXPECT_EQ(db.scalar(std::string("SELECT store_path || '|' || thumb_path FROM assets WHERE id='") + kId + "'"),
            moved.string() + "|" + moved.string());
  EXPECT_TRUE(fs::exists(moved));
}

TEST(RenameAsset, WithoutLocalFileFails) {
  TestLibrary db;
  db.add_named_asset("nofile", "n", 1);
  // The message says that the asset has no local file and cannot be renamed. A row without a
  // stored path and an id without a row give the same answer.
  EXPECT_EQ(error_text(lib::rename_asset(db.db(), "nofile", "x")), "该素材没有本地文件，无法重命名");
  EXPECT_EQ(error_text(lib::rename_asset(db.db(), "missing", "x")), "该素材没有本地文件，无法重命名");
  // "n0" shows that the refusal comes before any write: neither the name nor the flag has changed.
  EXPECT_EQ(db.scalar("SELECT name || name_manual FROM assets WHERE id='nofile'"), "n0");
}

TEST(RenameAsset, ExternalAssetKeepsItsFile) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "outside.png");
  // A row in external_assets is what marks the asset as external. For such an asset a rename
  // touches only the name and the flag, and both files keep their paths.
  db.exec(std::string("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('") + kId + "', 'f')");
  ASSERT_TRUE(lib::rename_asset(db.db(), kId, "renamed"));
  EXPECT_EQ(db.scalar(std::string("SELECT name || name_manual FROM assets WHERE id='") + kId + "'"), "renamed1");
  EXPECT_EQ(db.scalar(std::string("SELECT store_path FROM assets WHERE id='") + kId + "'"), a.store.string());
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_TRUE(fs::exists(a.thumb));
}

TEST(RenameAsset, FailedThumbnailMovePutsTheStoredFileBack) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  // The row still names the thumbnail, so the rename tries to move it and finds no source. The
  // file is removed here and not through the database, which would make the thumbnail merely
  // absent.
  fs::remove(a.thumb);  // the thumbnail's move fails
  Status s = lib::rename_asset(db.db(), kId, "sunset");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_FALSE(fs::exists(a.store.parent_path() / "sunset.png"));
  // The row must match the files again: "photo0" is the old name with the flag unset.
  EXPECT_EQ(db.scalar(std::string("SELECT name || name_manual FROM assets WHERE id='") + kId + "'"), "photo0");
}

TEST(RenameAsset, FailedUpdatePutsBothFilesBack) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  // The trigger fires when an UPDATE sets store_path, and RAISE(ABORT) undoes that statement and
  // supplies the error text. A TEMP trigger is seen only by the connection that creates it, so the
  // test relies on db.exec and rename_asset using the same one.
  db.exec("CREATE TEMP TRIGGER refuse_rename BEFORE UPDATE OF store_path ON assets "
          "BEGIN SELECT RAISE(ABORT, 'rename refused'); END;");
  Status s = lib::rename_asset(db.db(), kId, "sunset");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "db: rename refused");
  // By the time the update is refused there may be moved files to undo, so both old paths must
  // exist and both new ones must be gone.
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_TRUE(fs::exists(a.thumb));
  EXPECT_FALSE(fs::exists(a.store.parent_path() / "sunset.png"));
  EXPECT_FALSE(fs::exists(a.thumb.parent_path() / "sunset.jpg"));
  EXPECT_EQ(db.scalar(std::string("SELECT store_path FROM assets WHERE id='") + kId + "'"), a.store.string());
}

// A project with one thread and an asset node for `asset` whose payload has
// (or lacks) the snapshot a node needs once its asset is gone.
void add_node(TestLibrary& db, const std::string& node, const std::string& asset, bool snapshot) {
  // OR IGNORE lets a test add several nodes: later calls find p1 and t1 in place and reuse them.
  // The project comes before the thread that refers to it.
  db.exec("INSERT OR IGNORE INTO projects (id, name, workspace_path, workspace_key, created_at) "
          "VALUES ('p1', 'P', '/w', 'k', 1);"
          "INSERT OR IGNORE INTO creative_threads (id, project_id, title, origin, created_at, updated_at) "
          "VALUES ('t1', 'p1', 'T', 'direct', 1, 1);");
  const std::string payload = snapshot ? R"({"schema_version":1,"snapshot":{"name":"x"}})" : R"({"schema_version":1})";
  db.exec("INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x, y, width, "
          "height, created_at, updated_at) VALUES (" +
          sql_text(node) + ", 'p1', 't1', 'asset', " + sql_text(asset) + ", 'output', " + sql_text(payload) +
          ", 0, 0, 1, 1, 1, 1)");
}

// Deleting an asset keeps its canvas nodes as rows: they lose their asset_id and get a hidden_at
// time. Their payload snapshot is what remains to describe the asset.
TEST(DeleteAsset, RemovesRowFilesAndHidesNodes) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  add_node(db, "n1", kId, true);
  // Hides the first node before the deletion, so the test can tell keeping an existing time from
  // overwriting it.
  db.exec("UPDATE canvas_nodes SET hidden_at = 5 WHERE id = 'n1'");
  add_node(db, "n2", kId, true);
  Status s = lib::delete_asset_record(db.db(), db.paths().root, kId);
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_FALSE(fs::exists(a.store));
  EXPECT_FALSE(fs::exists(a.thumb));
  EXPECT_EQ(db.scalar("SELECT hidden_at FROM canvas_nodes WHERE id='n1'"), "5");  // earlier time kept
  // The helper returns the text "NULL" for an empty column, so being different from it means that
  // a time was set.
  EXPECT_NE(db.scalar("SELECT hidden_at FROM canvas_nodes WHERE id='n2'"), "NULL");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM canvas_nodes WHERE asset_id IS NOT NULL"), 0);
}

TEST(DeleteAsset, UnknownIdSucceeds) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  // Deleting an id that has no row changes nothing and is not an error, so repeating a deletion is
  // harmless.
  EXPECT_TRUE(lib::delete_asset_record(db.db(), db.paths().root, "missing"));
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), 1);
}

TEST(DeleteAsset, ExternalAssetKeepsItsFiles) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "outside.png");
  db.exec(std::string("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('") + kId + "', 'f')");
  // The library's own rows go, including the external_assets entry, but the files belong to a
  // place outside its control and stay on disk.
  ASSERT_TRUE(lib::delete_asset_record(db.db(), db.paths().root, kId));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM external_assets"), 0);
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_TRUE(fs::exists(a.thumb));
}

TEST(DeleteAsset, KeepsFilesThatAnotherRowStillNames) {
  // Each case: how the second row names the deleted asset's stored file.
  for (const char* column : {"store_path", "thumb_path", "origin_path"}) {
    TestLibrary db;
    StoredAsset a = add_stored(db, kId, "photo.png");
    // The loop variable is used as a column name, so the second row refers to the file through a
    // different column in each round. A reference from any of the three is enough to keep the
    // file.
    db.add_named_asset("other", "o", 1, column, sql_text(a.store.string()));
    ASSERT_TRUE(lib::delete_asset_record(db.db(), db.paths().root, kId));
    EXPECT_TRUE(fs::exists(a.store)) << column;
    EXPECT_FALSE(fs::exists(a.thumb)) << column;  // named by nobody else
  }
}

// The refusal comes from the database, as the error kind shows. Files cannot be rolled back like
// rows, so they must still be there when the row's deletion fails.
TEST(DeleteAsset, NodeWithoutSnapshotRefusesAndNothingChanges) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  add_node(db, "n1", kId, false);
  Status s = lib::delete_asset_record(db.db(), db.paths().root, kId);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(db.scalar("SELECT hidden_at FROM canvas_nodes WHERE id='n1'"), "NULL");
  EXPECT_TRUE(fs::exists(a.store));
  EXPECT_TRUE(fs::exists(a.thumb));
}

// Files an asset deletion should remove and leaves, each with why: the same
// guard as a project deletion's, so nothing goes through a link or outside
// the library's store.
TEST(RemoveAssetFiles, OnlyStoreFilesGoAndEveryFileLeftIsNamed) {
  // One row of the table: the path handed to the function and the place where the bytes really are
  // can differ when a link lies between them.
  struct Case {
    std::string name;
    std::string named;  // the path the row names, below the root
    std::string real;   // where its bytes are, below the root ("" for none)
    std::string why;    // the end of the text naming the file left; "" when removed
  };
  const std::vector<Case> cases = {
      {"a stored file", "images/2024/05/a.png", "images/2024/05/a.png", ""},
      {"a file behind a linked store folder", "images/linked/a.png", "images/real/a.png", ": 不删除链接文件"},
      {"a linked file", "images/2024/05/link.png", "images/real/a.png", ": 不删除链接文件"},
      {"a file outside the store", "layers/a.png", "layers/a.png", ": 文件不在中央素材目录内"},
      {"a folder", "images/2024/05", "", ": 不删除目录"},
      {"a stored path that names no file", "images/2024/05/gone.png", "", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    TestLibrary db;
    const fs::path root = db.paths().root;
    // Each round gets the same folders and links on a fresh root. The link to a.png dangles unless
    // the case writes that file, and the folder "images/2024/05" is never empty because it holds
    // the link.
    for (const char* d : {"images/2024/05", "images/real", "layers"}) fs::create_directories(root / d);
    fs::create_directory_symlink(root / "images/real", root / "images/linked");
    fs::create_symlink(root / "images/real/a.png", root / "images/2024/05/link.png");
    if (!c.real.empty()) write_file(root / c.real, "x");
    const fs::path named = root / c.named;
    // The thumbnail names the same file another way: it is one file.
    const auto left = lib::remove_asset_files(root, named.string(), (named.parent_path() / "." / named.filename()).string());
    if (c.why.empty()) {
      EXPECT_TRUE(left.empty()) << c.name;
      EXPECT_FALSE(fs::exists(root / c.real)) << c.name;
    } else {
      if (!c.real.empty()) { EXPECT_TRUE(fs::exists(root / c.real)) << c.name; }
      // Exactly one entry proves that the two spellings were merged; otherwise the same file would
      // be reported twice.
      ASSERT_EQ(left.size(), 1u) << c.name;
      // An entry begins with the path as the row names it, not the resolved one, and ends with the
      // reason. Only both ends are compared, which lets the system's own error text for a missing
      // file fit the same check.
      EXPECT_TRUE(left[0].starts_with(named.string() + ": ") && left[0].ends_with(c.why)) << c.name << ": " << left[0];
    }
  }
}

// The deletion says so when the file it should have removed stays, and the
// row is gone all the same.
TEST(DeleteAsset, AFileLeftBehindMakesTheAnswerSaySo) {
  TestLibrary db;
  StoredAsset a = add_stored(db, kId, "photo.png");
  const fs::path root = db.paths().root;
  fs::create_directories(root / "images/real");
  write_file(root / "images/real/photo.png", "x");
  fs::create_directory_symlink(root / "images/real", root / "images/linked");
  const fs::path linked = root / "images/linked/photo.png";
  // Points the row at a path that passes through the linked folder. The final file is an ordinary
  // one, so it is the folder on the way that makes the deletion leave it.
  db.exec(std::string("UPDATE assets SET store_path = ") + sql_text(linked.string()) + " WHERE id = '" + kId + "'");
  Status s = lib::delete_asset_record(db.db(), db.paths().root, kId);
  // A failure here does not mean that the asset survived: the row is already gone, and the message
  // lists only the files left. A caller must not take it as a reason to keep showing the asset.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "素材已删除，但以下文件未删除：" + linked.string() + ": 不删除链接文件");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(fs::exists(root / "images/real/photo.png"));
  // One file that has to stay does not stop the removal of the other.
  EXPECT_FALSE(fs::exists(a.thumb));
}

TEST(MoveAssets, AllOrNothing) {
  TestLibrary db;
  db.exec("INSERT INTO folders (id, name) VALUES ('f1', 'F1'), ('f2', 'F2')");
  for (const char* id : {"a", "b", "c"}) db.add_named_asset(id, id, 1, "folder_id", "'f1'");
  // The unknown id sits in the middle, so "c" shows that the work goes on after it. The count of 3
  // covers a, b and c.
  std::vector<std::string> ids{"a", "b", "missing", "c"};
  ASSERT_TRUE(lib::move_assets_to_folder(db.db(), ids, "f2"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets WHERE folder_id='f2'"), 3);

  // The folder does not exist, so the foreign key rejects the move, and the three assets stay in
  // f2.
  Status s = lib::move_assets_to_folder(db.db(), ids, "nowhere");
  EXPECT_EQ(error_text(s), "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets WHERE folder_id='f2'"), 3);
  // An empty list succeeds without changing anything.
  EXPECT_TRUE(lib::move_assets_to_folder(db.db(), std::vector<std::string>{}, "f1"));
}

TEST(ProjectsAddAssets, CountsNewMembershipsInOneTransaction) {
  TestLibrary db;
  db.exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('p1','P','/w','k',1)");
  for (const char* id : {"a", "b", "c"}) db.add_named_asset(id, id, 1);
  // The repeated "a" is counted once, so the answer is 2. The next call finds "b" already a member
  // and counts only "c", giving 1.
  auto r = core::projects::add_assets(db.db(), "p1", std::vector<std::string>{"a", "b", "a"});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, 2);
  r = core::projects::add_assets(db.db(), "p1", std::vector<std::string>{"b", "c"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);

  // A missing project gets its own NotFound error, unlike a missing asset below, which shows up as
  // the database's foreign key error.
  r = core::projects::add_assets(db.db(), "p9", std::vector<std::string>{"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::NotFound);
  EXPECT_EQ(r.error().display(), "not found: project p9");

  db.add_named_asset("d", "d", 1);
  // "d" is valid and comes first, so its membership could already be inserted when "unknown"
  // fails. The count of 0 shows that it is rolled back with the rest.
  r = core::projects::add_assets(db.db(), "p1", std::vector<std::string>{"d", "unknown"});
  EXPECT_EQ(error_text(r), "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM project_assets WHERE asset_id='d'"), 0);
}

}  // namespace
}  // namespace lumenarch::testing
