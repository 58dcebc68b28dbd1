// Asset deletion in every mode and the canvas-only switch, through the
// command table on a real library with real files: each case compares the
// whole state afterwards (rows, memberships, nodes, files and their bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/dispatch.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::library {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// The answers are compared as whole strings, so these texts must match the command's wording to
// the last character, including the full-width punctuation.
constexpr std::string_view kNoOrigin = "该素材没有可恢复的原始文件位置，请使用物理删除";
constexpr std::string_view kExternal = "外部原图不由Lumenarch管理，请移除引用";
constexpr std::string_view kNotImage = "仅支持已保存的图片";
constexpr std::string_view kNotOnCanvas = "请先将图片放到当前画布，再调整素材库归属";
constexpr std::string_view kShowExternal = "外部引用请使用「复制到素材库」";

// Gives the body of a failed answer without outer braces: err("not found: asset zz") is "err":"not
// found: asset zz" with both pairs of quotes. The text goes through the JSON writer, so a message
// that itself holds quotes, such as the one about "yes" below, comes out escaped.
std::string err(std::string_view text) { return R"("err":)" + json::to_json_string(std::string(text)); }
// Takes at most one failed id, which is pasted between quotes without escaping, so it has to be a
// plain id. An empty one gives an empty list: outcome(0, 1, 0, "a") ends in "failed_moves":["a"],
// outcome(0, 1, 0) in "failed_moves":[].
std::string outcome(int deleted, int removed, int moved, const std::string& failed = "") {
  return fmt::format(R"("ok":{{"deleted_assets":{},"removed_members":{},"moved_files":{},"failed_moves":[{}]}})",
                     deleted, removed, moved, failed.empty() ? "" : "\"" + failed + "\"");
}

// A library with projects p and q and asset "a": its stored file and
// thumbnail in the library, imported from "src/Downloads/a.png" (the folder
// exists, the file does not), a member of p with the visible node "na".
struct Fixture {
  // Declared before the app, so it is built first and destroyed last: the app holds the library's
  // handle and paths and must be gone before the library is.
  TestLibrary lib;
  TestApp app;

  // The paths and the handle are registered before any call is sent. The source folder exists
  // without a.png in it, so by default a move_out of "a" has a free place to put the stored file
  // back.
  Fixture() {
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(lib.handle());
    lib.add_project("p");
    lib.add_project("q");
    fs::create_directories(base() / "src/Downloads");
    stored("a", origin("a"));
    lib.add_member("p", "a");
    node("na", "p", "a");
  }

  // One level above the library root, so that world() sees both the library's files and the source
  // folder, as "library/..." and "src/...".
  fs::path base() const { return lib.paths().root.parent_path(); }
  std::string origin(const std::string& id) const { return (base() / "src/Downloads" / (id + ".png")).string(); }
  // The name ends in .png whatever extension the row carries; cases that change ext touch only the
  // row.
  std::string image(const std::string& id) const { return (lib.paths().images / (id + ".png")).string(); }
  std::string thumb(const std::string& id) const { return (lib.paths().thumbnails / (id + ".jpg")).string(); }

  // An asset row with its stored file and thumbnail written.
  void stored(const std::string& id, const std::string& origin_path, const std::string& ext = "png") {
    // The bytes name their asset, which lets a comparison tell where a file came from:
    // src/Downloads/a.png holding "stored a" was put back from the library, while "original a" was
    // there all along.
    write_file(image(id), "stored " + id);
    write_file(thumb(id), "thumb " + id);
    lib.exec("INSERT INTO assets (id, name, created_at, ext, origin_path, store_path, thumb_path) VALUES (" +
             sql_text(id) + ", " + sql_text(id) + ", 1, " + sql_text(ext) + ", " + sql_text(origin_path) + ", " +
             sql_text(image(id)) + ", " + sql_text(thumb(id)) + ")");
  }
  // Leaves hidden_at out, so the node starts visible. It adds no membership; a case that wants the
  // asset held by the project must call add_member too.
  void node(const std::string& id, const std::string& project, const std::string& asset) {
    lib.exec("INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, width, height, "
             "created_at, updated_at) VALUES (" + sql_text(id) + ", " + sql_text(project) + ", 'asset', " +
             sql_text(asset) + ", 'reference', '{\"schema_version\":1,\"snapshot\":{}}', 0, 0, 1, 1, 1, 1)");
  }

