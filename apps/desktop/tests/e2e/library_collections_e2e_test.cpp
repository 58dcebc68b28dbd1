// Collections through the bridge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

TEST(CollectionCommandsE2E, MembershipsTheKindTriggerAndPaging) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  // The plain and the smart folder serve twice: they must be missing from the collection list, and
  // they are refused as targets for members.
  std::string folder = new_id(app, "create_folder", R"({"name":"plain"})");
  std::string smart = new_id(app, "create_smart_folder", R"({"name":"smart","smartQuery":"ext:png"})");
  // Drops what creating the two folders announced, so the next count covers the collections alone.
  app.take_events();

  // Two collections of one name are two collections; each creation announces.
  std::string c1 = new_id(app, "create_collection", R"({"name":"Mood"})");
  std::string c2 = new_id(app, "create_collection", R"({"name":"Mood"})");
  std::string c3 = new_id(app, "create_collection", R"({"name":"Alpha"})");
  EXPECT_NE(c1, c2);
  EXPECT_EQ(count_events(app.take_events(), "library://assets-changed"), 3u);

  auto all = app.call("list_collections");
  ASSERT_TRUE(all.ok) << all.error;
  auto ids = ids_of(all.value);
  ASSERT_EQ(ids.size(), 3u);  // no folders, no smart folders, no root
  // Alpha was created last but comes first, so the list goes by name. The two named Mood tie, and
  // either order of them is accepted.
  EXPECT_EQ(ids[0], c3);
  EXPECT_TRUE((ids[1] == c1 && ids[2] == c2) || (ids[1] == c2 && ids[2] == c1));
  EXPECT_TRUE(all.json.starts_with(R"([{"id":")" + c3 + R"(","name":"Alpha","parent_id":null,"kind":"collection","smart_query":null},)"))
      << all.json;

  for (int i = 1; i <= 6; ++i)
    app.add_asset({.id = fmt::format("m{}", i), .name = "m", .created_at = 100 + i, .folder_id = folder});

  // Adding twice keeps one membership and announces both times.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(app.call("add_asset_to_collection", R"({"assetId":"m1","collectionId":")" + c1 + "\"}").json, "null");
  // A second collection for the same asset; with the repeated add before it, this makes three
  // events for two memberships.
  EXPECT_EQ(app.call("add_asset_to_collection", R"({"assetId":"m1","collectionId":")" + c3 + "\"}").json, "null");
  EXPECT_EQ(count_events(app.take_events(), "library://assets-changed"), 3u);
  {
    // The block ends the lock before the next command. The count of 2 stands for c1 and c3, so the
    // repeated add left no second row.
    auto lock = app.db().lock();
    auto st = lock->prepare("SELECT COUNT(*) FROM asset_collections WHERE asset_id = 'm1'");
    auto n = st->query_map([](db::Row r) { return r.get_i64(0); });
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)[0], 2);
  }
  // Membership never changes the asset's folder.
  EXPECT_EQ(folder_of(app, "m1"), folder);

  auto of_m1 = app.call("list_asset_collections", R"({"assetId":"m1"})");
  // Listed by name here too: Alpha before Mood, though m1 joined Mood first.
  EXPECT_EQ(ids_of(of_m1.value), (std::vector<std::string>{c3, c1}));
  // An unknown asset has an empty list and gives no error.
  EXPECT_EQ(app.call("list_asset_collections", R"({"assetId":"nobody"})").json, "[]");

  // Only collection rows take members: the trigger speaks before the foreign key.
  const std::string trigger = "db: asset_collections.folder_id must reference a collection folder";
  // The root, a plain folder, a smart folder and an id that does not exist all meet the same
  // message, so a missing target cannot be told from one of the wrong kind.
  for (const std::string& target : {std::string("root"), folder, smart, std::string("no-such-folder")}) {
    auto r = app.call("add_asset_to_collection", R"({"assetId":"m2","collectionId":")" + target + "\"}");
    EXPECT_EQ(r.error, trigger) << target;
  }
  // The collection is valid this time, so the trigger lets the row through and the foreign key on
  // the asset refuses it.
  EXPECT_EQ(app.call("add_asset_to_collection", R"({"assetId":"ghost","collectionId":")" + c1 + "\"}").error,
            "db: FOREIGN KEY constraint failed");
  // The five refused adds must not have announced a change.
  EXPECT_TRUE(app.take_events().empty());

  // Removing, also a membership that is not there, succeeds and announces.
  EXPECT_EQ(app.call("remove_asset_from_collection", R"({"assetId":"m1","collectionId":")" + c3 + "\"}").json, "null");
  // m6 was never in c3; the command reports the same success as for a real removal.
  EXPECT_EQ(app.call("remove_asset_from_collection", R"({"assetId":"m6","collectionId":")" + c3 + "\"}").json, "null");
  EXPECT_EQ(count_events(app.take_events(), "library://assets-changed"), 2u);
  // Leaving c3 must not touch the membership in c1, which the deletion below then removes.
  EXPECT_EQ(ids_of(app.call("list_asset_collections", R"({"assetId":"m1"})").value), (std::vector<std::string>{c1}));

  // Deleting a collection with delete_folder removes its memberships.
  EXPECT_EQ(app.call("delete_folder", R"({"id":")" + c1 + "\"}").json, "null");
  // c1 was the last collection m1 belonged to, so its list is now empty.
  EXPECT_EQ(app.call("list_asset_collections", R"({"assetId":"m1"})").json, "[]");

  // A key left out, a null and a value of another type each have their own wording. The argument
  // is named as the caller spells it, for instance assetId.
  const ErrorCase errors[] = {
      {"create_collection", R"({})",
       "invalid args `name` for command `create_collection`: command create_collection missing required key name"},
      {"list_asset_collections", R"({"assetId":null})",
       "invalid args `assetId` for command `list_asset_collections`: invalid type: null, expected a string"},
      {"add_asset_to_collection", R"({"collectionId":"x"})",
       "invalid args `assetId` for command `add_asset_to_collection`: command add_asset_to_collection missing "
       "required key assetId"},
      {"add_asset_to_collection", R"({"assetId":"m1"})",
       "invalid args `collectionId` for command `add_asset_to_collection`: command add_asset_to_collection missing "
       "required key collectionId"},
      {"remove_asset_from_collection", R"({"assetId":"m1","collectionId":false})",
       "invalid args `collectionId` for command `remove_asset_from_collection`: invalid type: boolean `false`, "
       "expected a string"},
  };
  expect_errors(app, errors);
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
