// Project commands through the bridge, with real folders: their answers,
// failure texts and events, the canvas they make, and the active project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/write.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;

// The two events project commands announce. Where both are due, the tests expect the project event
// first.
constexpr const char* kProjects = "projects://changed";
constexpr const char* kAssets = "library://assets-changed";

// The events queued so far are exactly `names`, in order, without payload.
void expect_events(LibraryApp& app, const std::vector<std::string>& names, const std::string& context) {
  std::vector<std::string> got;
  // Taking the events empties the queue, so each check covers just what arrived since the previous
  // one.
  for (const Event& e : app.take_events()) {
    got.push_back(e.name);
    EXPECT_EQ(e.payload, "null") << context;
  }
  EXPECT_EQ(got, names) << context;
}

// Going through json::Value leaves the quoting of the path to the JSON writer.
std::string path_args(const fs::path& p) { return args_of({{"workspacePath", json::Value(p.string())}}); }

// The Project JSON of a row as the database holds it now.
std::string project_json(LibraryApp& app, const std::string& id, std::int64_t count) {
  // Each column is read with its own query and comes back as text. Numbers go into the JSON bare,
  // while name and path are encoded as JSON strings. title_source and archived_at are fixed below,
  // so this fits only unarchived projects with a manual title.
  auto col = [&](const char* c) { return app.scalar(fmt::format("SELECT {} FROM projects WHERE id = '{}'", c, id)); };
  return fmt::format(
      R"({{"id":"{}","name":{},"workspace_path":{},"created_at":{},"asset_count":{},"kind":"{}",)"
      R"("title_source":"manual","updated_at":{},"last_opened_at":{},"archived_at":null}})",
      id, json::to_string(json::Value(col("name"))), json::to_string(json::Value(col("workspace_path"))),
      col("created_at"), count, col("kind"), col("updated_at"), col("last_opened_at"));
}

// The create answer for that row.
std::string created_answer(LibraryApp& app, const std::string& id, std::int64_t count) {
  // One count fills asset_count, imported_count and member_count, so this fits only projects where
  // the three agree, such as a first import or a blank project with 0.
  return fmt::format(R"({{"project":{},"imported_count":{},"member_count":{}}})", project_json(app, id, count), count,
                     count);
}

