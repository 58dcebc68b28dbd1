/*
 * Keeps a project's canvas in SQLite rows: it reads them into one snapshot, finds single nodes,
 * and writes projects, drafts and threads on a connection the caller has locked. The private
 * finders answer an empty optional for a missing row, and the public functions decide whether that
 * is an error. Writes that may be repeated compare the stored content with the wanted content, so
 * a second run with the same input succeeds and different content under the same id fails. An
 * error midway leaves the earlier statements standing until the caller rolls its transaction back.
 */
#include "core/project_canvas/canvas_store.hpp"

#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::project_canvas {

using records::CanvasNodeRef;
using records::CreativeThread;
using records::ProjectCanvas;

namespace {

// Steps a query by project id through a list reader.
template <class Next>
auto list_by_project(db::Connection& conn, const std::string& sql, std::string_view project_id, Next next)
    -> decltype(records::collect_rows(std::declval<db::Statement&>(), next)) {
  // The project id is the one value bound here, so `sql` may use no parameter but ?1, and its
  // columns must fit what `next` reads.
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(project_id));
  return records::collect_rows(st, next);
}

Result<std::optional<ProjectCanvas>> find_canvas(db::Connection& conn, std::string_view project_id) {
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT project_id,draft_json,created_at,updated_at FROM project_canvases "
                                 "WHERE project_id=?1"));
  TRY(st.bind_all(project_id));
  TRY_ASSIGN(bool has_row, st.step());
  // A missing row is a normal answer at this level; read_snapshot turns it into NotFound.
  if (!has_row) return std::optional<ProjectCanvas>();
  TRY_ASSIGN(ProjectCanvas canvas, read_canvas_row(st.row()));
  return std::optional<ProjectCanvas>(std::move(canvas));
}

Result<std::optional<records::CanvasView>> find_view(db::Connection& conn, std::string_view project_id) {
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,"
                                 "focused_thread_id,view_mode,timeline_scope,updated_at FROM canvas_views WHERE "
                                 "project_id=?1"));
  TRY(st.bind_all(project_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<records::CanvasView>();
  // The column list above and view_from_row depend on each other, so a column is added or moved in
  // both together.
  TRY_ASSIGN(records::CanvasView view, view_from_row(st.row()));
  return std::optional<records::CanvasView>(std::move(view));
}

Result<std::optional<CreativeThread>> find_thread(db::Connection& conn, std::string_view thread_id) {
  // The text is formatted on the first call and kept. It uses the same column constant as the list
  // query in read_snapshot, so next_thread can read the rows of both.
  static const std::string sql = fmt::format("SELECT {} FROM creative_threads WHERE id=?1", records::kThreadColumns);
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(thread_id));
  return records::next_thread(st);
}

Result<CreativeThread> require_thread(db::Connection& conn, std::string_view thread_id) {
  TRY_ASSIGN(std::optional<CreativeThread> t, find_thread(conn, thread_id));
  // Used to read a row back straight after its insert, where an absent row is a database error and
  // not a user's wrong id.
  if (!t) return fail(AppError(db::no_rows_error()));
  return std::move(*t);
}

AppError replayed_thread(std::string_view id) {
  return canvas_error(fmt::format("stable thread id {} replayed with different content", id));
}

// The archive and the restore: `update` flips the thread's state and
// changes no row when it is in that state already.
Result<bool> set_thread_state(db::Connection& conn, std::string_view thread_id, std::string_view update,
                              std::int64_t now) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT project_id FROM creative_threads WHERE id=?1"));
  TRY(st.bind_all(thread_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return false;
  TRY_ASSIGN(std::string project_id, records::column_text(st.row(), 0));
  // The project id is already copied out of the row, so the read can end before the update runs on
  // the same table.
  TRY(st.reset());
  TRY_ASSIGN(std::int64_t changed, conn.execute(update, thread_id, now));
  // Leaving here keeps the canvas time unchanged when nothing flipped. Archiving at 100 and again
  // at 200 answers true, then false, and archived_at stays 100.
  if (changed == 0) return false;
  TRY(touch_canvas(conn, project_id, now));
  return true;
}

// Both callers' statements must take ?1 as the project id, ?2 as the title and ?3 as the time. The
// title is trimmed here, so "  Poster " is stored as "Poster".
Result<bool> set_title(db::Connection& conn, std::string_view sql, std::string_view project_id,
                       std::string_view title, std::int64_t now) {
  TRY_ASSIGN(std::int64_t changed, conn.execute(sql, project_id, base::utf8::trim(title), now));
  return changed > 0;
}

}  // namespace

