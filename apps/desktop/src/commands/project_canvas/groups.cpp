/*
 * Runs the group commands as write transactions through run_canvas, which takes the work, an
 * optional check that runs before the lock, and an optional writer for the answer. Creation and
 * update use the check; replacing the members needs its own writer because its result is a list.
 */
#include "commands/project_canvas/groups.hpp"

#include <string>
#include <utility>
#include <vector>

#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "commands/project_canvas/canvas_item_args.hpp"
#include "core/project_canvas/canvas_items.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;
using GroupUpdateArgs = ValueArgs<records::CanvasGroup>;

namespace {

// Turns the member list into the answer's text. The writer fills out by reference, so out is
// declared first and outlives it.
struct WriteItems {
  std::string operator()(const std::vector<records::CanvasGroupItem>& items) const {
    std::string out;
    json::Writer w(out);
    records::write_group_items(w, items);
    return out;
  }
};

}  // namespace

void project_canvas_group_create(shell::CommandCall call) {
  // Only the group's own values are checked up front; the node ids are first looked at inside
  // create_group.
  run_canvas<GroupCreateArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const GroupCreateArgs& a, std::int64_t now) {
        return canvas::create_group(conn, a.value, a.node_ids, now);
      },
      [](const GroupCreateArgs& a) { return canvas::check_new_group(a.value); });
}

void project_canvas_group_update(shell::CommandCall call) {
  run_canvas<GroupUpdateArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const GroupUpdateArgs& a, std::int64_t now) {
        return canvas::update_group(conn, a.value, now);
      },
      [](const GroupUpdateArgs& a) { return canvas::check_group_update(a.value); });
}

void project_canvas_group_set_items(shell::CommandCall call) {
  // NoCheck fills the check's position so that WriteItems can follow it as the writer.
  run_canvas<GroupItemsArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const GroupItemsArgs& a, std::int64_t now) {
        return canvas::set_group_items(conn, a.group_id, a.node_ids, now);
      },
      NoCheck{}, WriteItems{});
}

void project_canvas_group_delete(shell::CommandCall call) {
  run_canvas<GroupIdArgs>(std::move(call), kWriteTransaction,
                          [](db::Connection& conn, const GroupIdArgs& a, std::int64_t now) {
                            return canvas::delete_group(conn, a.group_id, now);
                          });
}

}  // namespace lumenarch::commands::project_canvas
