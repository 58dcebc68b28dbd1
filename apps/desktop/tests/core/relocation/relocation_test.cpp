// Library relocation on real folders and a real database: the stored-path
// rewrite, the copy with its progress events and refusals, the write gate,
// and the marker-guarded clean-up of the default location.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/relocation/relocation.hpp"
#include "db/migrate.hpp"
#include "db/write_gate.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::relocation {
namespace {

namespace stdfs = std::filesystem;
using testing::error_text;
using testing::TestLibrary;
using testing::write_file;

// Adds quotation marks and escapes nothing, so it suits text without an apostrophe, such as the
// paths used here.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Rows are stored with paths under the old folder, rewritten in one call, and read back. The cases
// pin down what counts as a prefix: whole path components, same case, at the start of the value.
TEST(RewriteStorePaths, TruePrefixWithSeparatorCountingChangedRows) {
  TestLibrary lib;
  const std::string o = "/old/lib", n = "/new/place";
  // before goes into both path columns and after is what both must hold afterwards. Where the two
  // are equal the row must stay as it is.
  struct Case {
    std::string id, before, after;
  } cases[] = {
      {"a1", o + "/images/2026/01/a.png", n + "/images/2026/01/a.png"},
      {"a2", o + "/images", n + "/images"},
      {"a3", o + "/images2/a.png", o + "/images2/a.png"},        // not below the folder
      {"a4", "/OLD/lib/images/a.png", "/OLD/lib/images/a.png"},  // case matters
      {"a5", "/x" + o + "/images/a.png", "/x" + o + "/images/a.png"},  // only at the start
      {"a6", "/old/lib/imag_s/a.png", "/old/lib/imag_s/a.png"},  // no wildcards
      {"a7", o + "/thumbnails/01/a.jpg", n + "/thumbnails/01/a.jpg"},
  };
  for (const auto& c : cases) {
    // One text in two columns lets a single case check the rewrite of store_path and of
    // thumb_path.
    lib.add_asset(c.id, ", store_path, thumb_path", ", " + q(c.before) + ", " + q(c.before));
  }
  // Null paths must neither fail the rewrite nor add to its count.
  lib.add_asset("plain");  // null paths
  // In j1 the string under p starts with the old images folder and changes, t has the path in
  // mid-sentence, and q names the sibling images2. j2 has only such a sibling. In j3 an escaped
  // quotation mark stands before the path, which must not be taken for the opening one.
  lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
           "('j1', 'a1', 'caption', '{\"p\":\"" + o + "/images/a.png\",\"t\":\"see " + o +
           "/images/b.png\",\"q\":\"" + o + "/images2/c.png\"}', 1),"
           "('j2', 'a1', 'caption', '{\"p\":\"" + o + "/images2/x\"}', 1),"
           "('j3', 'a1', 'caption', '{\"e\":\"\\\"" + o + "/images/x\"}', 1)");
  // The path sits in an array here and under no key, and it names the thumbnails folder instead of
  // images.
  lib.exec("INSERT INTO task_queue (id, kind, payload, created_at) VALUES ('t1', 'gen', '[\"" + o +
           "/thumbnails/01/a.jpg\"]', 1)");
  lib.exec("INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, "
           "updated_at) VALUES ('r1', 's', 'a1', 'done', 'end', '{\"in\":[\"" + o + "/images/a.png\"]}', 1, 1)");

