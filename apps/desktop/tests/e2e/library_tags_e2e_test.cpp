// Tags through the bridge: the manual editor with its name cleaning,
// refusals and classification examples, an asset's tags and the counts.
#include <gtest/gtest.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Rows of a one-column query, as texts joined by ",".
std::string column(LibraryApp& app, const std::string& sql) {
  std::string out;
  for (const auto& v : column_values(app, sql)) out += (out.empty() ? "" : ",") + v;
  return out;
}

std::string revision(LibraryApp& app) {
  return column(app, "SELECT CAST(revision AS TEXT) FROM local_classification_state WHERE id = 1");
}

TEST(TagCommandsE2E, ManualTagsCleanedRefusedAndRecordedAsExamples) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_asset({.id = "a1", .name = "one", .created_at = 10});
  app.add_asset({.id = "a2", .name = "two", .created_at = 20});
  app.add_asset({.id = "hid", .name = "hidden", .created_at = 30, .hidden = true});
  app.sql("DELETE FROM tags");
  const std::string rev0 = revision(app);

  // Surrounding blanks and leading "#" go; a name that differs only in them,
  // or in ASCII letter case, is the same tag.
  auto set = app.call("set_asset_tags", R"({"assetId":"a1","names":["  #Cat ","cat","##  Cat","狗"],"source":"manual"})");
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.json, "null");
  auto events = app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "library://assets-changed");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(column(app, "SELECT name FROM tags ORDER BY name"), "Cat,狗");
  auto tags = app.call("list_asset_tags", R"({"assetId":"a1"})");
  EXPECT_EQ(tags.json, R"([{"name":"Cat","source":"manual","origin":"manual"},{"name":"狗","source":"manual","origin":"manual"}])");
  EXPECT_EQ(column(app, "SELECT t.name FROM local_label_jobs j JOIN tags t ON t.id = j.tag_id ORDER BY t.name"), "Cat,狗");
  EXPECT_EQ(std::stoi(revision(app)), std::stoi(rev0) + 1);

  // Refusals change nothing, even when the other names are valid.
  const std::string forty(40, 'x');
  const std::vector<Refusal> refusals = {
      {R"({"assetId":"a1","names":["ok",")" + forty + R"(y"],"source":"manual"})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"assetId":"a1","names":["ok","two\nlines"],"source":"manual"})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"assetId":"a1","names":["ok","###"],"source":"manual"})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"assetId":"a1","names":["ok"," "],"source":"manual"})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"assetId":"a1","names":["ok"],"source":"Manual"})", "无效标签来源"},
      {R"({"assetId":"a1","names":"ok","source":"manual"})",
       "invalid args `names` for command `set_asset_tags`: invalid type: string \"ok\", expected a sequence"},
      {R"({"assetId":"a1","names":["ok"]})",
       "invalid args `source` for command `set_asset_tags`: command set_asset_tags missing required key source"},
  };
  expect_refusals(app, "set_asset_tags", refusals);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(column(app, "SELECT name FROM tags ORDER BY name"), "Cat,狗");
  EXPECT_EQ(std::stoi(revision(app)), std::stoi(rev0) + 1);

  // Forty characters (Chinese counts by character) are accepted.
  const std::string forty_cn = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "字";
    return s;
  }();
  ASSERT_TRUE(app.call("set_asset_tags", R"({"assetId":"a2","names":["CAT",")" + forty_cn + R"("],"source":"manual"})").ok);

  // Removing a tag records a rejection; adding it back clears it.
  app.sql("DELETE FROM local_label_jobs");
  ASSERT_TRUE(app.call("set_asset_tags", R"({"assetId":"a1","names":["狗"],"source":"manual"})").ok);
  EXPECT_EQ(column(app, "SELECT a.asset_id || ':' || t.name FROM local_tag_rejections a JOIN tags t ON t.id = a.tag_id"),
            "a1:Cat");
  EXPECT_EQ(column(app, "SELECT tag_id FROM local_label_jobs"), "");
  ASSERT_TRUE(app.call("set_asset_tags", R"({"assetId":"a1","names":["cat","狗"],"source":"manual"})").ok);
  EXPECT_EQ(column(app, "SELECT asset_id FROM local_tag_rejections"), "");
  EXPECT_EQ(column(app, "SELECT t.name FROM local_label_jobs j JOIN tags t ON t.id = j.tag_id"), "Cat");

  // An existing link keeps its origin; auto tags are another source and stay.
  app.sql("INSERT INTO tags (id, name, source) VALUES ('t-auto', 'sky', 'auto');"
          "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('a1', 't-auto', 'local'), ('hid', 't-auto', 'local');"
          "UPDATE asset_tags SET origin = 'legacy' WHERE asset_id = 'a1' AND tag_id = (SELECT id FROM tags WHERE name = '狗')");
  ASSERT_TRUE(app.call("set_asset_tags", R"({"assetId":"a1","names":["狗","Cat"],"source":"manual"})").ok);
  tags = app.call("list_asset_tags", R"({"assetId":"a1"})");
  EXPECT_EQ(tags.json, R"([{"name":"sky","source":"auto","origin":"local"},{"name":"Cat","source":"manual","origin":"manual"},)"
                       R"({"name":"狗","source":"manual","origin":"legacy"}])");

  // An unknown asset fails on the foreign key and rolls everything back.
  const std::string rev_before = revision(app);
  auto bad = app.call("set_asset_tags", R"({"assetId":"nope","names":["new one"],"source":"manual"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(column(app, "SELECT name FROM tags WHERE name = 'new one'"), "");
  EXPECT_EQ(revision(app), rev_before);
  // With no names it succeeds and only the revision moves.
  EXPECT_TRUE(app.call("set_asset_tags", R"({"assetId":"nope","names":[],"source":"manual"})").ok);
  EXPECT_EQ(std::stoi(revision(app)), std::stoi(rev_before) + 1);
  app.take_events();

  // Counts of visible assets; "auto" by default, "all" keeps zero counts.
  app.sql("INSERT INTO tags (id, name, source) VALUES ('t-zero', 'unused', 'manual')");
  EXPECT_EQ(app.call("list_tags").json, R"([{"id":"t-auto","name":"sky","count":1}])");
  auto manual = app.call("list_tags", R"({"source":"manual"})");
  ASSERT_TRUE(manual.ok) << manual.error;
  std::vector<std::string> names;
  for (auto& t : manual.value.as_array()) names.push_back(t["name"].as_string() + "=" + std::to_string(t["count"].as_unsigned()));
  EXPECT_EQ(names, (std::vector<std::string>{"Cat=2", forty_cn + "=1", "狗=1"}));
  auto all = app.call("list_tags", R"({"source":"all","projectId":null})");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value.as_array().back()["name"].as_string(), "unused");
  EXPECT_EQ(all.value.as_array().back()["count"].as_unsigned(), 0u);
  app.add_project("p1", "P");
  app.add_to_project("p1", "a2");
  EXPECT_EQ(ids_of(app.call("list_tags", R"({"source":"all","projectId":"p1"})").value).size(), 2u);
  EXPECT_EQ(app.call("list_asset_tags", R"({"assetId":"none"})").json, "[]");
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
