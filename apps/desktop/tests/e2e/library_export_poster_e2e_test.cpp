// Annotation export and video posters through the bridge, with real files:
// the exported file pair byte for byte, annotated pictures stored as assets
// with their documents, and posters made by the program's own worker mode
// from an MP4 that ffmpeg makes here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "core/library/paths.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "shell/bridge_wire.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;

std::string data_url(std::string_view type, const std::string& bytes) {
  return "data:" + std::string(type) + ";base64," + shell::wire::base64_encode(bytes);
}

std::size_t files_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The record save_annotation_temp answers for a file pair.
std::string temp_record(const std::string& id, const std::string& name, const std::string& ext,
                        const std::string& path, std::size_t size, int w, int h) {
  std::string p = json::to_string(json::Value(path));
  return R"({"id":")" + id + R"(","name":)" + json::to_string(json::Value(name)) + R"(,"ext":")" + ext +
         R"(","origin_path":null,"store_path":)" + p + R"(,"thumb_path":)" + p + R"(,"size":)" +
         std::to_string(size) + R"(,"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
         R"(,"duration":null,"phash":null,"colors":null,"rating":null,"source":"annotation","source_url":null,)"
         R"("folder_id":null,"created_at":null,"file_mtime":null,"generation_session_id":null,)"
         R"("reference_count":0,"library_hidden":false})";
}

