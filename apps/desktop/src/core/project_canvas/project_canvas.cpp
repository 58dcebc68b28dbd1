/*
 * Checks, writes and reads the rows behind a project canvas: the canvas itself, its nodes and
 * edges, and the saved view. A node passes its shape checks first, is then looked up by id so that
 * a repeat of the same write changes nothing, and is inserted after the assets it uses have joined
 * the project. An edge is judged against its two stored nodes, so both must be inserted before it.
 * Functions that open their own transaction take the write pass, then the lock, then begin, and
 * commit last. The others leave partial writes behind when they fail midway, which the caller
 * undoes by not committing.
 */
#include "core/project_canvas/project_canvas.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "json/parse.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::core::project_canvas {

using records::CanvasEdgeKind;
using records::CanvasNode;
using records::CanvasNodeKind;
using records::CanvasNodeRole;
using records::CanvasView;
using records::ProjectCanvas;

namespace {

// read_canvas_row reads these by position, so a change of order or number here must be made there
// too.
constexpr std::string_view kCanvasColumns = "project_id,draft_json,created_at,updated_at";
// Position matters here as well: view_from_row takes index 0 to 9 from this list. The insert in
// save_view spells out its own column list and has to gain any new column separately.
constexpr std::string_view kViewColumns =
    "project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,focused_thread_id,view_mode,timeline_scope,"
    "updated_at";

// A missing role gives false whatever the allowed list holds, which is how a node without role
// fails the role conditions below.
bool role_in(std::optional<CanvasNodeRole> role, std::initializer_list<CanvasNodeRole> allowed) {
  return role && std::find(allowed.begin(), allowed.end(), *role) != allowed.end();
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

// ---- checks

AppError canvas_error(std::string message) { return AppError::other(fmt::format("project canvas: {}", message)); }

AppError canvas_error_from_str(std::string_view message) { return canvas_error(std::string(message)); }

AppError json_error(const json::Error& e) { return json::app_error(e); }

Status require_non_empty(std::string_view value, std::string_view label) {
  if (base::utf8::is_blank(value)) return fail(canvas_error(fmt::format("{} must not be empty", label)));
  return {};
}

Status validate_geometry(double x, double y, double width, double height) {
  // This test has to come first. NaN compares false with everything, so a NaN width would slip
  // through the `<= 0` test further down.
  if (!finite(x) || !finite(y) || !finite(width) || !finite(height)) {
    return fail(canvas_error_from_str("geometry must contain only finite numbers"));
  }
  if (width <= 0 || height <= 0) return fail(canvas_error_from_str("geometry width and height must be positive"));
  return {};
}

// Direction counts: source and target are tested separately, so swapping the ends of a valid edge
// normally makes it invalid. For example an Output asset leading to a prompt fits Retry, while a
// prompt leading to that asset fits Produced.
bool edge_kind_fits_endpoints(CanvasEdgeKind kind, CanvasNodeKind source_kind, std::optional<CanvasNodeRole> source_role,
                              CanvasNodeKind target_kind, std::optional<CanvasNodeRole> target_role) {
  using K = CanvasNodeKind;
  using R = CanvasNodeRole;
  // There is no default case, which lets the compiler warn when a new edge kind is added without a
  // rule. Until it has one, such a kind falls through to the final false.
  switch (kind) {
    case CanvasEdgeKind::Input:
      return (source_kind == K::Asset || source_kind == K::Prompt) &&
             (target_kind == K::Prompt || target_kind == K::AgentGroup);
    case CanvasEdgeKind::Produced:
      return (source_kind == K::Prompt || source_kind == K::AgentGroup) && target_kind == K::Asset &&
             role_in(target_role, {R::Output, R::Final});
    case CanvasEdgeKind::Continued:
    case CanvasEdgeKind::Retry:
    case CanvasEdgeKind::Branch:
      return source_kind == K::Asset && role_in(source_role, {R::Output, R::Intermediate, R::Final}) &&
             target_kind == K::Prompt;
    // Output is not accepted here, unlike for Produced: an asset hung on an agent group as a step
    // must be Intermediate or Final.
    case CanvasEdgeKind::AgentStep:
      return source_kind == K::AgentGroup && target_kind == K::Asset &&
             role_in(target_role, {R::Intermediate, R::Final});
  }
  return false;
}

bool edge_endpoints_in_thread(const records::NewCanvasEdge& edge, const CanvasNode& source, const CanvasNode& target) {
  // The exemption covers just the source of an input edge. An asset of thread A may feed a prompt
  // of thread B through an edge of thread B, but the target must still be in B or have no thread.
  const bool source_exempt = edge.kind == CanvasEdgeKind::Input && source.kind == CanvasNodeKind::Asset;
  if (source.thread_id && !source_exempt && *source.thread_id != edge.thread_id) return false;
  if (target.thread_id && *target.thread_id != edge.thread_id) return false;
  return true;
}

// Takes the parse result by value so that the payload can be moved out rather than copied.
Result<records::CanvasNodePayload> canvas_payload_error(
    std::expected<records::CanvasNodePayload, records::CanvasValidationError> parsed) {
  if (!parsed) return fail(canvas_error(parsed.error().fmt()));
  return std::move(*parsed);
}

Status validate_draft_json(std::string_view draft) {
  auto value = json::parse(draft);
  if (!value) return fail(json_error(value.error()));
  // `find` is called on objects alone; an array or a bare number leaves the pointer null and ends
  // in the same error as a missing or wrong version. The string "1" is refused too.
  const json::Value* version = value->is_object() ? value->find("schema_version") : nullptr;
  if (!version || !version->is_unsigned() || version->as_unsigned() != 1) {
    return fail(canvas_error_from_str("draft_json must use schema_version 1"));
  }
  return {};
}

// ---- rows

Result<ProjectCanvas> read_canvas_row(const db::Row& row) {
  ProjectCanvas c;
  TRY_ASSIGN(c.project_id, records::column_text(row, 0));
  TRY_ASSIGN(c.draft_json, records::column_text(row, 1));
  TRY_ASSIGN(c.created_at, row.get_i64(2));
  TRY_ASSIGN(c.updated_at, row.get_i64(3));
  return c;
}

// The two enum columns are read as text and then parsed, so a stored word that the enum does not
// know fails the whole read instead of falling back to a default.
Result<CanvasView> view_from_row(const db::Row& row) {
  CanvasView v;
  TRY_ASSIGN(v.project_id, records::column_text(row, 0));
  TRY_ASSIGN(v.pan_x, row.get_f64(1));
  TRY_ASSIGN(v.pan_y, row.get_f64(2));
  TRY_ASSIGN(v.zoom, row.get_f64(3));
  TRY_ASSIGN(v.source_panel_width, row.get_opt_f64(4));
  TRY_ASSIGN(v.active_node_id, records::column_opt_text(row, 5));
  TRY_ASSIGN(v.focused_thread_id, records::column_opt_text(row, 6));
  TRY_ASSIGN(std::string mode, records::column_text(row, 7));
  TRY_ASSIGN(v.view_mode, records::parse_stored_enum<records::CanvasViewMode>(std::move(mode)));
  TRY_ASSIGN(std::string scope, records::column_text(row, 8));
  TRY_ASSIGN(v.timeline_scope, records::parse_stored_enum<records::TimelineScope>(std::move(scope)));
  TRY_ASSIGN(v.updated_at, row.get_i64(9));
  return v;
}

Result<ProjectCanvas> ensure_canvas(db::DbState& db, std::string_view project_id) {
  TRY(require_non_empty(project_id, "project id"));
  // Read before waiting for the pass and the lock, so the stored time is that of the call, not of
  // the moment the write got its turn.
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  // The existence test shares the transaction with the insert, so the project cannot vanish
  // between the two. It also turns an unknown id into a clear NotFound before anything is written.
  TRY_ASSIGN(bool exists, conn->query_row("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)",
                                          [](db::Row r) { return r.get_bool(0); }, project_id));
  if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));
  // An existing row makes the insert a no-op, keeping its draft and both times. The read that
  // follows therefore serves the new and the old canvas alike.
  TRY(conn->execute("INSERT OR IGNORE INTO project_canvases (project_id,draft_json,created_at,updated_at) "
                    "VALUES (?1,'{\"schema_version\":1}',?2,?2)",
                    project_id, now));
  TRY_ASSIGN(ProjectCanvas canvas, get_canvas(conn.conn(), project_id));
  TRY(tx.commit());
  return canvas;
}

