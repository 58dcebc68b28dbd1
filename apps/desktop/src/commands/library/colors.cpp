// Colour buckets: the rebuild with its progress events, the palette overview
// and the listing by bucket.
#include <string>

#include "base/vocabulary.hpp"
#include "commands/library/library.hpp"
#include "commands/frame.hpp"
#include "core/library/colors.hpp"
#include "core/library/queries.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::commands {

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

void recompute_colors(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  shell::App* app = &f.app();
  // Not awaited: the rebuild reports only through its progress events.
  std::move(f).spawn_detached_and_answer_null([db, app] {
    lib::recompute_colors([app](const lib::ColorRebuildProgress& p) { app->emit(events::kColorRebuildProgress, progress_payload(p)); },
                          *db);
  });
}

void palette_overview(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  std::move(f).run_default([db, project_id = std::move(project_id)] { return lib::palette_overview(*db, project_id); });
}

void list_assets_by_color(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  FRAME_TRY(f, auto folder_id, f.args().optional<std::string>("folderId"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  FRAME_TRY(f, auto bucket, f.args().required<std::string>("bucket"));
  FRAME_TRY(f, auto limit, f.args().optional<std::int64_t>("limit"));
  FRAME_TRY(f, auto offset, f.args().optional<std::int64_t>("offset"));
  bool hide = hide_flag(*settings, project_id);
  std::move(f).run(
      [db, folder_id = std::move(folder_id), project_id = std::move(project_id), bucket = std::move(bucket), hide,
       limit, offset] {
        return lib::list_assets_by_color(*db, opt_view(folder_id), opt_view(project_id), bucket, hide,
                                         limit.value_or(kDefaultPageLimit), offset.value_or(0));
      },
      write_asset_page);
}

}  // namespace lumenarch::commands
