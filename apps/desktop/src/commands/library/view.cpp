// The library view: the whole grid of one filter in one call.
#include "commands/library/view.hpp"

#include "commands/frame.hpp"
#include "core/canvas_library/assets.hpp"
#include "core/library/view.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

// Only the filter is required. The other four stay optional so that list_library_view can tell an
// absent key from one sent with a default value.
const ArgsInfo& LibraryViewArgs::args() {
  using A = LibraryViewArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::filter>("filter"), optional<&A::offset>("offset"), optional<&A::limit>("limit"),
                    optional<&A::sort>("sort"), optional<&A::ids_only>("idsOnly")});
  return info;
}

void list_library_view(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<LibraryViewArgs>());
  // Presence decides, not value: idsOnly sent as false still takes the page path and gets the
  // page-shaped answer.
  if (!a.offset && !a.limit && !a.sort && !a.ids_only) {
    std::move(f).run([db, a = std::move(a)] { return core::library::list_library_view(*db, a.filter); });
    return;
  }
  // Each absent field gets its own default. With only offset 40 sent, the page is offset 40, limit
  // -1, newest first, full rows.
  core::library::ViewPage page;
  page.offset = a.offset.value_or(0);
  page.limit = a.limit.value_or(-1);
  page.sort = a.sort.value_or(core::library::ViewSort::Newest);
  page.ids_only = a.ids_only.value_or(false);
  std::move(f).run([db, filter = std::move(a.filter), page] {
    return core::library::list_library_view_page(*db, filter, page);
  });
}

const ArgsInfo& CanvasAssetsArgs::args() {
  using A = CanvasAssetsArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::project_id>("projectId"), optional<&A::offset>("offset"),
                    optional<&A::limit>("limit"), optional<&A::sort>("sort")});
  return info;
}

// There is no separate whole-view path here: a call with the project id alone goes through the
// same function with newest first, offset 0 and limit -1.
void list_canvas_assets(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CanvasAssetsArgs>());
  std::move(f).run([db, a = std::move(a)] {
    return core::canvas_library::list_canvas_assets(*db, a.project_id,
                                                    a.sort.value_or(core::library::ViewSort::Newest),
                                                    a.offset.value_or(0), a.limit.value_or(-1));
  });
}

}  // namespace lumenarch::commands::library
