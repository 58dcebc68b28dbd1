/*
 * Answers the commands that concern a whole canvas by passing each to a function of
 * core::project_canvas. Four of them go through run_canvas, which runs the argument check before
 * it takes the lock and then calls the work with the connection; project_canvas_ensure drives its
 * Frame directly. The two lookups wrap what they find in Location, so a node has the same JSON
 * shape in both answers.
 */
#include "commands/project_canvas/canvas.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/common_args.hpp"
#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "core/project_canvas/canvas_store.hpp"
#include "core/project_canvas/project_canvas.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;
using records::CanvasNodeRef;

// A node's place as the lookups answer it.
void write_node_location(json::Writer& w, const CanvasNodeRef& ref) {
  w.begin_object();
  w.field("projectId", ref.project_id);
  w.field("nodeId", ref.node_id);
  w.field("threadId", ref.thread_id);
  w.end_object();
}

namespace {

// Gives a found node the to_json member through which its answer is written, with
// write_node_location as the single place that sets the keys.
struct Location {
  CanvasNodeRef ref;
  void to_json(json::Writer& w) const { write_node_location(w, ref); }
};

}  // namespace

void project_canvas_get(shell::CommandCall call) {
  // Seven reads in one transaction, so the lists agree with each other.
  run_canvas<CanvasProjectArgs>(std::move(call), kReadTransaction,
                                [](db::Connection& conn, const CanvasProjectArgs& a, std::int64_t) {
                                  return canvas::read_snapshot(conn, a.project_id);
                                });
}

void project_canvas_ensure(shell::CommandCall call) {
  // ensure_canvas takes its time, pass, lock and transaction itself.
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CanvasProjectArgs>());
  // Gets the database state, not a locked connection: under run_canvas the lock would already be
  // held when ensure_canvas came to take it.
  std::move(f).run([db, a = std::move(a)]() { return canvas::ensure_canvas(*db, a.project_id); });
}

void project_canvas_for_node(shell::CommandCall call) {
  run_canvas<NodeLocationArgs>(
      std::move(call), kReadStatement,
      [](db::Connection& conn, const NodeLocationArgs& a, std::int64_t) -> Result<Location> {
        TRY_ASSIGN(CanvasNodeRef ref, canvas::locate_node(conn, a.project_id, a.thread_id, a.node_id));
        return Location{std::move(ref)};
      },
      [](const NodeLocationArgs& a) -> Status {
        // The ids are checked in this order and the first empty one decides the error, before the
        // lock is taken.
        TRY(canvas::require_non_empty(a.project_id, "project id"));
        TRY(canvas::require_non_empty(a.thread_id, "thread id"));
        TRY(canvas::require_non_empty(a.node_id, "node id"));
        return {};
      });
}

void project_canvas_for_asset(shell::CommandCall call) {
  run_canvas<AssetIdArgs>(
      std::move(call), kReadStatement,
      [](db::Connection& conn, const AssetIdArgs& a, std::int64_t) -> Result<std::optional<Location>> {
        TRY_ASSIGN(std::optional<CanvasNodeRef> ref, canvas::locate_asset(conn, a.asset_id));
        // An asset that stands on no canvas is a successful, empty answer, not an error; only a
        // failed lookup becomes one.
        if (!ref) return std::optional<Location>();
        return std::optional<Location>(Location{std::move(*ref)});
      },
      [](const AssetIdArgs& a) { return canvas::require_non_empty(a.asset_id, "asset id"); });
}

namespace {

// Used by both the check and the work on the same const arguments, so the layout that is stored is
// the one that was checked.
canvas::CanvasLayout layout_of(const MaterializeArgs& a) {
  return canvas::CanvasLayout{.project = a.value, .threads = a.initial_threads, .nodes = a.initial_nodes,
                              .view = a.initial_view};
}

}  // namespace

// The check runs before the write pass is taken, so a rejected layout does not hold up other
// writers. If materialize_canvas fails midway, the transaction rolls back and no part of the
// layout stays.
void project_canvas_materialize(shell::CommandCall call) {
  run_canvas<MaterializeArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const MaterializeArgs& a, std::int64_t now) {
        return canvas::materialize_canvas(conn, layout_of(a), now);
      },
      [](const MaterializeArgs& a) { return canvas::check_layout(layout_of(a)); });
}

}  // namespace lumenarch::commands::project_canvas
