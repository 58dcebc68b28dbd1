/*
 * Reads and writes single canvas nodes, notes, edges and groups over a connection the caller
 * supplies. The check functions take no connection and are not called by the writes, so a caller
 * has to run them first. A write may issue several statements and opens no transaction here, so
 * undoing a half-finished one is up to the caller. Row changes are paired with touch_canvas for
 * the owning project; replace_group_items leaves that to the functions that call it. Depending on
 * the operation, an unknown id comes back as an empty optional, as false or as an error.
 */
#include "core/project_canvas/canvas_items.hpp"

#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "records/canvas_payloads.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::core::project_canvas {

using records::CanvasEdge;
using records::CanvasGroup;
using records::CanvasGroupItem;
using records::CanvasNode;
using records::CanvasNodeKind;
using records::CanvasNodeRole;

namespace {

// Formatted once, on the first call, and kept for the life of the program, so the returned
// reference stays valid. The lookup in find_edge and the read-back in create_edge share it, which
// keeps both on the same column list.
const std::string& edge_by_id_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM canvas_edges WHERE id=?1", records::kEdgeColumns);
  return sql;
}

// An unknown id is an empty optional, not an error; create_edge relies on that to tell a new edge
// from a replay.
Result<std::optional<CanvasEdge>> find_edge(db::Connection& conn, std::string_view edge_id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(edge_by_id_sql()));
  TRY(st.bind_all(edge_id));
  return records::next_edge(st);
}

// The one text column of an optional row ("SELECT project_id FROM … WHERE id=?1").
Result<std::optional<std::string>> find_text(db::Connection& conn, std::string_view sql, std::string_view id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(id));
  return records::next_string_column(st);
}

// No role stays an empty optional. update_group writes the role column on every call, so passing
// none replaces a stored role.
std::optional<std::string_view> group_role_text(const std::optional<records::CanvasGroupRole>& role) {
  if (!role) return std::nullopt;
  return records::enum_text(*role);
}

// A reference's payload names an execution; a payload that cannot be read
// names none.
bool names_execution(const CanvasNode& node) {
  // Parses as an asset payload without looking at node.kind, so call it for asset nodes only, as
  // removal_hides does.
  auto parsed = records::parse_node_payload(CanvasNodeKind::Asset, node.payload_json);
  if (!parsed) return false;
  const auto* asset = std::get_if<records::AssetNodePayloadV1>(&*parsed);
  return asset && asset->execution.has_value();
}

}  // namespace

// ---- nodes

Result<CanvasNode> create_node(db::Connection& conn, const records::NewCanvasNode& node, std::int64_t now) {
  // Touching comes first, so a failure there returns before any node is inserted.
  TRY(touch_canvas(conn, node.project_id, now));
  return insert_node(conn, node, now);
}

// Covers position and size only; z_index and position_locked pass through unchecked.
Status check_node_layout(const records::CanvasNodeLayoutUpdate& layout) {
  return validate_geometry(layout.x, layout.y, layout.width, layout.height);
}

// An unknown node gives an empty optional, while a hidden one is an error. The answer is read back
// after the write, so it carries the stored values and the new updated_at.
Result<std::optional<CanvasNode>> update_node_layout(db::Connection& conn, std::string_view node_id,
                                                     const records::CanvasNodeLayoutUpdate& layout,
                                                     std::int64_t now) {
  TRY_ASSIGN(std::optional<CanvasNode> node, get_node(conn, node_id));
  if (!node) return std::optional<CanvasNode>();
  if (node->hidden_at) return fail(canvas_error(fmt::format("hidden canvas node {} cannot be moved", node_id)));
  TRY(conn.execute("UPDATE canvas_nodes SET x=?2,y=?3,width=?4,height=?5,z_index=?6,position_locked=?7,updated_at=?8 "
                   "WHERE id=?1",
                   node_id, layout.x, layout.y, layout.width, layout.height, layout.z_index, layout.position_locked,
                   now));
  TRY(touch_canvas(conn, node->project_id, now));
  return get_node(conn, node_id);
}

