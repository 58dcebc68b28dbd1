// The library view through the bridge: the filter's shapes and precedence,
// memberships and the total.
#include <gtest/gtest.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

using Ids = std::vector<std::string>;

TEST(LibraryViewE2E, FilterPrecedenceShapesMembershipsAndTotal) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.sql(
      "INSERT INTO folders (id, name, kind, created_at) VALUES ('fold', 'Fold', 'folder', 1);"
      "INSERT INTO folders (id, name, kind, smart_query, created_at) VALUES ('smart_red', 'Red', 'smart', 'tag:sky', 1);"
      "INSERT INTO folders (id, name, kind, created_at) VALUES ('coll', 'Picks', 'collection', 1);");
  // Newest first: g3 g2 g1 (one session), m_live, m_arch, f_red, red, t1; h1 hidden.
  app.add_asset({.id = "g1", .name = "gen one", .created_at = 108, .session = "S"});
  app.add_asset({.id = "g2", .name = "gen two", .created_at = 109, .session = "S"});
  app.add_asset({.id = "g3", .name = "gen three", .created_at = 110, .session = "S"});
  app.add_asset({.id = "h1", .name = "gen hidden", .created_at = 111, .hidden = true});
  app.add_asset({.id = "m_live", .name = "member live", .created_at = 106});
  app.add_asset({.id = "m_arch", .name = "member archived", .created_at = 105});
  app.add_asset({.id = "f_red", .name = "filed red", .created_at = 104, .folder_id = "fold"});
  app.add_asset({.id = "red", .name = "loose red", .created_at = 103});
  app.add_asset({.id = "t1", .name = "tagged", .created_at = 101});
  app.add_project("live", "Live");
  app.add_project("other", "Other");
  app.add_project("old", "Old", /*archived=*/true);
  app.add_to_project("live", "m_live");
  app.add_to_project("other", "m_live");
  app.add_to_project("old", "m_arch");
  app.sql(
      "INSERT INTO asset_colors (asset_id, bucket) VALUES ('f_red','red'), ('red','red'), ('g1','red');"
      "INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('t1','coll',1), ('g2','coll',2);"
      "INSERT INTO tags (id, name) VALUES ('tag_sky', 'sky');"
      "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('t1', 'tag_sky');");

  const Ids all = {"g3", "g2", "g1", "m_live", "m_arch", "f_red", "red", "t1"};
  auto view = [&](std::string_view filter) {
    auto r = app.call("list_library_view", std::string(R"({"filter":)") + std::string(filter) + "}");
    EXPECT_TRUE(r.ok) << filter << ": " << r.error;
    return r;
  };
  auto assets = [&](std::string_view filter) { return ids_of(view(filter).value["assets"]); };

  // The answer's shape: assets, then every membership in a live project, then the total.
  auto whole = view("{}");
  EXPECT_TRUE(whole.json.starts_with(R"({"assets":[{"id":"g3","name":"gen three","ext":"png",)")) << whole.json;
  const std::string tail = R"(],"memberships":[{"assetId":"m_live","projectId":"live"},)"
                           R"({"assetId":"m_live","projectId":"other"}],"total":8})";
  EXPECT_TRUE(whole.json.ends_with(tail) || whole.json.ends_with(
      R"(],"memberships":[{"assetId":"m_live","projectId":"other"},{"assetId":"m_live","projectId":"live"}],"total":8})"))
      << whole.json;
  EXPECT_EQ(ids_of(whole.value["assets"]), all);

  struct Case {
    const char* filter;
    Ids ids;
  };
  const Case cases[] = {
      {R"([null,null,null,null,null])", all},
      {R"({"unknown":1,"folderId":null})", all},
      // A repeated key keeps its last value.
      {R"({"search":"nothing-like-it","search":"gen"})", {"g3", "g2", "g1"}},
      // Search first; blanks are a search without terms.
      {R"({"search":"   ","folderId":"fold"})", {}},
      {R"({"search":"","folderId":"fold"})", {"f_red"}},
      {R"({"search":"gen","smart":"source:generated","folderId":"fold","color":"red"})", {"g3", "g2", "g1"}},
      {R"({"search":"member","smart":"source:generated"})", {}},
      {R"({"search":"member","smart":"source:!generated"})", {"m_live", "m_arch"}},
      {R"({"search":"red","smart":"tag:sky"})", {"f_red", "red"}},
      // Then the smart query, the empty one included.
      {R"({"smart":"","collectionId":"coll"})", all},
      {R"({"smart":"source:generated"})", {"g3", "g2", "g1"}},
      {R"({"smart":"tag:sky","color":"red"})", {"t1"}},
      // Then the collection, which ignores folder and colour.
      {R"({"collectionId":"coll","folderId":"fold","color":"red"})", {"g2", "t1"}},
      {R"({"collectionId":""})", {}},
      // Then the colour within the folder (its own folder only).
      {R"({"color":"red"})", {"g1", "f_red", "red"}},
      {R"({"color":"red","folderId":"fold"})", {"f_red"}},
      {R"({"color":"red","folderId":"smart_red"})", {}},
      {R"({"color":""})", {}},
      // Last the folder, a smart folder answering its query.
      {R"({"folderId":"fold"})", {"f_red"}},
      {R"({"folderId":"smart_red"})", {"t1"}},
      {R"({"folderId":""})", {}},
      {R"({"folderId":"no-such"})", {}},
      {R"(["gen","source:!generated",null,null,null])", {}},
      {R"([null,null,"fold",null,"red"])", {"f_red"}},
  };
  for (const auto& c : cases) EXPECT_EQ(assets(c.filter), c.ids) << c.filter;

  // An empty listing still answers the total and the memberships.
  auto none = view(R"({"folderId":"no-such"})");
  EXPECT_EQ(none.json.substr(0, 12), R"({"assets":[])");
  EXPECT_EQ(none.value["total"].as_unsigned(), 8u);
  EXPECT_EQ(none.value["memberships"].as_array().size(), 2u);

  // The hide setting plays no part.
  ASSERT_EQ(app.call("update_settings", R"({"settings":{"hide_project_assets":true}})").json, "null");
  auto hidden_on = view("{}");
  EXPECT_EQ(ids_of(hidden_on.value["assets"]), all);
  EXPECT_EQ(hidden_on.value["total"].as_unsigned(), 8u);

  const Refusal errors[] = {
      {R"({})",
       "invalid args `filter` for command `list_library_view`: command list_library_view missing required key filter"},
      {R"({"filter":null})",
       "invalid args `filter` for command `list_library_view`: invalid type: null, expected struct LibraryViewFilter"},
      {R"({"filter":"gen"})",
       "invalid args `filter` for command `list_library_view`: invalid type: string \"gen\", expected struct "
       "LibraryViewFilter"},
      {R"({"filter":true})",
       "invalid args `filter` for command `list_library_view`: invalid type: boolean `true`, expected struct "
       "LibraryViewFilter"},
      {R"({"filter":[null,null,null,null]})",
       "invalid args `filter` for command `list_library_view`: invalid length 4, expected struct LibraryViewFilter "
       "with 5 elements"},
      {R"({"filter":[]})",
       "invalid args `filter` for command `list_library_view`: invalid length 0, expected struct LibraryViewFilter "
       "with 5 elements"},
      {R"({"filter":[null,null,null,null,null,null]})",
       "invalid args `filter` for command `list_library_view`: invalid length 6, expected fewer elements in array"},
      {R"({"filter":{"search":5}})",
       "invalid args `filter` for command `list_library_view`: invalid type: integer `5`, expected a string"},
      {R"({"filter":[null,["x"],null,null,null]})",
       "invalid args `filter` for command `list_library_view`: invalid type: sequence, expected a string"},
  };
  expect_refusals(app, "list_library_view", errors);
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