  // The answer body of a call through the command table.
  std::string call(const std::string& cmd, const std::string& args) {
    // The args must be valid JSON, as the parse result is dereferenced unchecked. A command that
    // is not in the table and one that does not reply give two different texts, neither of which
    // equals an expected answer, so the case fails with a readable difference.
    auto answer = send_call(app, cmd, *json::parse(args));
    return answer ? answer->wait().value_or("<no answer>") : "<not dispatched>";
  }

  // Rows, memberships, nodes and every file below the test folder but the
  // database, sorted.
  std::vector<std::string> world() {
    // A node whose asset was deleted has a null asset_id. In SQL, joining text with null gives
    // null and the whole line would be lost, hence the ifnull: such a node reads "node na -
    // hidden".
    std::vector<std::string> out = column_of(
        lib.db(), "SELECT 'asset ' || id || ' hidden=' || library_hidden FROM assets UNION ALL "
                  "SELECT 'member ' || project_id || '/' || asset_id FROM project_assets UNION ALL "
                  "SELECT 'node ' || id || ' ' || ifnull(asset_id, '-') || ' ' || "
                  "iif(hidden_at IS NULL, 'visible', 'hidden') FROM canvas_nodes");
    for (auto it = fs::recursive_directory_iterator(base()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), base()).string();
      // The prefix also covers the files SQLite keeps beside the database, such as library.db-wal,
      // whose bytes change with ordinary use.
      if (it->path().filename().string().starts_with("library.db")) continue;
      // The link test has to come first: is_regular_file follows links, so a link to a file would
      // be listed as a file and a dangling one would not be listed at all. Folders are left out,
      // so an empty folder appearing or vanishing does not show in a comparison.
      if (it->is_symlink()) out.push_back("link " + rel);
      else if (it->is_regular_file()) out.push_back("file " + rel + "=" + read_file(it->path()));
    }
    // Rows and directory entries come in no fixed order. Expected lists written by hand must
    // therefore be in byte order: asset, file, link, member, node, and by path within the files.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Each entry is an event name and its payload, in the order of emission. The snapshot is compared
// as a whole, so a repeated or additional event fails a case as well.
const std::vector<std::string> kBothEvents = {"projects://changed null", "library://assets-changed null"};

// "a" as the fixture leaves it, with `more` added.
std::vector<std::string> base_world(std::vector<std::string> more = {}) {
  std::vector<std::string> w = {"asset a hidden=0", "file library/images/a.png=stored a",
                                "file library/thumbnails/a.jpg=thumb a", "member p/a", "node na a visible"};
  w.insert(w.end(), more.begin(), more.end());
  std::sort(w.begin(), w.end());
  return w;
}

// One call on a fresh fixture. A null setup leaves the fixture as built. Because an empty world
// stands for "unchanged", a case cannot use it to expect that nothing at all is left.
struct Case {
  std::string what;
  std::function<void(Fixture&)> setup;
  std::string args;
  std::string answer;
  std::vector<std::string> world;  // empty: as before the call
};

void run_cases(const std::string& cmd, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no case sees the rows, files or events of an earlier one.
    Fixture f;
    if (c.setup) c.setup(f);
    // Taken after the setup, so an unchanged world includes what the setup did.
    const std::vector<std::string> before = f.world();
    EXPECT_EQ(f.call(cmd, c.args), c.answer);
    EXPECT_EQ(f.world(), c.world.empty() ? before : c.world);
    // Success is read from the expected answer, not the real one. An "ok" with failed moves or
    // with no change at all still has to announce both events; an "err" has to announce none.
    const bool ok = c.answer.starts_with("\"ok\"");
    EXPECT_EQ(f.app.events_snapshot(), ok ? kBothEvents : std::vector<std::string>{});
  }
}

