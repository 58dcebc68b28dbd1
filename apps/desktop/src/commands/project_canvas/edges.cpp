/*
 * Passes edge creation and deletion to the canvas core, each as one write transaction. run_canvas
 * reads the arguments, then calls the lambda with the connection and the time to record.
 */
#include "commands/project_canvas/edges.hpp"

#include <utility>

#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "commands/project_canvas/canvas_item_args.hpp"
#include "core/project_canvas/canvas_items.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;
using NewEdgeArgs = ValueArgs<records::NewCanvasEdge>;

void project_canvas_edge_create(shell::CommandCall call) {
  // The last lambda checks the new edge before the lock is taken, so a refused edge never reaches
  // create_edge. Deletion passes no such check.
  run_canvas<NewEdgeArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const NewEdgeArgs& a, std::int64_t now) {
        return canvas::create_edge(conn, a.value, now);
      },
      [](const NewEdgeArgs& a) { return canvas::check_new_edge(a.value); });
}

void project_canvas_edge_delete(shell::CommandCall call) {
  run_canvas<EdgeIdArgs>(std::move(call), kWriteTransaction,
                         [](db::Connection& conn, const EdgeIdArgs& a, std::int64_t now) {
                           return canvas::delete_edge(conn, a.edge_id, now);
                         });
}

}  // namespace lumenarch::commands::project_canvas
