// Through the built program: deleting a project in both modes, with the
// refusals that leave everything as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/library_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// The first placeholder takes the number of unfinished generations, the second the number of agent
// runs.
constexpr std::string_view kRunning =
    "项目仍有未完成任务（生成 {}，Agent {}），请等待任务终态且已接受结果完成入库后再删除";

// Filling the first placeholder removes it, so the second search finds the next one: running(2, 0)
// gives 2 generations and 0 agents. Both must be present in the text, because replace throws when
// find returns npos.
std::string running(int g, int a) {
  std::string s(kRunning);
  s.replace(s.find("{}"), 2, std::to_string(g));
  s.replace(s.find("{}"), 2, std::to_string(a));
  return s;
}

// An asset row whose stored file and thumbnail exist under the library.
void add_stored(LibraryApp& app, const std::string& id) {
  // The file names are derived from the id, which lets the tests rebuild the paths later without
  // asking the database.
  const fs::path img = app.app_data() / "images" / (id + ".png");
  const fs::path thumb = app.app_data() / "thumbnails" / (id + ".jpg");
  write_file(img, "image " + id);
  write_file(thumb, "thumb " + id);
  app.sql("INSERT INTO assets (id, name, created_at, ext, store_path, thumb_path) VALUES (" + sql_text(id) + ", " +
          sql_text(id) + ", 1, 'png', " + sql_text(img.string()) + ", " + sql_text(thumb.string()) + ")");
}

// Puts an asset on the project's canvas, so a deletion has a dependent row to take along.
void add_node(LibraryApp& app, const std::string& id, const std::string& project, const std::string& asset) {
  app.sql("INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, width, height, created_at, "
          "updated_at) VALUES (" + sql_text(id) + ", " + sql_text(project) + ", 'asset', " + sql_text(asset) +
          ", 'reference', '{\"schema_version\":1}', 0, 0, 1, 1, 1, 1)");
}

// Joins name and payload with a space, so one vector comparison checks the number, order and
// payloads of the events together.
std::vector<std::string> event_names(LibraryApp& app) {
  std::vector<std::string> names;
  for (const Event& e : app.take_events()) names.push_back(e.name + " " + e.payload);
  return names;
}

// A successful deletion in either mode announces exactly these two, in this order.
const std::vector<std::string> kBothEvents = {"projects://changed null", "library://assets-changed null"};

// The keep mode removes the project with its memberships, canvas nodes and threads, while asset
// rows and files stay, including those of the external asset.
TEST(DeleteProjectE2E, KeepRemovesTheProjectAndLeavesAssetsAndFiles) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  app.add_project("p", "p");
  for (const char* id : {"a", "b", "x"}) {
    add_stored(app, id);
    app.add_to_project("p", id);
  }
  // Turns x into an external asset and gives the project a thread.
  app.sql("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('x', 'fp');"
          "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) "
          "VALUES ('t', 'p', 't', 'direct', 1, 1)");
  add_node(app, "n", "p", "a");

  Answer a = app.call("delete_project", R"({"projectId":"p","mode":"keep"})");
  ASSERT_TRUE(a.ok) << a.error;
  // Three assets were added but two members are reported: x, the external one, is left out of both
  // removed_members and preserved_shared.
  EXPECT_EQ(a.json, R"({"cleanup_pending":[],"removed_members":2,"deleted_assets":0,"preserved_shared":2,)"
                    R"("moved_assets":0,"failed_moves":[]})");
  EXPECT_EQ(event_names(app), kBothEvents);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM creative_threads"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), 3);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM external_assets"), 1);
  for (const char* id : {"a", "b", "x"}) {
    EXPECT_TRUE(fs::exists(app.app_data() / "images" / (std::string(id) + ".png"))) << id;
    EXPECT_TRUE(fs::exists(app.app_data() / "thumbnails" / (std::string(id) + ".jpg"))) << id;
  }
  // A second deletion finds no project and is refused, and the next line checks that it announces
  // nothing.
  EXPECT_EQ(app.call("delete_project", R"({"projectId":"p","mode":"keep"})").error, "not found: project p");
  EXPECT_TRUE(app.take_events().empty());
}

