/*
 * Looks up and checks the canvas rows that a projection attaches to, and writes the projected node
 * itself. The lookups return an empty optional when nothing matches, while the require functions
 * turn a missing or unsuitable row into an error, so a caller chooses between the two by the
 * function it calls. Single-text queries share one helper, and asset sizes go through one range
 * check. The rows live in canvas_nodes, canvas_edges, assets and the two thread link tables, and
 * only the upsert changes them.
 */
#include "core/project_canvas/projection_lookups.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"
#include "records/job_records.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::core::project_canvas {

using records::CanvasNode;
using records::CanvasNodeKind;
using records::CanvasNodeRole;

namespace {

// A NULL, negative or too large size becomes none instead of an error, so one bad size does not
// hide the whole asset: 4294967295 is kept, 4294967296 is dropped. Only a failed column read is
// passed on as an error.
Result<std::optional<std::uint32_t>> size_column(const db::Row& row, int i) {
  TRY_ASSIGN(std::optional<std::int64_t> v, row.get_opt_i64(i));
  if (!v || *v < 0 || *v >= (std::int64_t{1} << 32)) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

// One optional text of the first row; none without a row.
template <class... A>
Result<std::optional<std::string>> optional_text(db::Connection& conn, std::string_view sql, const A&... args) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(args...));
  TRY_ASSIGN(bool has_row, st.step());
  // No row is a successful result, so callers can tell it from a database failure.
  if (!has_row) return std::optional<std::string>{};
  TRY_ASSIGN(std::string text, records::column_text(st.row(), 0));
  return std::optional<std::string>(std::move(text));
}

// The role is optional and is tested before it is dereferenced, so an asset card without a role
// does not continue a thread. The same three roles are spelled out in the SQL of
// continuation_node_for_asset; the two lists must change together.
bool continues(const CanvasNode& n) {
  return n.kind == CanvasNodeKind::Asset && n.role &&
         (*n.role == CanvasNodeRole::Output || *n.role == CanvasNodeRole::Intermediate ||
          *n.role == CanvasNodeRole::Final);
}

// The last component of a path, trailing separators and "." ignored; none
// for an empty or ".." ending.
std::optional<std::string_view> last_component(std::string_view path) {
  // Each round strips slashes and then at most one "/.", because removing one can expose the
  // other. "/a/b/./" becomes "/a/b/.", then "/a/b/", then "/a/b", and the name is "b". A lone "/"
  // is kept by the size test.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      // Only the dot goes; the slash before it is left for the next round.
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/" leaves an empty name after its slash, and a bare "." is not caught by the loop, so both
  // are sorted out here.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// The node id is the replay key: the first call with an id inserts, and a later one updates the
// same row. The caller must therefore derive the same id for the same projected thing each time.
Result<CanvasNode> upsert_projected_node(db::Connection& conn, const records::NewCanvasNode& node, std::int64_t now) {
  TRY_ASSIGN(std::optional<CanvasNode> stored, get_node(conn, node.id));
  if (!stored) return insert_node(conn, node, now);
  // The identity is compared before anything is written, so an id that is reused for something
  // else fails and leaves the stored row as it was.
  if (stored->project_id != node.project_id || stored->thread_id != node.thread_id || stored->kind != node.kind ||
      stored->asset_id != node.asset_id || stored->role != node.role) {
    return fail(canvas_error(fmt::format("stable projection node id {} replayed with different identity", node.id)));
  }
  // The new payload must parse for the node's kind before it replaces the old one. The stored kind
  // can be used here because it was just found equal to the new one.
  TRY(canvas_payload_error(records::parse_node_payload(stored->kind, node.payload_json)));
  TRY(conn.execute("UPDATE canvas_nodes SET payload_json=?2,updated_at=?3 WHERE id=?1", node.id, node.payload_json,
                   now));
  // The row is read again, so the caller gets the columns as stored, including those the update
  // did not touch.
  return require_node(get_node(conn, node.id), node.id);
}

// The keys are written one by one, so the order of these calls is the order of the keys in the
// stored text. A new payload field has to be added here by hand, unlike in asset_payload_json,
// which serializes the whole record.
Result<std::string> prompt_payload_json(const records::PromptNodePayloadV1& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("schema_version", p.schema_version);
  w.field("text", p.text);
  w.field("applied_prompt", p.applied_prompt);
  w.field("provider", p.provider);
  w.field("provider_session_id", p.provider_session_id);
  w.field("job_id", p.job_id);
  w.field("turn_key", p.turn_key);
  w.field("ratio", p.ratio);
  records::write_visual_profile_ref_entry(w, p.visual_profile);
  w.field("status", p.status);
  w.end_object();
  return out;
}

Result<std::string> asset_payload_json(const records::AssetNodePayloadV1& payload) {
  return json::to_json_string(payload);
}

Result<std::optional<std::string>> thread_for_generation_conversation(db::Connection& conn,
                                                                      std::string_view generation_conversation_id) {
  return optional_text(conn, "SELECT thread_id FROM thread_generation_links WHERE generation_conversation_id=?1",
                       generation_conversation_id);
}

// The key is a generation conversation id or a run id, depending on the link. Every value other
// than Generation falls through to the agent table, so a third link kind would need its own
// branch.
Result<std::optional<std::string>> lookup_thread_id(db::DbState& db, ExecutionLink link, std::string_view key) {
  auto lock = db.lock();
  if (link == ExecutionLink::Generation) return thread_for_generation_conversation(lock.conn(), key);
  return optional_text(lock.conn(), "SELECT thread_id FROM thread_agent_links WHERE run_id=?1", key);
}

// Several assets can hold the same path; equal creation times are settled by the larger id, which
// keeps the choice stable between calls.
Result<std::optional<StoredPathAsset>> asset_by_store_path(db::Connection& conn, std::string_view store_path) {
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT id,name,width,height FROM assets WHERE store_path=?1 ORDER BY created_at "
                                 "DESC,id DESC LIMIT 1"));
  TRY(st.bind_all(store_path));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<StoredPathAsset>{};
  const db::Row r = st.row();
  StoredPathAsset a;
  TRY_ASSIGN(a.id, records::column_text(r, 0));
  TRY_ASSIGN(a.name, records::column_text(r, 1));
  TRY_ASSIGN(a.width, size_column(r, 2));
  TRY_ASSIGN(a.height, size_column(r, 3));
  return std::optional<StoredPathAsset>(std::move(a));
}

