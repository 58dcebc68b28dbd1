// Hostile and unusual input to the library commands, through the command
// table as a client would send it: every call answers within a second, with
// a clear error that leaves the library as it was, or with the right record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "base/fs.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"

namespace lumenarch::app {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using lumenarch::testing::ReplyRecorder;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;
using lumenarch::testing::write_file;

// A JSON string literal of `text` (NUL and all).
std::string json_text(std::string_view text) { return json::to_json_string(std::string(text)); }

// Fixture that gives each test its own library folder, migrated database and app, so commands sent
// through `call()` act on real files and rows. Tests then compare `library_state()` before and
// after, or query the database directly.
class LibraryInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = core::library::LibraryPaths::create(dir_ / "library");
    ASSERT_TRUE(p);
    paths_ = *p;
    auto db = db::open_state(paths_.db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::migrate(**db));
    db_ = *db;
    // Commands look up the library's paths and database in the app's state, so both must be
    // registered before the first `call()`. The same database handle stays in `db_`, which lets a
    // test's own SQL see what a command wrote.
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(paths_));
    app_.state().manage(db_);
    // This folder lies beside the library, so source files put here never show up in
    // `library_state()`.
    fs::create_directories(outside());
  }

  void TearDown() override {
    // A reader still waiting on a pipe (the fault this guards against) is
    // let go, so a failing run ends instead of hanging.
    for (const fs::path& fifo : fifos_) {
      // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody is reading, so this
      // cannot hang itself. If a reader is stuck in open, this open releases it, and closing the
      // descriptor then gives it end of file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }

  fs::path outside() const { return dir_ / "outside"; }

  fs::path fifo(const fs::path& p) {
    // A plain blocking open of a FIFO for reading waits until a writer appears, and no test opens
    // one, so a command that opens it carelessly shows up as a missing answer. The path is
    // remembered for `TearDown`.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    fifos_.push_back(p);
    return p;
  }

  // The answer body, or "<no answer within a second>".
  std::string call(const std::string& cmd, const std::string& args) {
    // `args` must be well-formed JSON, because the parse result is used unchecked. Callers
    // therefore splice paths and names in through `json_text`, which escapes quotes and NUL
    // characters.
    auto answer = testing::send_call(app_, cmd, *json::parse(args));
    if (!answer) return "<not dispatched>";
    // A timeout becomes ordinary text that equals no expected answer, so a hanging command fails
    // the comparison instead of blocking the run.
    return answer->wait(std::chrono::seconds(1)).value_or("<no answer within a second>");
  }

  // Every asset row and every file under the library root but the database.
  std::vector<std::string> library_state() {
    // In SQL, joining text with NULL gives NULL, so the two path columns go through `ifnull`;
    // otherwise one missing path would blank the whole row and hide changes in its other columns.
    std::vector<std::string> out = lumenarch::testing::column_of(
        *db_, "SELECT id || '|' || name || '|' || ext || '|' || ifnull(store_path, '') || '|' || "
              "ifnull(thumb_path, '') FROM assets ORDER BY id");
    for (const auto& e : fs::recursive_directory_iterator(paths_.root)) {
      // The prefix also covers SQLite's companion files such as `library.db-wal`, which may come
      // and go without any change to the library's content.
      if (e.path().filename().string().starts_with("library.db")) continue;
      out.push_back(e.path().string());
    }
    // Directory iteration has no fixed order, so sorting is what makes two snapshots comparable
    // with `==`.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Imports a picture through the command and answers its record.
  json::Value import_picture(const fs::path& p, float phase = 0) {
    write_file(p, fx::png(fx::scene(48, 32, phase)));
    const std::string body = call("import_files", R"({"sources":[)" + json_text(p.string()) + "]}");
    // The body is a bare `"ok":...` or `"err":...` member, so braces are added to make it a JSON
    // object. On an error or an empty list the default value is returned, which the tests catch
    // with `is_object()`.
    auto v = json::parse("{" + body + "}");
    EXPECT_TRUE(v && v->find("ok")) << body;
    if (!v || !v->find("ok") || v->find("ok")->as_array().empty()) return json::Value();
    return v->find("ok")->as_array().front();
  }

  // Declared first and so destroyed last, after the app and the database handle that work inside
  // this folder.
  TempDir dir_;
  TestApp app_;
  core::library::LibraryPaths paths_;
  db::DbHandle db_;
  std::vector<fs::path> fifos_;
};

// Builds the body of a failed call in the same bare-member form that `call()` returns, so answers
// can be compared as exact text.
std::string err(std::string_view text) { return R"("err":)" + json_text(text); }

// One picture is imported first, so the snapshots hold a row and files that a misbehaving command
// could damage.
TEST_F(LibraryInput, RefusalsAnswerAtOnceAndLeaveTheLibraryAsItWas) {
  const json::Value kept = import_picture(outside() / "kept.png");
  ASSERT_TRUE(kept.is_object());
  const fs::path pipe = fifo(outside() / "x.png");
  // Both pipes exist before the first snapshot, so this one, inside the library, appears in the
  // state before and after alike.
  const fs::path pipe_inside = fifo(paths_.images / "y.png");
  const fs::path png = outside() / "b.png";
  write_file(png, fx::png(fx::scene(40, 30)));
  // Cut at the NUL, as C functions would, this path names `b.png`, a real picture that would
  // import without trouble. A refusal here therefore has to come from the NUL check and not from a
  // missing file.
  const std::string nul_path = png.string() + std::string(1, '\0') + "/../../c.gif";
  const std::string not_regular = "io: " + std::string(base::fs::kNotRegularFile);
  const std::string nul_error = "a path must not contain a NUL character";

  struct Case {
    std::string what;
    std::string cmd;
    std::string args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a named pipe to import", "import_files", R"({"sources":[)" + json_text(pipe.string()) + "]}",
       err("未导入任何素材：" + pipe.string() + ": " + not_regular)},
      {"a pipe inside the library read as a data URL", "read_image_data_url",
       R"({"path":)" + json_text(pipe_inside.string()) + "}", err(not_regular)},
      {"a pipe to index as an external file", "external_files_index", R"({"path":)" + json_text(pipe.string()) + "}",
       err("请选择 PNG、JPEG、WebP、GIF 或 BMP 图片")},
      {"a pipe to preview", "external_files_preview", R"({"path":)" + json_text(pipe.string()) + "}",
       err("请选择 PNG、JPEG、WebP、GIF 或 BMP 图片")},
      {"a NUL inside an imported path", "import_files", R"({"sources":[)" + json_text(nul_path) + "]}",
       err("invalid args `sources` for command `import_files`: " + nul_error)},
      {"a NUL inside a path to read", "read_image_data_url", R"({"path":)" + json_text(nul_path) + "}",
       err("invalid args `path` for command `read_image_data_url`: " + nul_error)},
      {"a NUL inside a path to index", "external_files_index", R"({"path":)" + json_text(nul_path) + "}",
       err("invalid args `path` for command `external_files_index`: " + nul_error)},
      {"a NUL inside a project's folder", "create_project",
       R"({"workspacePath":)" + json_text(outside().string() + std::string(1, '\0') + "/../x") + "}",
       err("invalid args `workspacePath` for command `create_project`: " + nul_error)},
      {"a NUL before the extension of an export", "workflow_template_export",
       R"({"document":{},"path":)" + json_text((outside() / "evil").string() + std::string(1, '\0') + ".json") + "}",
       err("invalid args `path` for command `workflow_template_export`: " + nul_error)},
  };
  // The snapshot is retaken for each case, so a change is reported against the command that made
  // it and does not spill into later cases.
  for (const Case& c : cases) {
    const auto before = library_state();
    EXPECT_EQ(call(c.cmd, c.args), c.answer) << c.what;
    EXPECT_EQ(library_state(), before) << c.what;
  }
  // `evil` is the name the export would have written had its path been cut at the NUL, before
  // `.json`.
  EXPECT_FALSE(fs::exists(outside() / "evil"));
  EXPECT_EQ(lumenarch::testing::count_of(*db_, "SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(LibraryInput, ARenameToALongNameOfWideCharactersGivesAFileNameThatFits) {
  const json::Value asset = import_picture(outside() / "pic.png");
  ASSERT_TRUE(asset.is_object());
  const std::string id = asset.find("id")->as_string();
  const fs::path old_store = asset.find("store_path")->as_string();

  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";  // 64 x U+1F600, 256 bytes
  // The name is 256 bytes long, one more than a 255-byte file name allows even before the
  // extension, yet the rename must succeed.
  EXPECT_EQ(call("rename_asset", R"({"id":)" + json_text(id) + R"(,"newName":)" + json_text(emoji) + "}"), R"("ok":null)");

  const std::string store = lumenarch::testing::scalar_of(*db_, "SELECT store_path FROM assets WHERE id = '" + id + "'");
  const std::string thumb = lumenarch::testing::scalar_of(*db_, "SELECT thumb_path FROM assets WHERE id = '" + id + "'");
  // The database keeps the full name; only the file names on disk are shortened.
  EXPECT_EQ(lumenarch::testing::scalar_of(*db_, "SELECT name FROM assets WHERE id = '" + id + "'"), emoji);
  // The stem keeps whole characters: 62 of them and the extension fit 255 bytes.
  EXPECT_EQ(fs::path(store), old_store.parent_path() / (emoji.substr(0, 62 * 4) + ".png"));
  // The row and the disk must agree: the file has moved to its new path and nothing stays at the
  // old one.
  EXPECT_TRUE(fs::is_regular_file(store));
  EXPECT_FALSE(fs::exists(old_store));
  EXPECT_EQ(fs::path(thumb).filename(), emoji.substr(0, 62 * 4) + ".jpg");
  EXPECT_TRUE(fs::is_regular_file(thumb));

  // A second asset of the same name takes the id suffix, cut to fit as well.
  const json::Value other = import_picture(outside() / "other.png", 1.5f);
  ASSERT_TRUE(other.is_object());
  const std::string other_id = other.find("id")->as_string();
  EXPECT_EQ(call("rename_asset", R"({"id":)" + json_text(other_id) + R"(,"newName":)" + json_text(emoji) + "}"),
            R"("ok":null)");
  const fs::path second =
      lumenarch::testing::scalar_of(*db_, "SELECT store_path FROM assets WHERE id = '" + other_id + "'");
  // The suffix takes 7 bytes and the extension 4, which leaves 244 for the stem: 61 characters of
  // 4 bytes, exactly 255 in total. A 62nd would make 259.
  EXPECT_EQ(second.filename().string(), emoji.substr(0, 61 * 4) + "_" + other_id.substr(0, 6) + ".png");
  EXPECT_TRUE(fs::is_regular_file(second));
  // The first asset's file is still there, so the second rename did not take over its path.
  EXPECT_TRUE(fs::is_regular_file(store));
}

}  // namespace
}  // namespace lumenarch::app