TEST(DeleteProjectE2E, RefusalsChangeNothing) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  app.add_project("p", "p");
  add_stored(app, "a");
  app.add_to_project("p", "a");
  // Both rows count as unfinished generations: the queued task is one and the workflow whose run
  // is waiting is the other, hence running(2, 0) below.
  app.sql("INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
          "VALUES ('j', 'g', '{}', 'queued', 1, 'p');"
          R"(INSERT INTO canvas_workflows VALUES ('p', 1, '{"schema_version":1,"run":{"status":"waiting"}}'))");
  // The order of the checks shows here. A wrong mode is reported although work is unfinished, and
  // unfinished work is reported although the confirmation "x" is wrong. Modes are case-sensitive,
  // and an empty one is refused like an unknown one, while a missing key fails earlier as an
  // argument error.
  const Refusal cases[] = {
      {R"({"projectId":"p","mode":"Keep"})", "不支持的项目删除方式"},
      {R"({"projectId":"p","mode":"DELETE_EXCLUSIVE"})", "不支持的项目删除方式"},
      {R"({"projectId":"p","mode":""})", "不支持的项目删除方式"},
      {R"({"projectId":"p","mode":"keep"})", running(2, 0)},
      {R"({"projectId":"p","mode":"delete_exclusive","confirmation":"x"})", running(2, 0)},
      {R"({"projectId":"p"})", "invalid args `mode` for command `delete_project`: command delete_project missing "
                               "required key mode"},
  };
  expect_refusals(app, "delete_project", cases);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets"), 1);
  EXPECT_TRUE(fs::exists(app.app_data() / "images/a.png"));
}

// The confirmation stands for the state of the project's assets and files when it was handed out.
// Once a file changes, a new one has to be fetched before anything is deleted.
TEST(DeleteProjectE2E, DeleteExclusiveNeedsTheCurrentConfirmation) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  app.add_project("p", "p");
  app.add_project("q", "q");
  for (const char* id : {"a", "b", "s"}) {
    add_stored(app, id);
    app.add_to_project("p", id);
  }
  app.add_to_project("q", "s");  // shared: stays
  const fs::path a_img = app.app_data() / "images/a.png";

  const std::string stale = app.call("project_delete_impact", R"({"projectId":"p"})")
                                .value["physical"]["confirmation"].as_string();
  // Moving the time by two whole seconds makes the change visible even where file times are kept
  // only to the second. The content stays the same, so the time alone must make the confirmation
  // stale.
  fs::last_write_time(a_img, fs::last_write_time(a_img) + std::chrono::seconds(2));
  // A missing, null, empty or outdated confirmation all get the same answer, so the caller has one
  // case to handle: open the dialog again.
  const Refusal cases[] = {
      {R"({"projectId":"p","mode":"delete_exclusive"})", "项目素材或文件已变化，请重新打开删除确认"},
      {R"({"projectId":"p","mode":"delete_exclusive","confirmation":null})", "项目素材或文件已变化，请重新打开删除确认"},
      {R"({"projectId":"p","mode":"delete_exclusive","confirmation":""})", "项目素材或文件已变化，请重新打开删除确认"},
      {R"({"projectId":"p","mode":"delete_exclusive","confirmation":")" + stale + "\"}",
       "项目素材或文件已变化，请重新打开删除确认"},
  };
  expect_refusals(app, "delete_project", cases);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), 3);
  EXPECT_TRUE(fs::exists(a_img));

  // Fetched after the refusals, so it also shows that they left the project in a state that can
  // still be deleted.
  const std::string fresh = app.call("project_delete_impact", R"({"projectId":"p"})")
                                .value["physical"]["confirmation"].as_string();
  Answer a = app.call("delete_project",
                      R"({"projectId":"p","mode":"delete_exclusive","confirmation":")" + fresh + "\"}");
  ASSERT_TRUE(a.ok) << a.error;
  // All three memberships go, but only a and b lose their rows and files; s is also in project q
  // and is the one preserved.
  EXPECT_EQ(a.json, R"({"cleanup_pending":[],"removed_members":3,"deleted_assets":2,"preserved_shared":1,)"
                    R"("moved_assets":0,"failed_moves":[]})");
  EXPECT_EQ(event_names(app), kBothEvents);
  EXPECT_EQ(column_values(app, "SELECT id FROM assets"), std::vector<std::string>{"s"});
  EXPECT_EQ(column_values(app, "SELECT id FROM projects"), std::vector<std::string>{"q"});
  for (const char* id : {"a", "b"}) {
    EXPECT_FALSE(fs::exists(app.app_data() / "images" / (std::string(id) + ".png"))) << id;
    EXPECT_FALSE(fs::exists(app.app_data() / "thumbnails" / (std::string(id) + ".jpg"))) << id;
  }
  EXPECT_TRUE(fs::exists(app.app_data() / "images/s.png"));
  EXPECT_TRUE(fs::exists(app.app_data() / "thumbnails/s.jpg"));
  // No file with the deletion marker in its name may stay behind next to the pictures once the
  // call has succeeded.
  for (const fs::path& dir : {app.app_data() / "images", app.app_data() / "thumbnails"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".lumenarch-delete-"), std::string::npos) << e.path();
    }
  }
  // is_empty throws when the path does not exist, so this requires the directory to be there as
  // well as to be empty.
  EXPECT_TRUE(fs::is_empty(app.app_data() / ".project-deletions"));
}

}  // namespace
}  // namespace lumenarch::e2e