// The inner joins drop an edge whose source node has no asset. An unknown edge, another project
// and another path all give the same empty result, so the caller cannot tell which condition
// failed.
Result<std::optional<std::string>> input_edge_source(db::Connection& conn, std::string_view edge_id,
                                                     std::string_view project_id, std::string_view store_path) {
  return optional_text(conn,
                       "SELECT e.from_node_id FROM canvas_edges e JOIN canvas_nodes n ON n.id=e.from_node_id JOIN "
                       "assets a ON a.id=n.asset_id WHERE e.id=?1 AND n.project_id=?2 AND a.store_path=?3",
                       edge_id, project_id, store_path);
}

// In SQLite, CROSS JOIN keeps the tables in the written order, so the search starts from assets. A
// plain JOIN would leave the planner free to start from canvas_nodes.
Result<std::optional<std::string>> asset_node_for_store_path(db::Connection& conn, std::string_view project_id,
                                                             std::string_view store_path) {
  // From the path's assets to their nodes: the canvas may be large, a
  // path has few assets.
  return optional_text(conn,
                       "SELECT n.id FROM assets a CROSS JOIN canvas_nodes n ON n.asset_id=a.id WHERE n.project_id=?1 "
                       "AND a.store_path=?2 AND n.kind='asset' AND n.hidden_at IS NULL ORDER BY n.created_at,n.id "
                       "LIMIT 1",
                       project_id, store_path);
}

// LIMIT 2 is enough to tell one match from several without counting them all. With the limit at 1
// an ambiguous asset would silently yield its newest card.
Result<std::optional<std::string>> continuation_node_for_asset(db::Connection& conn, std::string_view project_id,
                                                               std::string_view thread_id, std::string_view asset_id) {
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT id FROM canvas_nodes WHERE project_id=?1 AND thread_id=?2 AND asset_id=?3 AND "
                                 "role IN ('output','intermediate','final') AND hidden_at IS NULL ORDER BY created_at "
                                 "DESC,id DESC LIMIT 2"));
  TRY(st.bind_all(project_id, thread_id, asset_id));
  TRY_ASSIGN(bool first, st.step());
  if (!first) return std::optional<std::string>{};
  // The id is copied out before the second step, which moves the statement off this row.
  TRY_ASSIGN(std::string id, records::column_text(st.row(), 0));
  TRY_ASSIGN(bool second, st.step());
  if (second) {
    return fail(canvas_error(fmt::format(
        "asset {} matches multiple visible continuation nodes in project {} thread {}; use an exact node id", asset_id,
        project_id, thread_id)));
  }
  return std::optional<std::string>(std::move(id));
}

// SELECT EXISTS yields one row in any case, so an unknown asset id gives false, not an error. The
// path is compared as exact text.
Result<bool> asset_has_store_path(db::Connection& conn, std::string_view asset_id, std::string_view store_path) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM assets WHERE id=?1 AND store_path=?2)",
                        [](db::Row r) { return r.get_bool(0); }, asset_id, store_path);
}