// Decides between hiding, which restore_node can undo, and deleting, which it cannot. Only two
// cases delete: a note without edges, and a reference asset that has no edges and names no
// execution. One edge on either is enough to hide it instead.
bool removal_hides(const CanvasNode& node, bool has_edges) {
  switch (node.kind) {
    case CanvasNodeKind::Prompt:
    case CanvasNodeKind::AgentGroup:
      return true;
    case CanvasNodeKind::Note:
      return has_edges;
    case CanvasNodeKind::Asset:
      if (node.role != CanvasNodeRole::Reference) return true;
      // The payload is parsed only when there are no edges, since an edge already settles the
      // answer.
      return has_edges || names_execution(node);
  }
  // Reached only by a kind that no case above matches; hiding is the choice that loses no data.
  return true;
}

// Answers which of the two outcomes happened, or an empty optional for an unknown node. The choice
// is made afresh on each call: a note hidden while it had edges is deleted if it is removed again
// after they are gone.
Result<std::optional<std::string_view>> remove_node(db::Connection& conn, std::string_view node_id,
                                                    std::int64_t now) {
  TRY_ASSIGN(std::optional<CanvasNode> node, get_node(conn, node_id));
  if (!node) return std::optional<std::string_view>();
  // An edge counts whether the node is its start or its end.
  TRY_ASSIGN(bool has_edges,
             conn.query_row("SELECT EXISTS(SELECT 1 FROM canvas_edges WHERE from_node_id=?1 OR to_node_id=?1)",
                            [](db::Row r) { return r.get_bool(0); }, node_id));
  std::string_view outcome = kNodeDeleted;
  if (removal_hides(*node, has_edges)) {
    // COALESCE keeps the first hiding time. A node hidden at 100 and removed again at 250 keeps
    // hidden_at 100 and gets updated_at 250.
    TRY(conn.execute("UPDATE canvas_nodes SET hidden_at=COALESCE(hidden_at,?2),updated_at=?2 WHERE id=?1", node_id,
                     now));
    outcome = kNodeHidden;
  } else {
    TRY(conn.execute("DELETE FROM canvas_nodes WHERE id=?1", node_id));
  }
  // The project id comes from the copy read at the start, because the row may be gone by now.
  TRY(touch_canvas(conn, node->project_id, now));
  return std::optional<std::string_view>(outcome);
}

// A node of another project is refused rather than reported as absent. Restoring a node that is
// already visible succeeds and still moves its updated_at.
Result<std::optional<CanvasNode>> restore_node(db::Connection& conn, std::string_view project_id,
                                               std::string_view node_id, std::int64_t now) {
  TRY_ASSIGN(std::optional<CanvasNode> node, get_node(conn, node_id));
  if (!node) return std::optional<CanvasNode>();
  if (node->project_id != project_id) return fail(canvas_error_from_str("restore node crosses projects"));
  TRY(conn.execute("UPDATE canvas_nodes SET hidden_at=NULL,updated_at=?2 WHERE id=?1", node_id, now));
  TRY(touch_canvas(conn, project_id, now));
  return get_node(conn, node_id);
}

// ---- notes

Status check_note_payload(std::string_view payload_json) {
  // The parsed value is dropped; only whether the text reads as a note payload matters.
  TRY(canvas_payload_error(records::parse_node_payload(CanvasNodeKind::Note, payload_json)));
  return {};
}

// The result has no empty case, so an unknown note is an error here, unlike in update_node_layout.
Result<CanvasNode> update_note(db::Connection& conn, std::string_view node_id, std::string_view payload_json,
                               std::int64_t now) {
  TRY_ASSIGN(std::optional<CanvasNode> node, get_node(conn, node_id));
  if (!node) return fail(canvas_error_from_str("note not found"));
  if (node->hidden_at || node->kind != CanvasNodeKind::Note) {
    return fail(canvas_error_from_str("only visible notes can be edited"));
  }
  // Runs before the payload is stored, so if it fails the note keeps its old text.
  TRY(attach_note_image_refs(conn, node->project_id, payload_json, now));
  TRY(conn.execute("UPDATE canvas_nodes SET payload_json=?2,updated_at=?3 WHERE id=?1", node_id, payload_json, now));
  TRY(touch_canvas(conn, node->project_id, now));
  TRY_ASSIGN(std::optional<CanvasNode> stored, get_node(conn, node_id));
  // The second read is again optional and must be tested before it is dereferenced.
  if (!stored) return fail(canvas_error_from_str("note not found"));
  return std::move(*stored);
}

// ---- edges