TEST(AnnotationExportE2E, TempFilePairsAndAnnotatedAssets) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  const fs::path annotations = app.app_data() / "annotations";
  const std::string png = fx::png(fx::scene(36, 20, 1));
  const std::string jpg = fx::jpeg(fx::scene(30, 18, 2), 90);

  // ---- save_annotation_temp: the picture unchanged, the side file exactly.
  struct TempCase {
    std::string type;
    std::string bytes;
    std::string ext;
    std::string file_name;
    std::optional<std::string> annotation;
    std::string side;  // with {ext} and {name} already in place
    int w, h;
  };
  const TempCase temp_cases[] = {
      {"image/png", png, "png", "标注 1.png", R"({"shapes":[{"token":"猫","x":1.5}], "b" : -2})",
       R"({"annotation":{"b":-2,"shapes":[{"token":"猫","x":1.5}]},"ext":"png","name":"标注 1.png"})", 36, 20},
      {"image/jpeg", jpg, "jpg", "plain", std::nullopt, R"({"ext":"jpg","name":"plain"})", 30, 18},
      {"image/png", png, "png", "q\"x", "not json {", R"({"ext":"png","name":"q\"x"})", 36, 20},
      {"image/png", "not a picture", "png", "raw", "[1,2]", R"({"annotation":[1,2],"ext":"png","name":"raw"})", 0, 0},
  };
  for (const auto& c : temp_cases) {
    json::Object args{{"dataUrl", json::Value(data_url(c.type, c.bytes))}, {"fileName", json::Value(c.file_name)}};
    if (c.annotation) args.insert_or_assign("annotationJson", json::Value(*c.annotation));
    auto r = app.call("save_annotation_temp", args_of(std::move(args)));
    ASSERT_TRUE(r.ok) << c.file_name << ": " << r.error;
    const std::string id = r.value["id"].as_string();
    EXPECT_TRUE(base::ids::is_ulid(id)) << r.json;
    const fs::path picture = annotations / (id + "." + c.ext);
    EXPECT_EQ(r.json, temp_record(id, c.file_name, c.ext, picture.string(), c.bytes.size(), c.w, c.h));
    EXPECT_EQ(read_file(picture), c.bytes);
    EXPECT_EQ(read_file(annotations / (id + ".json")), c.side) << c.file_name;
  }
  EXPECT_EQ(files_in(annotations), 2 * std::size(temp_cases));
  // Nothing is stored, nothing announced.
  EXPECT_EQ(column_values(app, "SELECT COUNT(*) || '' FROM assets"), std::vector<std::string>{"0"});
  EXPECT_TRUE(app.take_events().empty());

  // Refusals write nothing; the payload is decoded before the type is looked at.
  struct Refusal {
    std::string url;
    std::string error;
  };
  const Refusal refusals[] = {
      {data_url("image/webp", png), "media: 标注导出不支持的格式: image/webp"},
      {data_url("IMAGE/PNG", png), "media: 标注导出不支持的格式: IMAGE/PNG"},
      {data_url("image/jpg", jpg), "media: 标注导出不支持的格式: image/jpg"},
      {shell::wire::base64_encode(png), "media: 标注导出不支持的格式: "},
      {"data:image/webp;base64,aGk", "media: data URL base64 解码失败: length 3 is not a multiple of 4 (padding "
                                     "missing or surplus)"},
  };
  for (const auto& c : refusals) {
    auto r = app.call("save_annotation_temp", args_of({{"dataUrl", json::Value(c.url)}, {"fileName", json::Value("x")}}));
    EXPECT_EQ(r.error, c.error) << c.url;
  }
  EXPECT_EQ(app.call("save_annotation_temp", R"({"dataUrl":"data:image/png;base64,"})").error,
            "invalid args `fileName` for command `save_annotation_temp`: command save_annotation_temp missing required "
            "key fileName");
  EXPECT_EQ(files_in(annotations), 2 * std::size(temp_cases));

  // ---- save_annotated_image: an asset of source "annotation" with its document.
  app.add_project("P1", "Project");
  const std::string doc = R"({"shapes":[{"token":"门"}]} <- kept as sent, not checked)";
  auto stored = app.call("save_annotated_image", args_of({{"dataUrl", json::Value(data_url("image/webp", jpg))},
                                                          {"fileName", json::Value("door?.jpg")},
                                                          {"projectId", json::Value("no-such")},
                                                          {"annotationJson", json::Value(doc)}}));
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(stored.events_before, 2u);  // both events before the answer
  const std::string asset_id = stored.value["id"].as_string();
  EXPECT_EQ(stored.value["source"].as_string(), "annotation");
  EXPECT_EQ(stored.value["source_url"].as_string(), "");
  EXPECT_EQ(stored.value["name"].as_string(), "door");
  EXPECT_EQ(stored.value["ext"].as_string(), "jpg");
  EXPECT_TRUE(stored.value["origin_path"].is_null());
  EXPECT_EQ(read_file(stored.value["store_path"].as_string()), jpg);
  // A project that does not exist only warns: both events, success.
  auto events = app.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "library://assets-changed");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[1].name, "analyses://changed");
  EXPECT_EQ(events[1].payload, R"({"asset_id":")" + asset_id + R"(","kind":"annotation"})");
  EXPECT_NE(app.output().find("link annotated asset " + asset_id +
                              " to project failed: not found: project no-such"),
            std::string::npos);
  EXPECT_EQ(column_values(app, "SELECT payload FROM analyses WHERE asset_id = '" + asset_id + "' AND kind = 'annotation'"),
            std::vector<std::string>{doc});

  // The same picture again, into a real project: the same asset, a second
  // annotation row, and the membership.
  auto again = app.call("save_annotated_image", args_of({{"dataUrl", json::Value(data_url("image/jpeg", jpg))},
                                                         {"fileName", json::Value("other.jpg")},
                                                         {"projectId", json::Value("P1")},
                                                         {"annotationJson", json::Value("{}")}}));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["id"].as_string(), asset_id);
  EXPECT_EQ(column_values(app, "SELECT payload FROM analyses WHERE asset_id = '" + asset_id +
                            "' AND kind = 'annotation' ORDER BY rowid"),
            (std::vector<std::string>{doc, "{}"}));
  EXPECT_EQ(column_values(app, "SELECT asset_id FROM project_assets WHERE project_id = 'P1'"),
            std::vector<std::string>{asset_id});
  EXPECT_EQ(app.take_events().size(), 2u);

  // Argument and content refusals store nothing and announce nothing.
  const Refusal stored_refusals[] = {
      {R"({"dataUrl":"data:image/png;base64,","fileName":"x","annotationJson":"{}"})",
       "media: extension uploaded an empty image"},
      {R"({"dataUrl":"data:image/png;base64,aGk","fileName":"x","annotationJson":"{}"})",
       "media: data URL base64 解码失败: length 3 is not a multiple of 4 (padding missing or surplus)"},
      {R"({"dataUrl":"data:image/png;base64,aGk=","annotationJson":"{}"})",
       "invalid args `fileName` for command `save_annotated_image`: command save_annotated_image missing required key "
       "fileName"},
      {R"({"dataUrl":"data:image/png;base64,aGk=","fileName":"x"})",
       "invalid args `annotationJson` for command `save_annotated_image`: command save_annotated_image missing "
       "required key annotationJson"},
  };
  for (const auto& c : stored_refusals) EXPECT_EQ(app.call("save_annotated_image", c.url).error, c.error) << c.url;
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(column_values(app, "SELECT COUNT(*) || '' FROM assets"), std::vector<std::string>{"1"});
  EXPECT_EQ(column_values(app, "SELECT COUNT(*) || '' FROM analyses"), std::vector<std::string>{"2"});
}

