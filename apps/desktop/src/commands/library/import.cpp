// Imports: files by path, a folder tree, and picture bytes from a data URL.
// Each stores first and links to the project second, so a failed link
// leaves the stored assets in the library and still announces them. The
// link is the last step of the blocking work: no statement runs on the
// runtime's threads.
#include "commands/library/import.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "commands/library/import_data_url.hpp"
#include "commands/library/listing_support.hpp"
#include "commands/library/project_link.hpp"
#include "core/ingest/ingest.hpp"
#include "core/ingest/folder.hpp"
#include "core/library/paths.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "workers/naming.hpp"

namespace lumenarch::commands::library {

namespace fs = std::filesystem;
using records::AssetRecord;

namespace {

using core::onboarding_pack::kManifestName;
using core::onboarding_pack::kPackNeedsProject;

// A folder import takes pictures by their names only.
constexpr std::string_view kFolderPassedOver = "不是图片，已跳过（文件夹导入只收 jpg、jpeg、png、gif、bmp、webp、tif、tiff）";

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ids_of(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const auto& a : assets) ids.push_back(a.id);
  return ids;
}

// The link failure of import_files and import_folder.
Status link_imported(shell::App& app, db::DbState& db, const std::optional<std::string>& project_id,
                     const std::vector<AssetRecord>& assets) {
  return link_stored_assets(app, db, project_id, ids_of(assets), [&](const AppError& e) {
    log::warn(log_targets::kLibraryCommands, "failed to link imported assets to project {}: {}", *project_id, e.display());
  });
}

// After a successful link: one naming per asset, in order, then the change.
// A workflow template's picture is not named.
struct NameThenAnnounce {
  std::shared_ptr<db::DbState> db;
  bool skip_naming = false;
  void operator()(shell::App& app, const std::vector<AssetRecord>& assets) const {
    if (!skip_naming)
      for (const AssetRecord& a : assets) workers::naming::spawn_auto_name(app, db, a);
    app.emit(events::kAssetsChanged, nullptr);
  }
  void operator()(shell::App& app, const AssetRecord& asset) const {
    if (!skip_naming) workers::naming::spawn_auto_name(app, db, asset);
    app.emit(events::kAssetsChanged, nullptr);
  }
};

}  // namespace

const ArgsInfo& ImportFilesArgs::args() {
  using A = ImportFilesArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::sources>("sources"), optional<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& ImportFolderArgs::args() {
  using A = ImportFolderArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::path>("path"), optional<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& ImportImageBytesArgs::args() {
  using A = ImportImageBytesArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::data_url>("dataUrl"), optional_path<&A::file_name>("fileName"),
                    optional<&A::project_id>("projectId"), required<&A::source>("source")});
  return info;
}

void import_files(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ImportFilesArgs>());
  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, a = std::move(a)]() -> Result<std::vector<AssetRecord>> {
        std::vector<AssetRecord> assets;
        std::string failures;  // one "{path}: {error}" line per failed path
        const std::vector<fs::path> files(a.sources.begin(), a.sources.end());
        core::ingest::import_batch(*paths, *db, files, false, [&](std::size_t i, Result<AssetRecord> r) {
          if (r) {
            assets.push_back(std::move(*r));
            return true;
          }
          const std::string text = r.error().display();
          log::warn(log_targets::kLibraryCommands, "ingest failed for {}: {}", a.sources[i], text);
          if (!failures.empty()) failures += '\n';
          failures += fmt::format("{}: {}", a.sources[i], text);
          return true;
        });
        if (assets.empty() && !failures.empty()) {
          return fail(AppError::other("未导入任何素材：" + failures));
        }
        TRY(link_imported(*app, *db, a.project_id, assets));
        return assets;
      },
      write_asset_list, NameThenAnnounce{db});
}

void import_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ImportFolderArgs>());

  // A folder with the onboarding manifest is a sample pack, installed as a
  // whole into a project and never imported file by file.
  if (regular_file_at(fs::path(a.path) / kManifestName)) {
    if (!a.project_id) return f.fail(kPackNeedsProject);
    const std::string project_id = *a.project_id;
    std::move(f).run(
        [paths, db, a = std::move(a)]() { return core::onboarding_pack::install_into_project(*paths, *db, fs::path(a.path), *a.project_id); },
        [](const core::onboarding_pack::ProjectInstall& r) { return std::to_string(r.count); },
        [project_id](shell::App& app, const core::onboarding_pack::ProjectInstall& r) {
          app.emit(events::kAssetsChanged, nullptr);
          if (r.installed) {
            app.emit(events::kProjectCanvasImported, json::Value(json::Object{{"projectId", json::Value(project_id)}}));
          }
        });
    return;
  }

  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, a = std::move(a)]() -> Result<std::vector<AssetRecord>> {
        // Each file that fails is told to the page as it fails: the answer is
        // only a count, and a name that is not UTF-8 text can only fail.
        const std::string folder = a.path;
        // A file that is no picture is told the same way, marked as passed over.
        auto tell = [app, &folder](const fs::path& file, const std::string& error, bool passed_over) {
          json::Object o{{"folder", json::Value(folder)},
                         {"file", json::Value(base::utf8::from_lossy(file.native()))},
                         {"error", json::Value(error)}};
          if (passed_over) o.insert_or_assign("skipped", json::Value(true));
          app->emit(events::kImportFailed, json::Value(std::move(o)));
        };
        std::vector<AssetRecord> assets = core::ingest::import_folder(
            *paths, *db, fs::path(a.path), {},
            [&tell](const fs::path& file, const AppError& e) { tell(file, e.display(), false); },
            [&tell](const fs::path& file) { tell(file, std::string(kFolderPassedOver), true); });
        // The link checks the project even when nothing was imported.
        TRY(link_imported(*app, *db, a.project_id, assets));
        return assets;
      },
      [](const std::vector<AssetRecord>& assets) { return std::to_string(assets.size()); }, NameThenAnnounce{db});
}

void import_image_bytes(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ImportImageBytesArgs>());

  // Decoded before any file is written; a bad payload ends the call here.
  auto bytes = decode_data_url(a.data_url);
  if (!bytes) return f.fail(bytes.error().display());
  a.data_url = {};

  shell::App* app = &f.app();
  const bool from_template = a.source == "workflow-template";
  std::move(f).run(
      [app, paths, db, bytes = std::move(*bytes), a = std::move(a)]() -> Result<AssetRecord> {
        TRY_ASSIGN(AssetRecord asset,
                   core::ingest::import_fetched_media(*paths, *db, bytes, "", a.file_name, std::nullopt, a.source));
        TRY(link_stored_assets(*app, *db, a.project_id, {asset.id}, [&](const AppError& e) {
          log::warn(log_targets::kLibraryCommands, "link pasted/dropped asset {} to project failed: {}", asset.id, e.display());
        }));
        return asset;
      },
      write_json, NameThenAnnounce{db, from_template});
}

}  // namespace lumenarch::commands::library