// ---- the whole canvas

Result<records::CanvasSnapshot> read_snapshot(db::Connection& conn, std::string_view project_id) {
  static const std::string threads_sql = fmt::format(
      "SELECT {} FROM creative_threads WHERE project_id=?1 ORDER BY created_at,id", records::kThreadColumns);
  // The id closes each sort, so rows with equal z_index and created_at still come back in the same
  // order on every read.
  static const std::string nodes_sql = fmt::format(
      "SELECT {} FROM canvas_nodes WHERE project_id=?1 ORDER BY z_index,created_at,id", records::kNodeColumns);
  static const std::string groups_sql = fmt::format(
      "SELECT {} FROM canvas_groups WHERE project_id=?1 ORDER BY z_index,created_at,id", records::kGroupColumns);
  static const std::string items_sql(records::kGroupItemsQuery);
  static const std::string edges_sql = fmt::format(
      "SELECT {} FROM canvas_edges WHERE project_id=?1 ORDER BY created_at,ordinal,id", records::kEdgeColumns);

  TRY_ASSIGN(std::optional<ProjectCanvas> canvas, find_canvas(conn, project_id));
  if (!canvas) return fail(AppError::not_found(fmt::format("project canvas {}", project_id)));
  records::CanvasSnapshot s;
  s.canvas = std::move(*canvas);
  // These are separate statements; they describe one state of the canvas because the caller's lock
  // keeps other writes from falling between them.
  TRY_ASSIGN(s.threads, list_by_project(conn, threads_sql, project_id, records::next_thread));
  TRY_ASSIGN(s.nodes, list_by_project(conn, nodes_sql, project_id, records::next_node));
  TRY_ASSIGN(s.groups, list_by_project(conn, groups_sql, project_id, records::next_group));
  TRY_ASSIGN(s.group_items, list_by_project(conn, items_sql, project_id, records::next_group_item));
  TRY_ASSIGN(s.edges, list_by_project(conn, edges_sql, project_id, records::next_edge));
  // A project whose view was never saved gets an empty view here, not an error.
  TRY_ASSIGN(s.view, find_view(conn, project_id));
  return s;
}

// ---- lookups

