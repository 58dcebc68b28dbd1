#pragma once
// The reads and writes behind the canvas commands: the whole canvas, where a
// node or an asset stands, a layout made into rows, the project's title and
// the canvas draft, and the creative threads. Every operation runs inside
// the caller's lock (and transaction, where it writes more than once) and
// never commits; checks that need no database come apart, so a command can
// run them before it takes the lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/canvas_inputs.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::db {
class Connection;
}

namespace lumenarch::core::project_canvas {

// ---- the whole canvas

// The canvas row and every thread, node, group, membership and edge of the
// project (archived and hidden ones too) with its view; NotFound
// "project canvas {id}" without canvas row, and nothing further is read.
Result<records::CanvasSnapshot> read_snapshot(db::Connection& conn, std::string_view project_id);

// ---- lookups

// The node of that project and thread, while it is visible. Project, thread
// and visibility are tested in that order.
Result<records::CanvasNodeRef> locate_node(db::Connection& conn, std::string_view project_id,
                                           std::string_view thread_id, std::string_view node_id);
// The one visible node that shows the asset, none without one; refused when
// two or more show it, wherever they are.
Result<std::optional<records::CanvasNodeRef>> locate_asset(db::Connection& conn, std::string_view asset_id);

// ---- materialize

// A prepared layout, as the caller holds it.
struct CanvasLayout {
  const records::ProjectCanvasMaterializeInput& project;
  std::span<const records::NewCreativeThread> threads;
  std::span<const records::NewCanvasNode> nodes;
  const std::optional<records::CanvasViewInput>& view;
};

// The checks of a layout that need no database: the project's texts, the
// draft, and every node, thread and the view of the layout's project.
Status check_layout(const CanvasLayout& layout);

// Creates what is missing of the layout and accepts what is stored with the
// same content; the view, when given, replaces the stored one. Content that
// contradicts the stored rows is refused (the caller's transaction then
// takes the whole call back). Answers the canvas row.
Result<records::ProjectCanvas> materialize_canvas(db::Connection& conn, const CanvasLayout& layout,
                                                  std::int64_t now);

// ---- title and draft (one statement each; true when a row changed)

// The trimmed title, from the user.
Result<bool> rename_project(db::Connection& conn, std::string_view project_id, std::string_view title,
                            std::int64_t now);
// The trimmed title, only while nobody has named the project.
Result<bool> title_from_first_prompt(db::Connection& conn, std::string_view project_id, std::string_view title,
                                     std::int64_t now);
// Replaces the draft text as given; false without a canvas row.
Result<bool> update_draft(db::Connection& conn, std::string_view project_id, std::string_view draft_json,
                          std::int64_t now);

// ---- threads

// Thread id, project id and title not blank, in that order.
Status check_new_thread(const records::NewCreativeThread& thread);
// Touches the canvas, then answers the stored thread of that id when it has
// the same project, trimmed title and origin, or stores a new one.
Result<records::CreativeThread> create_thread(db::Connection& conn, const records::NewCreativeThread& thread,
                                              std::int64_t now);
// True when this call archived (restored) the thread; the canvas is touched
// only then. An unknown id is false.
Result<bool> archive_thread(db::Connection& conn, std::string_view thread_id, std::int64_t now);
Result<bool> restore_thread(db::Connection& conn, std::string_view thread_id, std::int64_t now);

}  // namespace lumenarch::core::project_canvas
