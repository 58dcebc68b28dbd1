#include "base/vocabulary.hpp"
#include "commands/library/external_files.hpp"

#include "commands/frame.hpp"
#include "core/external/assets.hpp"
#include "core/external/browse.hpp"
#include "core/external/files.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace {

namespace ext = core::external;
using core::library::LibraryPaths;
using records::AssetRecord;

// Lets the interface load the asset's outside file at once. A refusal of the
// shell is the command's failure, although the rows are committed.
Result<AssetRecord> allow_store_path(shell::App& app, Result<AssetRecord> asset) {
  if (!asset) return asset;
  if (asset->store_path) {
    Status allowed = app.asset_scope().allow_file(*asset->store_path);
    if (!allowed) return fail(AppError::other(allowed.error().display()));
  }
  return asset;
}

std::string write_asset(const AssetRecord& a) { return json::to_json_string(a); }

}  // namespace

void external_files_index(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto path, f.args().required<std::string>("path"));
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  shell::App* app = &f.app();
  std::move(f).run([=] { return allow_store_path(*app, ext::index_external(*paths, *db, path)); }, write_asset);
}

void external_files_references(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto project_id, f.args().required<std::string>("projectId"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([=] { return ext::list_references(*db, project_id); },
                   [](const std::vector<ext::ReferenceEntry>& entries) {
                     std::string out;
                     json::Writer w(out);
                     w.begin_array();
                     for (const auto& e : entries) e.to_json(w);
                     w.end_array();
                     return out;
                   });
}

void external_files_update(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto path, f.args().required<std::string>("path"));
  FRAME_TRY(f, auto accept, f.args().required<bool>("acceptChanges"));
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  shell::App* app = &f.app();
  std::move(f).run(
      [=] { return allow_store_path(*app, ext::update_external(*paths, *db, asset_id, path, accept)); },
      write_asset, [](shell::App& a, const AssetRecord& asset) {
        a.emit(events::kAssetsChanged, nullptr);
        a.emit(events::kExternalFilesChanged, nullptr);
        a.emit(events::kAnalysesChanged, json::Object{{"asset_id", json::Value(asset.id)}, {"kind", json::Value("caption")}});
      });
}

void external_files_copy(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([=] { return ext::copy_into_library(*paths, *db, asset_id); }, write_asset,
                   [](shell::App& a, const AssetRecord&) {
                     a.emit(events::kAssetsChanged, nullptr);
                     a.emit(events::kExternalFilesChanged, nullptr);
                   });
}

void external_files_browse(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto path, f.args().optional<std::string>("path"));
  FRAME_TRY(f, auto offset, f.args().optional<std::uint64_t>("offset"));
  std::move(f).run_default([path = std::move(path), offset] {
    return ext::browse_folder(path ? *path : ext::default_browse_folder(), offset.value_or(0));
  });
}

void external_files_preview(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto path, f.args().required<std::string>("path"));
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  std::move(f).run_default([=] { return ext::external_preview(paths->root, path); });
}

}  // namespace lumenarch::commands
