#pragma once
// The canvas of a project: the checks every canvas write goes through and
// the shared reads and writes of canvas rows. Operations given a DbState take
// the lock (and a write pass) themselves; operations given a Connection run
// inside the caller's lock and transaction and never commit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/error.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/canvas_enums.hpp"
#include "records/canvas_inputs.hpp"
#include "records/canvas_payloads.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
class Row;
}  // namespace lumenarch::db

namespace lumenarch::core::project_canvas {

// ---- checks

// "project canvas: {message}", shown without an area prefix.
AppError canvas_error(std::string message);
AppError canvas_error_from_str(std::string_view message);
// "json: {reader text}", shown without an area prefix.
AppError json_error(const json::Error& e);

// The canvas error "{label} must not be empty" when `value` is empty after
// trimming white space; the value itself is used untrimmed.
Status require_non_empty(std::string_view value, std::string_view label);

// Finite values first, then positive width and height; x and y may be negative.
Status validate_geometry(double x, double y, double width, double height);

// Whether an edge of `kind` may join these endpoints (a node without role
// fails every role condition).
bool edge_kind_fits_endpoints(records::CanvasEdgeKind kind, records::CanvasNodeKind source_kind,
                              std::optional<records::CanvasNodeRole> source_role,
                              records::CanvasNodeKind target_kind,
                              std::optional<records::CanvasNodeRole> target_role);

// Whether both endpoints lie in the edge's thread: a node without thread
// passes, and so does an asset feeding an input edge from another thread.
bool edge_endpoints_in_thread(const records::NewCanvasEdge& edge, const records::CanvasNode& source,
                              const records::CanvasNode& target);

// A failed payload reading as the canvas error with its text.
Result<records::CanvasNodePayload> canvas_payload_error(
    std::expected<records::CanvasNodePayload, records::CanvasValidationError> parsed);

// JSON whose `schema_version` is the integer 1.
Status validate_draft_json(std::string_view draft);

// ---- rows

// The four canvas columns: project_id, draft_json, created_at, updated_at.
Result<records::ProjectCanvas> read_canvas_row(const db::Row& row);
// The ten view columns in their order.
Result<records::CanvasView> view_from_row(const db::Row& row);

// The project's canvas, made with the draft {"schema_version":1} when it has
// none; an existing canvas is returned untouched. An unknown project is
// NotFound "project {id}" and writes nothing.
Result<records::ProjectCanvas> ensure_canvas(db::DbState& db, std::string_view project_id);

// Moves the canvas's and the project's updated_at to `now`; a project without
// canvas row is NotFound "project canvas {id}".
Status touch_canvas(db::Connection& conn, std::string_view project_id, std::int64_t now);

// The canvas row; a missing one is the database's no-rows error.
Result<records::ProjectCanvas> get_canvas(db::Connection& conn, std::string_view project_id);

// The thread, archived or not; none without a row.
Result<std::optional<records::CreativeThread>> get_thread(db::DbState& db, std::string_view thread_id);

// NotFound "active creative thread {thread} in project {project}" unless the
// thread is active and belongs to the project.
Status require_active_thread(db::Connection& conn, std::string_view project_id, std::string_view thread_id);

struct ThreadIdentity {
  std::string project_id;
  std::string title;
  std::string origin;
};
// The thread's project, title and stored origin text; the no-rows error
// without a row.
Result<ThreadIdentity> thread_identity(db::Connection& conn, std::string_view thread_id);
// True when any of the three texts differs.
bool text_triple_differs(const ThreadIdentity& a, const ThreadIdentity& b);

// The node, hidden or not; none without a row.
Result<std::optional<records::CanvasNode>> get_node(db::Connection& conn, std::string_view node_id);
// The node of a get_node result, or NotFound "canvas node {id}".
Result<records::CanvasNode> require_node(Result<std::optional<records::CanvasNode>> found, std::string_view node_id);

// Checks the node and writes it with its asset (and a note's image
// references) made members of the project. A node id that exists already
// with equal content (and visible) returns the stored node and writes
// nothing; with any other content it is refused.
Result<records::CanvasNode> insert_node(db::Connection& conn, const records::NewCanvasNode& node, std::int64_t now);

// Makes the assets named in the image references of an "images" or "text"
// note members of the project; ids of no asset add nothing.
Status attach_note_image_refs(db::Connection& conn, std::string_view project_id, std::string_view payload_json,
                              std::int64_t now);

// Writes a projected edge. An edge id that exists with equal content is a
// no-op; with other content it is refused. Endpoints must exist, belong to
// the edge's project and thread and fit the edge kind.
Status insert_projection_edge(db::Connection& conn, const records::NewCanvasEdge& edge, std::int64_t now);

// "{a}:{b}:{c}:{d}", nothing escaped.
std::string stable_id(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// The asset's name and its sizes when they fit 32 bits unsigned.
records::AssetSnapshotV1 asset_snapshot_from_record(const records::AssetRecord& asset);

// Stores the view with zoom clamped to 0.1…2.4 and the source panel width
// clamped to the workspace when both widths are given; every column is
// replaced. Answers the stored row.
Result<records::CanvasView> save_view(db::Connection& conn, const records::CanvasViewInput& view, std::int64_t now);
// The stored view; the no-rows error without one.
Result<records::CanvasView> get_view(db::Connection& conn, std::string_view project_id);

// The project's name; the no-rows error without a row.
Result<std::string> project_name(db::Connection& conn, std::string_view project_id);

// Sets last_opened_at to now (updated_at only while it is NULL) and leaves
// the canvas's time as it was; false for an unknown project.
Result<bool> mark_project_opened(db::DbState& db, std::string_view project_id);

}  // namespace lumenarch::core::project_canvas