Result<std::optional<AssetNameAndSize>> asset_name_and_size(db::Connection& conn, std::string_view asset_id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT name,width,height FROM assets WHERE id=?1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<AssetNameAndSize>{};
  const db::Row r = st.row();
  AssetNameAndSize a;
  TRY_ASSIGN(a.name, records::column_text(r, 0));
  TRY_ASSIGN(a.width, size_column(r, 1));
  TRY_ASSIGN(a.height, size_column(r, 2));
  return std::optional<AssetNameAndSize>(std::move(a));
}

// Kept apart from the query, so asset_name_and_size can serve callers for whom a missing asset is
// acceptable as well as those that need one.
Result<AssetNameAndSize> require_asset_found(std::optional<AssetNameAndSize> found, std::string_view asset_id) {
  if (!found) return fail(AppError::not_found(fmt::format("asset {}", asset_id)));
  return std::move(*found);
}

// Looks at the edge id alone; unlike input_edge_source it checks neither the project nor the path.
Result<std::optional<std::string>> edge_source(db::Connection& conn, std::string_view edge_id) {
  return optional_text(conn, "SELECT from_node_id FROM canvas_edges WHERE id=?1", edge_id);
}

// The checks run from existence to project, thread, visibility and role, and the first that fails
// decides the message.
Result<CanvasNode> require_parent_node(db::Connection& conn, std::string_view project_id, std::string_view thread_id,
                                       std::string_view parent_node_id) {
  TRY(require_non_empty(parent_node_id, "parent node id"));
  TRY_ASSIGN(std::optional<CanvasNode> node, get_node(conn, parent_node_id));
  if (!node) return fail(AppError::not_found(fmt::format("canvas parent node {}", parent_node_id)));
  if (node->project_id != project_id) {
    return fail(canvas_error(fmt::format("parent node {} belongs to another project", parent_node_id)));
  }
  if (node->thread_id != thread_id) {
    return fail(canvas_error(fmt::format("parent node {} belongs to another creative thread", parent_node_id)));
  }
  // A hidden parent is reported as not found, although its row exists, and the word "visible" in
  // the text tells the two cases apart.
  if (node->hidden_at) return fail(AppError::not_found(fmt::format("visible canvas parent node {}", parent_node_id)));
  if (!continues(*node)) {
    return fail(
        canvas_error(fmt::format("parent node {} must be an output, intermediate, or final asset", parent_node_id)));
  }
  return std::move(*node);
}

// Differs from require_parent_node in that neither thread nor role matters; instead the node's
// asset must be stored at the given path.
Result<CanvasNode> require_reference_node(db::Connection& conn, std::string_view project_id,
                                          std::string_view reference_node_id, std::string_view store_path) {
  TRY(require_non_empty(reference_node_id, "reference node id"));
  TRY_ASSIGN(std::optional<CanvasNode> node, get_node(conn, reference_node_id));
  if (!node) return fail(AppError::not_found(fmt::format("canvas reference node {}", reference_node_id)));
  if (node->project_id != project_id) {
    return fail(canvas_error(fmt::format("reference node {} belongs to another project", reference_node_id)));
  }
  if (node->hidden_at) {
    return fail(AppError::not_found(fmt::format("visible canvas reference node {}", reference_node_id)));
  }
  if (node->kind != CanvasNodeKind::Asset) {
    return fail(canvas_error(fmt::format("reference node {} must be an asset", reference_node_id)));
  }
  // Stays false for a card without an asset, so such a card is refused with the same message as
  // one showing another file.
  bool matches = false;
  if (node->asset_id) {
    TRY_ASSIGN(matches, asset_has_store_path(conn, *node->asset_id, store_path));
  }
  if (!matches) {
    return fail(canvas_error(fmt::format("reference node {} does not match reference asset path", reference_node_id)));
  }
  return std::move(*node);
}

// A found row wins over the path. Without one, "/tmp/in/cat.png" gives the name "cat.png", and the
// asset id and both sizes stay empty.
ReferenceAsset reference_asset(const std::optional<StoredPathAsset>& asset, std::string_view store_path) {
  if (asset) return ReferenceAsset{asset->id, asset->name, asset->width, asset->height};
  std::optional<std::string_view> name = last_component(store_path);
  ReferenceAsset r;
  // File names on disk can be arbitrary bytes; one that is not valid UTF-8 gets the fallback name
  // rather than entering the result as broken text.
  r.name = name && base::utf8::is_valid(*name) ? std::string(*name) : std::string("参考素材");
  return r;
}

}  // namespace lumenarch::core::project_canvas
