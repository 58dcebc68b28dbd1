/*
 * Carries the single-node commands into the canvas core, one write transaction per call.
 * run_canvas supplies the connection and one timestamp, and the lambdas only unpack the arguments.
 * Layout and note updates add a check that runs before the lock, while creation, removal and
 * restoring leave all judgement to the core functions.
 */
#include "commands/project_canvas/nodes.hpp"

#include <utility>

#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "commands/project_canvas/canvas_item_args.hpp"
#include "core/project_canvas/canvas_items.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;
using NewNodeArgs = ValueArgs<records::NewCanvasNode>;

void project_canvas_node_create(shell::CommandCall call) {
  // No check before the lock: the touch runs before the node's own checks.
  run_canvas<NewNodeArgs>(std::move(call), kWriteTransaction,
                          [](db::Connection& conn, const NewNodeArgs& a, std::int64_t now) {
                            return canvas::create_node(conn, a.value, now);
                          });
}

void project_canvas_node_update(shell::CommandCall call) {
  // The early check sees the layout values alone. Whether the node id names anything is left to
  // update_node_layout, which has the connection.
  run_canvas<NodeLayoutArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const NodeLayoutArgs& a, std::int64_t now) {
        return canvas::update_node_layout(conn, a.node_id, a.value, now);
      },
      [](const NodeLayoutArgs& a) { return canvas::check_node_layout(a.value); });
}

void project_canvas_node_remove(shell::CommandCall call) {
  run_canvas<NodeIdArgs>(std::move(call), kWriteTransaction,
                         [](db::Connection& conn, const NodeIdArgs& a, std::int64_t now) {
                           return canvas::remove_node(conn, a.node_id, now);
                         });
}

void project_canvas_node_restore(shell::CommandCall call) {
  // Restoring names the project as well as the node, unlike removal, which goes by the node id
  // alone.
  run_canvas<NodeRestoreArgs>(std::move(call), kWriteTransaction,
                              [](db::Connection& conn, const NodeRestoreArgs& a, std::int64_t now) {
                                return canvas::restore_node(conn, a.project_id, a.node_id, now);
                              });
}

void project_canvas_note_update(shell::CommandCall call) {
  // A payload that fails check_note_payload ends the command before update_note is called, so the
  // stored note keeps its content.
  run_canvas<NoteUpdateArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const NoteUpdateArgs& a, std::int64_t now) {
        return canvas::update_note(conn, a.node_id, a.payload_json, now);
      },
      [](const NoteUpdateArgs& a) { return canvas::check_note_payload(a.payload_json); });
}

}  // namespace lumenarch::commands::project_canvas