Status touch_canvas(db::Connection& conn, std::string_view project_id, std::int64_t now) {
  // The count is of rows matched, not of values altered, so touching twice within one second still
  // counts 1 and is not mistaken for a missing canvas.
  TRY_ASSIGN(std::int64_t changed,
             conn.execute("UPDATE project_canvases SET updated_at=?2 WHERE project_id=?1", project_id, now));
  // Tested before the projects update, so a project without canvas row keeps its own time
  // unchanged.
  if (changed == 0) return fail(AppError::not_found(fmt::format("project canvas {}", project_id)));
  TRY(conn.execute("UPDATE projects SET updated_at=?2 WHERE id=?1", project_id, now));
  return {};
}

Result<ProjectCanvas> get_canvas(db::Connection& conn, std::string_view project_id) {
  // Built once, on the first call, and reused afterwards; the other static query texts here work
  // the same way.
  static const std::string sql = fmt::format("SELECT {} FROM project_canvases WHERE project_id=?1", kCanvasColumns);
  return conn.query_row(sql, [](db::Row r) { return read_canvas_row(r); }, project_id);
}

Result<std::optional<records::CreativeThread>> get_thread(db::DbState& db, std::string_view thread_id) {
  static const std::string sql = fmt::format("SELECT {} FROM creative_threads WHERE id=?1", records::kThreadColumns);
  auto conn = db.lock();
  // The statement is declared after the lock, so it is destroyed first and never outlives the
  // locked connection.
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  TRY(st.bind_all(thread_id));
  return records::next_thread(st);
}

