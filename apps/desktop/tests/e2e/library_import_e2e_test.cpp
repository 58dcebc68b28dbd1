// Imports through the bridge, with real files: paths, folder trees and data
// URLs, their failure texts, the project link after storing, and the
// change event.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/bridge_wire.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;

constexpr const char* kChanged = "library://assets-changed";

json::Value texts(const std::vector<fs::path>& paths) {
  json::Array a;
  for (auto& p : paths) a.emplace_back(p.string());
  return json::Value(std::move(a));
}

// The files a folder import told as failed, "name: error" each in order,
// taken off the queue ahead of the changes; those it passed over as no
// picture go to `passed_over` by name.
std::vector<std::string> take_failures(LibraryApp& app, std::vector<Event>& rest,
                                       std::vector<std::string>* passed_over = nullptr) {
  std::vector<std::string> out;
  for (auto& e : app.take_events()) {
    if (e.name != "library://import-failed") {
      rest.push_back(std::move(e));
      continue;
    }
    auto v = json::parse(e.payload);
    EXPECT_TRUE(v) << e.payload;
    if (!v) continue;
    const std::string name = fs::path((*v)["file"].as_string()).filename().string();
    if (const json::Value* skipped = v->find("skipped"); skipped && skipped->is_bool() && skipped->as_bool()) {
      EXPECT_EQ((*v)["error"].as_string().rfind("不是图片，已跳过", 0), 0u) << e.payload;
      if (passed_over) passed_over->push_back(name);
      continue;
    }
    out.push_back(name + ": " + (*v)["error"].as_string());
  }
  return out;
}

// The events queued so far are exactly `count` library changes.
void expect_changed(LibraryApp& app, std::size_t count, const std::string& context) {
  auto events = app.take_events();
  EXPECT_EQ(events.size(), count) << context;
  for (auto& e : events) {
    EXPECT_EQ(e.name, kChanged) << context;
    EXPECT_EQ(e.payload, "null") << context;
  }
}

std::string png_of(float phase, std::uint32_t w = 40, std::uint32_t h = 30) { return fx::png(fx::scene(w, h, phase)); }

class ImportCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    app_ = std::make_unique<LibraryApp>(std::vector<std::string>{"TMPDIR=" + tmp_.string()});
    ASSERT_TRUE(app_->started());
  }
  void TearDown() override { app_.reset(); }

  // Writes a source file outside the library.
  fs::path source(const std::string& rel, const std::string& bytes) {
    fs::path p = work_ / "src" / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }

  TempDir work_;
  fs::path tmp_ = work_ / "tmp";
  std::unique_ptr<LibraryApp> app_;
};

