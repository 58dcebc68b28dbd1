// Through the built program: deletions left staged are settled at start-up,
// and the deletion impact answers with its counts and digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/project_deletion/paths.hpp"
#include "support/desktop_instance.hpp"
#include "support/library_app.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// Each case gets a fresh home. The test lays out by hand what an interrupted deletion leaves
// behind: a library with one project, a file under its staged name and a JSON record naming
// project, operation and files. It then starts the program and reads the outcome from the disk
// alone.
TEST(ProjectDeletionE2E, StartUpSettlesStagedDeletions) {
  // `starts` tells whether the program reaches its listening state, `restored` whether the file is
  // back under its own name afterwards.
  struct Case { std::string name; std::string project; std::string operation; bool starts; bool restored; };
  // The project row decides between restoring and finishing. The refused operation differs by a U,
  // a letter the Crockford base32 alphabet leaves out, while lower-case letters are accepted.
  const Case cases[] = {
      {"project exists: restored", "p", "01J0000000000000000000000A", true, true},
      {"project gone: finished", "gone", "01J0000000000000000000000A", true, false},
      {"lower-case operation", "p", "01j0000000000000000000000a", true, true},
      {"invalid operation", "p", "01J000000000000000000000UA", false, false},
  };
  for (const Case& c : cases) {
    TempDir home;
    const fs::path root = app_data(home.path());
    {
      auto lib = open_library(root);
      ASSERT_TRUE(lib) << lib.error().display();
      // Only project p gets a row, so the record naming "gone" finds no project. The block ends
      // right after this, which destroys the library handle before the program opens the same
      // database.
      exec_sql(*lib->db, "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
                         "VALUES ('p', 'p', '', 'kp', 1)");
    }
    const fs::path file = root / "images/a.png";
    // The name comes from the program's own helper, so the test follows the naming scheme without
    // spelling it out. The original path is never written, so finding a file there later proves it
    // was put back.
    const fs::path staged = core::project_deletion::staged_name(file, c.operation, 0);
    write_file(staged, "image");
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    write_file(root / ".project-deletions" / (c.operation + ".json"),
               "{\"project\":\"" + c.project + "\",\"operation\":\"" + c.operation + "\",\"files\":[\"" +
                   file.string() + "\"]}");
    DesktopInstance inst(home.path(), home / "b.sock");
    if (c.starts) {
      // The disk is checked as soon as this line appears, so settling has to be finished before
      // the bridge listens.
      ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << c.name << "\n" << inst.output();
      // For the finished deletion both this path and the staged one must be absent: the file is
      // gone for good.
      EXPECT_EQ(fs::exists(file), c.restored) << c.name;
      EXPECT_FALSE(fs::exists(staged)) << c.name;
      // The record is removed but the folder stays; is_empty throws if the folder itself is
      // missing.
      EXPECT_TRUE(fs::is_empty(root / ".project-deletions")) << c.name;
    } else {
      // A bad record stops the start with exit code 1 instead of being skipped, and the staged
      // file and record stay as they were.
      EXPECT_EQ(inst.wait_exit(), 1) << c.name;
      EXPECT_NE(inst.output().find("Failed to setup app: 删除恢复记录无效"), std::string::npos) << inst.output();
      EXPECT_TRUE(fs::exists(staged)) << c.name;  // touched nothing
      EXPECT_FALSE(fs::exists(file)) << c.name;
      EXPECT_TRUE(fs::exists(root / ".project-deletions" / (c.operation + ".json"))) << c.name;
    }
  }
  {
    TempDir home;  // no staging folder: none is made
    DesktopInstance inst(home.path(), home / "b.sock");
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
    EXPECT_FALSE(fs::exists(app_data(home.path()) / ".project-deletions"));
  }
}

TEST(ProjectDeletionE2E, DeleteImpactAnswersCountsAndDigest) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  const fs::path img = app.app_data() / "images/a.png";
  const fs::path thumb = app.app_data() / "thumbnails/a.jpg";
  write_file(img, "image");
  write_file(thumb, "thumb");
  app.add_project("p", "p");
  app.add_project("empty", "e");
  // Asset a has two files on disk and b has none, so a gives one exclusive asset with two files
  // and b falls under the unsafe count. The archived thread and the merely queued task are counted
  // too.
  app.sql("INSERT INTO assets (id, name, created_at, store_path, thumb_path) VALUES ('a', 'a', 1, " +
          sql_text(img.string()) + ", " + sql_text(thumb.string()) + ");"
          "INSERT INTO assets (id, name, created_at) VALUES ('b', 'b', 1);"
          "INSERT INTO project_assets VALUES ('p', 'a', 1), ('p', 'b', 1);"
          "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at, archived_at) "
          "VALUES ('t', 'p', 't', 'direct', 1, 1, 5);"
          "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
          "VALUES ('j', 'g', '{}', 'queued', 1, 'p')");
  Answer a = app.call("project_delete_impact", R"({"projectId":"p"})");
  ASSERT_TRUE(a.ok) << a.error;
  const std::string digest = a.value["physical"]["confirmation"].as_string();
  EXPECT_EQ(digest.size(), 64u);
  // The digest is spliced in from the answer and the rest is compared as text, which also pins the
  // order of the keys.
  EXPECT_EQ(a.json, "{\"physical\":{\"exclusive_asset_count\":1,\"exclusive_file_count\":2,\"preserved_shared_count\":0,"
                    "\"preserved_unsafe_count\":1,\"confirmation\":\"" + digest + "\"},\"project_asset_count\":2,"
                    "\"thread_count\":1,\"node_count\":0,\"running_generation_count\":1,\"running_agent_count\":0}");
  EXPECT_EQ(app.call("project_delete_impact", R"({"projectId":"p"})").json, a.json);
  // Content and size stay the same and only the modification time moves, so the digest must cover
  // that time. Two whole seconds show even where file times are coarse.
  fs::last_write_time(img, fs::last_write_time(img) + std::chrono::seconds(2));
  EXPECT_NE(app.call("project_delete_impact", R"({"projectId":"p"})").value["physical"]["confirmation"].as_string(), digest);

  Answer empty = app.call("project_delete_impact", R"({"projectId":"empty"})");
  EXPECT_EQ(empty.value["project_asset_count"].as_unsigned(), 0u);
  EXPECT_NE(empty.value["physical"]["confirmation"].as_string(), digest);
  EXPECT_EQ(app.call("project_delete_impact", R"({"projectId":"nope"})").error, "not found: project nope");
  EXPECT_EQ(app.call("project_delete_impact", "{}").error,
            "invalid args `projectId` for command `project_delete_impact`: command project_delete_impact missing "
            "required key projectId");
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