Status require_active_thread(db::Connection& conn, std::string_view project_id, std::string_view thread_id) {
  // One query tests existence, ownership and archiving together. A caller cannot tell from the
  // error which of the three failed.
  TRY_ASSIGN(bool active,
             conn.query_row("SELECT EXISTS(SELECT 1 FROM creative_threads WHERE id=?1 AND project_id=?2 AND "
                            "archived_at IS NULL)",
                            [](db::Row r) { return r.get_bool(0); }, thread_id, project_id));
  if (!active) {
    return fail(AppError::not_found(fmt::format("active creative thread {} in project {}", thread_id, project_id)));
  }
  return {};
}

Result<ThreadIdentity> thread_identity(db::Connection& conn, std::string_view thread_id) {
  return conn.query_row(
      "SELECT project_id,title,origin FROM creative_threads WHERE id=?1",
      [](db::Row r) -> Result<ThreadIdentity> {
        ThreadIdentity t;
        TRY_ASSIGN(t.project_id, records::column_text(r, 0));
        TRY_ASSIGN(t.title, records::column_text(r, 1));
        TRY_ASSIGN(t.origin, records::column_text(r, 2));
        return t;
      },
      thread_id);
}

bool text_triple_differs(const ThreadIdentity& a, const ThreadIdentity& b) {
  return a.project_id != b.project_id || a.title != b.title || a.origin != b.origin;
}

Result<std::optional<CanvasNode>> get_node(db::Connection& conn, std::string_view node_id) {
  static const std::string sql = fmt::format("SELECT {} FROM canvas_nodes WHERE id=?1", records::kNodeColumns);
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(node_id));
  return records::next_node(st);
}

// Takes the whole result of get_node so that the calls can be nested. A database error is passed
// on as it is and is not turned into NotFound.
Result<CanvasNode> require_node(Result<std::optional<CanvasNode>> found, std::string_view node_id) {
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(AppError::not_found(fmt::format("canvas node {}", node_id)));
  return std::move(**found);
}

