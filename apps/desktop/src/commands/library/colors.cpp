// Colour buckets: the rebuild with its progress events, the palette overview
// and the listing by bucket.
#include "commands/library/colors.hpp"

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/colors.hpp"
#include "core/library/queries.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

namespace {

json::Value progress_payload(const lib::ColorRebuildProgress& p) {
  json::Object o;
  o.insert_or_assign("done", json::Value(static_cast<long long>(p.done)));
  o.insert_or_assign("total", json::Value(static_cast<long long>(p.total)));
  if (p.ended) o.insert_or_assign("ended", json::Value(true));
  return json::Value(std::move(o));
}

}  // namespace

const ArgsInfo& ColorPageArgs::args() {
  using A = ColorPageArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::folder_id>("folderId"), optional<&A::project_id>("projectId"),
                    required<&A::bucket>("bucket"), defaulted<&A::limit>("limit"), defaulted<&A::offset>("offset")});
  return info;
}

void recompute_colors(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  shell::App* app = &f.app();
  // Not awaited: the rebuild reports only through its progress events.
  std::move(f).spawn_detached_and_answer_null(log_targets::kLibraryCommands, [db, app] {
    lib::recompute_colors(
        [app](const lib::ColorRebuildProgress& p) { app->emit(events::kColorRebuildProgress, progress_payload(p)); },
        *db);
  });
}

void palette_overview(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectScopeArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::palette_overview(*db, a.project_id); });
}

void list_assets_by_color(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<ColorPageArgs>());
  bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run(
      [db, a = std::move(a), hide] {
        return lib::list_assets_by_color(*db, opt_view(a.folder_id), opt_view(a.project_id), a.bucket, hide, a.limit,
                                         a.offset);
      },
      write_asset_page);
}

}  // namespace lumenarch::commands::library