TEST(VideoPosterE2E, PostersMadeByTheWorkerModeFoundOrKept) {
  TempDir work;
  const fs::path clip = fx::make_clip(work / "clip.mp4", "640x360", 2.0);
  LibraryApp app;
  ASSERT_TRUE(app.started());
  const fs::path thumbnails = app.app_data() / "thumbnails";

  // An imported video gets its poster at once (the worker mode, at import).
  auto imported = app.call("import_files", args_of({{"sources", json::Value(json::Array{json::Value(clip.string())})}}));
  ASSERT_TRUE(imported.ok) << imported.error;
  const json::Value& video = imported.value.as_array()[0];
  const std::string id = video["id"].as_string();
  const std::string store = video["store_path"].as_string();
  const std::string poster = core::library::thumbnail_path(thumbnails, id).string();
  ASSERT_TRUE(video["thumb_path"].is_string()) << imported.json;
  EXPECT_EQ(video["thumb_path"].as_string(), poster);
  app.take_events();

  auto poster_of = [&](const std::string& path) {
    return app.call("video_poster", args_of({{"sourcePath", json::Value(path)}}));
  };
  auto thumb_of = [&](const std::string& asset) {
    return column_values(app, "SELECT thumb_path FROM assets WHERE id = '" + asset + "'");
  };
  auto expect_poster_picture = [&](const std::string& path) {
    auto dims = media::read_dimensions(path);
    ASSERT_TRUE(dims) << path;
    EXPECT_EQ(dims->width, 480u);  // long edge at most 480
    EXPECT_EQ(dims->height, 270u);
  };

  // The stored poster is answered while its file is there.
  EXPECT_EQ(poster_of(store).json, json::to_string(json::Value(poster)));

  // Its file gone: made again by the worker at the thumbnail path.
  fs::remove(poster);
  auto remade = poster_of(store);
  ASSERT_TRUE(remade.ok) << remade.error;
  EXPECT_EQ(remade.value.as_string(), poster);
  expect_poster_picture(poster);

  // No poster recorded, a file at the thumbnail path: found and recorded.
  app.sql("UPDATE assets SET thumb_path = NULL WHERE id = '" + id + "';");
  EXPECT_EQ(poster_of(store).value.as_string(), poster);
  EXPECT_EQ(thumb_of(id), std::vector<std::string>{poster});

  // A stored poster elsewhere is kept as it is.
  const fs::path elsewhere = work / "elsewhere.jpg";
  write_file(elsewhere, read_file(poster));
  app.sql("UPDATE assets SET thumb_path = '" + elsewhere.string() + "' WHERE id = '" + id + "';");
  EXPECT_EQ(poster_of(store).value.as_string(), elsewhere.string());

  // Rows seeded with their own stored paths.
  auto seed = [&](const std::string& asset, const fs::path& store_path, std::optional<std::string> thumb) {
    auto lock = app.db().lock();
    auto r = lock->execute(
        "INSERT INTO assets (id, name, ext, store_path, thumb_path, created_at) VALUES (?1, ?1, 'mp4', ?2, ?3, 1)", asset,
        store_path.string(), thumb);
    ASSERT_TRUE(r) << r.error().display();
  };
  // An extension in capitals is a video too; no poster recorded: one from
  // the worker, recorded.
  const fs::path upper = work / "CLIP.MP4";
  fs::copy_file(clip, upper);
  const std::string upper_id = base::ids::new_ulid_string();
  seed(upper_id, upper, std::nullopt);
  const std::string upper_poster = core::library::thumbnail_path(thumbnails, upper_id).string();
  auto upper_answer = poster_of(upper.string());
  ASSERT_TRUE(upper_answer.ok) << upper_answer.error;
  EXPECT_EQ(upper_answer.value.as_string(), upper_poster);
  EXPECT_EQ(thumb_of(upper_id), std::vector<std::string>{upper_poster});
  expect_poster_picture(upper_poster);

  // A file already at the thumbnail path is taken without extraction (the
  // video itself is not even there).
  const std::string planted_id = base::ids::new_ulid_string();
  seed(planted_id, work / "absent.mp4", std::nullopt);
  const fs::path planted = core::library::thumbnail_path(thumbnails, planted_id);
  fs::create_directories(planted.parent_path());
  write_file(planted, "already here");
  EXPECT_EQ(poster_of((work / "absent.mp4").string()).value.as_string(), planted.string());
  EXPECT_EQ(thumb_of(planted_id), std::vector<std::string>{planted.string()});
  EXPECT_EQ(read_file(planted), "already here");

  // A video the worker cannot read: its failure, the row unchanged.
  const fs::path garbage = work / "garbage.mp4";
  write_file(garbage, "this is no video");
  const std::string garbage_id = base::ids::new_ulid_string();
  seed(garbage_id, garbage, "/nowhere/poster.jpg");
  auto failed = poster_of(garbage.string());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "media: 视频封面提取失败");
  EXPECT_EQ(thumb_of(garbage_id), std::vector<std::string>{"/nowhere/poster.jpg"});
  EXPECT_FALSE(fs::exists(core::library::thumbnail_path(thumbnails, garbage_id)));

  // Null without a video extension (no lookup at all) or without an asset.
  const fs::path png_path = work / "still.png";
  seed(base::ids::new_ulid_string(), png_path, std::nullopt);
  for (const std::string& path : {png_path.string(), (work / "unknown.mp4").string(), (work / "mp4").string(),
                                  (work / ".mp4").string()}) {
    auto r = poster_of(path);
    EXPECT_TRUE(r.ok) << path << ": " << r.error;
    EXPECT_EQ(r.json, "null") << path;
  }
  EXPECT_EQ(app.call("video_poster", "{}").error,
            "invalid args `sourcePath` for command `video_poster`: command video_poster missing required key "
            "sourcePath");
  EXPECT_EQ(app.call("video_poster", R"({"sourcePath":5})").error,
            "invalid args `sourcePath` for command `video_poster`: invalid type: integer `5`, expected a string");
  // None of these announces anything.
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