namespace {

// Whether a stored node is what the input would write (times not compared;
// a hidden node never matches).
bool same_node(const CanvasNode& stored, const records::NewCanvasNode& in) {
  // Numbers are compared exactly and the payload as text. A node that was moved since its first
  // write, or the same JSON with its keys in another order, therefore counts as different and
  // insert_node refuses it.
  return stored.project_id == in.project_id && stored.thread_id == in.thread_id && stored.kind == in.kind &&
         stored.asset_id == in.asset_id && stored.role == in.role && stored.payload_json == in.payload_json &&
         stored.x == in.x && stored.y == in.y && stored.width == in.width && stored.height == in.height &&
         stored.z_index == in.z_index && stored.position_locked == in.position_locked && !stored.hidden_at;
}

// Notes, and assets in any role outside these three, may stand on the canvas without a thread.
bool needs_thread(const records::NewCanvasNode& n) {
  if (n.kind == CanvasNodeKind::Prompt || n.kind == CanvasNodeKind::AgentGroup) return true;
  return n.kind == CanvasNodeKind::Asset &&
         role_in(n.role, {CanvasNodeRole::Output, CanvasNodeRole::Intermediate, CanvasNodeRole::Final});
}

}  // namespace

// Runs in three stages: checks on the input alone, the lookup for a repeated id, then the writes.
// Since the checks come first, a malformed input fails even when its id is already stored.
Result<CanvasNode> insert_node(db::Connection& conn, const records::NewCanvasNode& node, std::int64_t now) {
  TRY(require_non_empty(node.id, "node id"));
  TRY(require_non_empty(node.project_id, "project id"));
  // Compares two yes/no facts: an asset must have a role and every other kind must have none. An
  // asset without role and a note with role both end here.
  if ((node.kind == CanvasNodeKind::Asset) != node.role.has_value()) {
    return fail(canvas_error(records::CanvasValidationError::incompatible_role(node.id, node.role, node.kind).fmt()));
  }
  if (node.kind != CanvasNodeKind::Asset && node.asset_id) {
    return fail(canvas_error_from_str("only asset nodes may carry asset_id"));
  }
  if (needs_thread(node) && !node.thread_id) {
    return fail(canvas_error(fmt::format("node {} requires a creative thread", node.id)));
  }
  // Parsed as a check only; the result is dropped and the original text is what gets stored.
  TRY(canvas_payload_error(records::parse_node_payload(node.kind, node.payload_json)));
  TRY(validate_geometry(node.x, node.y, node.width, node.height));

  TRY_ASSIGN(std::optional<CanvasNode> existing, get_node(conn, node.id));
  if (existing) {
    // Returning here skips the membership inserts below as well, so a repeated write leaves no
    // trace, not even a newer time.
    if (same_node(*existing, node)) return std::move(*existing);
    return fail(canvas_error(fmt::format("stable node id {} replayed with different content", node.id)));
  }

  if (node.asset_id) {
    // An asset that is already a member keeps its first created_at, since the insert is then
    // ignored.
    TRY(conn.execute("INSERT OR IGNORE INTO project_assets (project_id,asset_id,created_at) VALUES (?1,?2,?3)",
                     node.project_id, *node.asset_id, now));
  }
  if (node.kind == CanvasNodeKind::Note) TRY(attach_note_image_refs(conn, node.project_id, node.payload_json, now));

  // Stays empty for kinds other than assets, so the role column gets NULL.
  std::optional<std::string_view> role;
  if (node.role) role = records::enum_text(*node.role);
  // A new node starts visible, as hidden_at is a literal NULL, and ?14 is used twice so that both
  // times begin equal.
  TRY(conn.execute(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,z_index,"
      "position_locked,hidden_at,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,NULL,?14,"
      "?14)",
      node.id, node.project_id, node.thread_id, records::enum_text(node.kind), node.asset_id, role, node.payload_json,
      node.x, node.y, node.width, node.height, node.z_index, node.position_locked, now));

  TRY_ASSIGN(std::optional<CanvasNode> stored, get_node(conn, node.id));
  if (!stored) return fail(canvas_error_from_str("inserted node was not found"));
  return std::move(*stored);
}

