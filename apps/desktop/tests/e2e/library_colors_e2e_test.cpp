// Colour commands through the bridge: the rebuild and its progress events,
// the palette overview and the listing by bucket.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Runs the colour commands against one started app and checks their answers, their events and the
// rows they leave in asset_colors. The test is one continuous story: a rebuild fills the buckets,
// SQL adds rows on top, and the palette and the listing then read that same state. Later counts
// depend on the assets, project and setting put in place earlier, so a step added or moved changes
// expectations further down.
constexpr std::string_view kProgress = "color://rebuild-progress";

// Takes the whole queue once count events have come, so a surplus event makes the list too long
// and one of another name fails its own check. Emptying the queue also lets the next rebuild be
// counted from zero.
std::vector<std::string> progress_payloads(LibraryApp& app, std::size_t count) {
  EXPECT_TRUE(app.wait_events(kProgress, count));
  std::vector<std::string> out;
  for (auto& e : app.take_events()) {
    EXPECT_EQ(e.name, kProgress);
    out.push_back(e.payload);
  }
  return out;
}

// Reads the table directly, past the bridge. Sets keep row order out of the comparison, and the
// database lock ends with the return, before the next command is called.
std::map<std::string, std::set<std::string>> buckets(LibraryApp& app) {
  std::map<std::string, std::set<std::string>> out;
  auto lock = app.db().lock();
  auto st = lock->prepare("SELECT asset_id, bucket FROM asset_colors");
  EXPECT_TRUE(st);
  auto rows = st->query_map([](db::Row r) -> Result<std::pair<std::string, std::string>> {
    TRY_ASSIGN(auto a, r.get_text(0));
    TRY_ASSIGN(auto b, r.get_text(1));
    return std::pair{a, b};
  });
  EXPECT_TRUE(rows);
  for (auto& [a, b] : *rows) out[a].insert(b);
  return out;
}

