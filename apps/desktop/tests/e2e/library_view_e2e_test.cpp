// The library view through the bridge: the filter's shapes and precedence,
// memberships and the total.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/name_order.hpp"

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

using Ids = std::vector<std::string>;

// The rows are seeded once and every later part reads the same library. The cases in the table
// change nothing, so they can be reordered or extended freely, but a new asset shifts the full
// list, the total and perhaps several cases at once.
TEST(LibraryViewE2E, FilterPrecedenceShapesMembershipsAndTotal) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  // The smart folder is named Red but its query asks for the tag sky. Its right answer is t1, so
  // an answer taken from the folder's name or from the colour table would stand out.
  app.sql(
      "INSERT INTO folders (id, name, kind, created_at) VALUES ('fold', 'Fold', 'folder', 1);"
      "INSERT INTO folders (id, name, kind, smart_query, created_at) VALUES ('smart_red', 'Red', 'smart', 'tag:sky', 1);"
      "INSERT INTO folders (id, name, kind, created_at) VALUES ('coll', 'Picks', 'collection', 1);");
  // Newest first: g3 g2 g1 (one session), m_live, m_arch, f_red, red, t1; h1 hidden.
  app.add_asset({.id = "g1", .name = "gen one", .created_at = 108, .session = "S"});
  // The three assets with a session are the ones source:generated finds. Their names all hold gen,
  // so a search and a source query can be set against each other on the same rows.
  app.add_asset({.id = "g2", .name = "gen two", .created_at = 109, .session = "S"});
  app.add_asset({.id = "g3", .name = "gen three", .created_at = 110, .session = "S"});
  // Time 111 is the highest in the library and the name holds gen, so h1 would lead both the full
  // list and the gen search if hidden assets were let through.
  app.add_asset({.id = "h1", .name = "gen hidden", .created_at = 111, .hidden = true});
  app.add_asset({.id = "m_live", .name = "member live", .created_at = 106});
  app.add_asset({.id = "m_arch", .name = "member archived", .created_at = 105});
  // This is the one asset filed in a folder. It is red as well, so the colour alone finds three
  // rows, while the colour within fold finds just this one.
  app.add_asset({.id = "f_red", .name = "filed red", .created_at = 104, .folder_id = "fold"});
  app.add_asset({.id = "red", .name = "loose red", .created_at = 103});
  app.add_asset({.id = "t1", .name = "tagged", .created_at = 101});
  app.add_project("live", "Live");
  app.add_project("other", "Other");
  app.add_project("old", "Old", /*archived=*/true);
  // m_live sits in two live projects and gives two memberships. m_arch sits in the archived
  // project alone, so it gives none and is still listed as an asset.
  app.add_to_project("live", "m_live");
  app.add_to_project("other", "m_live");
  app.add_to_project("old", "m_arch");
  app.sql(
      "INSERT INTO asset_colors (asset_id, bucket) VALUES ('f_red','red'), ('red','red'), ('g1','red');"
      "INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('t1','coll',1), ('g2','coll',2);"
      "INSERT INTO tags (id, name) VALUES ('tag_sky', 'sky');"
      "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('t1', 'tag_sky');");

  const Ids all = {"g3", "g2", "g1", "m_live", "m_arch", "f_red", "red", "t1"};
  // The filter is spliced in as raw JSON, so a case can pass an object, an array or a repeated
  // key. The check is not fatal, and the answer goes back to the caller even after a failure.
  auto view = [&](std::string_view filter) {
    auto r = app.call("list_library_view", std::string(R"({"filter":)") + std::string(filter) + "}");
    EXPECT_TRUE(r.ok) << filter << ": " << r.error;
    return r;
  };
  auto assets = [&](std::string_view filter) { return ids_of(view(filter).value["assets"]); };

  // The answer's shape: assets, then every membership in a live project, then the total.
  auto whole = view("{}");
  // The raw text is compared because the order of the keys is part of the answer's shape. The
  // check stops after ext, as the fields behind it are not under test here.
  EXPECT_TRUE(whole.json.starts_with(R"({"assets":[{"id":"g3","name":"gen three","ext":"png",)")) << whole.json;
  // The total of 8 is the nine seeded assets less the hidden h1.
  const std::string tail = R"(],"memberships":[{"assetId":"m_live","projectId":"live"},)"
                           R"({"assetId":"m_live","projectId":"other"}],"total":8})";
  // Both memberships belong to one asset and their order is not fixed, so either order passes.
  EXPECT_TRUE(whole.json.ends_with(tail) || whole.json.ends_with(
      R"(],"memberships":[{"assetId":"m_live","projectId":"other"},{"assetId":"m_live","projectId":"live"}],"total":8})"))
      << whole.json;
  EXPECT_EQ(ids_of(whole.value["assets"]), all);

  struct Case {
    const char* filter;
    Ids ids;
  };
  // Object and array forms mean the same filter. In the array, search and smart hold the first two
  // places, folderId the third and color the fifth. When a search has terms, a source query still
  // narrows it, while a tag query, folder and colour are ignored: red with tag:sky gives f_red and
  // red, though neither has the tag. An empty search falls through to the next key, but one of
  // blanks stops there and finds nothing.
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
  // The ids are compared in order, so each case checks the sorting as well as the choice of rows.
  // A mismatch does not stop the loop, and the filter text tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(assets(c.filter), c.ids) << c.filter;

  // An empty listing still answers the total and the memberships.
  auto none = view(R"({"folderId":"no-such"})");
  // Twelve characters reach exactly to the closing bracket, so the check proves that the list is
  // there and empty, not null or left out.
  EXPECT_EQ(none.json.substr(0, 12), R"({"assets":[])");
  // The total counts the visible library and not the rows the filter found, so it stays at 8
  // beside an empty list.
  EXPECT_EQ(none.value["total"].as_unsigned(), 8u);
  EXPECT_EQ(none.value["memberships"].as_array().size(), 2u);

  // The hide setting plays no part.
  ASSERT_EQ(app.call("update_settings", R"({"settings":{"hide_project_assets":true}})").json, "null");
  auto hidden_on = view("{}");
  // m_live and m_arch both belong to projects and still appear with the setting on.
  EXPECT_EQ(ids_of(hidden_on.value["assets"]), all);
  EXPECT_EQ(hidden_on.value["total"].as_unsigned(), 8u);

  // Null is refused for the filter as a whole, though it is accepted for a single key. An array
  // must have exactly five places: shorter ones are refused by their length, and a longer one gets
  // a different message.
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

