// Workflow templates through the bridge: saves with their revisions and the
// stored rows, the list order, deletes, and exports written whole to ".json"
// files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
using json::Value;
namespace fs = std::filesystem;

const std::string kInvalid = "流程模板格式无效或包含不支持的字段";
const std::string kStaleSave = "模板已被修改，请重新打开模板库";
const std::string kStaleDelete = "模板已被修改或移除，请刷新模板库";

// A valid template `id` read at `revision`.
Value template_doc(const std::string& id, std::uint64_t revision, const std::string& name = "流程") {
  auto v = json::parse(R"({"format":"lumenarch-workflow-template","schemaVersion":2,"id":"","name":"",
    "revision":0,"description":"说明",
    "plan":{"summary":"两步","nodes":[{"id":"writer","kind":"agent"},{"id":"painter","kind":"generation"}],
            "edges":[{"from":"writer","output":"text","to":"painter","input":"text"}]},
    "inputs":[{"id":"photo","label":"照片","type":"image"}],"parameters":[],
    "outputs":[{"id":"poster","label":"海报","node":"painter","port":"image"}]})");
  EXPECT_TRUE(v) << v.error().display();
  v->as_object().insert_or_assign("id", id);
  v->as_object().insert_or_assign("name", name);
  v->as_object().insert_or_assign("revision", revision);
  return std::move(*v);
}

std::string args(std::initializer_list<json::Member> members) { return json::to_string(Value(json::Object(members))); }

std::string save_args(const Value& doc, std::int64_t expected) {
  return args({{"document", doc}, {"expectedRevision", expected}});
}

std::string read_bytes(const fs::path& p) { return read_file(p); }

// A call that carries or reads a document of 32 MB takes seconds on an idle
// machine; a busy one gets ample room.
constexpr auto kBigCall = 180s;

TEST(WorkflowTemplatesE2E, SavesWithRevisionsListsAndDeletes) {
  LibraryApp app;
  ASSERT_TRUE(app.started());

  auto empty = app.call("workflow_templates_list");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.json, "[]");

  // A new template: revision 0 in, revision 1 stored and answered.
  const std::int64_t before = base::time::now_unix_millis();
  auto first = app.call("workflow_template_save", save_args(template_doc("tpl-b", 0), 0));
  const std::int64_t after = base::time::now_unix_millis();
  ASSERT_TRUE(first.ok) << first.error;
  Value expect = template_doc("tpl-b", 1);
  EXPECT_EQ(first.json, json::to_string(expect));
  EXPECT_EQ(column_values(app, "SELECT revision FROM workflow_templates WHERE id='tpl-b'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(app.scalar("SELECT document_json FROM workflow_templates WHERE id='tpl-b'"), json::to_string(expect));
  const std::int64_t stamped = app.count("SELECT updated_at FROM workflow_templates WHERE id='tpl-b'");
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  // The revision read earlier is stale now; the current one saves as 2.
  auto stale = app.call("workflow_template_save", save_args(template_doc("tpl-b", 0, "改名"), 0));
  EXPECT_EQ(stale.error, kStaleSave);
  auto second = app.call("workflow_template_save", save_args(template_doc("tpl-b", 1, "改名"), 1));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.value, template_doc("tpl-b", 2, "改名"));
  EXPECT_EQ(app.scalar("SELECT revision || ' ' || json_extract(document_json,'$.name') FROM workflow_templates"),
            "2 改名");

  // A document that was not read at the revision it names is refused before
  // the database is read: with the table moved aside no database error shows.
  app.sql("ALTER TABLE workflow_templates RENAME TO templates_aside;");
  EXPECT_EQ(app.call("workflow_template_save", save_args(template_doc("tpl-b", 3), 2)).error, kInvalid);
  EXPECT_EQ(app.call("workflow_template_save", save_args(template_doc("tpl-b", 2), 2)).error,
            "db: no such table: workflow_templates");
  app.sql("ALTER TABLE templates_aside RENAME TO workflow_templates;");
  EXPECT_EQ(app.call("workflow_template_save", save_args(template_doc("tpl-b", 1), -1)).error, kInvalid);
  EXPECT_EQ(app.call("workflow_template_save", save_args(Value::object(), 0)).error, kInvalid);
  EXPECT_EQ(app.scalar("SELECT revision FROM workflow_templates"), "2");

  // Listed by time, newest first, equal times by id.
  for (const char* id : {"tpl-c", "tpl-a"}) {
    ASSERT_TRUE(app.call("workflow_template_save", save_args(template_doc(id, 0), 0)).ok);
  }
  app.sql("UPDATE workflow_templates SET updated_at=1000 WHERE id IN ('tpl-a','tpl-c');"
          "UPDATE workflow_templates SET updated_at=999 WHERE id='tpl-b';");
  auto listed = app.call("workflow_templates_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.json, "[" + json::to_string(template_doc("tpl-a", 1)) + "," +
                             json::to_string(template_doc("tpl-c", 1)) + "," +
                             json::to_string(template_doc("tpl-b", 2, "改名")) + "]");
  app.sql("UPDATE workflow_templates SET updated_at=1001 WHERE id='tpl-b';");
  EXPECT_EQ(ids_of(app.call("workflow_templates_list").value), (std::vector<std::string>{"tpl-b", "tpl-a", "tpl-c"}));

  // Deletes name the current revision.
  const Refusal refused[] = {
      {R"({"id":"tpl-b","expectedRevision":1})", kStaleDelete},
      {R"({"id":"tpl-b","expectedRevision":3})", kStaleDelete},
      {R"({"id":"tpl-zzz","expectedRevision":0})", kStaleDelete},
      {R"({"id":"tpl-zzz","expectedRevision":1})", kStaleDelete},
      {R"({"id":"tpl-b"})", "invalid args `expectedRevision` for command `workflow_template_delete`: command "
                            "workflow_template_delete missing required key expectedRevision"},
  };
  expect_refusals(app, "workflow_template_delete", refused);
  EXPECT_EQ(app.count("SELECT count(*) FROM workflow_templates"), 3);
  auto deleted = app.call("workflow_template_delete", R"({"id":"tpl-b","expectedRevision":2})");
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(column_values(app, "SELECT id FROM workflow_templates ORDER BY id"),
            (std::vector<std::string>{"tpl-a", "tpl-c"}));

  // A stored text that is not JSON fails the list as a whole.
  app.sql("INSERT INTO workflow_templates VALUES('bad',1,'{\"id\":',5);");
  auto broken = app.call("workflow_templates_list");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error, "json: " + json::parse("{\"id\":").error().display());
  EXPECT_TRUE(app.take_events().empty());
}

