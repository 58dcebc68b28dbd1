/*
 * Stores a canvas view through one shared function that both public commands call, so a change to
 * store_view alters the upsert and the flush alike.
 */
#include "commands/project_canvas/views.hpp"

#include <utility>

#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "core/project_canvas/project_canvas.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;
using ViewArgs = ValueArgs<records::CanvasViewInput>;

namespace {

void store_view(shell::CommandCall call) {
  run_canvas<ViewArgs>(std::move(call), kWriteTransaction,
                       [](db::Connection& conn, const ViewArgs& a, std::int64_t now) -> Result<records::CanvasView> {
                         // The touch first: a project without canvas fails before the values are looked at.
                         TRY(canvas::touch_canvas(conn, a.value.project_id, now));
                         // Reached only when the touch succeeded. Both steps use the same
                         // connection and the same time, inside the one write transaction.
                         return canvas::save_view(conn, a.value, now);
                       });
}

}  // namespace

void project_canvas_view_upsert(shell::CommandCall call) { store_view(std::move(call)); }

void project_canvas_view_flush(shell::CommandCall call) { store_view(std::move(call)); }

}  // namespace lumenarch::commands::project_canvas