Status check_new_edge(const records::NewCanvasEdge& edge) {
  TRY(require_non_empty(edge.id, "edge id"));
  TRY(require_non_empty(edge.project_id, "project id"));
  TRY(require_non_empty(edge.thread_id, "thread id"));
  // Ordinals start at 0, and an edge from a node to itself is refused.
  if (edge.ordinal < 0 || edge.from_node_id == edge.to_node_id) {
    return fail(canvas_error_from_str("invalid edge ordinal or endpoints"));
  }
  return {};
}

// Safe to repeat with the same id: identical content returns the stored edge, different content
// fails. The endpoint checks run before the replay lookup, so a replay also needs both nodes to
// exist and still fit the edge.
Result<CanvasEdge> create_edge(db::Connection& conn, const records::NewCanvasEdge& edge, std::int64_t now) {
  TRY(touch_canvas(conn, edge.project_id, now));
  TRY_ASSIGN(CanvasNode from, require_node(get_node(conn, edge.from_node_id), edge.from_node_id));
  TRY_ASSIGN(CanvasNode to, require_node(get_node(conn, edge.to_node_id), edge.to_node_id));
  if (from.project_id != edge.project_id || to.project_id != edge.project_id) {
    return fail(canvas_error_from_str("edge crosses projects"));
  }
  if (!edge_endpoints_in_thread(edge, from, to)) return fail(canvas_error_from_str("edge crosses creative threads"));
  if (!edge_kind_fits_endpoints(edge.kind, from.kind, from.role, to.kind, to.role)) {
    return fail(canvas_error_from_str("invalid edge endpoints"));
  }
  TRY_ASSIGN(std::optional<CanvasEdge> existing, find_edge(conn, edge.id));
  if (existing) {
    const CanvasEdge& e = *existing;
    // created_at is left out because it belongs to the first write: an edge stored at 100 and
    // replayed at 250 comes back with 100. The same id with ordinal 1 instead of 0 is a conflict.
    if (e.project_id == edge.project_id && e.thread_id == edge.thread_id && e.from_node_id == edge.from_node_id &&
        e.to_node_id == edge.to_node_id && e.kind == edge.kind && e.ordinal == edge.ordinal) {
      return std::move(*existing);
    }
    return fail(canvas_error(fmt::format("stable edge id {} replayed with different content", edge.id)));
  }
  TRY(conn.execute("INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at) "
                   "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                   edge.id, edge.project_id, edge.thread_id, edge.from_node_id, edge.to_node_id,
                   records::enum_text(edge.kind), edge.ordinal, now));
  return conn.query_row(edge_by_id_sql(), [](db::Row r) { return records::edge_from_row(r); }, edge.id);
}

Result<bool> delete_edge(db::Connection& conn, std::string_view edge_id, std::int64_t now) {
  // Read before the delete, since afterwards no row is left to name the project. For an unknown id
  // nothing is touched and the answer is false.
  TRY_ASSIGN(std::optional<std::string> project_id,
             find_text(conn, "SELECT project_id FROM canvas_edges WHERE id=?1", edge_id));
  TRY_ASSIGN(std::int64_t changed, conn.execute("DELETE FROM canvas_edges WHERE id=?1", edge_id));
  if (project_id) TRY(touch_canvas(conn, *project_id, now));
  return changed > 0;
}

// ---- groups

Result<std::vector<CanvasGroupItem>> replace_group_items(db::Connection& conn, std::string_view project_id,
                                                         std::string_view group_id,
                                                         std::span<const std::string> node_ids) {
  // Holds views into the strings of node_ids, which outlive the set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : node_ids) {
    if (!seen.insert(id).second) return fail(canvas_error_from_str("group node list contains duplicates"));
  }
  // Every id is checked before the old items are deleted, so a bad list leaves the membership as
  // it was. A missing node and one from another project give the same error.
  for (const std::string& id : node_ids) {
    TRY_ASSIGN(std::optional<std::string> owner, find_text(conn, "SELECT project_id FROM canvas_nodes WHERE id=?1", id));
    if (!owner || *owner != project_id) {
      return fail(canvas_error(fmt::format("node {} does not belong to group project", id)));
    }
  }
  // With an empty list this is the only write, and the group ends up with no items.
  TRY(conn.execute("DELETE FROM canvas_group_items WHERE project_id=?1 AND group_id=?2", project_id, group_id));
  std::vector<CanvasGroupItem> items;
  items.reserve(node_ids.size());
  for (const std::string& id : node_ids) {
    // The count of items added so far is the position: ids a, b, c get ordinals 0, 1, 2.
    const auto ordinal = static_cast<std::int64_t>(items.size());
    TRY(conn.execute("INSERT INTO canvas_group_items (project_id,group_id,node_id,ordinal) VALUES (?1,?2,?3,?4)",
                     project_id, group_id, id, ordinal));
    items.push_back(CanvasGroupItem{.project_id = std::string(project_id), .group_id = std::string(group_id),
                                    .node_id = id, .ordinal = ordinal});
  }
  return items;
}

