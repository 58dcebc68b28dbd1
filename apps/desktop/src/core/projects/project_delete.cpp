/*
 * Deletes one project's row and leaves its assets and files in the library. Under one connection
 * lock and in one transaction it checks that the project exists, refuses while generation or agent
 * work is unfinished, counts the members, deletes the row and commits. An error on the way returns
 * before the commit, so the project stays whole.
 */
#include "core/projects/project_delete.hpp"

#include <fmt/format.h>

#include "core/project_deletion/plan.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "json/write.hpp"

namespace lumenarch::core::projects {

void ProjectDeleteResult::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("cleanup_pending", cleanup_pending);
  w.field("removed_members", removed_members);
  w.field("deleted_assets", deleted_assets);
  w.field("preserved_shared", preserved_shared);
  w.field("moved_assets", moved_assets);
  w.field("failed_moves", failed_moves);
  w.end_object();
}

std::string running_work_message(std::int64_t generation_count, std::int64_t agent_count) {
  return fmt::format("项目仍有未完成任务（生成 {}，Agent {}），请等待任务终态且已接受结果完成入库后再删除",
                     generation_count, agent_count);
}

Result<ProjectDeleteResult> delete_project(db::DbState& db, std::string_view project_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return delete_project(pass, db, project_id);
}

// The unnamed pass is not used; asking for it makes the caller hold one.
Result<ProjectDeleteResult> delete_project(const db::WritePass&, db::DbState& db, std::string_view project_id) {
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(bool exists, conn->query_row("SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1)",
                                          [](db::Row r) { return r.get_bool(0); }, project_id));
  if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));
  TRY_ASSIGN(project_deletion::RunningWork running, project_deletion::count_running_work(conn.conn(), project_id));
  if (running.generation_count > 0 || running.agent_count > 0) {
    return fail(AppError::other(running_work_message(running.generation_count, running.agent_count)));
  }
  // Counted before the delete, because the memberships go with the row. External assets are left
  // out: five members, two of them external, give 3.
  TRY_ASSIGN(std::int64_t members,
             conn->query_row("SELECT COUNT(*) FROM project_assets pa JOIN assets a ON a.id = pa.asset_id\n"
                             " WHERE pa.project_id = ?1\n"
                             "   AND NOT EXISTS(SELECT 1 FROM external_assets e WHERE e.asset_id = a.id)",
                             [](db::Row r) { return r.get_i64(0); }, project_id));
  TRY(conn->execute("DELETE FROM projects WHERE id = ?1", project_id));
  TRY(tx.commit());
  ProjectDeleteResult out;
  // Each counted asset stays in the library, so both counts are the same number. The other fields
  // keep their empty defaults, since this deletion moves and deletes no asset.
  out.removed_members = static_cast<std::uint64_t>(members);
  out.preserved_shared = out.removed_members;
  return out;
}

}  // namespace lumenarch::core::projects
