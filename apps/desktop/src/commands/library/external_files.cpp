// Outside images: indexing, references, relocation and acceptance, copying
// into the library, and the local file browser with its previews.
#include "commands/library/external_files.hpp"

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/external/assets.hpp"
#include "core/external/browse.hpp"
#include "core/external/files.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace {

namespace ext = core::external;
using core::library::LibraryPaths;
using records::AssetRecord;

// Lets the interface load the asset's outside file at once. A refusal of the
// shell is the command's failure, although the rows are committed.
Result<AssetRecord> allow_store_path(shell::App& app, Result<AssetRecord> asset) {
  // A failed result passes through with its own error, so the scope is touched only when there is
  // an asset.
  if (!asset) return asset;
  // An asset without a store path has nothing to allow and is returned as it came.
  if (asset->store_path) {
    Status allowed = app.asset_scope().allow_file(*asset->store_path);
    if (!allowed) return fail(AppError::other(allowed.error().display()));
  }
  return asset;
}

}  // namespace

// offset and limit stay optional rather than defaulted, because external_files_references must
// tell a key that was not sent from a 0.
const ArgsInfo& ExternalReferencesArgs::args() {
  using A = ExternalReferencesArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::project_id>("projectId"), optional<&A::offset>("offset"), optional<&A::limit>("limit")});
  return info;
}

const ArgsInfo& ExternalUpdateArgs::args() {
  using A = ExternalUpdateArgs;
  // acceptChanges is required although the field starts as false: the caller has to state the
  // choice.
  static const ArgsInfo info = args_info<A>(
      {required<&A::asset_id>("assetId"), required_path<&A::path>("path"), required<&A::accept_changes>("acceptChanges")});
  return info;
}

// A missing path is kept as nullopt, and external_files_browse then picks the default folder.
const ArgsInfo& ExternalBrowseArgs::args() {
  using A = ExternalBrowseArgs;
  static const ArgsInfo info = args_info<A>({optional_path<&A::path>("path"), defaulted<&A::offset>("offset")});
  return info;
}

void external_files_index(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // Taken before run consumes f. The [=] capture then copies the pointer, not the app, so the app
  // must outlive the work.
  shell::App* app = &f.app();
  std::move(f).run([=] { return allow_store_path(*app, ext::index_external(*paths, *db, a.path)); });
}

void external_files_references(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<ExternalReferencesArgs>());
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // Either key alone selects the page form, and a sent 0 counts as sent. For example, offset 40
  // alone asks for (40, -1), and limit 20 alone for (0, 20).
  if (a.offset || a.limit) {
    std::move(f).run(
        [=] { return ext::list_references_page(*db, a.project_id, a.offset.value_or(0), a.limit.value_or(-1)); });
    // run has consumed f, so control must not reach the second run below.
    return;
  }
  // Without either key the whole list is answered. Its entries write themselves through to_json,
  // so this writer only adds the array around them; an empty list gives [].
  std::move(f).run([=] { return ext::list_references(*db, a.project_id); },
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
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<ExternalUpdateArgs>());
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  shell::App* app = &f.app();
  // run gets three parts: the work, the writer for its answer, and a step that emits events. The
  // scope is extended inside the work, so a refusal there becomes the command's result.
  std::move(f).run(
      [=] {
        return allow_store_path(*app, ext::update_external(*paths, *db, a.asset_id, a.path, a.accept_changes));
      },
      write_json,
      [](shell::App& app, const AssetRecord& asset) {
        app.emit(events::kAssetsChanged, nullptr);
        app.emit(events::kExternalFilesChanged, nullptr);
        // Unlike the two events above, which carry null, this one names the asset and the kind of
        // analysis, so a listener can limit its refresh.
        app.emit(events::kAnalysesChanged,
                 json::Object{{"asset_id", json::Value(asset.id)}, {"kind", json::Value("caption")}});
      });
}

void external_files_copy(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // The copied asset is returned directly, without allow_store_path, so no app pointer is captured
  // here.
  std::move(f).run([=] { return ext::copy_into_library(*paths, *db, a.asset_id); }, write_json,
                   [](shell::App& app, const AssetRecord&) {
                     app.emit(events::kAssetsChanged, nullptr);
                     app.emit(events::kExternalFilesChanged, nullptr);
                   });
}

void external_files_browse(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<ExternalBrowseArgs>());
  // Neither the database nor the library paths are needed to browse. The default folder is looked
  // up inside the work, and only when no path was sent.
  std::move(f).run(
      [a = std::move(a)] { return ext::browse_folder(a.path ? *a.path : ext::default_browse_folder(), a.offset); });
}

void external_files_preview(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  // The preview gets the library root and the requested path but no database handle.
  std::move(f).run([=] { return ext::external_preview(paths->root, a.path); });
}

}  // namespace lumenarch::commands::library