// Both files of "b" written beside a's; b in project q.
void also_b_in_q(Fixture& f) {
  // Gives b a row, files and a membership but no node, so the expected worlds list no node for it.
  f.stored("b", f.origin("b"));
  f.lib.add_member("q", "b");
}

TEST(DeleteAssetWithMode, KeepAndDelete) {
  // A second holder with its own node shows what is limited to the given project and what reaches
  // all of them.
  auto in_q_too = [](Fixture& f) {
    f.lib.add_member("q", "a");
    f.node("nq", "q", "a");
  };
  // With keep, projectId picks the one membership to drop: for p, "member p/a" goes and na is
  // hidden while nq stays visible. With delete, projectId makes no difference, and the memberships
  // that vanish with the asset are not counted: two are gone, yet removed_members is 0. The mode
  // is checked before the asset, so DELETE on the missing zz answers with the unknown mode, and it
  // is matched exactly, with case and blanks counting.
  run_cases("delete_asset_with_mode", {
      {"keep without a project changes nothing", nullptr, R"({"id":"a","mode":"keep"})", outcome(0, 0, 0), {}},
      {"keep leaves only the given project", in_q_too, R"({"id":"a","mode":"keep","projectId":"p"})",
       outcome(0, 1, 0),
       {"asset a hidden=0", "file library/images/a.png=stored a", "file library/thumbnails/a.jpg=thumb a",
        "member q/a", "node na a hidden", "node nq a visible"}},
      {"keep with a project that does not hold it", nullptr, R"({"id":"a","mode":"keep","projectId":"q"})",
       outcome(0, 0, 0), {}},
      {"delete with a project id deletes it from every project", in_q_too,
       R"({"id":"a","mode":"delete","projectId":"p"})", outcome(1, 0, 0), {"node na - hidden", "node nq - hidden"}},
      {"delete with a project that does not hold it", nullptr, R"({"id":"a","mode":"delete","projectId":"q"})",
       outcome(1, 0, 0), {"node na - hidden"}},
      {"a missing asset", nullptr, R"({"id":"zz","mode":"delete"})", err("not found: asset zz"), {}},
      {"a missing asset kept", nullptr, R"({"id":"zz","mode":"keep"})", err("not found: asset zz"), {}},
      {"a capital letter", nullptr, R"({"id":"a","mode":"Keep"})", err("未知删除模式: Keep"), {}},
      {"a mode with a blank", nullptr, R"({"id":"a","mode":"move_out "})", err("未知删除模式: move_out "), {}},
      {"an unknown mode for a missing asset", nullptr, R"({"id":"zz","mode":"DELETE"})", err("未知删除模式: DELETE"),
       {}},
      {"no mode", nullptr, R"({"id":"a"})",
       err("invalid args `mode` for command `delete_asset_with_mode`: command delete_asset_with_mode missing "
           "required key mode"),
       {}},
  });
}

TEST(DeleteAssetWithMode, MoveOutRefusals) {
  // The path is captured by value because the returned setup runs later, inside run_cases. The
  // update has no WHERE, which is enough while "a" is the only row.
  auto set_origin = [](std::string path) {
    return [path](Fixture& f) { f.lib.exec("UPDATE assets SET origin_path = " + sql_text(path)); };
  };
  const std::string refused = err(kNoOrigin);
  // A refusal comes before any change: each world is empty here, so row, membership, node and
  // files must all stay, even where a projectId is given and dropping just the membership would be
  // possible.
  run_cases("delete_asset_with_mode", {
      {"an external file", [](Fixture& f) { f.lib.exec("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('a', 'fp')"); },
       R"({"id":"a","mode":"move_out"})", err(kExternal), {}},
      {"captured by the browser extension", [](Fixture& f) { f.lib.exec("UPDATE assets SET source = 'extension'"); },
       R"({"id":"a","mode":"move_out"})", refused, {}},
      {"no origin", [](Fixture& f) { f.lib.exec("UPDATE assets SET origin_path = NULL"); },
       R"({"id":"a","mode":"move_out","projectId":"p"})", refused, {}},
      {"the per-user temporary area", set_origin("/private/var/folders/x1/abc/T/lumenarch-upload-7/a.png"),
       R"({"id":"a","mode":"move_out"})", refused, {}},
      {"the per-user area without the private prefix", set_origin("/var/folders/x1/abc/T/lumenarch-dreamina-1/a.png"),
       R"({"id":"a","mode":"move_out"})", refused, {}},
      {"TMP with the cloud prefix in capitals", set_origin("/home/u/TMP/LUMENARCH-CLOUD-3/a.png"),
       R"({"id":"a","mode":"move_out"})", refused, {}},
      {"a backslashed Temp folder", set_origin("C:\\Users\\u\\AppData\\Local\\Temp\\Lumenarch-Upload-9\\a.png"),
       R"({"id":"a","mode":"move_out"})", refused, {}},
      {"a missing asset", nullptr, R"({"id":"zz","mode":"move_out"})", err("not found: asset zz"), {}},
  });
}

