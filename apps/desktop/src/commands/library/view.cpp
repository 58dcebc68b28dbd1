// The library view: the whole grid of one filter in one call.
#include "commands/library/view.hpp"

#include "commands/frame.hpp"
#include "core/library/view.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

const ArgsInfo& LibraryViewArgs::args() {
  static const ArgsInfo info = args_info<LibraryViewArgs>({required<&LibraryViewArgs::filter>("filter")});
  return info;
}

void list_library_view(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<LibraryViewArgs>());
  std::move(f).run([db, a = std::move(a)] { return core::library::list_library_view(*db, a.filter); });
}

}  // namespace lumenarch::commands::library
