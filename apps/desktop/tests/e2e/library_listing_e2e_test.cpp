// The asset listing commands through the bridge: pages, counts, reads by
// id, search and smart queries, with the hide flag, the one-asset-per-session
// rule and the argument texts of the command frame.
#include <gtest/gtest.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

using Ids = std::vector<std::string>;

// A library of eleven assets, newest first by created_at:
//   g3 g2 g1  one generation session "S" (g3 newest)   created 110, 109, 108
//   h1        hidden from the library                   created 107
//   p_live    in the live project "live"                created 106
//   p_arch    only in the archived project "old"        created 105
//   f1 f2     in folder "fold"                          created 104, 103
//   web       source "web", ext "jpg", named "50%_off"  created 102
//   t1        tagged "sky", named "a_b"                 created 101
//   plain     named "plain\\back"                       created 100
void seed(LibraryApp& app) {
  app.sql(
      "INSERT INTO folders (id, name, kind, created_at) VALUES ('fold', 'Fold', 'folder', 1);"
      "INSERT INTO folders (id, name, kind, smart_query, created_at) VALUES ('smart_jpg', 'JPG', 'smart', 'ext:jpg', 1);"
      "INSERT INTO folders (id, name, kind, smart_query, created_at) VALUES ('smart_null', 'All', 'smart', NULL, 1);");
  app.add_asset({.id = "g1", .name = "gen one", .created_at = 108, .session = "S"});
  app.add_asset({.id = "g2", .name = "gen two", .created_at = 109, .session = "S"});
  app.add_asset({.id = "g3", .name = "gen three", .created_at = 110, .session = "S"});
  app.add_asset({.id = "h1", .name = "hidden", .created_at = 107, .hidden = true});
  app.add_asset({.id = "p_live", .name = "live member", .created_at = 106});
  app.add_asset({.id = "p_arch", .name = "archived member", .created_at = 105});
  app.add_asset({.id = "f1", .name = "filed one", .created_at = 104, .folder_id = "fold"});
  app.add_asset({.id = "f2", .name = "filed two", .created_at = 103, .folder_id = "fold", .source_url = "https://x.test/2"});
  app.add_asset({.id = "web", .name = "50%_off", .created_at = 102, .source = "web", .ext = "jpg"});
  app.add_asset({.id = "t1", .name = "a_b", .created_at = 101});
  app.add_asset({.id = "plain", .name = "plain\\back", .created_at = 100});
  app.add_project("live", "Live Project");
  app.add_project("old", "Old Project", /*archived=*/true);
  app.add_to_project("live", "p_live");
  app.add_to_project("old", "p_arch");
  app.sql(
      "INSERT INTO tags (id, name) VALUES ('tag_sky', 'sky');"
      "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('t1', 'tag_sky');");
}

const Ids kAllVisible = {"g3", "p_live", "p_arch", "f1", "f2", "web", "t1", "plain"};

Ids listed(LibraryApp& app, std::string_view cmd, const std::string& args) {
  auto r = app.call(cmd, args);
  EXPECT_TRUE(r.ok) << cmd << " " << args << ": " << r.error;
  return ids_of(r.value);
}

