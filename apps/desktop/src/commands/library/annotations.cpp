// Annotated pictures from the interface: kept beside the library as a file
// pair (save_annotation_temp), or stored as an asset with its annotation
// document as an analysis (save_annotated_image).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/library/annotations.hpp"

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "commands/library/import_data_url.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/analyses.hpp"
#include "core/library/paths.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "media/probe.hpp"

namespace lumenarch::commands::library {

namespace fs = std::filesystem;
using records::AssetRecord;

namespace {

// The picture formats an export may declare, compared exactly.
std::optional<std::string_view> export_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  return std::nullopt;
}

std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// {"annotation":…,"ext":…,"name":…}; the annotation is left out when it is
// not given or does not read as JSON.
std::string side_file_text(const std::optional<std::string>& annotation_json, std::string_view ext,
                           std::string_view name) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (annotation_json) {
    if (auto v = json::parse(*annotation_json)) w.field("annotation", *v);
  }
  w.field("ext", ext);
  w.field("name", name);
  w.end_object();
  return out;
}

}  // namespace

const ArgsInfo& SaveAnnotationTempArgs::args() {
  using A = SaveAnnotationTempArgs;
  static const ArgsInfo info = args_info<A>({required<&A::data_url>("dataUrl"), required<&A::file_name>("fileName"),
                                             optional<&A::annotation_json>("annotationJson")});
  return info;
}

const ArgsInfo& SaveAnnotatedImageArgs::args() {
  using A = SaveAnnotatedImageArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::data_url>("dataUrl"), required_path<&A::file_name>("fileName"),
                    optional<&A::project_id>("projectId"), required<&A::annotation_json>("annotationJson")});
  return info;
}

void save_annotation_temp(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto a, f.args<SaveAnnotationTempArgs>());

  // The payload is decoded before the declared type is looked at, so a bad
  // payload reports its own fault whatever it claims to be.
  auto bytes = decode_data_url(a.data_url);
  if (!bytes) return f.fail(bytes.error().display());
  const std::string media_type = data_url_media_type(a.data_url);
  const auto ext = export_extension(media_type);
  if (!ext) return f.fail(AppError::media(fmt::format("标注导出不支持的格式: {}", media_type)).display());
  a.data_url = {};

  std::move(f).run([root = paths->root, ext = std::string(*ext), bytes = std::move(*bytes),
                    file_name = std::move(a.file_name),
                    annotation_json = std::move(a.annotation_json)]() -> Result<AssetRecord> {
    const fs::path dir = root / "annotations";
    TRY(base::fs::create_dir_all(dir));
    const std::string id = base::ids::new_ulid_string();
    const fs::path picture = dir / fmt::format("{}.{}", id, ext);
    TRY(base::fs::write_new_file(picture, as_chars(bytes)));
    fs::path side = picture;
    side.replace_extension("json");
    TRY(base::fs::write_new_file(side, side_file_text(annotation_json, ext, file_name)));
    TRY_ASSIGN(media::MediaProbe probe, media::probe::probe_media(picture));

    // Described, not stored: only these keys carry values.
    AssetRecord a;
    a.id = id;
    a.name = file_name;
    a.ext = ext;
    a.store_path = base::utf8::from_lossy(picture.native());
    a.thumb_path = a.store_path;
    a.size = static_cast<std::int64_t>(probe.size);
    a.width = probe.width;
    a.height = probe.height;
    a.source = "annotation";
    return a;
  });
}

void save_annotated_image(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<SaveAnnotatedImageArgs>());

  // The declared type is not looked at: the import recognises the bytes.
  auto bytes = decode_data_url(a.data_url);
  if (!bytes) return f.fail(bytes.error().display());
  a.data_url = {};

  std::move(f).run(
      [paths, db, bytes = std::move(*bytes), a = std::move(a)]() -> Result<AssetRecord> {
        TRY_ASSIGN(AssetRecord asset, core::ingest::import_fetched_media(*paths, *db, bytes, "", a.file_name,
                                                                         std::nullopt, "annotation"));
        // The document is kept exactly as sent; it is not checked to be JSON.
        core::library::NewAnalysis analysis{base::ids::new_ulid_string(), asset.id, "annotation",
                                            a.annotation_json, std::nullopt};
        TRY(core::library::insert_analysis(*db, analysis));
        // The picture is in the library either way; a failed link only warns.
        if (a.project_id) {
          if (auto linked = core::projects::add_assets(*db, *a.project_id, std::vector<std::string>{asset.id});
              !linked) {
            log::warn(log_targets::kLibraryCommands, "link annotated asset {} to project failed: {}", asset.id,
                      linked.error().display());
          }
        }
        return asset;
      },
      write_json,
      [](shell::App& app, const AssetRecord& asset) {
        app.emit(events::kAssetsChanged, nullptr);
        json::Object changed;
        changed.insert_or_assign("asset_id", json::Value(asset.id));
        changed.insert_or_assign("kind", json::Value("annotation"));
        app.emit(events::kAnalysesChanged, json::Value(std::move(changed)));
      });
}

}  // namespace lumenarch::commands::library
