// The canvas workflow document through the bridge: revisions, refusals,
// the stored text and the memberships a save adds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

constexpr const char* kDefault = R"({"nodes":[],"run":null,"schema_version":1})";
constexpr const char* kStale = "工作流已被其他窗口修改，请重新打开项目";

// Keys in no order; the node references a1, a2 and an id the library lacks.
constexpr const char* kDocument =
    R"({"schema_version":1,"zeta":{"b":[1,2.5],"a":"中文"},"nodes":[{"kind":"generation","id":"g1","action":"reuse",)"
    R"("y":1,"x":340.0,"prompt":"画一只猫","provider":"","trigger":false,"outputPorts":[],"inputs":{"image":[)"
    R"({"assetId":"a1"},{"groupId":"gr","assetIds":["a2","missing"]}]},"outputs":{}}],"run":null})";
constexpr const char* kStored =
    R"({"nodes":[{"action":"reuse","id":"g1","inputs":{"image":[{"assetId":"a1"},{"assetIds":["a2","missing"],)"
    R"("groupId":"gr"}]},"kind":"generation","outputPorts":[],"outputs":{},"prompt":"画一只猫","provider":"",)"
    R"("trigger":false,"x":340.0,"y":1}],"run":null,"schema_version":1,"zeta":{"a":"中文","b":[1,2.5]}})";
// Valid, and naming a3, which is not in the project.
constexpr const char* kSecond =
    R"({"schema_version":1,"nodes":[{"id":"g","kind":"skill","action":"layers","x":0,"y":0,"prompt":"",)"
    R"("provider":"","trigger":true,"outputPorts":[],"inputs":{},"outputs":{"o":{"type":"image","assetIds":["a3"]}}}]})";

std::string save_args(std::string_view project, std::int64_t revision, std::string_view document) {
  return R"({"projectId":")" + std::string(project) + R"(","revision":)" + std::to_string(revision) +
         R"(,"document":)" + std::string(document) + "}";
}

TEST(CanvasWorkflowE2E, RevisionsStoredTextAndMemberships) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("p1", "Project");
  for (const char* id : {"a1", "a2", "a3"}) app.add_asset({.id = id, .name = id});
  app.add_to_project("p1", "a2");  // created_at 1

  // Without a row: revision 0 and the default document, for any project id.
  for (const char* project : {"p1", "no-such-project"}) {
    auto got = app.call("canvas_workflow_get", R"({"projectId":")" + std::string(project) + R"("})");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.json, std::string(R"({"revision":0,"document":)") + kDefault + "}");
  }

  const std::time_t before = std::time(nullptr);
  auto first = app.call("canvas_workflow_save", save_args("p1", 0, kDocument));
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.json, "1");
  EXPECT_EQ(app.scalar("SELECT revision || ' ' || document_json FROM canvas_workflows WHERE project_id='p1'"),
            std::string("1 ") + kStored);
  // a1 joins in seconds; a2 keeps its row; the unknown id adds nothing.
  EXPECT_EQ(column_values(app, "SELECT asset_id FROM project_assets WHERE project_id='p1' ORDER BY asset_id"),
            (std::vector<std::string>{"a1", "a2"}));
  const std::int64_t joined = app.count("SELECT created_at FROM project_assets WHERE asset_id='a1'");
  EXPECT_GE(joined, before);
  EXPECT_LE(joined, after);
  EXPECT_EQ(app.scalar("SELECT created_at FROM project_assets WHERE asset_id='a2'"), "1");

  auto read = app.call("canvas_workflow_get", R"({"projectId":"p1"})");
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.json, std::string(R"({"revision":1,"document":)") + kStored + "}");

  // Stale revisions are refused and change nothing, memberships included;
  // a refused document answers its own text whatever revision it names.
  const Refusal refusals[] = {
      {save_args("p1", 0, kSecond), kStale},
      {save_args("p1", 2, kSecond), kStale},
      {save_args("p1", -1, kSecond), kStale},
      {save_args("p1", 0, R"({"schema_version":2,"nodes":[]})"), "工作流数据无效"},
      {save_args("p1", 0, R"({"schema_version":1,"nodes":[{"id":"g","kind":"skill","action":"reuse","x":0,"y":0,)"
                          R"("prompt":"","provider":"","trigger":false,"outputPorts":[],"outputs":{},)"
                          R"("inputs":{"text":[{"nodeId":"g","portId":"o"}]}}]})"),
       "工作流包含循环"},
      {R"({"projectId":"p1","revision":0})",
       "invalid args `document` for command `canvas_workflow_save`: command canvas_workflow_save missing required key "
       "document"},
      {R"({"projectId":"p1","revision":"1","document":{}})",
       "invalid args `revision` for command `canvas_workflow_save`: invalid type: string \"1\", expected i64"},
  };
  expect_refusals(app, "canvas_workflow_save", refusals);
  EXPECT_EQ(app.scalar("SELECT revision || ' ' || document_json FROM canvas_workflows WHERE project_id='p1'"),
            std::string("1 ") + kStored);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE asset_id='a3'"), 0);

  auto second = app.call("canvas_workflow_save", save_args("p1", 1, kSecond));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.json, "2");
  read = app.call("canvas_workflow_get", R"({"projectId":"p1"})");
  EXPECT_EQ(read.value["revision"], json::Value(2));
  EXPECT_EQ(read.value["document"]["nodes"][0]["id"], json::Value("g"));
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1'"), 3);

  // An unknown project: the foreign key refuses, and neither the document
  // nor a membership of an existing asset is left behind.
  for (const char* document : {kDocument, kDefault}) {
    auto ghost = app.call("canvas_workflow_save", save_args("ghost", 0, document));
    EXPECT_FALSE(ghost.ok);
    EXPECT_EQ(ghost.error, "db: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_workflows WHERE project_id='ghost'"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE project_id='ghost'"), 0);

  // The largest revision has no successor: refused, the row kept.
  app.add_project("p2", "Other");
  app.sql(std::string("INSERT INTO canvas_workflows VALUES ('p2', 9223372036854775807, '") + kDefault + "');");
  EXPECT_EQ(app.call("canvas_workflow_save", save_args("p2", INT64_MAX, kDefault)).error, "db: integer overflow");
  EXPECT_EQ(app.scalar("SELECT revision FROM canvas_workflows WHERE project_id='p2'"), "9223372036854775807");

  EXPECT_EQ(app.call("canvas_workflow_get", "{}").error,
            "invalid args `projectId` for command `canvas_workflow_get`: command canvas_workflow_get missing required "
            "key projectId");
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