// A move_out is refused when the origin lies in one of the application's own upload folders inside
// a temporary area. Both parts are needed: Downloads/lumenarch-upload-1 fails the first,
// /tmp/lumenarch-other-1 the second. Folder names are compared whole, so tmpl is not tmp, and the
// upload prefix matches in capitals or with nothing after it.
TEST(DeleteAssetWithMode, TemporaryFolderTest) {
  struct Path {
    std::string path;
    bool own;
  };
  for (const Path& p : std::vector<Path>{
           {"/tmp/lumenarch-upload-1/a.png", true},
           {"/x/Temp/lumenarch-dreamina-/a.png", true},
           {"/private/var/folders/ab/cd/T/LUMENARCH-CLOUD-2/a.png", true},
           {"/home/u/Downloads/lumenarch-upload-1/a.png", false},
           {"/home/u/T/lumenarch-upload-1/a.png", false},  // a T folder only counts in the per-user area
           {"/tmp/lumenarch-other-1/a.png", false},
           {"/home/u/tmpl/lumenarch-upload-1/a.png", false},
       }) {
    Fixture f;
    f.lib.exec("UPDATE assets SET origin_path = " + sql_text(p.path));
    // Compares "was it refused" with the expected flag. For the other paths the actual outcome is
    // left unchecked, since it depends on which folders exist on the machine running the test.
    EXPECT_EQ(f.call("delete_asset_with_mode", R"({"id":"a","mode":"move_out"})") == err(kNoOrigin), p.own)
        << p.path;
  }
}