  auto conn = lib.db().lock();
  // The new root is passed with a trailing slash, while the expected texts have a single separator
  // after /new/place, so the slash must not be doubled.
  auto changed = rewrite_store_paths(conn.conn(), o, n + "/");
  ASSERT_TRUE(changed) << changed.error().display();
  // a1, a2, a7 change in both columns; j1, t1 and r1 once each.
  EXPECT_EQ(*changed, 3 * 2 + 3);
  for (const auto& c : cases) {
    // Joining the columns with a bar checks both in one query. In SQL a null on either side would
    // make the whole text null, which is why the row "plain" is not among the cases.
    auto sp = conn->query_row("SELECT store_path || '|' || thumb_path FROM assets WHERE id=?1",
                              [](db::Row r) { return r.get_text(0); }, c.id);
    EXPECT_EQ(*sp, c.after + "|" + c.after) << c.id;
  }
  // The SQL is a parameter because the JSON text lies in different tables and columns; the id is
  // bound as ?1.
  auto payload = [&](const char* sql, const char* id) {
    return *conn->query_row(sql, [](db::Row r) { return r.get_text(0); }, id);
  };
  // Of the three strings only p has moved to the new folder, yet the row counts as one change.
  EXPECT_EQ(payload("SELECT payload FROM analyses WHERE id=?1", "j1"),
            "{\"p\":\"" + n + "/images/a.png\",\"t\":\"see " + o + "/images/b.png\",\"q\":\"" + o + "/images2/c.png\"}");
  EXPECT_EQ(payload("SELECT payload FROM analyses WHERE id=?1", "j2"), "{\"p\":\"" + o + "/images2/x\"}");
  // A quotation mark inside a string is not the start of one.
  EXPECT_EQ(payload("SELECT payload FROM analyses WHERE id=?1", "j3"), "{\"e\":\"\\\"" + o + "/images/x\"}");
  EXPECT_EQ(payload("SELECT payload FROM task_queue WHERE id=?1", "t1"), "[\"" + n + "/thumbnails/01/a.jpg\"]");
  EXPECT_EQ(payload("SELECT checkpoint_json FROM local_agent_runs WHERE id=?1", "r1"),
            "{\"in\":[\"" + n + "/images/a.png\"]}");
  // Nothing is left to change.
  EXPECT_EQ(*rewrite_store_paths(conn.conn(), o, n), 0);
}

TEST(MigrateHelpers, AbsolutePathsAndEscapes) {
  // Paths compare element by element, and a trailing slash counts as an empty last element, so
  // this also proves that the slash was dropped.
  EXPECT_EQ(*absolute_lexical("/a//b/./c/"), stdfs::path("/a/b/c"));
  // The ".." stays. If /a were a symbolic link, /a/../b need not be /b, and the text alone cannot
  // tell.
  EXPECT_EQ(*absolute_lexical("/a/../b"), stdfs::path("/a/../b"));
  EXPECT_EQ(*absolute_lexical("rel/x"), stdfs::current_path() / "rel/x");
  // An empty path is an error and does not turn into the current folder.
  EXPECT_TRUE(absolute_lexical("").error().is(AppError::Kind::Io));
  // Quotation marks and backslashes get a backslash in front, as inside a JSON string, while the
  // slashes of the path stay bare.
  EXPECT_EQ(json_escaped("/a \"b\\c\"/d"), "/a \\\"b\\\\c\\\"/d");
  // EACCES is errno 13. The system's own text is kept behind the message that names the problem.
  EXPECT_EQ(error_text(dir_not_writable_error(fail(AppError::io_errno(EACCES)))),
            "目标目录不可写：Permission denied (os error 13)");
}

// A default-location library with stored files, thumbnails and rows.
struct Library {
  TestLibrary lib;
  // Ids count up from IMG1000, and the first `thumbs` images get a thumbnail. fill(120, 100) makes
  // IMG1000 to IMG1119, of which the last 20 have a null thumb_path.
  void fill(int images, int thumbs) {
    for (int i = 0; i < images; ++i) {
      std::string id = "IMG" + std::to_string(1000 + i);
      // Odd numbers go to folder 01 and even ones to 02, so IMG1001 lies in images/2026/01. Later
      // tests spell out that path.
      stdfs::path p = lib.paths().images / "2026" / (i % 2 ? "01" : "02") / (id + ".png");
      stdfs::create_directories(p.parent_path());
      // The id is part of the content, so a test can tell that a path leads to the right file and
      // not merely to some file.
      write_file(p, "image " + id);
      std::string thumb;
      if (i < thumbs) {
        stdfs::path t = lib.paths().thumbnails / "IM" / (id + ".jpg");
        stdfs::create_directories(t.parent_path());
        write_file(t, "thumb " + id);
        thumb = t.string();
      }
      // NULL has to go in bare; in quotation marks it would be stored as a four-letter path.
      lib.add_asset(id, ", store_path, thumb_path",
                    ", " + q(p.string()) + ", " + (thumb.empty() ? std::string("NULL") : q(thumb)));
    }
  }
};