TEST(ListingCommandsE2E, PagesCountsIdsSearchAndSmartQueries) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);

  struct Case {
    const char* cmd;
    const char* args;
    Ids ids;
  };
  const Case cases[] = {
      // Newest first, one asset per generation session (the newest), hidden left out.
      {"list_assets", "{}", kAllVisible},
      {"list_assets", R"({"limit":null,"offset":null,"folderId":null,"projectId":null})", kAllVisible},
      {"list_assets", R"({"limit":-1})", kAllVisible},
      {"list_assets", R"({"offset":-5})", kAllVisible},
      {"list_assets", R"({"limit":0})", {}},
      // The page is cut before the removal and not refilled.
      {"list_assets", R"({"limit":3})", {"g3"}},
      {"list_assets", R"({"limit":3,"offset":1})", {"g2", "p_live"}},
      {"list_assets", R"({"folderId":"fold"})", {"f1", "f2"}},
      {"list_assets", R"({"folderId":"no-such-folder"})", {}},
      // A smart folder's id lists its stored query; a null query lists everything.
      {"list_assets", R"({"folderId":"smart_jpg"})", {"web"}},
      {"list_assets", R"({"folderId":"smart_null"})", kAllVisible},
      {"list_assets", R"({"projectId":"live"})", {"p_live"}},
      {"list_assets", R"({"projectId":"old"})", {"p_arch"}},
      {"list_assets", R"({"projectId":"nobody"})", {}},
      // A non-object argument payload reads every optional argument as none.
      {"list_assets", R"([1,2])", kAllVisible},

      {"get_assets_by_ids", R"({"assetIds":["t1","t1","missing","h1","g1"]})", {"t1", "h1", "g1"}},
      {"get_assets_by_ids", R"({"assetIds":[]})", {}},

      {"search_assets", R"({"query":"gen"})", {"g3"}},
      {"search_assets", R"({"query":"GEN  TWO"})", {"g2"}},
      {"search_assets", R"({"query":"filed -two"})", {"f1"}},
      {"search_assets", R"({"query":"-filed"})", {}},
      {"search_assets", R"({"query":"   "})", {}},
      {"search_assets", R"({"query":""})", {}},
      {"search_assets", R"({"query":"-"})", {}},
      // "%", "_" and "\" match only themselves.
      {"search_assets", R"({"query":"%"})", {"web"}},
      {"search_assets", R"({"query":"_"})", {"web", "t1"}},
      {"search_assets", R"({"query":"\\"})", {"plain"}},
      {"search_assets", R"({"query":"sky"})", {"t1"}},
      {"search_assets", R"({"query":"fold"})", {"f1", "f2"}},
      {"search_assets", R"({"query":"live project"})", {"p_live"}},
      {"search_assets", R"({"query":"filed","limit":1})", {"f1"}},
      {"search_assets", R"({"query":"member","projectId":"old"})", {"p_arch"}},

      {"list_assets_smart", R"({"query":"tag:sky"})", {"t1"}},
      {"list_assets_smart", R"({"query":"tag:Sky"})", {}},
      {"list_assets_smart", R"({"query":"source:generated"})", {"g3"}},
      {"list_assets_smart", R"({"query":"source:generated","limit":2,"offset":1})", {"g2"}},
      {"list_assets_smart", R"({"query":"source:!generated","limit":2})", {"p_live", "p_arch"}},
      {"list_assets_smart", R"({"query":"source:web"})", {"web"}},
      {"list_assets_smart", R"({"query":"ext:jpg"})", {"web"}},
      {"list_assets_smart", R"({"query":"ext:JPG"})", {}},
      // With a leading blank it is no filter at all.
      {"list_assets_smart", R"({"query":" source:generated"})", kAllVisible},
      {"list_assets_smart", R"({"query":"anything"})", kAllVisible},
      {"list_assets_smart", R"({"query":"","projectId":"live"})", {"p_live"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(app, c.cmd, c.args), c.ids) << c.cmd << " " << c.args;

  // Counts see every visible asset of a session.
  EXPECT_EQ(app.call("count_assets").json, "10");
  EXPECT_EQ(app.call("count_assets", R"({"projectId":"live"})").json, "1");
  EXPECT_EQ(app.call("count_assets", R"({"projectId":"nobody"})").json, "0");

  // One record in the JSON form of the asset row, keys in column order.
  app.sql("UPDATE assets SET width = 640, height = 480, duration = 1.5, colors = '[\"#FFFFFF\"]' WHERE id = 't1';");
  EXPECT_EQ(app.call("get_assets_by_ids", R"({"assetIds":["t1"]})").json,
            R"([{"id":"t1","name":"a_b","ext":"png","origin_path":null,"store_path":"/nowhere/t1.png",)"
            R"("thumb_path":null,"size":null,"width":640,"height":480,"duration":1.5,"phash":null,)"
            R"("colors":"[\"#FFFFFF\"]","rating":0,"source":"imported","source_url":null,"folder_id":null,)"
            R"("created_at":101,"file_mtime":null,"generation_session_id":null,"reference_count":0,)"
            R"("library_hidden":false}])");

  // The hide flag: project members leave the general views, archived
  // projects included; a projectId lists the project whatever the setting.
  ASSERT_EQ(app.call("update_settings", R"({"settings":{"hide_project_assets":true}})").json, "null");
  const Ids without_members = {"g3", "f1", "f2", "web", "t1", "plain"};
  const Case hidden_cases[] = {
      {"list_assets", "{}", without_members},
      {"list_assets", R"({"projectId":"old"})", {"p_arch"}},
      {"search_assets", R"({"query":"member"})", {}},
      {"search_assets", R"({"query":"member","projectId":"live"})", {"p_live"}},
      {"list_assets_smart", R"({"query":"source:!generated"})", {"f1", "f2", "web", "t1", "plain"}},
      {"list_assets_smart", R"({"query":"source:!generated","projectId":"old"})", {"p_arch"}},
      // Reads by id apply no visibility rule.
      {"get_assets_by_ids", R"({"assetIds":["p_arch"]})", {"p_arch"}},
  };
  for (const auto& c : hidden_cases) EXPECT_EQ(listed(app, c.cmd, c.args), c.ids) << c.cmd << " " << c.args;
  EXPECT_EQ(app.call("count_assets").json, "8");
  EXPECT_EQ(app.call("count_assets", R"({"projectId":"old"})").json, "1");
  ASSERT_EQ(app.call("update_settings", R"({"settings":{"hide_project_assets":false}})").json, "null");
  EXPECT_EQ(app.call("count_assets").json, "10");

  const ErrorCase errors[] = {
      {"list_assets", R"({"limit":1.5})",
       "invalid args `limit` for command `list_assets`: invalid type: floating point `1.5`, expected i64"},
      {"list_assets", R"({"limit":"10"})",
       "invalid args `limit` for command `list_assets`: invalid type: string \"10\", expected i64"},
      {"list_assets", R"({"offset":9223372036854775808})",
       "invalid args `offset` for command `list_assets`: invalid value: integer `9223372036854775808`, expected i64"},
      // Declared order: folderId is read before limit.
      {"list_assets", R"({"limit":"x","folderId":5})",
       "invalid args `folderId` for command `list_assets`: invalid type: integer `5`, expected a string"},
      {"count_assets", R"({"projectId":true})",
       "invalid args `projectId` for command `count_assets`: invalid type: boolean `true`, expected a string"},
      {"get_assets_by_ids", R"({})",
       "invalid args `assetIds` for command `get_assets_by_ids`: command get_assets_by_ids missing required key "
       "assetIds"},
      {"get_assets_by_ids", R"({"assetIds":null})",
       "invalid args `assetIds` for command `get_assets_by_ids`: invalid type: null, expected a sequence"},
      {"search_assets", R"({"limit":5})",
       "invalid args `query` for command `search_assets`: command search_assets missing required key query"},
      {"search_assets", R"({"query":"x","offset":"ignored","limit":2.0})",
       "invalid args `limit` for command `search_assets`: invalid type: floating point `2.0`, expected i64"},
      {"list_assets_smart", R"({"query":["tag:sky"]})",
       "invalid args `query` for command `list_assets_smart`: invalid type: sequence, expected a string"},
  };
  expect_errors(app, errors);

  // A raw-bytes payload fails at the first JSON argument, optional or not.
  EXPECT_EQ(app.call_bytes("list_assets", "AAEC").error,
            "invalid args `folderId` for command `list_assets`: command list_assets expected a value for key folderId "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(app.call_bytes("count_assets", "").error,
            "invalid args `projectId` for command `count_assets`: command count_assets expected a value for key "
            "projectId but the IPC call used a bytes payload");

  // Listing commands only read: no event at all.
  EXPECT_TRUE(app.take_events().empty());
}

TEST(ListingCommandsE2E, CollectionPagesFollowTheListingRules) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  auto created = app.call("create_collection", R"({"name":"Picks"})");
  ASSERT_TRUE(created.ok) << created.error;
  std::string c = created.value.as_string();
  for (const char* id : {"g1", "g2", "g3", "h1", "p_live", "p_arch", "plain"})
    ASSERT_EQ(app.call("add_asset_to_collection", std::string(R"({"assetId":")") + id + R"(","collectionId":")" + c + "\"}").json,
              "null");
  auto page = [&](const std::string& extra) {
    return listed(app, "list_assets_by_collection", R"({"collectionId":")" + c + "\"" + extra + "}");
  };
  EXPECT_EQ(page(""), (Ids{"g3", "p_live", "p_arch", "plain"}));
  EXPECT_EQ(page(R"(,"limit":-1)"), (Ids{"g3", "p_live", "p_arch", "plain"}));
  EXPECT_EQ(page(R"(,"limit":2)"), (Ids{"g3"}));
  // The same session may show again on the next page.
  EXPECT_EQ(page(R"(,"limit":2,"offset":2)"), (Ids{"g1", "p_live"}));
  EXPECT_EQ(page(R"(,"projectId":"live")"), (Ids{"p_live"}));
  EXPECT_EQ(listed(app, "list_assets_by_collection", R"({"collectionId":"root"})"), Ids{});

  ASSERT_EQ(app.call("update_settings", R"({"settings":{"hide_project_assets":true}})").json, "null");
  EXPECT_EQ(page(""), (Ids{"g3", "plain"}));
  EXPECT_EQ(page(R"(,"projectId":"old")"), (Ids{"p_arch"}));

  EXPECT_EQ(app.call("list_assets_by_collection", R"({"limit":1})").error,
            "invalid args `collectionId` for command `list_assets_by_collection`: command list_assets_by_collection "
            "missing required key collectionId");
  EXPECT_EQ(app.call("list_assets_by_collection", R"({"collectionId":"x","limit":0.5})").error,
            "invalid args `limit` for command `list_assets_by_collection`: invalid type: floating point `0.5`, "
            "expected i64");
}

}  // namespace
}  // namespace lumenarch::e2e
