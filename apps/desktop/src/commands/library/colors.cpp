// Colour buckets: the rebuild with its progress events, the palette overview
// and the listing by bucket.
#include "commands/library/colors.hpp"

#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "commands/library/listing_support.hpp"
#include "core/library/colors.hpp"
#include "core/library/queries.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "workers/color_rebuild.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

// Only bucket must be sent. limit and offset are defaulted, and the struct initialises them to
// kDefaultPageLimit and 0.
const ArgsInfo& ColorPageArgs::args() {
  using A = ColorPageArgs;
  // A function-local static: built on the first call, and the reference returned stays valid for
  // the life of the program.
  static const ArgsInfo info =
      args_info<A>({optional<&A::folder_id>("folderId"), optional<&A::project_id>("projectId"),
                    required<&A::bucket>("bucket"), defaulted<&A::limit>("limit"), defaulted<&A::offset>("offset")});
  return info;
}

void recompute_colors(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // Not awaited: the rebuild reports only through its progress events.
  workers::start_color_rebuild(f.app(), std::move(db));
  // Null is answered as soon as the rebuild has been started, so a success here does not mean that
  // any colours are ready.
  std::move(f).answer(nullptr);
}

void palette_overview(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectScopeArgs>());
  // The lambda owns its db handle and arguments, because the work must not lean on this function's
  // locals.
  std::move(f).run([db, a = std::move(a)] { return lib::palette_overview(*db, a.project_id); });
}

void list_assets_by_color(shell::CommandCall call) {
  // run_listing passes in the db, the parsed arguments and hide; this lambda only puts them in the
  // order the query takes.
  run_listing<ColorPageArgs>(
      std::move(call),
      [](db::DbState& db, const ColorPageArgs& a, bool hide) {
        return lib::list_assets_by_color(db, opt_view(a.folder_id), opt_view(a.project_id), a.bucket, hide, a.limit,
                                         a.offset);
      },
      write_asset_page);
}

}  // namespace lumenarch::commands::library