Status check_new_group(const records::NewCanvasGroup& group) {
  TRY(require_non_empty(group.id, "group id"));
  TRY(require_non_empty(group.project_id, "project id"));
  TRY(require_non_empty(group.name, "group name"));
  return validate_geometry(group.x, group.y, group.width, group.height);
}

Result<CanvasGroup> create_group(db::Connection& conn, const records::NewCanvasGroup& group,
                                 std::span<const std::string> node_ids, std::int64_t now) {
  static const std::string read_sql = fmt::format("SELECT {} FROM canvas_groups WHERE id=?1", records::kGroupColumns);
  TRY(touch_canvas(conn, group.project_id, now));
  // The name is stored trimmed, and ?10 fills both created_at and updated_at from one bound value.
  TRY(conn.execute("INSERT INTO canvas_groups (id,project_id,name,role,x,y,width,height,z_index,created_at,"
                   "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
                   group.id, group.project_id, base::utf8::trim(group.name), group_role_text(group.role), group.x,
                   group.y, group.width, group.height, group.z_index, now));
  // A bad node list is found only here, after the group row is inserted, so the caller must roll
  // back on failure.
  TRY(replace_group_items(conn, group.project_id, group.id, node_ids));
  return conn.query_row(read_sql, [](db::Row r) { return records::group_from_row(r); }, group.id);
}

// Ids are not checked; update_group simply matches no row for a wrong one.
Status check_group_update(const CanvasGroup& group) {
  TRY(validate_geometry(group.x, group.y, group.width, group.height));
  return require_non_empty(group.name, "group name");
}

// Replaces every editable column, so the caller passes the complete group, not just the changes.
// The project id is part of the match: a group cannot be moved to another project this way, and a
// mismatch answers false without touching any canvas.
Result<bool> update_group(db::Connection& conn, const CanvasGroup& group, std::int64_t now) {
  TRY_ASSIGN(std::int64_t changed,
             conn.execute("UPDATE canvas_groups SET name=?3,role=?4,x=?5,y=?6,width=?7,height=?8,z_index=?9,"
                          "updated_at=?10 WHERE id=?1 AND project_id=?2",
                          group.id, group.project_id, base::utf8::trim(group.name), group_role_text(group.role),
                          group.x, group.y, group.width, group.height, group.z_index, now));
  if (changed == 0) return false;
  TRY(touch_canvas(conn, group.project_id, now));
  return true;
}

// The project is taken from the group's own row, and the nodes are checked against it. An unknown
// group is a not-found error, where delete_group would answer false.
Result<std::vector<CanvasGroupItem>> set_group_items(db::Connection& conn, std::string_view group_id,
                                                     std::span<const std::string> node_ids, std::int64_t now) {
  TRY_ASSIGN(std::optional<std::string> project_id,
             find_text(conn, "SELECT project_id FROM canvas_groups WHERE id=?1", group_id));
  if (!project_id) return fail(AppError::not_found(fmt::format("canvas group {}", group_id)));
  TRY_ASSIGN(std::vector<CanvasGroupItem> items, replace_group_items(conn, *project_id, group_id, node_ids));
  TRY(touch_canvas(conn, *project_id, now));
  return items;
}

Result<bool> delete_group(db::Connection& conn, std::string_view group_id, std::int64_t now) {
  // As in delete_edge, the project must be looked up while the row still exists.
  TRY_ASSIGN(std::optional<std::string> project_id,
             find_text(conn, "SELECT project_id FROM canvas_groups WHERE id=?1", group_id));
  TRY_ASSIGN(std::int64_t changed, conn.execute("DELETE FROM canvas_groups WHERE id=?1", group_id));
  if (project_id) TRY(touch_canvas(conn, *project_id, now));
  return changed > 0;
}

}  // namespace lumenarch::core::project_canvas
