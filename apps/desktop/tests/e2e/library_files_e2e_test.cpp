// Rename, reveal and open through the bridge. Opening and revealing run
// against recording stand-ins for xdg-open and dbus-send: the program starts
// with a PATH that holds only their folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;

// Drives the rename, open and reveal commands of a running app and checks the answer, the queued
// events, the rows and the files on disk. The rename test plants files, points rows at them by SQL
// and sends one asset through a chain of names, so each case starts from the paths the one before
// it left. The other test starts the app on scripted programs, reads their log after a call and
// steers their exit status through files. Events and log lines queue up until taken, so leftovers
// have to be drained before the next check.
TEST(AssetRenameE2E, FileNamesFollowTheNameWithoutReplacingAnything) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  const fs::path dir = app.app_data() / "images" / "2026" / "12";
  const fs::path thumbs = app.app_data() / "thumbnails" / "R1";
  fs::create_directories(dir);
  fs::create_directories(thumbs);
  write_file(dir / "orig.png", "image bytes");
  write_file(thumbs / "orig.jpg", "thumb bytes");
  // No row refers to this file, so a clash with it can only be noticed on disk.
  write_file(dir / "taken.png", "someone else");
  write_file(dir / "same.webp", "thumb is the file");
  // The ids matter to the expected names: a suffix is the first six characters, R1ABCDEFGH giving
  // _R1ABCD, and an unusable name falls back to the whole id.
  app.add_asset({.id = "R1ABCDEFGH", .name = "orig", .created_at = 1});
  app.add_asset({.id = "R2XYZ12345", .name = "same", .created_at = 2});
  app.add_asset({.id = "R3NOFILE00", .name = "nofile", .created_at = 3});
  app.add_asset({.id = "R4EXTERNAL", .name = "outside", .created_at = 4});
  // Four kinds of row: R1 has a file and a separate thumbnail, R2 has one file in both columns, R3
  // has no file, and R4 is listed in external_assets with a path this test never creates.
  app.sql("UPDATE assets SET store_path = '" + (dir / "orig.png").string() + "', thumb_path = '" +
          (thumbs / "orig.jpg").string() + "' WHERE id = 'R1ABCDEFGH';"
          "UPDATE assets SET store_path = '" + (dir / "same.webp").string() + "', thumb_path = '" + (dir / "same.webp").string() +
          "' WHERE id = 'R2XYZ12345';"
          "UPDATE assets SET store_path = NULL WHERE id = 'R3NOFILE00';"
          "UPDATE assets SET store_path = '/elsewhere/outside.png' WHERE id = 'R4EXTERNAL';"
          "INSERT INTO external_assets (asset_id, fingerprint) VALUES ('R4EXTERNAL', 'f');");

  auto store_of = [&](const std::string& id) { return app.scalar("SELECT store_path FROM assets WHERE id = '" + id + "'"); };
  auto thumb_of = [&](const std::string& id) { return app.scalar("SELECT thumb_path FROM assets WHERE id = '" + id + "'"); };
  std::string hundred;
  // Each of these characters takes three bytes in UTF-8, so 100 of them are 300 bytes, more than
  // the 255 that common Linux file systems allow in a name. The expected cut to 64 leaves 192
  // bytes, with room for the extension.
  for (int i = 0; i < 100; ++i) hundred += "画";
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "画";

  // Expected outcome of one rename. The display name is kept exactly as sent, while the stems show
  // what is left of it once it is fit to be a file name.
  struct Case {
    std::string name_json;  // the new name as a JSON string
    std::string display;    // stored as given
    std::string stem;       // of the stored file
    std::string thumb_stem = {};  // of the thumbnail, when it differs
  };
  // Order matters, since every case renames the same asset. Outer spaces and dots go, and each
  // forbidden or control character becomes one underscore, so a/b:c*? gives a_b_c__. Device names
  // get the id suffix whatever their case, even with a dot after them. In the last case the raw
  // string holds a JSON escape and the plain string the real tab it decodes to.
  const std::vector<Case> cases = {
      {R"("  My Pic. ")", "  My Pic. ", "My Pic"},
      {R"("a/b:c*?")", "a/b:c*?", "a_b_c__"},
      {R"("con.final")", "con.final", "con.final_R1ABCD"},
      {R"("Lpt3")", "Lpt3", "Lpt3_R1ABCD"},
      // Taken beside the stored file only; each file is judged in its own folder.
      {R"("taken")", "taken", "taken_R1ABCD", "taken"},
      {R"("")", "", "R1ABCDEFGH"},
      {R"("...")", "...", "R1ABCDEFGH"},
      {"\"" + hundred + "\"", hundred, sixty_four},
      {R"("tab\there")", "tab\there", "tab_here"},
  };
  for (const auto& c : cases) {
    // Read before the call, because the rename overwrites the only record of the old path.
    const std::string old_store = store_of("R1ABCDEFGH");
    auto r = app.call("rename_asset", R"({"id":"R1ABCDEFGH","newName":)" + c.name_json + "}");
    ASSERT_TRUE(r.ok) << c.name_json << ": " << r.error;
    EXPECT_EQ(r.json, "null");
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u) << c.name_json;
    EXPECT_EQ(events[0].name, "library://assets-changed");
    EXPECT_EQ(events[0].payload, R"({"id":"R1ABCDEFGH"})");
    EXPECT_EQ(app.scalar("SELECT name FROM assets WHERE id = 'R1ABCDEFGH'"), c.display);
    EXPECT_EQ(app.scalar("SELECT CAST(name_manual AS TEXT) FROM assets WHERE id = 'R1ABCDEFGH'"), "1");
    // The extension comes from the stored file, not from the new name: con.final becomes
    // con.final_R1ABCD.png.
    EXPECT_EQ(store_of("R1ABCDEFGH"), (dir / (c.stem + ".png")).string()) << c.name_json;
    const std::string thumb_stem = c.thumb_stem.empty() ? c.stem : c.thumb_stem;
    EXPECT_EQ(thumb_of("R1ABCDEFGH"), (thumbs / (thumb_stem + ".jpg")).string()) << c.name_json;
    // Reading the bytes back shows that the files really moved, not just the paths in the row.
    EXPECT_EQ(read_file(dir / (c.stem + ".png")), "image bytes");
    EXPECT_EQ(read_file(thumbs / (thumb_stem + ".jpg")), "thumb bytes");
    // The old path may be gone only if it changed. The empty name and "..." both lead to
    // R1ABCDEFGH, so the second of them leaves the file where it is.
    if (old_store != store_of("R1ABCDEFGH")) {
      EXPECT_FALSE(fs::exists(old_store)) << old_store;
    }
  }
  // A plain rename on Linux silently replaces an existing target, so the neighbour's content is
  // checked as well as the new path.
  EXPECT_EQ(read_file(dir / "taken.png"), "someone else");

  // Targets equal to the current paths: nothing moves, the row and event still come.
  ASSERT_TRUE(app.call("rename_asset", R"({"id":"R1ABCDEFGH","newName":"tab\there"})").ok);
  // The asset's own file does not count as a clash, or an id suffix would appear here.
  EXPECT_EQ(store_of("R1ABCDEFGH"), (dir / "tab_here.png").string());
  EXPECT_EQ(app.take_events().size(), 1u);

  // A thumbnail that is the stored file moves once, with it.
  auto same = app.call("rename_asset", R"({"id":"R2XYZ12345","newName":"Renamed"})");
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(store_of("R2XYZ12345"), (dir / "Renamed.webp").string());
  EXPECT_EQ(thumb_of("R2XYZ12345"), (dir / "Renamed.webp").string());
  EXPECT_EQ(read_file(dir / "Renamed.webp"), "thumb is the file");

  // An external asset keeps its file; only the name changes.
  ASSERT_TRUE(app.call("rename_asset", R"({"id":"R4EXTERNAL","newName":"new/name"})").ok);
  EXPECT_EQ(store_of("R4EXTERNAL"), "/elsewhere/outside.png");
  // No file name is derived for this asset, so the slash stays and needs no replacement.
  EXPECT_EQ(app.scalar("SELECT name FROM assets WHERE id = 'R4EXTERNAL'"), "new/name");
  app.take_events();

  // Refusals and the rollback of a failed update: no event, files back.
  app.sql("CREATE TRIGGER refuse_boom BEFORE UPDATE OF name ON assets WHEN NEW.name = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'rename refused'); END;");
  // "boom" is a usable file name, so only the trigger stops it, at the row update. An asset
  // without a path and an unknown id get the same text.
  const std::vector<Refusal> refusals = {
      {R"({"id":"R1ABCDEFGH","newName":"boom"})", "db: rename refused"},
      {R"({"id":"R3NOFILE00","newName":"x"})", "该素材没有本地文件，无法重命名"},
      {R"({"id":"unknown","newName":"x"})", "该素材没有本地文件，无法重命名"},
      {R"({"id":"R1ABCDEFGH"})",
       "invalid args `newName` for command `rename_asset`: command rename_asset missing required key newName"},
      {R"({"id":"R1ABCDEFGH","newName":7})",
       "invalid args `newName` for command `rename_asset`: invalid type: integer `7`, expected a string"},
  };
  expect_refusals(app, "rename_asset", refusals);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(store_of("R1ABCDEFGH"), (dir / "tab_here.png").string());
  EXPECT_EQ(read_file(dir / "tab_here.png"), "image bytes");
  EXPECT_EQ(read_file(thumbs / "tab_here.jpg"), "thumb bytes");
  // Neither folder may keep anything under the refused name, which would happen if only one of the
  // two moves were undone.
  EXPECT_FALSE(fs::exists(dir / "boom.png"));
  EXPECT_FALSE(fs::exists(thumbs / "boom.jpg"));
  EXPECT_EQ(app.scalar("SELECT name FROM assets WHERE id = 'R1ABCDEFGH'"), "tab\there");
}