// Walks cells, rows, cells' `image_refs` and their `asset_id`, as in
// {"note_type":"images","cells":[[{"image_refs":[{"asset_id":"a1"}]}]]}, which adds a1. Parts of
// another shape are skipped without error; unreadable JSON and database errors do fail.
Status attach_note_image_refs(db::Connection& conn, std::string_view project_id, std::string_view payload_json,
                              std::int64_t now) {
  auto value = json::parse(payload_json);
  if (!value) return fail(json_error(value.error()));
  const json::Value* type = value->is_object() ? value->find("note_type") : nullptr;
  if (!type || !type->is_string() || (type->as_string() != "images" && type->as_string() != "text")) return {};
  const json::Value* cells = value->find("cells");
  if (!cells || !cells->is_array()) return {};
  for (const json::Value& row : cells->as_array()) {
    if (!row.is_array()) continue;
    for (const json::Value& cell : row.as_array()) {
      if (!cell.is_object()) continue;
      const json::Value* refs = cell.find("image_refs");
      if (!refs || !refs->is_array()) continue;
      for (const json::Value& ref : refs->as_array()) {
        if (!ref.is_object()) continue;
        const json::Value* asset = ref.find("asset_id");
        if (!asset || !asset->is_string()) continue;
        // Selecting from assets instead of giving the values directly means that an unknown id
        // yields no row to insert, so a stale reference in a note does not block the write.
        TRY(conn.execute(
            "INSERT OR IGNORE INTO project_assets(project_id,asset_id,created_at) SELECT ?1,id,?3 FROM assets "
            "WHERE id=?2",
            project_id, asset->as_string(), now));
      }
    }
  }
  return {};
}

Status insert_projection_edge(db::Connection& conn, const records::NewCanvasEdge& edge, std::int64_t now) {
  static const std::string sql = fmt::format("SELECT {} FROM canvas_edges WHERE id=?1", records::kEdgeColumns);
  {
    // The inner block ends the cached statement's life before the node lookups and the insert run
    // on the same connection.
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
    TRY(st.bind_all(edge.id));
    TRY_ASSIGN(std::optional<records::CanvasEdge> existing, records::next_edge(st));
    if (existing) {
      const records::CanvasEdge& e = *existing;
      // created_at is left out of the comparison, so replaying a projection at a later time still
      // counts as equal.
      if (e.project_id == edge.project_id && e.thread_id == edge.thread_id && e.from_node_id == edge.from_node_id &&
          e.to_node_id == edge.to_node_id && e.kind == edge.kind && e.ordinal == edge.ordinal) {
        return {};
      }
      return fail(canvas_error(fmt::format("stable projection edge id {} replayed with different content", edge.id)));
    }
  }
  // A missing endpoint is NotFound with its own id, while the mismatches tested next share one
  // general message.
  TRY_ASSIGN(CanvasNode source, require_node(get_node(conn, edge.from_node_id), edge.from_node_id));
  TRY_ASSIGN(CanvasNode target, require_node(get_node(conn, edge.to_node_id), edge.to_node_id));
  if (source.project_id != edge.project_id || target.project_id != edge.project_id ||
      !edge_endpoints_in_thread(edge, source, target) ||
      !edge_kind_fits_endpoints(edge.kind, source.kind, source.role, target.kind, target.role)) {
    return fail(canvas_error_from_str("invalid project/thread projection edge"));
  }
  TRY(conn.execute(
      "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8)",
      edge.id, edge.project_id, edge.thread_id, edge.from_node_id, edge.to_node_id, records::enum_text(edge.kind),
      edge.ordinal, now));
  return {};
}

// Depends on nothing but its four parts, with no time or random element. An id rebuilt from the
// same parts is therefore identical, which lets insert_node and insert_projection_edge recognise a
// replay.
std::string stable_id(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return fmt::format("{}:{}:{}:{}", a, b, c, d);
}