TEST(ColorCommandsE2E, RebuildReportsEveryAssetInOrderAndThePaletteCountsVisibleOnes) {
  LibraryApp app;
  ASSERT_TRUE(app.started());

  // Nothing analysed: exactly the opening and the closing event.
  EXPECT_EQ(app.call("recompute_colors").json, "null");
  EXPECT_EQ(progress_payloads(app, 2),
            (std::vector<std::string>{R"({"done":0,"total":0})", R"({"done":0,"ended":true,"total":0})"}));

  // The first and third colours are both red, so three colours must give two buckets, and the
  // palette later counts this asset once under red.
  app.add_asset({.id = "red_blue", .name = "x", .created_at = 1, .colors = R"(["#D92424","#2D5BD9","#D92420"])"});
  app.add_asset({.id = "emptied", .name = "x", .created_at = 2, .colors = "[]"});
  app.add_asset({.id = "garbage", .name = "x", .created_at = 3, .colors = "not json"});
  // The unreadable entry is skipped while #1A1A1A still gives black. Being hidden does not keep an
  // asset out of the rebuild.
  app.add_asset({.id = "hidden_black", .name = "x", .created_at = 4, .colors = R"(["#1A1A1A","bad"])", .hidden = true});
  app.add_asset({.id = "unanalysed", .name = "x", .created_at = 5});
  app.add_asset({.id = "reds", .name = "x", .created_at = 6, .colors = R"(["#E02020"])"});
  // Stale rows: the rebuild replaces them; an asset without colours keeps its own.
  app.sql(
      "INSERT INTO asset_colors (asset_id, bucket) VALUES ('emptied','green'), ('garbage','white'), "
      "('unanalysed','mauve'), ('unanalysed','pink');");

  EXPECT_EQ(app.call("recompute_colors").json, "null");
  // Six assets exist, but unanalysed has no colours, so the total is 5. One opening event, five
  // steps and one closing event make seven; emptied and garbage count as done although they yield
  // no bucket.
  EXPECT_EQ(progress_payloads(app, 7), (std::vector<std::string>{
                                           R"({"done":0,"total":5})",
                                           R"({"done":1,"total":5})",
                                           R"({"done":2,"total":5})",
                                           R"({"done":3,"total":5})",
                                           R"({"done":4,"total":5})",
                                           R"({"done":5,"total":5})",
                                           R"({"done":5,"ended":true,"total":5})",
                                       }));
  auto rows = buckets(app);
  EXPECT_EQ(rows["red_blue"], (std::set<std::string>{"red", "blue"}));
  EXPECT_EQ(rows["hidden_black"], (std::set<std::string>{"black"}));
  EXPECT_EQ(rows["reds"], (std::set<std::string>{"red"}));
  EXPECT_EQ(rows["unanalysed"], (std::set<std::string>{"mauve", "pink"}));
  // Neither name may be looked up with [] before this point: on a map that inserts an empty entry,
  // and contains would then be true.
  EXPECT_FALSE(rows.contains("emptied"));
  EXPECT_FALSE(rows.contains("garbage"));

  // Visible assets only; a name outside the twelve gets the grey fallback.
  app.sql("INSERT INTO asset_colors (asset_id, bucket) VALUES ('reds','mauve'), ('red_blue','mauve');");
  auto palette = app.call("palette_overview");
  ASSERT_TRUE(palette.ok) << palette.error;
  // Mauve gets 3 from unanalysed, reds and red_blue; red gets 2 from red_blue and reds. Comparing
  // just these two as text leaves the order of blue and pink, tied at one, open.
  EXPECT_TRUE(palette.json.starts_with(R"([{"key":"mauve","count":3,"hex":"#888888"},{"key":"red","count":2,"hex":"#D92424"},)"))
      << palette.json;
  EXPECT_EQ(palette.value.as_array().size(), 4u);  // mauve, red, then blue and pink with one each; no black
  EXPECT_EQ(palette.json.find("black"), std::string::npos);

  // With a project only its members count; the hide setting plays no part.
  app.add_project("p1", "Project");
  app.add_to_project("p1", "reds");
  EXPECT_EQ(app.call("palette_overview", R"({"projectId":"p1"})").json,
            R"([{"key":"mauve","count":1,"hex":"#888888"},{"key":"red","count":1,"hex":"#D92424"}])");
  EXPECT_EQ(app.call("palette_overview", R"({"projectId":"nope"})").json, "[]");
  EXPECT_EQ(app.call("palette_overview", R"({"projectId":3})").error,
            "invalid args `projectId` for command `palette_overview`: invalid type: integer `3`, expected a string");

  // Listing by bucket: newest first, one per generation session, hide flag,
  // folder of the asset itself, paging.
  app.add_asset({.id = "s1_old", .name = "x", .created_at = 10, .session = "S"});
  app.add_asset({.id = "s1_new", .name = "x", .created_at = 11, .session = "S"});
  app.sql("INSERT INTO asset_colors (asset_id, bucket) VALUES ('s1_old','red'), ('s1_new','red');");
  auto by = [&](const std::string& args) {
    auto r = app.call("list_assets_by_color", args);
    EXPECT_TRUE(r.ok) << args << ": " << r.error;
    return ids_of(r.value);
  };
  // By created_at the red rows are s1_new 11, s1_old 10, reds 6 and red_blue 1. s1_new stands for
  // session S, so s1_old drops out; assets without a session are not merged with each other.
  EXPECT_EQ(by(R"({"bucket":"red"})"), (std::vector<std::string>{"s1_new", "reds", "red_blue"}));
  // The page is cut before sessions are merged: offset 1 skips s1_new and lands on s1_old, alone
  // in its page. Merging first would have given reds.
  EXPECT_EQ(by(R"({"bucket":"red","limit":1,"offset":1})"), (std::vector<std::string>{"s1_old"}));
  EXPECT_EQ(by(R"({"bucket":"red","projectId":"p1"})"), (std::vector<std::string>{"reds"}));
  EXPECT_EQ(by(R"({"bucket":"black"})"), std::vector<std::string>{});  // hidden
  EXPECT_EQ(by(R"({"bucket":"Red"})"), std::vector<std::string>{});
  EXPECT_EQ(by(R"({"bucket":"red","folderId":"root"})"), std::vector<std::string>{});
  app.sql("UPDATE assets SET folder_id = 'root' WHERE id = 'red_blue';");
  EXPECT_EQ(by(R"({"bucket":"red","folderId":"root"})"), (std::vector<std::string>{"red_blue"}));

  ASSERT_EQ(app.call("update_settings", R"({"settings":{"hide_project_assets":true}})").json, "null");
  // reds belongs to p1, so the setting takes it out of the general listing; asking for the project
  // itself still shows it.
  EXPECT_EQ(by(R"({"bucket":"red"})"), (std::vector<std::string>{"s1_new", "red_blue"}));
  EXPECT_EQ(by(R"({"bucket":"red","projectId":"p1"})"), (std::vector<std::string>{"reds"}));

  struct Case {
    const char* args;
    const char* error;
  };
  const Case errors[] = {
      {R"({})",
       "invalid args `bucket` for command `list_assets_by_color`: command list_assets_by_color missing required key "
       "bucket"},
      // folderId and projectId are decoded before the bucket.
      {R"({"folderId":1})",
       "invalid args `folderId` for command `list_assets_by_color`: invalid type: integer `1`, expected a string"},
      {R"({"bucket":"red","limit":2.5})",
       "invalid args `limit` for command `list_assets_by_color`: invalid type: floating point `2.5`, expected i64"},
      {R"({"bucket":"red","offset":"3"})",
       "invalid args `offset` for command `list_assets_by_color`: invalid type: string \"3\", expected i64"},
  };
  for (const auto& c : errors) EXPECT_EQ(app.call("list_assets_by_color", c.args).error, c.error) << c.args;
}

}  // namespace
}  // namespace lumenarch::e2e
