// External files through the bridge against the real program: index,
// update (relocate, accept), copy and references with their answers and
// events, the browser and previews.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/write.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace stdfs = std::filesystem;
namespace fx = lumenarch::testing::images;

// Follows pictures kept outside the library from indexing through moving, changing and copying
// them in, and then the folder browser and its previews. Each test launches one program and its
// steps build on each other, so the asset id from the first answer and the state left by one call
// matter to the next. Besides the answers, the tests check what each step announces: taking the
// events empties the queue, so it has to be done between steps, and this helper joins names and
// payloads in order so that a whole sequence is compared at once.
std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.name + " " + e.payload);
  return out;
}

TEST(ExternalFilesE2E, IndexRelocateAcceptCopyWithEvents) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  lumenarch::testing::TempDir outside;
  stdfs::path pic = outside / "shots/a.png";
  stdfs::create_directories(pic.parent_path());
  write_file(pic, fx::png(fx::scene(300, 200)));

  auto a = app.call("external_files_index", R"({"path":)" + json_text(pic) + "}");
  ASSERT_TRUE(a.ok) << a.error;
  // This id stays valid through the move, the accepted change and the copy, so the later steps all
  // use it.
  const std::string id = a.value["id"].as_string();
  EXPECT_EQ(a.value["source"].as_string(), "external");
  EXPECT_EQ(a.value["library_hidden"], json::Value(true));
  // The stored path is the resolved one, so the expectation resolves links too; a temporary folder
  // may itself be reached through a link.
  EXPECT_EQ(a.value["store_path"].as_string(), stdfs::canonical(pic).string());
  auto again = app.call("external_files_index", R"({"path":)" + json_text(pic) + "}");
  // Indexing the same path twice gives back the same record, id included, and doesn't create a
  // second asset.
  EXPECT_EQ(again.json, a.json);
  EXPECT_TRUE(app.take_events().empty());  // indexing announces nothing

  // Not listed among the library's assets.
  app.add_project("p1", "P");
  // Membership in the project is what brings the asset into that project's reference list, though
  // it is hidden in the library.
  app.add_to_project("p1", id);
  auto refs = app.call("external_files_references", R"({"projectId":"p1"})");
  ASSERT_TRUE(refs.ok) << refs.error;
  EXPECT_EQ(refs.json, "[{\"asset\":" + a.json + ",\"status\":\"available\"}]");

  // Relocation to a copy elsewhere.
  stdfs::path moved = outside / "moved/a.png";
  stdfs::create_directories(moved.parent_path());
  stdfs::copy_file(pic, moved);
  // Passing false for acceptChanges is enough here because the copy has the same bytes as the
  // indexed picture; only the path changes.
  auto r = app.call("external_files_update",
                    R"({"assetId":")" + id + R"(","path":)" + json_text(moved) + R"(,"acceptChanges":false})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["store_path"].as_string(), stdfs::canonical(moved).string());
  EXPECT_EQ(names_of(app.take_events()),
            (std::vector<std::string>{"library://assets-changed null", "external-files://changed null",
                                      "analyses://changed {\"asset_id\":\"" + id + "\",\"kind\":\"caption\"}"}));

  // Changed bytes: indexing refuses, accepting takes them.
  write_file(moved, fx::png(fx::scene(300, 200, 3.0f)));
  auto refused = app.call("external_files_index", R"({"path":)" + json_text(moved) + "}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "原图片内容已变化，请在「外部引用」中确认更新后再使用");
  auto changed = app.call("external_files_references", R"({"projectId":"p1"})");
  // The refusal left the reference in place, and the list now reports that the file no longer
  // matches it.
  EXPECT_EQ(changed.value.as_array().at(0)["status"].as_string(), "changed");
  // A page of the list with its counts.
  auto page = app.call("external_files_references", R"({"projectId":"p1","offset":0,"limit":10})");
  ASSERT_TRUE(page.ok) << page.error;
  // With an offset and a limit the answer turns from a plain array into an object. Its entries
  // must equal the unpaged list, so the earlier JSON is embedded unchanged.
  EXPECT_EQ(page.json, R"({"entries":)" + changed.json + R"(,"count":1,"missing":0,"changed":1})");
  // Even the asset's own current path is refused without acceptChanges once the bytes there
  // differ.
  auto other = app.call("external_files_update",
                        R"({"assetId":")" + id + R"(","path":)" + json_text(moved) + R"(,"acceptChanges":false})");
  EXPECT_EQ(other.error, "图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」");
  // Empties the queue so that the three events counted below can only come from the accepted
  // update.
  app.take_events();
  auto accepted = app.call("external_files_update",
                           R"({"assetId":")" + id + R"(","path":)" + json_text(moved) + R"(,"acceptChanges":true})");
  ASSERT_TRUE(accepted.ok) << accepted.error;
  EXPECT_EQ(app.take_events().size(), 3u);

  // Copy into the library.
  auto c = app.call("external_files_copy", R"({"assetId":")" + id + R"("})");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.value["source"].as_string(), "imported");
  EXPECT_EQ(c.value["library_hidden"], json::Value(false));
  // The closing slash makes sure that the file lies inside the images folder and not in a sibling
  // whose name merely starts the same way.
  EXPECT_TRUE(c.value["store_path"].as_string().starts_with((app.app_data() / "images").string() + "/"));
  EXPECT_EQ(names_of(app.take_events()),
            (std::vector<std::string>{"library://assets-changed null", "external-files://changed null"}));
  // Once copied, the asset is no longer an external reference, so the project's list is empty.
  EXPECT_EQ(app.call("external_files_references", R"({"projectId":"p1"})").json, "[]");
  auto twice = app.call("external_files_copy", R"({"assetId":")" + id + R"("})");
  EXPECT_EQ(twice.json, c.json);
  EXPECT_EQ(app.take_events().size(), 2u);  // announced again, changed nothing

  // The third case feeds the copied asset's own stored path back in: files inside the library
  // can't be indexed as external. The fourth leaves out acceptChanges, and the error names that
  // key, not the path.
  const ErrorCase refusals[] = {
      {"external_files_copy", R"({"assetId":"nope"})", "素材不存在"},
      {"external_files_index", R"({"path":)" + json_text(outside / "gone.png") + "}", "原图片不可用，请检查文件权限或重新定位"},
      {"external_files_index", R"({"path":)" + json_text(stdfs::path(c.value["store_path"].as_string())) + "}",
       "这是库内文件，请从素材库引用"},
      {"external_files_update", R"({"assetId":")" + id + R"(","path":"/x.png"})",
       "invalid args `acceptChanges` for command `external_files_update`: command external_files_update missing "
       "required key acceptChanges"},
      {"external_files_index", R"({"path":3})",
       "invalid args `path` for command `external_files_index`: invalid type: integer `3`, expected a string"},
  };
  expect_errors(app, refusals);
  // None of the refused calls may announce a change.
  EXPECT_TRUE(app.take_events().empty());
}