TEST(DeleteAssetWithMode, MoveOut) {
  // Bytes that differ from "stored a", so overwriting the original with the stored file would show
  // in the world.
  auto origin_present = [](Fixture& f) { write_file(f.origin("a"), "original a"); };
  // Removes the folder only because it is empty; the fixture does not create the original.
  auto origin_folder_gone = [](Fixture& f) { fs::remove(f.base() / "src/Downloads"); };
  // The row now names the original as its stored file. library/images/a.png stays on disk with no
  // row naming it, which is why the expected worlds still list it after the asset is gone.
  auto store_is_origin = [](Fixture& f) {
    f.lib.exec("UPDATE assets SET store_path = origin_path");
    write_file(f.origin("a"), "original a");
  };
  // The asset is deleted only once a file is certain to be at the origin: one already there counts
  // as 0 moved files, one put back as 1. If neither works, the id is listed as failed and nothing
  // changes. While another project still holds the asset, only the given membership goes and the
  // files stay; the id is then listed as failed if the original is missing, so outcome(0, 1, 0,
  // "a") reports both a removal and a failure.
  run_cases("delete_asset_with_mode", {
      {"the original still exists", origin_present, R"({"id":"a","mode":"move_out"})", outcome(1, 0, 0),
       {"file src/Downloads/a.png=original a", "node na - hidden"}},
      {"the original is gone: the stored file goes back", nullptr, R"({"id":"a","mode":"move_out","projectId":"p"})",
       outcome(1, 0, 1), {"file src/Downloads/a.png=stored a", "node na - hidden"}},
      {"the original and its folder are gone", origin_folder_gone, R"({"id":"a","mode":"move_out"})",
       outcome(0, 0, 0, "a"), {}},
      {"no stored file and no original", [](Fixture& f) { f.lib.exec("UPDATE assets SET store_path = NULL"); },
       R"({"id":"a","mode":"move_out"})", outcome(0, 0, 0, "a"), {}},
      {"another project holds it, the original exists",
       [](Fixture& f) {
         f.lib.add_member("q", "a");
         write_file(f.origin("a"), "original a");
       },
       R"({"id":"a","mode":"move_out","projectId":"p"})", outcome(0, 1, 0),
       {"asset a hidden=0", "file library/images/a.png=stored a", "file library/thumbnails/a.jpg=thumb a",
        "file src/Downloads/a.png=original a", "member q/a", "node na a hidden"}},
      {"another project holds it, the original is gone", [](Fixture& f) { f.lib.add_member("q", "a"); },
       R"({"id":"a","mode":"move_out","projectId":"p"})", outcome(0, 1, 0, "a"),
       {"asset a hidden=0", "file library/images/a.png=stored a", "file library/thumbnails/a.jpg=thumb a",
        "member q/a", "node na a hidden"}},
      {"the stored file is the original", store_is_origin, R"({"id":"a","mode":"move_out"})", outcome(1, 0, 0),
       {"file library/images/a.png=stored a", "file src/Downloads/a.png=original a", "node na - hidden"}},
      {"the stored file is the original, its thumbnail shared",
       [&](Fixture& f) {
         // Row b is pointed at a's thumbnail, so a.jpg has to survive the deletion of a; in the
         // case before, where nothing shares it, it goes. b's own b.jpg is left on disk without a
         // row.
         store_is_origin(f);
         f.stored("b", f.origin("b"));
         f.lib.exec("UPDATE assets SET thumb_path = " + sql_text(f.thumb("a")) + " WHERE id = 'b'");
       },
       R"({"id":"a","mode":"move_out"})", outcome(1, 0, 0),
       {"asset b hidden=0", "file library/images/a.png=stored a", "file library/images/b.png=stored b",
        "file library/thumbnails/a.jpg=thumb a", "file library/thumbnails/b.jpg=thumb b",
        "file src/Downloads/a.png=original a", "node na - hidden"}},
      {"the stored file is the original and missing", [](Fixture& f) {
         // The original is not written here, so both paths name the same absent file and the row
         // has to stay.
         f.lib.exec("UPDATE assets SET store_path = origin_path");
       }, R"({"id":"a","mode":"move_out"})", outcome(0, 0, 0, "a"), {}},
  });
}

// Two rows name one stored file (and one thumbnail): moving one of them out
// copies the file back, and the other row keeps both files.
TEST(DeleteAssetWithMode, ASharedStoredFileIsCopiedBack) {
  // Row b gives up its own files for a's. images/b.png and thumbnails/b.jpg stay on disk with no
  // row naming them, so they appear in each expected world below, even after b is deleted.
  auto shared = [](Fixture& f) {
    also_b_in_q(f);
    f.lib.exec("UPDATE assets SET store_path = " + sql_text(f.image("a")) + ", thumb_path = " +
               sql_text(f.thumb("a")) + " WHERE id = 'b'");
  };
  const std::vector<std::string> b_kept = {"asset b hidden=0", "file library/images/a.png=stored a",
                                           "file library/images/b.png=stored b",
                                           "file library/thumbnails/a.jpg=thumb a",
                                           "file library/thumbnails/b.jpg=thumb b", "member q/b"};
  std::vector<std::string> after = b_kept;
  after.push_back("file src/Downloads/a.png=stored a");
  after.push_back("node na - hidden");
  std::sort(after.begin(), after.end());
  // A copy counts as a moved file too: the file is at the origin and also still in the library for
  // b.
  run_cases("delete_asset_with_mode", {{"move out one of two", shared, R"({"id":"a","mode":"move_out"})",
                                        outcome(1, 0, 1), after}});

  // The other order. Deleting b first must leave the shared files, as a still names them; then a
  // is the last holder, so its move_out empties both places in the library instead of copying.
  Fixture f;
  shared(f);
  EXPECT_EQ(f.call("delete_asset_with_mode", R"({"id":"b","mode":"delete"})"), outcome(1, 0, 0));
  EXPECT_EQ(f.call("delete_asset_with_mode", R"({"id":"a","mode":"move_out"})"), outcome(1, 0, 1));
  EXPECT_EQ(f.world(), (std::vector<std::string>{"file library/images/b.png=stored b",
                                                 "file library/thumbnails/b.jpg=thumb b",
                                                 "file src/Downloads/a.png=stored a", "node na - hidden"}));
}

