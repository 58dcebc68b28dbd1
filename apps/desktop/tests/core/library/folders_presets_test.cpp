// Folders, smart folders, collections and prompt presets on a real library.
#include <gtest/gtest.h>

#include "core/library/folders.hpp"
#include "core/library/presets.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

using namespace lumenarch;
namespace lt = lumenarch::testing;
using lt::ok;
namespace lib = lumenarch::core::library;

namespace {

// Each test opens its own TestLibrary and drives the folder, collection or preset functions on its
// database, unwrapping expected successes with ok and reading the outcome through the list
// functions or plain SQL. ids reduces a folder list to its ids in list order, so one comparison
// checks both which rows are present and how they are sorted. Where a timestamp matters, a test
// first plants a small fixed value with a raw UPDATE, so that a later change shows without waiting
// for the clock.
std::vector<std::string> ids(const std::vector<lib::FolderRecord>& v) {
  std::vector<std::string> out;
  for (auto& f : v) out.push_back(f.id);
  return out;
}

}  // namespace

TEST(FoldersTest, NewLibraryHasOnlyRootAndNamesSortByBytes) {
  lt::TestLibrary l;
  auto folders = ok(lib::list_folders(l.db()));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], (lib::FolderRecord{"root", "全部", std::nullopt, "folder", std::nullopt}));
  ok(lib::create_folder(l.db(), "f1", "moodboard", std::nullopt));
  ok(lib::create_folder(l.db(), "f2", "Moodboard", std::string("root")));
  ok(lib::create_smart_folder(l.db(), "s1", "红色", ""));
  // Byte order puts "Moodboard" (M is 0x4D) before "moodboard" (m is 0x6D), and both before the
  // Chinese names, whose UTF-8 starts at 0xE5 for the root and 0xE7 for s1.
  EXPECT_EQ(ids(ok(lib::list_folders(l.db()))), (std::vector<std::string>{"f2", "f1", "root", "s1"}));
  auto all = ok(lib::list_folders(l.db()));
  EXPECT_EQ(all[3].kind, "smart");
  // An empty query is kept as an empty string, while a plain folder has null here, as the JSON of
  // f2 below shows.
  EXPECT_EQ(all[3].smart_query, "");
  EXPECT_EQ(json::to_json_string(all[0]),
            R"({"id":"f2","name":"Moodboard","parent_id":"root","kind":"folder","smart_query":null})");
}

