// The library view: the whole grid of one filter in one call.
#include "commands/library/library.hpp"
#include "commands/frame.hpp"
#include "core/library/view.hpp"
#include "db/connection.hpp"
#include "records/canvas_command_inputs.hpp"

namespace lumenarch::commands {

void list_library_view(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto filter, f.args().required<records::LibraryViewFilter>("filter"));
  std::move(f).run_default([db, filter = std::move(filter)] { return core::library::list_library_view(*db, filter); });
}

}  // namespace lumenarch::commands