Result<CanvasNodeRef> locate_node(db::Connection& conn, std::string_view project_id, std::string_view thread_id,
                                  std::string_view node_id) {
  // The search goes by node id alone. With project and thread in the WHERE clause, a node in the
  // wrong place could not be told from one that does not exist.
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT project_id,id,thread_id,hidden_at FROM canvas_nodes WHERE id=?1"));
  TRY(st.bind_all(node_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return fail(AppError::not_found(fmt::format("canvas node {}", node_id)));
  const db::Row row = st.row();
  CanvasNodeRef ref;
  TRY_ASSIGN(ref.project_id, records::column_text(row, 0));
  TRY_ASSIGN(ref.node_id, records::column_text(row, 1));
  TRY_ASSIGN(ref.thread_id, records::column_opt_text(row, 2));
  TRY_ASSIGN(std::optional<std::int64_t> hidden_at, row.get_opt_i64(3));
  if (ref.project_id != project_id) {
    return fail(canvas_error(fmt::format("node {} belongs to another project", node_id)));
  }
  // A node with no thread at all is refused just like one of another thread.
  if (!ref.thread_id || *ref.thread_id != thread_id) {
    return fail(canvas_error(fmt::format("node {} belongs to another creative thread", node_id)));
  }
  // The word "visible" in the message tells a hidden node from an unknown one, as both are
  // NotFound.
  if (hidden_at) return fail(AppError::not_found(fmt::format("visible canvas node {}", node_id)));
  return ref;
}

Result<std::optional<CanvasNodeRef>> locate_asset(db::Connection& conn, std::string_view asset_id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(records::kNodeRefsByAssetQuery));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(std::vector<CanvasNodeRef> refs, records::collect_rows(st, records::next_node_ref));
  if (refs.empty()) return std::optional<CanvasNodeRef>();
  // Picking one of several would make the answer depend on row order, so the caller is told to
  // name the node by its full ids instead.
  if (refs.size() > 1) {
    return fail(canvas_error(fmt::format(
        "asset {} belongs to multiple visible canvas nodes; use project id, thread id and node id", asset_id)));
  }
  return std::optional<CanvasNodeRef>(std::move(refs.front()));
}

// ---- materialize

Status check_layout(const CanvasLayout& layout) {
  // The first failing check decides the error, so the order of these lines is also the order in
  // which problems are reported. Thread ids and titles are not checked here but in
  // materialize_canvas, just before each thread is written.
  const records::ProjectCanvasMaterializeInput& p = layout.project;
  TRY(require_non_empty(p.project_id, "project id"));
  TRY(require_non_empty(p.name, "project name"));
  TRY(require_non_empty(p.workspace_path, "workspace path"));
  TRY(require_non_empty(p.workspace_key, "workspace key"));
  TRY(require_non_empty(p.kind, "project kind"));
  TRY(validate_draft_json(p.draft_json));
  for (const records::NewCanvasNode& n : layout.nodes) {
    if (n.project_id != p.project_id) return fail(canvas_error_from_str("initial node belongs to another project"));
  }
  for (const records::NewCreativeThread& t : layout.threads) {
    if (t.project_id != p.project_id) return fail(canvas_error_from_str("initial thread belongs to another project"));
  }
  if (layout.view && layout.view->project_id != p.project_id) {
    return fail(canvas_error_from_str("initial view belongs to another project"));
  }
  return {};
}

Result<ProjectCanvas> materialize_canvas(db::Connection& conn, const CanvasLayout& layout, std::int64_t now) {
  const records::ProjectCanvasMaterializeInput& p = layout.project;
  // The same trimmed name is inserted and compared below. Comparing the raw " Poster " with the
  // stored "Poster" would refuse every repeat of the call.
  const std::string_view name = base::utf8::trim(p.name);
  // OR IGNORE lets a repeated call pass over the stored project. The insert can thus do nothing
  // without failing, which is why the row is read back next.
  TRY(conn.execute(
      "INSERT OR IGNORE INTO projects (id,name,workspace_path,workspace_key,created_at,kind,title_source,updated_at,"
      "last_opened_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?5,?5)",
      p.project_id, name, p.workspace_path, p.workspace_key, now, p.kind, records::enum_text(p.title_source)));
  // No row: the insert was skipped for a workspace key another project holds.
  TRY_ASSIGN(std::string stored_name, project_name(conn, p.project_id));
  // The name is the only project field compared; path, key and kind of a stored project stay as
  // they are. After a rename, a repeat with the old name is refused.
  if (stored_name != name) {
    return fail(canvas_error(fmt::format("project {} already exists with another title", p.project_id)));
  }
  // A canvas that exists already keeps its own draft and times; the layout's draft counts only for
  // a new row.
  TRY(conn.execute("INSERT OR IGNORE INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
                   "(?1,?2,?3,?3)",
                   p.project_id, p.draft_json, now));

  for (const records::NewCreativeThread& t : layout.threads) {
    TRY(require_non_empty(t.id, "thread id"));
    TRY(require_non_empty(t.title, "thread title"));
    // Title and origin are brought into their stored form first, so the comparison with the row is
    // plain text against text.
    const ThreadIdentity wanted{t.project_id, std::string(base::utf8::trim(t.title)),
                                std::string(records::enum_text(t.origin))};
    TRY(conn.execute("INSERT OR IGNORE INTO creative_threads (id,project_id,title,origin,created_at,updated_at) "
                     "VALUES (?1,?2,?3,?4,?5,?5)",
                     t.id, wanted.project_id, wanted.title, wanted.origin, now));
    TRY_ASSIGN(ThreadIdentity stored, thread_identity(conn, t.id));
    // After an ignored insert the row may hold older content. Equal content passes as a repeat,
    // any difference ends the call.
    if (text_triple_differs(stored, wanted)) return fail(replayed_thread(t.id));
  }
  // Nodes follow the threads, because a node may name a thread that this same layout has just
  // created.
  for (const records::NewCanvasNode& n : layout.nodes) TRY(insert_node(conn, n, now));
  if (layout.view) TRY(save_view(conn, *layout.view, now));
  return get_canvas(conn, p.project_id);
}

// ---- title and draft

Result<bool> rename_project(db::Connection& conn, std::string_view project_id, std::string_view title,
                            std::int64_t now) {
  // Setting title_source to 'manual' also shuts out title_from_first_prompt, whose WHERE clause
  // asks for 'default'.
  return set_title(conn, "UPDATE projects SET name=?2,title_source='manual',updated_at=?3 WHERE id=?1", project_id,
                   title, now);
}

Result<bool> title_from_first_prompt(db::Connection& conn, std::string_view project_id, std::string_view title,
                                     std::int64_t now) {
  // Test and write are one statement, so no rename can slip in between. Success changes the source
  // to 'first_prompt', and a second prompt then matches no row and answers false.
  return set_title(conn,
                   "UPDATE projects SET name=?2,title_source='first_prompt',updated_at=?3 WHERE id=?1 AND "
                   "title_source='default'",
                   project_id, title, now);
}

Result<bool> update_draft(db::Connection& conn, std::string_view project_id, std::string_view draft_json,
                          std::int64_t now) {
  TRY_ASSIGN(std::int64_t changed,
             conn.execute("UPDATE project_canvases SET draft_json=?2,updated_at=?3 WHERE project_id=?1", project_id,
                          draft_json, now));
  // SQLite counts matched rows, so saving an identical draft still answers true and renews
  // updated_at.
  return changed > 0;
}

// ---- threads

Status check_new_thread(const records::NewCreativeThread& thread) {
  TRY(require_non_empty(thread.id, "thread id"));
  TRY(require_non_empty(thread.project_id, "project id"));
  TRY(require_non_empty(thread.title, "thread title"));
  return {};
}

Result<CreativeThread> create_thread(db::Connection& conn, const records::NewCreativeThread& thread,
                                     std::int64_t now) {
  // The touch comes first, so a replay renews the canvas's time too.
  TRY(touch_canvas(conn, thread.project_id, now));
  const std::string_view title = base::utf8::trim(thread.title);
  TRY_ASSIGN(std::optional<CreativeThread> existing, find_thread(conn, thread.id));
  if (existing) {
    // The archived state is not compared: a repeat for an archived thread answers that thread,
    // still archived.
    if (existing->project_id == thread.project_id && existing->title == title && existing->origin == thread.origin) {
      return std::move(*existing);
    }
    return fail(replayed_thread(thread.id));
  }
  TRY(conn.execute("INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
                   "(?1,?2,?3,?4,?5,?5)",
                   thread.id, thread.project_id, title, records::enum_text(thread.origin), now));
  // Reading the row back gives the caller the thread as stored, including columns the insert did
  // not set.
  return require_thread(conn, thread.id);
}

Result<bool> archive_thread(db::Connection& conn, std::string_view thread_id, std::int64_t now) {
  // set_thread_state binds the thread id as ?1 and the time as ?2. The test for NULL keeps the
  // first archive time when the call is repeated.
  return set_thread_state(conn, thread_id,
                          "UPDATE creative_threads SET archived_at=?2,updated_at=?2 WHERE id=?1 AND archived_at IS "
                          "NULL",
                          now);
}

Result<bool> restore_thread(db::Connection& conn, std::string_view thread_id, std::int64_t now) {
  return set_thread_state(conn, thread_id,
                          "UPDATE creative_threads SET archived_at=NULL,updated_at=?2 WHERE id=?1 AND archived_at IS "
                          "NOT NULL",
                          now);
}

}  // namespace lumenarch::core::project_canvas
