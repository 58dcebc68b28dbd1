// Folders, smart folders and collections through the bridge.
#include <gtest/gtest.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Runs the folder commands against one app as a single story: build a tree, list it, rename, file
// assets, delete a branch, then send bad arguments. Ids returned by the create calls feed the
// later steps, so the order of the blocks matters. Listings are compared as whole text, which
// fixes key order, explicit nulls and row order as well as the values. The root object below is
// expected unchanged each time it is looked for.
constexpr const char* kRootJson = R"({"id":"root","name":"全部","parent_id":null,"kind":"folder","smart_query":null})";

TEST(FolderCommandsE2E, TreeOfFoldersAndSmartFoldersAroundTheFixedRoot) {
  LibraryApp app;
  ASSERT_TRUE(app.started());

  auto only_root = app.call("list_folders");
  EXPECT_EQ(only_root.json, std::string("[") + kRootJson + "]");

  std::string top = new_id(app, "create_folder", R"({"name":"Bilder"})");
  // An explicit null parent means the same as leaving the key out: both folders are listed with a
  // null parent_id, not with "root".
  std::string unnamed = new_id(app, "create_folder", R"({"name":"","parentId":null})");
  std::string child = new_id(app, "create_folder", R"({"name":"Kind","parentId":")" + top + "\"}");
  std::string grandchild = new_id(app, "create_folder", R"({"name":"Enkel","parentId":")" + child + "\"}");
  // A smart folder's query is stored unchanged, understood or not.
  std::string smart = new_id(app, "create_smart_folder", R"({"name":"AI","smartQuery":" source:generated"})");
  // Any existing row can be a parent, a smart folder included.
  std::string under_smart = new_id(app, "create_folder", R"({"name":"unter","parentId":")" + smart + "\"}");

  auto listed = app.call("list_folders");
  ASSERT_TRUE(listed.ok) << listed.error;
  // Rows are expected by name, not by depth or creation: the empty name, AI, Bilder, Enkel, Kind,
  // unter, then the root. Enkel therefore comes before its own parent Kind, and a reader of the
  // list cannot rely on parents coming first.
  std::string expect = "[";
  expect += R"({"id":")" + unnamed + R"(","name":"","parent_id":null,"kind":"folder","smart_query":null},)";
  expect += R"({"id":")" + smart + R"(","name":"AI","parent_id":null,"kind":"smart","smart_query":" source:generated"},)";
  expect += R"({"id":")" + top + R"(","name":"Bilder","parent_id":null,"kind":"folder","smart_query":null},)";
  expect += R"({"id":")" + grandchild + R"(","name":"Enkel","parent_id":")" + child +
            R"(","kind":"folder","smart_query":null},)";
  expect += R"({"id":")" + child + R"(","name":"Kind","parent_id":")" + top + R"(","kind":"folder","smart_query":null},)";
  expect += R"({"id":")" + under_smart + R"(","name":"unter","parent_id":")" + smart +
            R"(","kind":"folder","smart_query":null},)";
  expect += kRootJson;
  expect += "]";
  EXPECT_EQ(listed.json, expect);

  // The root is never renamed or deleted; unknown ids change nothing; all answer null.
  for (const char* args : {R"({"id":"root","name":"x"})", R"({"id":"missing","name":"x"})"})
    EXPECT_EQ(app.call("rename_folder", args).json, "null") << args;
  for (const char* args : {R"({"id":"root"})", R"({"id":"missing"})"})
    EXPECT_EQ(app.call("delete_folder", args).json, "null") << args;
  EXPECT_EQ(app.call("rename_folder", R"({"id":")" + top + R"(","name":"Fotos"})").json, "null");
  listed = app.call("list_folders");
  EXPECT_NE(listed.json.find(R"("name":"Fotos")"), std::string::npos);
  // Searching for the complete root object shows that it survived both the rename and the delete,
  // with its name intact.
  EXPECT_NE(listed.json.find(kRootJson), std::string::npos);

  // Moving assets: one transaction, unknown ids skipped, one event after it.
  app.add_asset({.id = "a1", .name = "one", .created_at = 10});
  app.add_asset({.id = "a2", .name = "two", .created_at = 20});
  // Clears whatever the setup queued, so that the count below belongs to the move alone.
  app.take_events();
  // The unknown id sits between two real ones, so a2 is filed only if skipping does not end the
  // loop.
  auto moved = app.call("move_assets_to_folder", R"({"assetIds":["a1","ghost","a2"],"folderId":")" + grandchild + "\"}");
  EXPECT_EQ(moved.json, "null") << moved.error;
  EXPECT_EQ(moved.events_before, 1u);  // announced before the answer
  EXPECT_EQ(count_events(app.take_events(), "library://assets-changed"), 1u);
  EXPECT_EQ(folder_of(app, "a1"), grandchild);
  EXPECT_EQ(folder_of(app, "a2"), grandchild);

  // An empty list still commits and announces.
  EXPECT_EQ(app.call("move_assets_to_folder", R"({"assetIds":[],"folderId":"root"})").json, "null");
  EXPECT_EQ(count_events(app.take_events(), "library://assets-changed"), 1u);

  // A folder that does not exist: the foreign key refuses, nothing moves, no event.
  auto refused = app.call("move_assets_to_folder", R"({"assetIds":["a1"],"folderId":"nowhere"})");
  EXPECT_EQ(refused.error, "db: FOREIGN KEY constraint failed");
  EXPECT_TRUE(app.take_events().empty());
  // The asset is still where the earlier successful move put it, so the refused one left no
  // partial change.
  EXPECT_EQ(folder_of(app, "a1"), grandchild);

  // Deleting a folder takes its whole subtree; its assets stay, unfiled.
  EXPECT_EQ(app.call("delete_folder", R"({"id":")" + top + "\"}").json, "null");
  listed = app.call("list_folders");
  // The ids are searched in the whole text, so this also catches a remaining row that still names
  // a deleted folder as its parent.
  for (const auto& gone : {top, child, grandchild}) EXPECT_EQ(listed.json.find(gone), std::string::npos) << gone;
  // The smart folder is a separate top-level branch and must not go with the deleted one.
  EXPECT_NE(listed.json.find(smart), std::string::npos);
  // Both assets were two levels below the deleted folder. They end up with no folder at all, not
  // in "root".
  EXPECT_EQ(folder_of(app, "a1"), std::nullopt);
  EXPECT_EQ(folder_of(app, "a2"), std::nullopt);

  // Arguments are checked before the folder rules: renaming the root without a name is an error,
  // although with a name it is quietly ignored. A null is accepted for parentId but refused for
  // smartQuery and folderId. One wrong element, as in ["a1",2], refuses the entire list.
  const ErrorCase errors[] = {
      {"create_folder", R"({"parentId":"root"})",
       "invalid args `name` for command `create_folder`: command create_folder missing required key name"},
      {"create_folder", R"({"name":"x","parentId":7})",
       "invalid args `parentId` for command `create_folder`: invalid type: integer `7`, expected a string"},
      {"create_folder", R"({"name":"x","parentId":"nowhere"})", "db: FOREIGN KEY constraint failed"},
      {"create_smart_folder", R"({"smartQuery":"tag:x"})",
       "invalid args `name` for command `create_smart_folder`: command create_smart_folder missing required key name"},
      {"create_smart_folder", R"({"name":"x","smartQuery":null})",
       "invalid args `smartQuery` for command `create_smart_folder`: invalid type: null, expected a string"},
      {"rename_folder", R"({"name":"x"})",
       "invalid args `id` for command `rename_folder`: command rename_folder missing required key id"},
      {"rename_folder", R"({"id":"root"})",
       "invalid args `name` for command `rename_folder`: command rename_folder missing required key name"},
      {"delete_folder", R"({"id":1.5})",
       "invalid args `id` for command `delete_folder`: invalid type: floating point `1.5`, expected a string"},
      {"move_assets_to_folder", R"({"assetIds":["a1"],"folderId":null})",
       "invalid args `folderId` for command `move_assets_to_folder`: invalid type: null, expected a string"},
      {"move_assets_to_folder", R"({"assetIds":"a1","folderId":"root"})",
       "invalid args `assetIds` for command `move_assets_to_folder`: invalid type: string \"a1\", expected a "
       "sequence"},
      {"move_assets_to_folder", R"({"assetIds":["a1",2],"folderId":"root"})",
       "invalid args `assetIds` for command `move_assets_to_folder`: invalid type: integer `2`, expected a string"},
  };
  expect_errors(app, errors);
  // The queue was last emptied after the refused move, so this also shows that deleting the folder
  // branch announced no asset change, even though it unfiled two assets.
  EXPECT_TRUE(app.take_events().empty());
  // The valid a1 ahead of the bad element was not moved either.
  EXPECT_EQ(folder_of(app, "a1"), std::nullopt);

  // A non-object argument payload has no keys.
  auto arr = app.call_raw_args("create_folder", R"(["x"])");
  // The array's element is not taken as the first argument by position; the answer is the same as
  // for an object without the key.
  EXPECT_EQ(arr.error, "invalid args `name` for command `create_folder`: command create_folder missing required key name");
}

}  // namespace
}  // namespace lumenarch::e2e