// A template whose compact text is exactly `bytes` long, carried by three
// large images and the description.
Value template_of_bytes(std::size_t bytes, std::uint64_t revision = 0) {
  Value doc = template_doc("big", revision);
  doc.as_object().insert_or_assign("description", "");
  const std::string head = "data:image/png;base64," + base::base64::encode(std::string("\x89PNG\r\n\x1a\n\0", 9));
  auto fill = [&](std::size_t last_chars) {
    json::Array images;
    for (std::size_t chars : {std::size_t{10'600'000}, std::size_t{10'600'000}, last_chars}) {
      images.push_back(Value(json::Object{{"dataUrl", head + std::string(chars, 'A')}}));
    }
    doc.as_object().find("inputs")->as_array()[0].as_object().insert_or_assign(
        "content", Value(json::Object{{"images", Value(std::move(images))}}));
    return json::to_string(doc).size();
  };
  const std::size_t now = fill(10'600'000);
  const std::size_t grown = fill(10'600'000 + (bytes - now - 1000) / 4 * 4);
  doc.as_object().insert_or_assign("description", std::string(bytes - grown, 'd'));
  EXPECT_EQ(json::to_string(doc).size(), bytes);
  return doc;
}

TEST(WorkflowTemplatesE2E, ExportsWholeJsonFiles) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  TempDir out;
  ASSERT_TRUE(app.call("workflow_template_save", save_args(template_doc("tpl-1", 0), 0)).ok);
  const Value stored = template_doc("tpl-1", 1);
  const Value given = template_doc("given", 7, "给定");
  const std::string upper = (out / "x.JSON").string();

  // Arguments, the path and the document, in that order.
  const Refusal refused[] = {
      {args({{"id", "tpl-1"}, {"document", given}, {"path", upper}}), kInvalid},
      {args({{"path", upper}}), kInvalid},
      {args({{"id", nullptr}, {"document", nullptr}, {"path", upper}}), kInvalid},
      {args({{"document", given}, {"path", (out / "x.txt").string()}}), "请选择 .json 流程文件"},
      {args({{"document", given}, {"path", (out / "x.json.bak").string()}}), "请选择 .json 流程文件"},
      {args({{"id", "nope"}, {"path", (out / "x.txt").string()}}), "db: Query returned no rows"},
      {args({{"id", "nope"}, {"path", upper}}), "db: Query returned no rows"},
      {args({{"document", template_doc("", 0)}, {"path", upper}}), kInvalid},
      {args({{"document", given}, {"path", (out / "missing" / "x.json").string()}}),
       "io: No such file or directory (os error 2)"},
      {args({{"document", given}}), "invalid args `path` for command `workflow_template_export`: command "
                                    "workflow_template_export missing required key path"},
  };
  expect_refusals(app, "workflow_template_export", refused);
  EXPECT_TRUE(fs::is_empty(out.path()));

  // A given document goes to the path as it is named, pretty and without a
  // final line break.
  auto exported = app.call("workflow_template_export", args({{"document", given}, {"path", upper}}));
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_EQ(exported.json, "null");
  const std::string pretty = read_bytes(out / "x.JSON");
  EXPECT_EQ(pretty, json::to_pretty_string(given));
  EXPECT_TRUE(pretty.starts_with("{\n  \"description\": \"说明\",\n  \"format\": ")) << pretty;
  EXPECT_TRUE(pretty.ends_with("\n  \"schemaVersion\": 2\n}")) << pretty;
  EXPECT_FALSE(fs::exists(out / "x.JSON.json"));

  // By id: the stored document replaces the earlier file whole.
  ASSERT_TRUE(app.call("workflow_template_export", args({{"id", "tpl-1"}, {"path", upper}})).ok);
  EXPECT_EQ(read_bytes(out / "x.JSON"), json::to_pretty_string(stored));

  // A link planted at the path is replaced, not written through.
  write_file(out / "target.txt", "keep");
  fs::create_symlink(out / "target.txt", out / "link.json");
  ASSERT_TRUE(app.call("workflow_template_export", args({{"id", "tpl-1"}, {"path", (out / "link.json").string()}})).ok);
  EXPECT_FALSE(fs::is_symlink(out / "link.json"));
  EXPECT_EQ(read_bytes(out / "link.json"), json::to_pretty_string(stored));
  EXPECT_EQ(read_bytes(out / "target.txt"), "keep");

  // Over the template's limit: refused, and the earlier file is left as it was.
  const Value big = template_of_bytes(32'000'001);
  auto too_big = app.call("workflow_template_export", args({{"document", big}, {"path", upper}}), kBigCall);
  EXPECT_EQ(too_big.error, "流程数据包超过 32 MB，请减少携带的素材");
  EXPECT_EQ(read_bytes(out / "x.JSON"), json::to_pretty_string(stored));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.json", "target.txt", "x.JSON"}));
  EXPECT_TRUE(app.take_events().empty());
}