TEST(ProjectCommandsE2E, CreateFromFoldersBlankAndRefresh) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  TempDir work;
  // The stored path is compared with this one as text, and the temporary folder may itself sit
  // behind a symbolic link, so links are resolved first.
  const fs::path shots = fs::canonical(work.path()) / "shots";
  fs::create_directories(shots / "sub");
  const std::string same = fx::png(fx::scene(40, 30, 0));
  write_file(shots / "a.png", same);
  write_file(shots / "sub" / "b.PNG", same);  // byte-identical, capital extension
  write_file(shots / "notes.txt", "not an image");

  // ---- create_project: two identical images are one import and one member.
  auto r = app.call("create_project", path_args(shots));
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value["project"]["id"].as_string();
  EXPECT_EQ(id.size(), 26u);
  // The expected text is built from the row just written, so the id and times need not be known
  // beforehand. That alone would accept a row with wrong contents, hence the checks of single
  // fields that follow.
  EXPECT_EQ(r.json, created_answer(app, id, 1));
  EXPECT_EQ(r.value["project"]["name"].as_string(), "shots");
  EXPECT_EQ(r.value["project"]["workspace_path"].as_string(), shots.string());
  EXPECT_EQ(r.value["project"]["created_at"], r.value["project"]["last_opened_at"]);
  // Both events reach the client ahead of the answer.
  EXPECT_EQ(r.events_before, 2u);
  expect_events(app, {kProjects, kAssets}, "create_project");
  // For a folder project the key is the resolved path. It is unique in the table, which is what
  // refuses a second project on the same folder below.
  EXPECT_EQ(app.scalar("SELECT workspace_key FROM projects WHERE id = '" + id + "'"), shots.string());
  EXPECT_EQ(app.scalar("SELECT draft_json FROM project_canvases WHERE project_id = '" + id + "'"),
            R"({"schema_version":1})");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE project_id = '" + id + "'"), 1);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), 1);

  // ---- refusals, none announced and none writing.
  fs::create_directory_symlink(shots, work.path() / "link");
  write_file(work.path() / "file.png", same);
  // The link and the path through ".." both resolve to the shots folder and clash on its key. The
  // root folder has no last component to take a name from.
  const std::vector<Refusal> refusals = {
      {path_args(work.path() / "link"), "db: UNIQUE constraint failed: projects.workspace_key"},
      {path_args(work.path() / "shots" / ".." / "shots"), "db: UNIQUE constraint failed: projects.workspace_key"},
      {path_args(work.path() / "file.png"), "workspace 必须是文件夹"},
      {path_args("/"), "无法从所选文件夹取得项目名"},
      {path_args(work.path() / "missing"), "io: No such file or directory (os error 2)"},
      {"{}", "invalid args `workspacePath` for command `create_project`: command create_project missing required key "
             "workspacePath"},
  };
  expect_refusals(app, "create_project", refusals);
  expect_events(app, {}, "create_project refusals");
  // Some refusals come only from the database insert, so the row counts show that no half-made
  // project or canvas is left behind.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_canvases"), 1);

  // ---- refresh_project: nothing new still announces both.
  auto same_folder = app.call("refresh_project", args_of({{"projectId", json::Value(id)}}));
  ASSERT_TRUE(same_folder.ok) << same_folder.error;
  EXPECT_EQ(same_folder.json, R"({"added_count":0})");
  expect_events(app, {kProjects, kAssets}, "refresh without change");

  // A different scene gives new bytes, so this is not taken for the image already imported. It
  // also sits in a subfolder, which the refresh has to search as well.
  write_file(shots / "sub" / "new.jpg", fx::jpeg(fx::scene(32, 24, 2), 90));
  auto added = app.call("refresh_project", args_of({{"projectId", json::Value(id)}}));
  ASSERT_TRUE(added.ok) << added.error;
  // Only the new file counts; the two older ones are not reported again.
  EXPECT_EQ(added.json, R"({"added_count":1})");
  expect_events(app, {kProjects, kAssets}, "refresh with a new file");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE project_id = '" + id + "'"), 2);

  // ---- create_blank_project: the name trimmed, or the default name.
  struct Blank {
    std::string name;
    std::string stored;
  };
  std::string blank_id;
  // U+3000 is the ideographic space, so trimming has to go beyond ASCII. A name of nothing but
  // white space ends up the same as an empty one.
  for (const Blank& b : std::vector<Blank>{{"  Mood board\u3000", "Mood board"}, {" \t\n ", "未命名项目"}, {"", "未命名项目"}}) {
    auto made = app.call("create_blank_project", args_of({{"name", json::Value(b.name)}}));
    ASSERT_TRUE(made.ok) << made.error;
    // Keeps the last blank project for the refresh refusal further down.
    blank_id = made.value["project"]["id"].as_string();
    EXPECT_EQ(made.json, created_answer(app, blank_id, 0)) << b.name;
    EXPECT_EQ(made.value["project"]["name"].as_string(), b.stored);
    EXPECT_EQ(made.value["project"]["workspace_path"].as_string(), "");
    EXPECT_EQ(made.value["project"]["kind"].as_string(), "blank");
    // Blank projects all have an empty path, which could not serve as a unique key, so the key is
    // built from the id instead.
    EXPECT_EQ(app.scalar("SELECT workspace_key FROM projects WHERE id = '" + blank_id + "'"), "blank:" + blank_id);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_canvases WHERE project_id = '" + blank_id + "'"), 1);
    // No asset is touched, so the asset event is left out here.
    expect_events(app, {kProjects}, "create_blank_project");
  }

  // ---- refresh refusals.
  const std::vector<Refusal> refresh_refusals = {
      {args_of({{"projectId", json::Value(blank_id)}}), "该项目没有关联的本地文件夹，无法更新"},
      {R"({"projectId":"nope"})", "not found: project nope"},
  };
  expect_refusals(app, "refresh_project", refresh_refusals);
  // The project row survives its folder. The refusal must come from the missing folder and name
  // the path stored in the row.
  fs::remove_all(shots);
  expect_refusals(app, "refresh_project",
                  std::vector<Refusal>{{args_of({{"projectId", json::Value(id)}}),
                                        "项目文件夹不存在或已被移动：" + shots.string()}});
  expect_events(app, {}, "refresh refusals");
}

