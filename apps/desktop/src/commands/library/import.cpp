// Imports: files by path, a folder tree, and picture bytes from a data URL.
// Each stores first and links to the project second, so a failed link
// leaves the stored assets in the library and still announces them. The
// link is the last step of the blocking work: no statement runs on the
// runtime's threads.
#include "base/vocabulary.hpp"
#include "commands/library/import.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/library/import_data_url.hpp"
#include "commands/frame.hpp"
#include "commands/library/project_link.hpp"
#include "core/ingest/ingest.hpp"
#include "core/ingest/folder.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace fs = std::filesystem;
using records::AssetRecord;

namespace {

constexpr std::string_view kTarget = log_targets::kLibraryCommands;
constexpr std::string_view kPackManifest = "lumenarch-onboarding.json";
constexpr std::string_view kPackNeedsProject = "请先新建创作，再导入包含画板的初始引导";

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
  return library::link_stored_assets(app, db, project_id, ids_of(assets), [&](const AppError& e) {
    log::warn(kTarget, "failed to link imported assets to project {}: {}", *project_id, e.display());
  });
}

}  // namespace

void import_files(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto sources, f.args().required<std::vector<std::string>>("sources"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, sources = std::move(sources),
       project_id = std::move(project_id)]() -> Result<std::vector<AssetRecord>> {
        std::vector<AssetRecord> assets;
        std::string failures;  // one "{path}: {error}" line per failed path
        for (const std::string& source : sources) {
          auto a = core::ingest::import_file(*paths, *db, fs::path(source), false);
          if (a) {
            assets.push_back(std::move(*a));
            continue;
          }
          const std::string text = a.error().display();
          log::warn(kTarget, "ingest failed for {}: {}", source, text);
          if (!failures.empty()) failures += '\n';
          failures += fmt::format("{}: {}", source, text);
        }
        if (assets.empty() && !failures.empty()) {
          return fail(AppError::other("未导入任何素材：" + failures));
        }
        TRY(link_imported(*app, *db, project_id, assets));
        return assets;
      },
      write_asset_list, emit_after(std::string(library::kAssetsChanged)));
}

void import_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto path, f.args().required<std::string>("path"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));

  // A folder with the onboarding manifest is a sample pack, installed as a
  // whole into a project and never imported file by file.
  if (regular_file_at(fs::path(path) / kPackManifest)) {
    if (!project_id) return f.fail(kPackNeedsProject);
    // Installing a pack needs the onboarding module, which this build does
    // not have: the pack is refused rather than scattered into loose assets.
    return f.fail("暂不支持导入包含画板的初始引导");
  }

  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, path = std::move(path),
       project_id = std::move(project_id)]() -> Result<std::vector<AssetRecord>> {
        std::vector<AssetRecord> assets = core::ingest::import_folder(*paths, *db, fs::path(path));
        // The link checks the project even when nothing was imported.
        TRY(link_imported(*app, *db, project_id, assets));
        return assets;
      },
      [](const std::vector<AssetRecord>& assets) { return std::to_string(assets.size()); },
      emit_after(std::string(library::kAssetsChanged)));
}

void import_image_bytes(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto data_url, f.args().required<std::string>("dataUrl"));
  FRAME_TRY(f, auto file_name, f.args().optional<std::string>("fileName"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  FRAME_TRY(f, auto source, f.args().required<std::string>("source"));

  // Decoded before any file is written; a bad payload ends the call here.
  auto bytes = library::decode_data_url(data_url);
  if (!bytes) return f.fail(bytes.error().display());
  data_url = {};

  shell::App* app = &f.app();
  std::move(f).run_default(
      [app, paths, db, bytes = std::move(*bytes), file_name = std::move(file_name),
       project_id = std::move(project_id), source = std::move(source)]() -> Result<AssetRecord> {
        TRY_ASSIGN(AssetRecord asset,
                   core::ingest::import_fetched_media(*paths, *db, bytes, "", file_name, std::nullopt, source));
        TRY(library::link_stored_assets(*app, *db, project_id, {asset.id}, [&](const AppError& e) {
          log::warn(kTarget, "link pasted/dropped asset {} to project failed: {}", asset.id, e.display());
        }));
        return asset;
      },
      emit_after(std::string(library::kAssetsChanged)));
}

}  // namespace lumenarch::commands