// A canvas's pictures: every asset of a visible asset card once, at its
// newest card, those kept out of the grid too, deleted ones not; every order
// in pages, with cards placed, hidden and assets deleted between pages.
TEST(LibraryViewE2E, CanvasPicturesPageInEveryOrderAsTheWholeListing) {
  // The expected pages come from the unpaged listing of the same command, and that listing is
  // itself checked first against ids written out by hand and against a sort done in the test.
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("P", "P");
  app.add_project("Q", "Q");
  // Twelve assets share these four names in turn, so each name occurs three times and the order by
  // name has ties to settle. The numbers 9 and 10 and the non-Latin name exercise compare_names
  // beyond plain letters.
  const char* names[] = {"b 10", "b 9", "甲", "a"};
  for (int i = 0; i < 12; ++i)
    app.add_asset({.id = fmt::format("k{:02}", i), .name = names[i % 4], .created_at = 100 + i, .hidden = i == 3});
  // Card ids count up in the order of the calls. The padding to three digits keeps their text
  // order equal to that order, which is what settles cards of equal time.
  int next_card = 0;
  // Writes one card straight into the table, with the same time as its creation and its update. An
  // empty asset is stored as NULL, and a role is set for the kind asset alone.
  auto card = [&](const std::string& project, const std::string& asset, int time, const char* kind = "asset",
                  bool hidden = false) {
    // Doubled braces are fmt's way to write one brace, so the payload is stored as a small JSON
    // object with an empty snapshot.
    app.sql(fmt::format(
        "INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x, y, width, height, "
        "z_index, position_locked, hidden_at, created_at, updated_at) VALUES ('n{:03}', '{}', NULL, '{}', {}, {}, "
        "'{{\"schema_version\":1,\"snapshot\":{{}}}}', 0, 0, 1, 1, 0, 0, {}, {}, {})",
        next_card++, project, kind, asset.empty() ? "NULL" : "'" + asset + "'",
        std::string_view(kind) == "asset" ? "'reference'" : "NULL", hidden ? "5" : "NULL", time, time));
  };
  // Integer division gives two cards each time: k00 and k01 get 10, k02 and k03 get 11, up to k08
  // and k09 at 14. Within a pair the later card comes first, so k09 is listed before k08.
  for (int i = 0; i < 10; ++i) card("P", fmt::format("k{:02}", i), 10 + i / 2);  // ties of time
  // k00 now has cards at 10 and at 30. The second one moves it from the end of the list to the
  // front.
  card("P", "k00", 30);                   // k00 again, newer: listed once, at its newest card
  card("P", "k10", 40, "asset", true);     // a hidden card
  card("P", "", 40);                      // a card without an asset
  card("P", "k11", 40, "note");           // not a picture card
  card("Q", "k11", 40);                   // another canvas
  // Count and ids are returned together, so one comparison can check both. The arguments are
  // passed as they are, which leaves sort, offset and limit out unless the caller writes them.
  auto call = [&](const std::string& args) {
    auto a = app.call("list_canvas_assets", args);
    EXPECT_TRUE(a.ok) << a.error;
    Ids ids;
    for (const auto& r : a.value["assets"].as_array()) ids.push_back(r["id"].as_string());
    return std::pair{static_cast<std::size_t>(a.value["count"].as_double()), ids};
  };
  // Newest card first, equal times the later card id first; k03 kept out
  // of the grid is listed.
  EXPECT_EQ(call(R"({"projectId":"P"})").second,
            (Ids{"k00", "k09", "k08", "k07", "k06", "k05", "k04", "k03", "k02", "k01"}));
  // An unknown project is no error: it answers a count of zero and an empty list.
  EXPECT_EQ(call(R"({"projectId":"none"})"), (std::pair{std::size_t{0}, Ids{}}));
  // Without offset and limit the command gives the full list, which serves as the reference for
  // the pages.
  auto whole = [&](const std::string& sort) {
    return call(fmt::format(R"({{"projectId":"P","sort":"{}"}})", sort)).second;
  };
  auto name_of = [&](const std::string& id) {
    auto a = app.call("get_assets_by_ids", fmt::format(R"({{"assetIds":["{}"]}})", id));
    return a.value.as_array()[0]["name"].as_string();
  };
  {
    Ids newest = whole("newest"), oldest = whole("oldest"), by_name = whole("name");
    // The oldest order must be the exact reverse, ties included, so equal times are settled by the
    // earlier card id there.
    EXPECT_EQ(oldest, Ids(newest.rbegin(), newest.rend()));
    Ids want = newest;
    // A stable sort that starts from the newest order keeps that order among equal names. k07 and
    // k03 are both named a, so k07 has to come first in the command's answer too.
    std::stable_sort(want.begin(), want.end(),
                     [&](const std::string& a, const std::string& b) { return base::compare_names(name_of(a), name_of(b)) < 0; });
    EXPECT_EQ(by_name, want);
  }
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"nothing", [] {}},
      {"a new card", [&] { card("P", "k11", 25); }},
      {"a card hidden", [&] { app.sql("UPDATE canvas_nodes SET hidden_at = 9 WHERE asset_id = 'k05' AND project_id = 'P'"); }},
      {"an asset deleted", [&] { app.sql("DELETE FROM assets WHERE id = 'k07'"); }},
      {"a rename", [&] { app.sql("UPDATE assets SET name = '0' WHERE id = 'k02'"); }},
  };
  // The changes add up from round to round. The list has ten pictures at first, eleven once k11
  // has its card, ten with the card of k05 hidden and nine without k07; the rename keeps it at
  // nine.
  for (const Change& change : changes) {
    for (const std::string sort : {"newest", "oldest", "name"}) {
      SCOPED_TRACE(fmt::format("{}, {}", change.name, sort));
      // With pages of three, ten pictures leave a last page of one, eleven leave two and nine fill
      // it exactly.
      const int limit = 3;
      auto [count, first] = call(fmt::format(R"({{"projectId":"P","sort":"{}","offset":0,"limit":{}}})", sort, limit));
      Ids before = whole(sort);
      EXPECT_EQ(count, before.size());
      EXPECT_EQ(first, Ids(before.begin(), before.begin() + std::min<std::size_t>(limit, before.size())));
      // The change comes between the first page and the rest, and just in the newest round, so
      // each is applied once. The other two orders then run on the changed canvas from their first
      // page on.
      if (sort == "newest") change.apply();
      // The list is read again after the change, since later pages follow the canvas as it is now
      // and not as it was at the first page.
      const Ids want = whole(sort);
      // The bound runs one page beyond the list. With ten pictures the offsets are 3, 6, 9 and 12,
      // and the last must give no ids but still the full count.
      for (std::size_t from = limit; from < want.size() + limit; from += limit) {
        auto [n, got] = call(fmt::format(R"({{"projectId":"P","sort":"{}","offset":{},"limit":{}}})", sort, from, limit));
        EXPECT_EQ(n, want.size());
        // Both ends are held to the size of the list, as an iterator past the end would be
        // invalid. For an offset at or after the end they meet, and the expected page is empty.
        EXPECT_EQ(got, Ids(want.begin() + std::min(from, want.size()), want.begin() + std::min(from + limit, want.size())));
      }
    }
  }
}

}  // namespace
}  // namespace lumenarch::e2e