// Flattens events to text such as "copy 50/120", so that a whole sequence can be compared, and
// printed on failure, in one go.
std::vector<std::string> texts(const std::vector<MigrateProgress>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.stage + " " + std::to_string(e.done) + "/" + std::to_string(e.total));
  return out;
}

// The counts are picked for the progress steps. Copying reports after 50 files and at the end, so
// 120 images give 50, 100 and 120, while 100 thumbnails give 50 and 100 with no second closing
// event.
TEST(RelocateLibrary, CopiesWithProgressAndRewritesTheCopy) {
  Library l;
  l.fill(120, 100);
  testing::TempDir dest;
  std::vector<MigrateProgress> events;
  // The destination does not exist, has two missing levels and ends in a slash. The returned path
  // must come without that slash.
  auto moved = relocate_library(l.lib.paths(), (dest / "new/lib/").string(), l.lib.db(),
                                [&](const MigrateProgress& p) { events.push_back(p); });
  ASSERT_TRUE(moved) << moved.error().display();
  stdfs::path root = dest / "new/lib";
  EXPECT_EQ(*moved, root.string());
  // No layers folder: no event for it and none made.
  EXPECT_EQ(texts(events), (std::vector<std::string>{"images 0/0", "copy 50/120", "copy 100/120", "copy 120/120",
                                                     "thumbnails 0/0", "copy 50/100", "copy 100/100", "db 0/0"}));
  EXPECT_FALSE(stdfs::exists(root / "layers"));
  // The probe files that test whether the folder can be written must be gone after the move.
  for (auto& e : stdfs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".lumenarch-write-probe-"));
  }

  auto copy = db::open_state(root / "library.db");
  ASSERT_TRUE(copy);
  auto conn = (*copy)->lock();
  EXPECT_EQ(*db::user_version(conn.conn()), db::kLatestVersion);
  // Counts rows that do not point below the new root. The 20 rows without a thumbnail are not
  // counted: NULL NOT LIKE gives null, and false OR null is not true.
  auto bad = conn->query_row(
      "SELECT count(*) FROM assets WHERE store_path NOT LIKE ?1 || '/images/%' OR thumb_path NOT LIKE ?1 || '/thumbnails/%'",
      [](db::Row r) { return r.get_i64(0); }, root.string());
  EXPECT_EQ(*bad, 0);
  auto sample = conn->query_row("SELECT store_path FROM assets WHERE id='IMG1001'", [](db::Row r) { return r.get_text(0); });
  // Reads through the path stored in the copy, which ties the rewritten row to the copied file.
  EXPECT_EQ(testing::read_file(*sample), "image IMG1001");
  // The library in use is unchanged.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE store_path LIKE '" + l.lib.paths().images.string() + "/%'"),
            120);
}