// The stand-ins append one line per argument to `log`; dbus-send exits with
// the status written in `dbus-exit`.
struct FakeDesktop {
  // Has to stay the first member: the paths below are initialised from it in declaration order.
  lumenarch::testing::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path log = dir / "calls.log";
  // The statuses live in files so that a test can change them while the app is running.
  fs::path dbus_exit = dir / "dbus-exit";
  fs::path xdg_exit = dir / "xdg-exit";

  // By default no file manager answers (status 1) and opening succeeds (status 0). The empty log
  // lets take() read it before any program has run.
  FakeDesktop() {
    fs::create_directories(bin);
    // The scripts get by with shell builtins such as read and exit, because the PATH they inherit
    // holds no other tools.
    script("xdg-open", "read code < '" + xdg_exit.string() + "'; exit \"$code\"\n");
    script("dbus-send", "read code < '" + dbus_exit.string() + "'; exit \"$code\"\n");
    write_file(dbus_exit, "1\n");
    write_file(xdg_exit, "0\n");
    write_file(log, "");
  }
  // Quoting "$@" keeps an argument with spaces on one line, and an empty argument still leaves a
  // line with nothing after the bar. Both programs append to the same log, so it also shows the
  // order in which they ran.
  void script(const std::string& name, const std::string& tail) {
    write_file(bin / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|%s\\n' '" + name + "' \"$a\" >> '" + log.string() +
                               "'; done\n" + tail);
    ::chmod((bin / name).c_str(), 0755);
  }
  // The calls logged since the last take.
  std::string take() {
    // Call it after the command has answered: the answer depends on the program's exit status, so
    // by then its lines are written.
    std::string s = read_file(log);
    write_file(log, "");
    return s;
  }
};