TEST(ExternalFilesE2E, BrowseAndPreview) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  // Climbs three levels from the app data folder to the home folder, which is the one browsed when
  // no path is given.
  stdfs::path home = app.app_data().parent_path().parent_path().parent_path();
  write_file(home / "B.png", fx::png(fx::scene(900, 300)));
  write_file(home / "a.JPG", fx::jpeg(fx::scene(40, 40), 90));
  // This file, the text file and the symbolic link must all stay out of the listing: the first for
  // its leading dot although its ending fits, the link although it points to a listed picture.
  write_file(home / ".hidden.png", "x");
  write_file(home / "notes.txt", "x");
  stdfs::create_symlink(home / "B.png", home / "link.png");

  auto listed = app.call("external_files_browse");
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> names;
  for (auto& e : listed.value["entries"].as_array()) names.push_back(e["name"].as_string());
  // The home folder also holds the program's own Library folder.
  EXPECT_EQ(names, (std::vector<std::string>{"Library", "a.JPG", "B.png"}));
  EXPECT_EQ(listed.value["path"].as_string(), stdfs::canonical(home).string());
  // An empty path is not the same as an absent one: it is tried as a path and fails with an I/O
  // error. The null offset is accepted.
  auto empty = app.call("external_files_browse", R"({"path":"","offset":null})");
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.error.starts_with("io: ")) << empty.error;
  auto neg = app.call("external_files_browse", R"({"offset":-1})");
  EXPECT_FALSE(neg.ok);
  EXPECT_TRUE(neg.error.starts_with("invalid args `offset` for command `external_files_browse`: ")) << neg.error;

  auto pv = app.call("external_files_preview", R"({"path":)" + json_text(home / "B.png") + "}");
  ASSERT_TRUE(pv.ok) << pv.error;
  stdfs::path preview = pv.value.as_string();
  EXPECT_EQ(preview.parent_path(), app.app_data() / "external-previews");
  auto bytes = lumenarch::testing::read_file(preview);
  // The source is a PNG, but FF D8 at the start shows that the preview has been encoded as JPEG.
  EXPECT_TRUE(bytes.starts_with("\xFF\xD8")) << "a JPEG";
  // Asking again for an unchanged picture answers the same preview path.
  EXPECT_EQ(app.call("external_files_preview", R"({"path":)" + json_text(home / "B.png") + "}").json, pv.json);
  EXPECT_EQ(app.call("external_files_preview", R"({"path":)" + json_text(home / "notes.txt") + "}").error,
            "请选择 PNG、JPEG、WebP、GIF 或 BMP 图片");
}

}  // namespace
}  // namespace lumenarch::e2e