TEST_F(ImportCommandsE2E, FilesFoldersAndDataUrls) {
  LibraryApp& app = *app_;
  const fs::path images = app.app_data() / "images";
  app.add_project("P1", "Project one");

  // ---- import_files: good, missing and undecodable sources.
  const std::string good_bytes = png_of(0);
  const fs::path good = source("good.png", good_bytes);
  const fs::path photo = source("photo.jpg", fx::jpeg(fx::scene(48, 36, 1), 90));
  const fs::path missing = work_ / "src" / "missing.png";
  const fs::path text = source("text.png", "not a picture at all");

  auto r = app.call("import_files", args_of({{"sources", texts({good, missing, text, good, photo})}}));
  ASSERT_TRUE(r.ok) << r.error;
  auto ids = ids_of(r.value);
  // In source order, the failed paths left out; the same file twice is the
  // same asset.
  ASSERT_EQ(ids.size(), 3u) << r.json;
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(r.value.as_array()[2]["name"].as_string(), "photo");
  const std::string good_id = ids[0];
  const json::Value& rec = r.value.as_array()[0];
  EXPECT_EQ(rec["name"].as_string(), "good");
  EXPECT_EQ(rec["ext"].as_string(), "png");
  EXPECT_EQ(rec["source"].as_string(), "imported");
  EXPECT_EQ(rec["origin_path"].as_string(), good.string());
  EXPECT_EQ(rec["width"].as_unsigned(), 40u);
  EXPECT_EQ(read_file(rec["store_path"].as_string()), good_bytes);
  EXPECT_TRUE(fs::path(rec["store_path"].as_string()).string().starts_with(images.string()));
  EXPECT_TRUE(fs::is_regular_file(rec["thumb_path"].as_string()));
  EXPECT_TRUE(r.json.starts_with(R"([{"id":")" + good_id + R"(","name":"good","ext":"png","origin_path":)")) << r.json;
  expect_changed(app, 1, "mixed sources");

  // Every source failing: one line per path, in input order; no event.
  auto all_bad = app.call("import_files", args_of({{"sources", texts({missing, text})}}));
  EXPECT_FALSE(all_bad.ok);
  EXPECT_EQ(all_bad.error, "未导入任何素材：" + missing.string() + ": io: No such file or directory (os error 2)\n" +
                               text.string() + ": media: 无法解码图片 " + text.string() +
                               ": The image format could not be determined");
  expect_changed(app, 0, "all sources failing");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), 2);

  // No sources: an empty answer, still announced.
  auto none = app.call("import_files", R"({"sources":[]})");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "[]");
  expect_changed(app, 1, "empty sources");

  // Linking: into a project, and into one that does not exist (the assets
  // stay, the event goes out, the answer is the link failure).
  auto linked = app.call("import_files", args_of({{"sources", texts({good})}, {"projectId", json::Value("P1")}}));
  ASSERT_TRUE(linked.ok) << linked.error;
  EXPECT_EQ(column_values(app, "SELECT asset_id FROM project_assets WHERE project_id = 'P1'"),
            std::vector<std::string>{good_id});
  expect_changed(app, 1, "linked import");

  const fs::path fresh = source("fresh.png", png_of(2));
  auto unlinked =
      app.call("import_files", args_of({{"sources", texts({fresh})}, {"projectId", json::Value("no-such")}}));
  EXPECT_FALSE(unlinked.ok);
  EXPECT_EQ(unlinked.events_before, 1u);  // announced before the failure is answered
  EXPECT_EQ(unlinked.error, "素材已写入素材库，但未能加入目标项目：not found: project no-such");
  expect_changed(app, 1, "failed link");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets WHERE name = 'fresh'"), 1);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets"), 1);

  auto no_sources = app.call("import_files", R"({"projectId":"P1"})");
  EXPECT_EQ(no_sources.error,
            "invalid args `sources` for command `import_files`: command import_files missing required key sources");
  auto bad_sources = app.call("import_files", R"({"sources":"a.png"})");
  EXPECT_EQ(bad_sources.error,
            "invalid args `sources` for command `import_files`: invalid type: string \"a.png\", expected a sequence");
  expect_changed(app, 0, "argument failures");

  // ---- import_folder: extensions, hidden entries, sub-folders, links.
  const fs::path tree = work_ / "tree";
  auto put = [&](const std::string& rel, const std::string& bytes) {
    fs::create_directories((tree / rel).parent_path());
    write_file(tree / rel, bytes);
  };
  put("a.JPG", fx::jpeg(fx::scene(32, 24, 3), 90));
  put("b.txt", "text");
  put("c.heic", "not taken whatever it holds");
  put(".png", png_of(4));          // no extension: not taken
  put(".x.png", png_of(5));        // hidden, taken
  put("dup.png", good_bytes);      // already stored: answers that asset, counted
  put("broken.tif", "no tiff");    // fails, skipped
  put("\xff\xfe.png", png_of(6));  // a name that is not UTF-8: fails, skipped
  put("clip.mp4", "videos are not taken from a folder");
  put("vector.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  put("sub/d.webp", fx::webp(fx::scene(20, 20, 6)));
  put(".hidden/e.bmp", fx::bmp(fx::scene(16, 12, 7)));
  fs::create_directory_symlink("..", tree / "sub" / "up");     // back to the top
  fs::create_directory_symlink(".", tree / "sub" / "self");    // to itself
  fs::create_directory_symlink(tree, tree / "sub" / "abs");    // absolute, to the top

  const auto before = app.count("SELECT COUNT(*) FROM assets");
  auto folder = app.call("import_folder", args_of({{"path", json::Value(tree.string())}}));
  ASSERT_TRUE(folder.ok) << folder.error;
  EXPECT_EQ(folder.json, "5");
  // The four files that are no pictures (not the hidden ".png"), the two
  // failures, each told as it happens, then the change.
  EXPECT_EQ(folder.events_before, 7u);
  std::vector<Event> changes;
  std::vector<std::string> passed_over;
  const std::vector<std::string> failed = take_failures(app, changes, &passed_over);
  EXPECT_EQ(std::set<std::string>(passed_over.begin(), passed_over.end()),
            (std::set<std::string>{"b.txt", "c.heic", "clip.mp4", "vector.svg"}));
  const std::string lossy = (tree / "\xef\xbf\xbd\xef\xbf\xbd.png").string();
  const std::set<std::string> failures(failed.begin(), failed.end());
  ASSERT_EQ(failures.size(), 2u) << failed.size();
  EXPECT_TRUE(failures.begin()->starts_with("broken.tif: media: 无法解码图片")) << *failures.begin();
  EXPECT_EQ(*failures.rbegin(), "\xef\xbf\xbd\xef\xbf\xbd.png: 导入的文件的路径不是 UTF-8 文本，无法记录：" + lossy);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, kChanged);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), before + 4);
  std::vector<std::string> names = column_values(app, "SELECT name FROM assets ORDER BY name");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{".x", "a", "d", "e", "fresh", "good", "photo"}));
  EXPECT_NE(app.output().find("ingest failed for " + (tree / "broken.tif").string() + ": media: 无法解码图片"),
            std::string::npos);

  // Again into a project that does not exist: nothing new, the link fails
  // after the walk, the event still goes out.
  auto folder_unlinked =
      app.call("import_folder", args_of({{"path", json::Value(tree.string())}, {"projectId", json::Value("nope")}}));
  EXPECT_FALSE(folder_unlinked.ok);
  EXPECT_EQ(folder_unlinked.events_before, 7u);  // announced before the failure is answered
  EXPECT_EQ(folder_unlinked.error, "素材已写入素材库，但未能加入目标项目：not found: project nope");
  changes.clear();
  EXPECT_EQ(take_failures(app, changes).size(), 2u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, kChanged);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), before + 4);

  // Into a real project: every asset of the walk becomes a member.
  auto folder_linked =
      app.call("import_folder", args_of({{"path", json::Value(tree.string())}, {"projectId", json::Value("P1")}}));
  ASSERT_TRUE(folder_linked.ok) << folder_linked.error;
  EXPECT_EQ(folder_linked.json, "5");
  changes.clear();
  EXPECT_EQ(take_failures(app, changes).size(), 2u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, kChanged);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'P1'"), 5);

  // A folder that is not there: 0; with an unknown project the link still
  // checks the project.
  auto gone = app.call("import_folder", args_of({{"path", json::Value((work_ / "gone").string())}}));
  EXPECT_EQ(gone.json, "0");
  expect_changed(app, 1, "missing folder");
  auto gone_unlinked = app.call(
      "import_folder", args_of({{"path", json::Value((work_ / "gone").string())}, {"projectId", json::Value("nope")}}));
  EXPECT_EQ(gone_unlinked.events_before, 1u);  // announced before the failure is answered
  EXPECT_EQ(gone_unlinked.error, "素材已写入素材库，但未能加入目标项目：not found: project nope");
  expect_changed(app, 1, "missing folder, unknown project");

  // A sample-pack folder without a project is refused before anything is read.
  const fs::path pack = work_ / "pack";
  fs::create_directories(pack);
  write_file(pack / "lumenarch-onboarding.json", "{}");
  write_file(pack / "inside.png", png_of(8));
  auto pack_answer = app.call("import_folder", args_of({{"path", json::Value(pack.string())}}));
  EXPECT_EQ(pack_answer.error, "请先新建创作，再导入包含画板的初始引导");
  expect_changed(app, 0, "sample pack without project");
  // With a project the pack is installed as a whole or not at all: its
  // files never become loose assets.
  auto pack_into = app.call("import_folder",
                            args_of({{"path", json::Value(pack.string())}, {"projectId", json::Value("P1")}}));
  EXPECT_FALSE(pack_into.ok) << pack_into.json;
  expect_changed(app, 0, "sample pack into a project");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets WHERE name = 'inside'"), 0);

  // ---- import_image_bytes: data URLs.
  // A picture whose base64 needs padding.
  std::string pasted = png_of(9);
  for (float phase = 10; pasted.size() % 3 == 0; phase += 1) pasted = png_of(phase);
  const std::string b64 = shell::wire::base64_encode(pasted);
  ASSERT_TRUE(b64.ends_with("="));
  std::string unpadded = b64;
  while (unpadded.ends_with("=")) unpadded.pop_back();

  auto bytes_args = [](const std::string& url, std::optional<std::string> name, std::string src,
                       std::optional<std::string> project = std::nullopt) {
    json::Object o{{"dataUrl", json::Value(url)}, {"source", json::Value(std::move(src))}};
    if (name) o.insert_or_assign("fileName", json::Value(*name));
    if (project) o.insert_or_assign("projectId", json::Value(*project));
    return args_of(std::move(o));
  };

  auto padded = app.call("import_image_bytes", bytes_args("data:image/png;base64," + b64, "a:b*c.png", "paste"));
  ASSERT_TRUE(padded.ok) << padded.error;
  const std::string pasted_id = padded.value["id"].as_string();
  EXPECT_EQ(padded.value["name"].as_string(), "abc");
  EXPECT_EQ(padded.value["source"].as_string(), "paste");
  EXPECT_EQ(padded.value["source_url"].as_string(), "");
  EXPECT_TRUE(padded.value["origin_path"].is_null());
  EXPECT_EQ(padded.value["ext"].as_string(), "png");
  EXPECT_EQ(read_file(padded.value["store_path"].as_string()), pasted);
  EXPECT_EQ(column_values(app, "SELECT COALESCE(origin_path, 'NULL') || '|' || source || '|' || source_url FROM assets "
                        "WHERE id = '" + pasted_id + "'"),
            std::vector<std::string>{"NULL|paste|"});
  expect_changed(app, 1, "padded data URL");

  // The same bytes again, without a comma and under another source: the
  // same asset, its source taken over.
  auto again = app.call("import_image_bytes", bytes_args(b64, std::nullopt, "drop"));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["id"].as_string(), pasted_id);
  EXPECT_EQ(again.value["source"].as_string(), "drop");
  EXPECT_EQ(again.value["name"].as_string(), "abc");
  expect_changed(app, 1, "same bytes again");

  // File names: forbidden characters removed, nothing usable left -> the
  // fallback stem.
  struct NameCase {
    std::optional<std::string> file_name;
    std::string name;
  };
  const NameCase name_cases[] = {
      {"q\"u<o>t|e?.png", "quote"},
      {"dir/sub\\x*y.jpg", "subxy"},
      {"   .png", "extension-image"},
      {"\"*:?.png", "extension-image"},
      {std::nullopt, "extension-image"},
      {"图片：一.png", "图片：一"},
  };
  float phase = 30;
  for (const auto& c : name_cases) {
    const std::string url = "data:image/png;base64," + shell::wire::base64_encode(png_of(phase++));
    auto named = app.call("import_image_bytes", bytes_args(url, c.file_name, "paste"));
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_EQ(named.value["name"].as_string(), c.name) << c.file_name.value_or("<none>");
  }
  expect_changed(app, std::size(name_cases), "file names");

  // Refusals: base64 faults whatever the declared type, empty and unknown
  // content; nothing is stored and nothing announced.
  const auto stored = app.count("SELECT COUNT(*) FROM assets");
  struct Refusal {
    std::string url;
    std::string error;
  };
  const Refusal refusals[] = {
      {"data:image/webp;base64," + unpadded,
       "media: data URL base64 解码失败: length " + std::to_string(unpadded.size()) +
           " is not a multiple of 4 (padding missing or surplus)"},
      {"data:image/png;base64,", "media: extension uploaded an empty image"},
      {"data:image/png;base64,iVBO!w0K", "media: data URL base64 解码失败: invalid character '!' at offset 4"},
      {"data:image/png;base64,aGVsbG8=", "media: browser returned content that is not a supported image"},
      {"data:image/png;base64,aGVsbG9=", "media: data URL base64 解码失败: unused bits of the character at offset 6 "
                                         "are not zero"},
  };
  for (const auto& c : refusals) {
    auto refused = app.call("import_image_bytes", bytes_args(c.url, "x.png", "paste"));
    EXPECT_FALSE(refused.ok) << c.url;
    EXPECT_EQ(refused.error, c.error) << c.url;
  }
  EXPECT_EQ(app.call("import_image_bytes", R"({"dataUrl":"aGk=","fileName":"x"})").error,
            "invalid args `source` for command `import_image_bytes`: command import_image_bytes missing required key "
            "source");
  expect_changed(app, 0, "refusals");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), stored);

  // An unknown project: the picture stays stored, announced, link failure answered.
  const std::string late = png_of(50);
  auto bytes_unlinked = app.call(
      "import_image_bytes",
      bytes_args("data:image/png;base64," + shell::wire::base64_encode(late), "late.png", "paste", "no-such"));
  EXPECT_EQ(bytes_unlinked.events_before, 1u);  // announced before the failure is answered
  EXPECT_EQ(bytes_unlinked.error, "素材已写入素材库，但未能加入目标项目：not found: project no-such");
  expect_changed(app, 1, "bytes, unknown project");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets WHERE name = 'late'"), 1);

  // The upload folders of every call are gone from the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace lumenarch::e2e