// Something at the origin that is not a file (a dangling link, a folder) is
// never replaced nor taken for the original, whether the stored file would
// be moved or copied.
TEST(DeleteAssetWithMode, MoveOutNeverReplacesTheDestination) {
  for (const bool shared : {false, true}) {
    for (const bool folder : {false, true}) {
      SCOPED_TRACE(std::string(shared ? "copied" : "moved") + (folder ? " over a folder" : " over a link"));
      Fixture f;
      // Sharing the stored file with b forces the copying path; without b the file would be moved.
      if (shared) {
        f.stored("b", f.origin("b"));
        f.lib.exec("UPDATE assets SET store_path = " + sql_text(f.image("a")) + " WHERE id = 'b'");
      }
      // A file below a.png makes that path a folder. The link points at a file that does not
      // exist, so a check that follows links would find the place free.
      if (folder) write_file(fs::path(f.origin("a")) / "inside.txt", "kept");
      else fs::create_symlink(f.base() / "nowhere.png", f.origin("a"));
      const std::vector<std::string> before = f.world();
      // Must be in place before the call, since the reason for a failed move appears only in the
      // log; the answer carries just the id.
      log::Capture capture;
      EXPECT_EQ(f.call("delete_asset_with_mode", R"({"id":"a","mode":"move_out"})"), outcome(0, 0, 0, "a"));
      EXPECT_EQ(f.world(), before);
      // The origin appears twice, once as the target of the move and once in the error itself.
      EXPECT_TRUE(capture.contains(fmt::format("move asset a back to {} failed: destination exists: {}",
                                               f.origin("a"), f.origin("a"))))
          << fmt::format("{}", fmt::join(capture.lines(), "\n"));
    }
  }
}

