/*
 * Reads and writes project rows and their asset memberships. Both readers share one select with
 * its joins and build each Project through project_from_row, which finds columns by name and so
 * does not depend on their order. The writers hold a write pass, their own or the caller's, before
 * they take the connection lock. Those that change memberships loop over the ids in one
 * transaction and add up the rows that really changed.
 */
#include "core/projects/projects.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::core::projects {

using records::Project;

namespace {

// The select list and joins shared by the two readers; the count leaves out
// members hidden from the library.
constexpr std::string_view kProjectSelect =
    "SELECT p.id, p.name, p.workspace_path, p.created_at, p.kind, p.title_source, p.updated_at, "
    "p.last_opened_at, p.archived_at, COUNT(pa.asset_id) AS asset_count FROM projects p "
    "LEFT JOIN project_assets pa ON pa.project_id = p.id AND pa.asset_id IN "
    "(SELECT id FROM assets WHERE library_hidden=0) ";

// Compares names without regard to ASCII case and takes the first match. A column the query did
// not select is a database error that names it, not a default value.
Result<int> column_index(const db::Row& row, std::string_view name) {
  const int n = row.column_count();
  for (int i = 0; i < n; ++i) {
    if (base::ascii::iequal(row.column_name(i), name)) return i;
  }
  return fail(AppError(DbError{0, 0, fmt::format("Invalid column name: {}", name)}));
}

Result<std::string> text_named(const db::Row& row, std::string_view name) {
  TRY_ASSIGN(int i, column_index(row, name));
  return records::column_text(row, i);
}

Result<std::int64_t> int_named(const db::Row& row, std::string_view name) {
  TRY_ASSIGN(int i, column_index(row, name));
  return row.get_i64(i);
}

}  // namespace

// The query must supply each column read here, the computed asset_count included; the first one
// that is missing or unreadable ends the read.
Result<Project> project_from_row(const db::Row& row) {
  Project p;
  TRY_ASSIGN(p.id, text_named(row, "id"));
  TRY_ASSIGN(p.name, text_named(row, "name"));
  TRY_ASSIGN(p.workspace_path, text_named(row, "workspace_path"));
  TRY_ASSIGN(p.created_at, int_named(row, "created_at"));
  TRY_ASSIGN(p.asset_count, int_named(row, "asset_count"));
  TRY_ASSIGN(p.kind, text_named(row, "kind"));
  TRY_ASSIGN(p.title_source, text_named(row, "title_source"));
  TRY_ASSIGN(p.updated_at, int_named(row, "updated_at"));
  TRY_ASSIGN(p.last_opened_at, int_named(row, "last_opened_at"));
  // Looked up by index because it is read as an optional: NULL means the project is not archived.
  TRY_ASSIGN(int archived, column_index(row, "archived_at"));
  TRY_ASSIGN(p.archived_at, row.get_opt_i64(archived));
  return p;
}

Result<std::optional<Project>> get_project(db::DbState& db, std::string_view id) {
  // Built once, at the first call. The filter on hidden assets sits in the join and not in this
  // WHERE, so a project without visible members still yields its row: the joined id is NULL there
  // and COUNT skips it, giving 0. Three members with one hidden give 2.
  static const std::string sql = fmt::format("{}WHERE p.id = ?1 GROUP BY p.id", kProjectSelect);
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  TRY(st.bind_all(id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<Project>();
  TRY_ASSIGN(Project p, project_from_row(st.row()));
  return std::optional<Project>(std::move(p));
}

Result<std::vector<Project>> list_projects(db::DbState& db) {
  // The times are whole seconds and can tie; the id at the end keeps the order the same from call
  // to call.
  static const std::string sql = fmt::format(
      "{}WHERE p.archived_at IS NULL GROUP BY p.id ORDER BY p.last_opened_at DESC, p.created_at DESC, p.id DESC",
      kProjectSelect);
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  return st.query_map([](db::Row r) { return project_from_row(r); });
}

Status insert_project(db::DbState& db, std::string_view id, std::string_view name, std::string_view workspace_path,
                      std::string_view workspace_key, std::string_view kind) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // Within one statement SQLite's 'now' does not change, so the three times are equal.
  TRY(conn->execute(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, kind, created_at, title_source, updated_at, "
      "last_opened_at) VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'), 'manual', strftime('%s','now'), "
      "strftime('%s','now'))",
      id, name, workspace_path, workspace_key, kind));
  return {};
}

Result<std::int64_t> add_assets(db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return add_assets(pass, db, project_id, asset_ids);
}

Result<std::int64_t> add_assets(const db::WritePass&, db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids) {
  auto conn = db.lock();
  // Checked even for an empty list of ids, so an unknown project is refused in that case too.
  TRY_ASSIGN(bool exists, conn->query_row("SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1)",
                                          [](db::Row r) { return r.get_bool(0); }, project_id));
  if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));

  // Immediate takes SQLite's write lock here and not at the first insert, so a busy database fails
  // before any row is written.
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
  std::int64_t added = 0;
  for (const std::string& asset_id : asset_ids) {
    // A pair that is already there is skipped and counts 0. For the ids a, b, a with b already a
    // member, n is 1, 0, 0 and the answer is 1.
    TRY_ASSIGN(std::int64_t n,
               conn->execute("INSERT OR IGNORE INTO project_assets (project_id, asset_id, created_at) "
                             "VALUES (?1, ?2, strftime('%s','now'))",
                             project_id, asset_id));
    added += n;
  }
  TRY(tx.commit());
  return added;
}

Result<std::int64_t> remove_assets(db::DbState& db, std::string_view project_id,
                                   std::span<const std::string> asset_ids) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  std::int64_t removed = 0;
  for (const std::string& asset_id : asset_ids) {
    // An id listed twice counts once, since the second delete finds no row.
    TRY_ASSIGN(std::int64_t n, conn->execute("DELETE FROM project_assets WHERE project_id = ?1 AND asset_id = ?2",
                                             project_id, asset_id));
    removed += n;
  }
  TRY(tx.commit());
  return removed;
}

}  // namespace lumenarch::core::projects