TEST(FoldersTest, RootCannotBeRenamedOrDeletedAndBadRowsFail) {
  lt::TestLibrary l;
  // Renaming or deleting the root reports success but changes nothing, and so do the same calls on
  // an unknown id. Only the name read back below shows that the rename was ignored.
  ok(lib::rename_folder(l.db(), "root", "Everything"));
  ok(lib::delete_folder(l.db(), "root"));
  ok(lib::rename_folder(l.db(), "ghost", "x"));
  ok(lib::delete_folder(l.db(), "ghost"));
  EXPECT_EQ(l.scalar("SELECT name FROM folders WHERE id = 'root'"), "全部");

  // A parent id that matches no folder is a database error and leaves no row behind, which is why
  // f1 can be created again just below.
  auto orphan = lib::create_folder(l.db(), "f1", "x", std::string("missing-parent"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(AppError::Kind::Db));
  ok(lib::create_folder(l.db(), "f1", "x", std::nullopt));
  EXPECT_FALSE(lib::create_folder(l.db(), "f1", "again", std::nullopt));
  ok(lib::rename_folder(l.db(), "f1", "renamed"));
  EXPECT_EQ(l.scalar("SELECT name FROM folders WHERE id = 'f1'"), "renamed");
}

TEST(FoldersTest, DeletingAFolderTakesItsSubtreeAndFreesItsAssets) {
  lt::TestLibrary l;
  ok(lib::create_folder(l.db(), "top", "top", std::nullopt));
  ok(lib::create_folder(l.db(), "mid", "mid", std::string("top")));
  ok(lib::create_folder(l.db(), "leaf", "leaf", std::string("mid")));
  ok(lib::create_collection(l.db(), "col", "picks"));
  // A collection may be the parent of an ordinary folder.
  ok(lib::create_folder(l.db(), "under-col", "odd but allowed", std::string("col")));
  // The two extra strings are spliced into the INSERT as a column and its value: for "top" they
  // are ", folder_id" and ", 'top'".
  for (auto f : {"top", "mid", "leaf"}) l.add_asset(std::string("in-") + f, ", folder_id", std::string(", '") + f + "'");
  ok(lib::delete_folder(l.db(), "top"));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM folders WHERE id IN ('top','mid','leaf')"), 0);
  // Only "top" was deleted by name, yet the assets of all three levels remain, with their folder
  // cleared.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM assets WHERE folder_id IS NULL"), 3);
}

TEST(CollectionsTest, MembershipRules) {
  lt::TestLibrary l;
  l.add_asset("a");
  l.add_asset("b");
  ok(lib::create_collection(l.db(), "c2", "Zeta"));
  ok(lib::create_collection(l.db(), "c1", "Alpha"));
  ok(lib::create_folder(l.db(), "plain", "plain", std::nullopt));
  ok(lib::create_smart_folder(l.db(), "smart", "smart", "tag:red"));

  ok(lib::add_asset_to_collection(l.db(), "a", "c1"));
  // With the time set to 100, a second add that replaced or touched the row would show as another
  // value.
  l.exec("UPDATE asset_collections SET created_at = 100");
  ok(lib::add_asset_to_collection(l.db(), "a", "c1"));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_collections"), 1);
  EXPECT_EQ(l.count("SELECT created_at FROM asset_collections"), 100);
  ok(lib::add_asset_to_collection(l.db(), "a", "c2"));
  EXPECT_EQ(ids(ok(lib::list_asset_collections(l.db(), "a"))), (std::vector<std::string>{"c1", "c2"}));
  // The plain folder, the smart folder and the root are left out, and Alpha comes before Zeta
  // although Zeta was created first.
  EXPECT_EQ(ids(ok(lib::list_collections(l.db()))), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(ok(lib::list_asset_collections(l.db(), "b")).empty());
  EXPECT_TRUE(ok(lib::list_asset_collections(l.db(), "unknown")).empty());

  // A folder of the wrong kind and a missing folder give the same message, so callers can't tell
  // the two apart by it.
  for (auto target : {"plain", "smart", "no-such-folder"}) {
    auto r = lib::add_asset_to_collection(l.db(), "b", target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().display(), "db: asset_collections.folder_id must reference a collection folder");
  }
  auto bad_asset = lib::add_asset_to_collection(l.db(), "ghost", "c1");
  ASSERT_FALSE(bad_asset);
  EXPECT_TRUE(bad_asset.error().is(AppError::Kind::Db));

  ok(lib::remove_asset_from_collection(l.db(), "a", "c2"));
  // Removing a membership that is already gone still succeeds.
  ok(lib::remove_asset_from_collection(l.db(), "a", "c2"));
  // Collections are deleted through delete_folder. The last membership goes with c1, but both
  // assets stay.
  ok(lib::delete_folder(l.db(), "c1"));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_collections"), 0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM assets"), 2);
}

TEST(PresetsTest, CreateUpdateDeleteAndList) {
  lt::TestLibrary l;
  EXPECT_TRUE(ok(lib::list_presets(l.db())).empty());
  ok(lib::create_preset(l.db(), "p1", "Portrait", "soft window light, 85mm"));
  ok(lib::create_preset(l.db(), "p2", "Portrait", "rim light"));
  ok(lib::create_preset(l.db(), "p3", "", ""));
  // Ids must be unique while names may repeat: p1 and p2 share "Portrait", and only the reused id
  // p1 fails.
  auto again = lib::create_preset(l.db(), "p1", "dup", "dup");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(AppError::Kind::Db));
  auto list = ok(lib::list_presets(l.db()));
  ASSERT_EQ(list.size(), 3u);
  // The empty name sorts first. The two equal names are checked by name alone, so the test doesn't
  // fix which of them leads.
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[1].name, "Portrait");
  EXPECT_EQ(list[2].name, "Portrait");
  EXPECT_EQ(list[1].created_at, list[1].updated_at);

  l.exec("UPDATE presets SET created_at = 10, updated_at = 10 WHERE id = 'p1'");
  ok(lib::update_preset(l.db(), "p1", "Product", "white sweep, top light"));
  ok(lib::update_preset(l.db(), "ghost", "x", "y"));
  ok(lib::delete_preset(l.db(), "ghost"));
  list = ok(lib::list_presets(l.db()));
  // The list is sorted by name and p1 has just been renamed, so it is looked up by id and not by
  // position.
  auto p1 = std::find_if(list.begin(), list.end(), [](auto& p) { return p.id == "p1"; });
  ASSERT_NE(p1, list.end());
  EXPECT_EQ(p1->body, "white sweep, top light");
  EXPECT_EQ(p1->created_at, 10);
  EXPECT_GT(*p1->updated_at, 10);
  ok(lib::delete_preset(l.db(), "p2"));
  EXPECT_EQ(ok(lib::list_presets(l.db())).size(), 2u);
}