TEST(OpenRevealE2E, XdgOpenAndTheFileManagerGetAbsolutePaths) {
  // Built before the app, whose environment needs the folder, and therefore destroyed after it.
  FakeDesktop fake;
  LibraryApp app({"PATH=" + fake.bin.string()});
  ASSERT_TRUE(app.started());
  const fs::path files = fake.dir / "my files";
  fs::create_directories(files);
  // The leading dash would read as an option if the path were not absolute, and a comma separates
  // array items in dbus-send's syntax.
  const fs::path pic = files / "-a pic,1.png";
  write_file(pic, "x");
  const std::string dbus_prefix =
      "dbus-send|--session\ndbus-send|--print-reply\ndbus-send|--reply-timeout=5000\n"
      "dbus-send|--dest=org.freedesktop.FileManager1\ndbus-send|/org/freedesktop/FileManager1\n"
      "dbus-send|org.freedesktop.FileManager1.ShowItems\n";
  // Inserts the path without JSON escaping, so it must hold no quotes or backslashes.
  auto args_of = [](const fs::path& p) { return R"({"path":")" + p.string() + "\"}"; };

  auto r = app.call("open_path_with_system", args_of(pic));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(fake.take(), "xdg-open|" + pic.string() + "\n");

  // No file manager on the bus: the parent folder is opened.
  r = app.call("reveal_path_in_explorer", args_of(pic));
  ASSERT_TRUE(r.ok) << r.error;
  // mkdtemp names hold only unreserved characters.
  const std::string uri = "file://" + fake.dir.path().string() + "/my%20files/-a%20pic%2C1.png";
  // The bus is tried first, and its failure leads to xdg-open with the folder, not the picture.
  // The bare "string:" is the empty second argument of ShowItems.
  EXPECT_EQ(fake.take(), dbus_prefix + "dbus-send|array:string:" + uri + "\ndbus-send|string:\nxdg-open|" + files.string() + "\n");

  // A file manager that answers shows the item; nothing is opened.
  write_file(fake.dbus_exit, "0\n");
  r = app.call("reveal_path_in_explorer", args_of(pic));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fake.take(), dbus_prefix + "dbus-send|array:string:" + uri + "\ndbus-send|string:\n");

  // reveal_asset_folder prefers the imported-from file while it exists.
  const fs::path stored = files / "stored.png";
  write_file(stored, "y");
  app.add_asset({.id = "A1", .name = "a", .created_at = 1});
  app.add_asset({.id = "A2", .name = "b", .created_at = 2});
  app.sql("UPDATE assets SET origin_path = '" + pic.string() + "', store_path = '" + stored.string() + "' WHERE id = 'A1';"
          "UPDATE assets SET origin_path = NULL, store_path = '/gone/x.png' WHERE id = 'A2';");
  ASSERT_TRUE(app.call("reveal_asset_folder", R"({"id":"A1"})").ok);
  EXPECT_NE(fake.take().find("array:string:" + uri + "\n"), std::string::npos);
  // With the origin gone, the same asset has to fall back to its stored file.
  fs::remove(pic);
  ASSERT_TRUE(app.call("reveal_asset_folder", R"({"id":"A1"})").ok);
  EXPECT_NE(fake.take().find("array:string:" + uri.substr(0, uri.rfind('/')) + "/stored.png\n"), std::string::npos);

  // Run only at the end, after two more cases are added. A folder counts as a missing file for
  // opening, and A2, whose stored file does not exist, answers like an unknown id.
  std::vector<ErrorCase> refusals = {
      {"reveal_asset_folder", R"({"id":"A2"})", "not found: asset 文件: A2"},
      {"reveal_asset_folder", R"({"id":"none"})", "not found: asset 文件: none"},
      {"open_path_with_system", args_of(files), "文件不存在: " + files.string()},
      {"reveal_path_in_explorer", args_of(pic), "文件不存在: " + pic.string()},
      {"open_path_with_system", R"({})",
       "invalid args `path` for command `open_path_with_system`: command open_path_with_system missing required key path"},
  };
  // Programs that run but find nothing on the desktop to take the request
  // (xdg-open's status 3: no method available).
  write_file(fake.dbus_exit, "1\n");
  write_file(fake.xdg_exit, "3\n");
  // Revealing fails only when both programs do, since a working xdg-open would still open the
  // folder.
  const std::vector<ErrorCase> nothing_answers = {
      {"open_path_with_system", args_of(stored), "打开文件失败: 没有能打开它的程序"},
      {"reveal_path_in_explorer", args_of(stored), "定位文件失败: 没有文件管理器响应"},
      {"reveal_asset_folder", R"({"id":"A1"})", "定位文件失败: 没有文件管理器响应"},
  };
  expect_errors(app, nothing_answers);
  (void)fake.take();
  // Without the programs: the action's failure text with the system's.
  fs::remove(fake.bin / "xdg-open");
  fs::remove(fake.bin / "dbus-send");
  refusals.push_back({"open_path_with_system", args_of(stored), "打开文件失败: No such file or directory (os error 2)"});
  refusals.push_back({"reveal_path_in_explorer", args_of(stored), "定位文件失败: No such file or directory (os error 2)"});
  expect_errors(app, refusals);
  EXPECT_EQ(fake.take(), "");
  // The queue was not taken earlier in this test, so this covers all the calls above.
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