records::AssetSnapshotV1 asset_snapshot_from_record(const records::AssetRecord& asset) {
  // Width and height are tested separately, so one can be dropped while the other stays.
  // 4294967295 is kept; -1 and 4294967296 become none, where a bare cast would wrap the latter to
  // 0.
  auto fits = [](const std::optional<std::int64_t>& v) -> std::optional<std::uint32_t> {
    if (!v || *v < 0 || *v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  return records::AssetSnapshotV1{asset.name, fits(asset.width), fits(asset.height)};
}

Result<CanvasView> save_view(db::Connection& conn, const records::CanvasViewInput& view, std::int64_t now) {
  TRY(require_non_empty(view.project_id, "project id"));
  // Must precede the clamp below, which would hide bad input: a NaN zoom would come out as 0.1 and
  // an infinite one as 2.4.
  if (!finite(view.pan_x) || !finite(view.pan_y) || !finite(view.zoom)) {
    return fail(canvas_error_from_str("view values must be finite"));
  }
  // An absent width is fine; one that is given must be finite and above zero.
  auto bad_width = [](const std::optional<double>& w) { return w && !(finite(*w) && *w > 0); };
  if (bad_width(view.source_panel_width) || bad_width(view.workspace_width)) {
    return fail(canvas_error_from_str("invalid source panel/workspace width"));
  }
  const double zoom = std::min(2.4, std::max(0.1, view.zoom));
  std::optional<double> width = view.source_panel_width;
  // Without a workspace width there is nothing to clamp against, so the panel width is stored as
  // given. The workspace width itself is not stored.
  if (width && view.workspace_width) {
    // The panel may shrink to 240 or 42 % of the workspace, whichever is smaller, and grow to 55
    // %. A workspace of 1000 gives 240 to 550, so 700 becomes 550 and 100 becomes 240; a workspace
    // of 400 gives 168 to 220.
    const double lower = std::min(0.42 * *view.workspace_width, 240.0);
    const double upper = std::max(0.55 * *view.workspace_width, lower);
    width = std::min(upper, std::max(lower, *width));
  }
  // One view row per project. On conflict the absent optional values overwrite too, so saving
  // without an active node clears the stored one.
  TRY(conn.execute(
      "INSERT INTO canvas_views (project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,focused_thread_id,"
      "view_mode,timeline_scope,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(project_id) DO "
      "UPDATE SET pan_x=excluded.pan_x,pan_y=excluded.pan_y,zoom=excluded.zoom,source_panel_width=excluded."
      "source_panel_width,active_node_id=excluded.active_node_id,focused_thread_id=excluded.focused_thread_id,"
      "view_mode=excluded.view_mode,timeline_scope=excluded.timeline_scope,updated_at=excluded.updated_at",
      view.project_id, view.pan_x, view.pan_y, zoom, width, view.active_node_id, view.focused_thread_id,
      records::enum_text(view.view_mode), records::enum_text(view.timeline_scope), now));
  // Read back so that the caller sees the clamped zoom and width rather than what it sent.
  return get_view(conn, view.project_id);
}

Result<CanvasView> get_view(db::Connection& conn, std::string_view project_id) {
  static const std::string sql = fmt::format("SELECT {} FROM canvas_views WHERE project_id=?1", kViewColumns);
  return conn.query_row(sql, [](db::Row r) { return view_from_row(r); }, project_id);
}

Result<std::string> project_name(db::Connection& conn, std::string_view project_id) {
  return conn.query_row("SELECT name FROM projects WHERE id=?1", [](db::Row r) { return records::column_text(r, 0); },
                        project_id);
}

Result<bool> mark_project_opened(db::DbState& db, std::string_view project_id) {
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  // An unknown id matches no row, which is reported as false and not as an error.
  TRY_ASSIGN(std::int64_t changed,
             conn->execute("UPDATE projects SET last_opened_at=?2,updated_at=COALESCE(updated_at,?2) WHERE id=?1",
                           project_id, now));
  if (changed > 0) {
    // Assigns the column to itself, so its value stays. The count is not looked at, so a project
    // that has no canvas row yet can be opened all the same, unlike in touch_canvas.
    TRY(conn->execute("UPDATE project_canvases SET updated_at=updated_at WHERE project_id=?1", project_id));
  }
  TRY(tx.commit());
  return changed > 0;
}

}  // namespace lumenarch::core::project_canvas