// The row deletion fails after the file went back: the file returns to the
// library (a copy of a shared file is taken away again), the row still names
// an existing file, and the database error is the answer.
TEST(DeleteAssetWithMode, AFailedRowDeletionPutsTheFileBack) {
  // Makes SQLite abort the deletion of row a alone, with a message that comes back as "db: kept by
  // test". Other statements still work, so the failure hits after the file step.
  auto refuse_delete = [](Fixture& f) {
    f.lib.exec("CREATE TRIGGER keep_a BEFORE DELETE ON assets WHEN old.id = 'a' "
               "BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
  };
  // The empty worlds are the point: the stored file is back under its old name with its bytes, no
  // copy is left in the source folder, and the membership and the visible node are as before.
  run_cases("delete_asset_with_mode", {
      {"moved", refuse_delete, R"({"id":"a","mode":"move_out"})", err("db: kept by test"), {}},
      {"copied",
       [&](Fixture& f) {
         refuse_delete(f);
         f.stored("b", f.origin("b"));
         f.lib.exec("UPDATE assets SET store_path = " + sql_text(f.image("a")) + " WHERE id = 'b'");
       },
       R"({"id":"a","mode":"move_out"})", err("db: kept by test"), {}},
      {"the stored file is the original", [&](Fixture& f) {
         // Here no file is moved, so undoing must not touch the original either.
         refuse_delete(f);
         f.lib.exec("UPDATE assets SET store_path = origin_path");
         write_file(f.origin("a"), "original a");
       }, R"({"id":"a","mode":"move_out"})", err("db: kept by test"), {}},
  });
}

// Unlike delete_asset_with_mode, an id of no asset is a success that changes nothing, and by the
// rule in run_cases it still announces both events. An external asset loses its row, but its files
// stay on disk.
TEST(DeleteAsset, RowFilesAndNodes) {
  run_cases("delete_asset", {
      {"a stored asset", [](Fixture& f) { also_b_in_q(f); }, R"({"id":"a"})", R"("ok":null)",
       {"asset b hidden=0", "file library/images/b.png=stored b", "file library/thumbnails/b.jpg=thumb b",
        "member q/b", "node na - hidden"}},
      {"an external asset keeps its files",
       [](Fixture& f) { f.lib.exec("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('a', 'fp')"); }, R"({"id":"a"})",
       R"("ok":null)",
       {"file library/images/a.png=stored a", "file library/thumbnails/a.jpg=thumb a", "node na - hidden"}},
      {"an id of no asset", nullptr, R"({"id":"zz"})", R"("ok":null)", {}},
      {"no id", nullptr, R"({})",
       err("invalid args `id` for command `delete_asset`: command delete_asset missing required key id"), {}},
  });
}

TEST(CanvasLibraryVisibility, RefusalsAndChanges) {
  auto set = [](std::string sql) { return [sql](Fixture& f) { f.lib.exec(sql); }; };
  // Two statements in one call. The asset starts hidden, so showing it has something to refuse,
  // and hiding it again is a success that changes nothing.
  auto external = set("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('a', 'fp'); UPDATE assets SET library_hidden = 1");
  const std::string hide = R"({"projectId":"p","assetId":"a","visible":false})";
  const std::string show = R"({"projectId":"p","assetId":"a","visible":true})";
  // Changes the line in place; the list stays sorted because hidden=0 and hidden=1 take the same
  // position among these lines.
  auto with_hidden = [](std::vector<std::string> w) {
    std::replace(w.begin(), w.end(), std::string("asset a hidden=0"), std::string("asset a hidden=1"));
    return w;
  };
  // Hiding needs a saved image, with the extension compared regardless of case and an empty stored
  // path treated like a null one. It also needs the given project to have both a membership and a
  // visible node for the asset; either one alone is refused. An external asset cannot be shown but
  // may be hidden. The extension is not part of world(), so the JPG case can share the expected
  // list of the plain one.
  run_cases("set_canvas_asset_library_visibility", {
      {"hide", nullptr, hide, R"("ok":null)", with_hidden(base_world())},
      {"show", set("UPDATE assets SET library_hidden = 1"), show, R"("ok":null)", base_world()},
      {"hide again", set("UPDATE assets SET library_hidden = 1"), hide, R"("ok":null)", with_hidden(base_world())},
      {"an extension JPG", set("UPDATE assets SET ext = 'JPG'"), hide, R"("ok":null)", with_hidden(base_world())},
      {"a video", set("UPDATE assets SET ext = 'mp4'"), hide, err(kNotImage), {}},
      {"no extension", set("UPDATE assets SET ext = NULL"), hide, err(kNotImage), {}},
      {"no stored file", set("UPDATE assets SET store_path = NULL"), hide, err(kNotImage), {}},
      {"an empty stored path", set("UPDATE assets SET store_path = ''"), hide, err(kNotImage), {}},
      {"a missing asset", nullptr, R"({"projectId":"p","assetId":"zz","visible":false})",
       err("not found: asset zz"), {}},
      {"a hidden node", set("UPDATE canvas_nodes SET hidden_at = 5"), hide, err(kNotOnCanvas), {}},
      {"a node without membership", set("DELETE FROM project_assets"), hide, err(kNotOnCanvas), {}},
      {"a node of another project", nullptr, R"({"projectId":"q","assetId":"a","visible":false})",
       err(kNotOnCanvas), {}},
      {"a member without node", set("DELETE FROM canvas_nodes"), hide, err(kNotOnCanvas), {}},
      {"showing an external asset", external, show, err(kShowExternal), {}},
      {"showing a missing asset", nullptr, R"({"projectId":"p","assetId":"zz","visible":true})",
       err("not found: asset zz"), {}},
      {"hiding an external asset", external, hide, R"("ok":null)", {}},
      {"visible not a boolean", nullptr, R"({"projectId":"p","assetId":"a","visible":"yes"})",
       err("invalid args `visible` for command `set_canvas_asset_library_visibility`: invalid type: string "
           "\"yes\", expected a boolean"),
       {}},
  });
}

}  // namespace
}  // namespace lumenarch::commands::library