TEST(ProjectCommandsE2E, ListMembershipAndActiveProject) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  auto empty = app.call("list_projects");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.json, "[]");

  auto first = app.call("create_blank_project", R"({"name":"one"})");
  auto second = app.call("create_blank_project", R"({"name":"two"})");
  ASSERT_TRUE(first.ok && second.ok);
  const std::string p1 = first.value["project"]["id"].as_string();
  const std::string p2 = second.value["project"]["id"].as_string();
  // Written straight to the table with archived_at set, so the listing has an archived row to
  // leave out.
  app.sql("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at, last_opened_at, "
          "archived_at) VALUES ('old', 'old', '', 'k', 1, 1, 1, 5)");
  // Two projects made one after the other may share a timestamp. Fixed values make the order
  // certain, 20 before 10, and give p2 known times for the checks at the end.
  app.sql("UPDATE projects SET last_opened_at = 20 WHERE id = '" + p1 + "'");
  app.sql("UPDATE projects SET last_opened_at = 10, updated_at = 10 WHERE id = '" + p2 + "'");
  // Drops the events of the two creations, so the membership checks see only their own.
  app.take_events();

  // Last opened first; archived projects are left out.
  auto listed = app.call("list_projects");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.json, "[" + project_json(app, p1, 0) + "," + project_json(app, p2, 0) + "]");

  // ---- membership.
  app.add_asset({.id = "a1", .name = "a1", .created_at = 1});
  app.add_asset({.id = "a2", .name = "a2", .created_at = 2});
  // `answer` is the JSON text of a success or the error text of a failure; the loops below choose
  // by a.ok.
  struct Call {
    std::string cmd, args, answer;
    bool announced;
  };
  const std::string p1_ = "\"" + p1 + "\"";
  // The calls build on each other, so their order matters. The repeated a1 counts once, giving 2
  // with a2; adding a1 again gives 0 but is still announced. Adding to an unknown project is
  // refused, while removing from one is a plain 0. The final removal of a1 counts 1, as ghost is
  // no member.
  const std::vector<Call> calls = {
      {"add_assets_to_project", R"({"projectId":)" + p1_ + R"(,"assetIds":["a1","a1","a2"]})", "2", true},
      {"add_assets_to_project", R"({"projectId":)" + p1_ + R"(,"assetIds":["a1"]})", "0", true},
      {"add_assets_to_project", R"({"projectId":)" + p1_ + R"(,"assetIds":[]})", "0", true},
      {"add_assets_to_project", R"({"projectId":"nope","assetIds":["a1"]})", "not found: project nope", false},
      {"add_assets_to_project", R"({"projectId":")" + p2 + R"(","assetIds":["a1","ghost"]})",
       "db: FOREIGN KEY constraint failed", false},
      {"add_assets_to_project", R"({"projectId":)" + p1_ + "}",
       "invalid args `assetIds` for command `add_assets_to_project`: command add_assets_to_project missing "
       "required key assetIds",
       false},
      {"remove_assets_from_project", R"({"projectId":)" + p1_ + R"(,"assetIds":["a1","ghost"]})", "1", true},
      {"remove_assets_from_project", R"({"projectId":"nope","assetIds":["a2"]})", "0", true},
  };
  for (const Call& c : calls) {
    auto a = app.call(c.cmd, c.args);
    EXPECT_EQ(a.ok ? a.json : a.error, c.answer) << c.cmd << " " << c.args;
    expect_events(app, c.announced ? std::vector<std::string>{kProjects, kAssets} : std::vector<std::string>{},
                  c.cmd + " " + c.args);
  }
  // Only a2 in p1 is left. This also shows that the failed call for p2 was undone as a whole: its
  // valid a1 did not stay behind. Removing a member leaves the asset itself alone.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets"), 1);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), 2);

  // ---- set_active_project.
  app.sql("DELETE FROM project_canvases WHERE project_id = '" + p2 + "'");
  // A null project and a missing key are both accepted. p2 comes last, so it is the project opened
  // most recently when the listing is checked.
  const std::vector<Call> active = {
      {"set_active_project", R"({"projectId":null})", "null", false},
      {"set_active_project", "{}", "null", false},
      {"set_active_project", R"({"projectId":"nope"})", "not found: project nope", false},
      {"set_active_project", R"({"projectId":")" + p2 + R"("})", "null", false},
  };
  for (const Call& c : active) {
    auto a = app.call(c.cmd, c.args);
    EXPECT_EQ(a.ok ? a.json : a.error, c.answer) << c.args;
  }
  // Checked once for all four calls, so the `announced` flags of this table are not read.
  expect_events(app, {}, "set_active_project");
  // The canvas was made again; opening moved last_opened_at only.
  EXPECT_EQ(app.scalar("SELECT draft_json FROM project_canvases WHERE project_id = '" + p2 + "'"),
            R"({"schema_version":1})");
  // Both times were set to 10 above; opening puts the current time in one and must leave the
  // other.
  EXPECT_GT(std::stoll(app.scalar("SELECT last_opened_at FROM projects WHERE id = '" + p2 + "'")), 10);
  EXPECT_EQ(app.scalar("SELECT updated_at FROM projects WHERE id = '" + p2 + "'"), "10");
  // Opened last, so listed first.
  EXPECT_EQ(ids_of(app.call("list_projects").value), (std::vector<std::string>{p2, p1}));
}

}  // namespace
}  // namespace lumenarch::e2e