TEST(RelocateLibrary, TheMovedDatabaseIsOwnerOnlyInAFolderOthersMayRead) {
  Library l;
  l.fill(1, 1);
  testing::TempDir dest;
  const stdfs::path root = dest / "shared";
  stdfs::create_directories(root);
  // The mode is set outright, because the one given at creation depends on the umask.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // Under this mask a file created in the usual way gets 0644 (0666 less 022), so the 0600
  // expected below must be set on purpose. The umask belongs to the whole process and is put back
  // once the open has made its files.
  const mode_t was = ::umask(022);
  auto mode_of = [&](const char* name) {
    struct stat st {};
    // A missing file gives -1, which cannot match a mode, so the checks also prove that the file
    // is there.
    return ::stat((root / name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  auto moved = relocate_library(l.lib.paths(), root.string(), l.lib.db(), [](const MigrateProgress&) {});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(mode_of("library.db"), 0600);  // as the copy made it, before any open
  auto copy = db::open_state(root / "library.db");
  ::umask(was);
  ASSERT_TRUE(copy);
  // copy must still be open at this point: SQLite removes the -wal and -shm files when the last
  // connection closes.
  for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) EXPECT_EQ(mode_of(name), 0600) << name;
}

// Runs one library through destinations that must be turned down with an exact message, then
// through a move with an unfinished project deletion in the source.
TEST(RelocateLibrary, Refusals) {
  Library l;
  l.fill(3, 3);
  const stdfs::path root = l.lib.paths().root;
  testing::TempDir dest;
  stdfs::create_directories(dest / "taken");
  // An empty file is enough; the refusal rests on the name library.db being there and not on its
  // content.
  write_file(dest / "taken/library.db", "");
  // The refusal lists up to three names in sorted order, so b.jpg written first still comes
  // second. photos has three entries and shows them all, the folder notes as one; crowded has
  // four, shows 1, 2 and 3 and adds the total.
  for (const char* name : {"photos/b.jpg", "photos/a.jpg", "photos/notes/x.txt", "crowded/1", "crowded/2", "crowded/3", "crowded/4"})
    write_file(dest / name, "x");
  struct Case {
    std::string to, expect;
  } cases[] = {
      {root.string() + "/", "新位置与当前素材库相同"},
      {(root / "." / "").string(), "新位置与当前素材库相同"},
      {(root / "inner").string(), "新位置不能是当前素材库的子目录或父目录"},
      {root.parent_path().string(), "新位置不能是当前素材库的子目录或父目录"},
      {(dest / "taken").string(), "目标目录已包含素材库（library.db 已存在）"},
      {"", "请填写新位置：素材库要搬到的文件夹路径为空"},
      {"  ", "请填写新位置：素材库要搬到的文件夹路径为空"},
      {"relative/dir", "新位置必须是以 / 开头的完整路径：“relative/dir”是相对路径，无法确定它在哪个文件夹"},
      {"./lib", "新位置必须是以 / 开头的完整路径：“./lib”是相对路径，无法确定它在哪个文件夹"},
      {(dest / "photos").string(), "目标文件夹不是空的（其中有 a.jpg、b.jpg、notes），素材库会与这些文件混在一起；请选择一个空文件夹"},
      {(dest / "crowded").string(), "目标文件夹不是空的（其中有 1、2、3 等 4 项），素材库会与这些文件混在一起；请选择一个空文件夹"},
  };
  for (const auto& c : cases) {
    std::vector<MigrateProgress> events;
    EXPECT_EQ(error_text(relocate_library(l.lib.paths(), c.to, l.lib.db(), [&](auto& p) { events.push_back(p); })),
              c.expect)
        << c.to;
    // No event means that the refusal came before the first copying step.
    EXPECT_TRUE(events.empty()) << c.to;
  }
  // Still zero bytes, so the database already there was not written over.
  EXPECT_EQ(stdfs::file_size(dest / "taken/library.db"), 0u);
  // Nothing was put beside what a refused folder held.
  EXPECT_FALSE(stdfs::exists(dest / "photos/images"));
  EXPECT_FALSE(stdfs::exists(dest / "crowded/library.db"));
  // The relative destination must not have been created below the current folder either.
  EXPECT_FALSE(stdfs::exists(stdfs::current_path() / "relative"));

  // A project deletion still staged is settled first (its project is gone,
  // so its staged copy goes), and the move goes on.
  const std::string op = "01J0000000000000000000000A";
  write_file(root / ("images/.lumenarch-delete-" + op + "-0"), "staged");
  // The operation id links this record to the staged file above. The library has no project called
  // "gone", which is what makes the recovery drop the staged copy.
  write_file(root / (".project-deletions/" + op + ".json"),
             "{\"project\":\"gone\",\"operation\":\"" + op + "\",\"files\":[\"" + (root / "images/x.png").string() +
                 "\"]}");
  // A null progress callback is allowed, and "<ok>" is what error_text gives for success.
  EXPECT_EQ(error_text(relocate_library(l.lib.paths(), (dest / "a").string(), l.lib.db(), nullptr)), "<ok>");
  EXPECT_FALSE(stdfs::exists(root / ("images/.lumenarch-delete-" + op + "-0")));
  // The staged file must be gone from the source before the copying starts, or it would turn up in
  // the new library.
  EXPECT_FALSE(stdfs::exists(dest / ("a/images/.lumenarch-delete-" + op + "-0")));

  // Anything the recovery leaves there refuses the move.
  write_file(root / ".project-deletions/p1/manifest", "x");
  EXPECT_EQ(error_text(relocate_library(l.lib.paths(), (dest / "b").string(), l.lib.db(), nullptr)),
            "项目删除尚未完成，请稍后再迁移素材库");
  // The refusal comes before the database is copied.
  EXPECT_FALSE(stdfs::exists(dest / "b/library.db"));
}

// Takes one gate through its states: open with a write inside, closing, closed, open again after
// the closure is dropped, and closed for good after finish(). Refused callers get a different
// message for relocating, busy and relocated.
TEST(WriteGate, ClosingWaitsForWritesInFlightAndRefusesNewOnes) {
  db::WriteGate gate;
  // The pass stands for a running write. The gate counts the write as ended when the pass is
  // destroyed.
  auto pass = gate.enter();
  ASSERT_TRUE(pass);
  std::atomic<bool> closed{false};
  // An optional, because the closure is made on the other thread and has to be destroyed at a
  // chosen moment by reset().
  std::optional<Result<db::Closure>> closure;
  std::thread relocation([&] {
    closure.emplace(gate.close_for_relocation());
    closed = true;
  });
  // The refusal checked below needs the other thread to be waiting at the gate by then, since
  // entering is possible until the closing begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);  // the write in flight ends first
  EXPECT_EQ(error_text(gate.enter()), db::kRelocatingMessage);
  { auto done = std::move(*pass); }
  // The pass was moved into a local that died at the end of its own block. Without that the other
  // thread would still be waiting and this join would hang.
  relocation.join();
  ASSERT_TRUE(closed && *closure);
  // A second relocation is told that the gate is busy, while a write in the same state hears that
  // a relocation is running.
  EXPECT_EQ(error_text(gate.close_for_relocation()), db::kBusyMessage);
  closure.reset();  // a failed move opens the gate again
  EXPECT_TRUE(gate.enter());
  auto again = gate.close_for_relocation();
  ASSERT_TRUE(again);
  again->finish();  // a finished move keeps it closed
  EXPECT_EQ(error_text(gate.enter()), db::kRelocatedMessage);
  EXPECT_EQ(error_text(gate.close_for_relocation()), db::kRelocatedMessage);
}

// The default location holds the old library; `moved` the relocated copy.
struct AfterMove {
  Library old;
  testing::TempDir dest;
  stdfs::path moved;
  // Declared last and so destroyed first: the handle on the moved database goes before the
  // temporary folder that holds it.
  db::DbHandle db;
  AfterMove() {
    old.fill(5, 5);
    // The layers folder and settings.json are not made by fill. The first is one of the entries
    // the clean-up takes away, the second must survive it.
    stdfs::create_directories(old.lib.paths().root / "layers");
    write_file(old.lib.paths().root / "settings.json", "{}");
    auto r = relocate_library(old.lib.paths(), (dest / "moved").string(), old.lib.db(), nullptr);
    // Throws because the ASSERT macros cannot be used in a constructor.
    if (!r) throw std::runtime_error(r.error().display());
    moved = *r;
    db = *db::open_state(moved / "library.db");
  }
  const stdfs::path& def() const { return old.lib.paths().root; }
  // Looks at a sample of the old entries; a clean-up that went ahead would have taken all three.
  bool old_files_present() const {
    return stdfs::exists(def() / "images") && stdfs::exists(def() / "layers") && stdfs::exists(def() / "library.db");
  }
};

// Sets up one obstacle after another and undoes it before the next, so that each refusal has a
// single cause. The last check shows that nothing else stood in the way.
TEST(DefaultLocationCleanup, OnlyAfterARecordedFinishedRelocation) {
  AfterMove m;
  // library_root set by hand: no record, nothing removed.
  remove_default_location_files(*m.db, m.def(), m.moved);
  EXPECT_TRUE(m.old_files_present());
  // A record of another move: nothing removed.
  ASSERT_TRUE(write_relocation_marker(m.def(), m.def(), m.dest / "elsewhere"));
  // The record names another destination than the root in use, so it does not vouch for this move.
  remove_default_location_files(*m.db, m.def(), m.moved);
  EXPECT_TRUE(m.old_files_present());

  // From here on the record matches, and the refusals below come from the state of the moved
  // library.
  ASSERT_TRUE(write_relocation_marker(m.def(), m.def(), m.moved));
  // A stored file missing from the new root: the old files stay.
  auto sql = [&](const std::string& text) {
    // The lock ends with each call, before cleanup_refusal is handed the same database.
    auto conn = m.db->lock();
    ASSERT_TRUE(conn->execute_batch(text));
  };
  auto one = m.db->lock()->query_row("SELECT store_path FROM assets WHERE id='IMG1002'", [](db::Row r) { return r.get_text(0); });
  // The row stays and its file goes: the old location might now hold the last copy of that image.
  stdfs::rename(*one, *one + ".away");
  EXPECT_TRUE(cleanup_refusal(*m.db, m.def(), m.moved).has_value());
  remove_default_location_files(*m.db, m.def(), m.moved);
  EXPECT_TRUE(m.old_files_present());
  stdfs::rename(*one + ".away", *one);
  // A row still naming the default location: the old files stay.
  auto old_path = (m.def() / "images/2026/01/IMG1001.png").string();
  // The path leads to a file that exists, so existence alone is not enough; a stored path must not
  // point into the folder about to be emptied.
  sql("UPDATE assets SET thumb_path='" + old_path + "' WHERE id='IMG1003'");
  EXPECT_TRUE(cleanup_refusal(*m.db, m.def(), m.moved).has_value());
  sql("UPDATE assets SET thumb_path=NULL WHERE id='IMG1003'");
  // A database behind the latest version: the old files stay.
  sql("PRAGMA user_version = 35");
  EXPECT_TRUE(cleanup_refusal(*m.db, m.def(), m.moved).has_value());
  // 36 has to be the latest version for the final check to pass, so this number and the 35 above
  // move along with each new migration.
  sql("PRAGMA user_version = 36");

  // Asks for the verdict without removing anything; the removal has its own test below.
  EXPECT_FALSE(cleanup_refusal(*m.db, m.def(), m.moved).has_value());
}

TEST(DefaultLocationCleanup, RemovesTheSixEntriesAndTheRecordOnly) {
  AfterMove m;
  ASSERT_TRUE(write_relocation_marker(m.def(), m.def(), m.moved));
  write_file(m.def() / "library.db-wal", "");
  remove_default_location_files(*m.db, m.def(), m.moved);
  for (const char* gone : {"images", "layers", "thumbnails", "library.db", "library.db-wal", "library.db-shm",
                           "library-relocated.json"}) {
    // symlink_status does not follow links, so a dangling link left behind would still count as
    // present.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(m.def() / gone))) << gone;
  }
  // The folder is also the app's data folder, so what does not belong to the library has to stay.
  EXPECT_TRUE(stdfs::exists(m.def() / "settings.json"));
  EXPECT_TRUE(stdfs::exists(m.moved / "images/2026/01/IMG1001.png"));
}

// The root in use lies inside the old library, at its images folder. Removing that entry would
// delete the live library, so it is kept whole while the others still go.
TEST(DefaultLocationCleanup, KeepsAFolderThatHoldsTheRootInUse) {
  TestLibrary def;  // the app data folder with a library
  write_file(def.paths().images / "keep.txt", "x");
  stdfs::path root = def.paths().root / "images";  // library_root names a folder called images
  auto paths = core::library::LibraryPaths::create(root);
  ASSERT_TRUE(paths);
  auto db = db::open_state(paths->db_path);
  // The order matters: the handle is dereferenced for the migration only if the open succeeded.
  ASSERT_TRUE(db && db::migrate(**db));
  ASSERT_TRUE(write_relocation_marker(def.paths().root, def.paths().root, root));
  remove_default_location_files(**db, def.paths().root, root);
  EXPECT_TRUE(stdfs::exists(def.paths().images / "keep.txt"));
  // Keeping one folder does not stop the clean-up of the remaining entries.
  EXPECT_FALSE(stdfs::exists(def.paths().thumbnails));
  EXPECT_FALSE(stdfs::exists(def.paths().db_path));
}

}  // namespace
}  // namespace lumenarch::core::relocation
