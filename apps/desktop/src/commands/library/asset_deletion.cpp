/*
 * Runs the two ways of deleting an asset and the switch for its visibility in the library. Each
 * command collects state and arguments first, then gives the frame a job, a JSON writer and the
 * same event step. That shared step announces projects before assets, since these changes can
 * concern both views.
 */
#include "commands/library/asset_deletion.hpp"

#include <fmt/format.h>

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/canvas_library/visibility.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/paths.hpp"
#include "core/projects/asset_deletion.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace {

// "projects://changed", then "library://assets-changed".
struct EmitProjectsAndAssets {
  // A template, because the jobs may return different types; the result is ignored and both events
  // carry null, so listeners get no asset id from them.
  template <class T>
  void operator()(shell::App& app, const T&) const {
    app.emit(events::kProjectsChanged, json::Value(nullptr));
    app.emit(events::kAssetsChanged, json::Value(nullptr));
  }
};

}  // namespace

const ArgsInfo& DeleteAssetWithModeArgs::args() {
  using A = DeleteAssetWithModeArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::id>("id"), required<&A::mode>("mode"), optional<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& CanvasVisibilityArgs::args() {
  using A = CanvasVisibilityArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::project_id>("projectId"), required<&A::asset_id>("assetId"), required<&A::visible>("visible")});
  return info;
}

void delete_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<IdArgs>());
  std::move(f).run([db, root = paths->root, a = std::move(a)]() {
    return core::library::delete_asset_record(*db, root, a.id);
  }, write_json, EmitProjectsAndAssets{});
}

void delete_asset_with_mode(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<DeleteAssetWithModeArgs>());
  // The mode is parsed before the job is handed over, so an unknown word is answered with the text
  // as sent and nothing is deleted.
  std::optional<core::projects::AssetDeleteMode> mode = core::projects::parse_asset_delete_mode(a.mode);
  if (!mode) return f.fail(fmt::format("未知删除模式: {}", a.mode));
  std::move(f).run(
      [db, root = paths->root, mode = *mode, a = std::move(a)]() {
        // The project id stays optional down to the core call; whether a mode needs one is not
        // checked here.
        return core::projects::delete_asset_with_mode(*db, root, a.id, mode, a.project_id);
      },
      write_json, EmitProjectsAndAssets{});
}

void set_canvas_asset_library_visibility(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CanvasVisibilityArgs>());
  // Only the database is needed: unlike the deletions, this job is given no library root.
  std::move(f).run(
      [db, a = std::move(a)]() {
        return core::canvas_library::set_library_visibility(*db, a.project_id, a.asset_id, a.visible);
      },
      write_json, EmitProjectsAndAssets{});
}

}  // namespace lumenarch::commands::library
