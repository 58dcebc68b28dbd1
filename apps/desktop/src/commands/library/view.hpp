#pragma once
// The library view: the whole grid of one filter in one call.
#include <cstdint>
#include <optional>

#include "commands/args.hpp"
#include "core/library/view.hpp"
#include "records/canvas_command_inputs.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct LibraryViewArgs {
  records::LibraryViewFilter filter;
  // Any of these asks for one page of the view in that order, with the
  // view's count; without them the whole view is answered.
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::optional<core::library::ViewSort> sort;
  std::optional<bool> ids_only;
  static const ArgsInfo& args();
};

void list_library_view(shell::CommandCall call);  // LibraryViewArgs

// The pictures of a project's canvas, a page in the order chosen.
struct CanvasAssetsArgs {
  std::string project_id;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::optional<core::library::ViewSort> sort;
  static const ArgsInfo& args();
};

void list_canvas_assets(shell::CommandCall call);  // CanvasAssetsArgs

}  // namespace lumenarch::commands::library