// The limit is measured on the stored form everywhere: a save whose stored
// revision would take it over is refused, and what was saved at the limit is
// exported (its indentation not counted) and saved again.
TEST(WorkflowTemplatesE2E, WhatIsSavedAtTheLimitCanBeExportedAndSavedAgain) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  for (std::int64_t r = 0; r < 9; ++r) ASSERT_TRUE(app.call("workflow_template_save", save_args(template_doc("big", r), r)).ok);

  // At revision 9 the stored revision 10 is a byte longer than the document.
  auto over = app.call("workflow_template_save", save_args(template_of_bytes(32'000'000, 9), 9), kBigCall);
  EXPECT_EQ(over.error, "流程数据包超过 32 MB，请减少携带的素材");
  EXPECT_EQ(app.count("SELECT revision FROM workflow_templates WHERE id='big'"), 9);

  auto at_limit = app.call("workflow_template_save", save_args(template_of_bytes(31'999'999, 9), 9), kBigCall);
  ASSERT_TRUE(at_limit.ok) << at_limit.error;
  EXPECT_EQ(app.count("SELECT length(CAST(document_json AS BLOB)) FROM workflow_templates WHERE id='big'"),
            32'000'000);

  TempDir out;
  auto exported =
      app.call("workflow_template_export", args({{"id", "big"}, {"path", (out / "big.json").string()}}), kBigCall);
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_GT(read_bytes(out / "big.json").size(), 32'000'000u);
  auto again = app.call("workflow_template_save", save_args(at_limit.value, 10), kBigCall);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(app.count("SELECT revision FROM workflow_templates WHERE id='big'"), 11);
}

}  // namespace
}  // namespace lumenarch::e2e
