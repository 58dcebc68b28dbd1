/*
 * Collects what the interface shows before a project is deleted: running work, three row counts
 * and the deletion plan. It only gathers; delete_exclusive computes its own plan later and
 * compares the confirmation with that.
 */
#include "core/project_deletion/impact.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"

namespace lumenarch::core::project_deletion {

Result<DeleteImpact> delete_impact(db::DbState& db, const std::filesystem::path& library_root,
                                   std::string_view project_id) {
  DeleteImpact out;
  {
    auto conn = db.lock();
    // Without this check an unknown project would look like an existing one with zero counts.
    TRY_ASSIGN(bool exists, conn->query_row("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)",
                                            [](const db::Row& r) { return r.get_bool(0); }, project_id));
    if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));
    TRY_ASSIGN(out.running, count_running_work(conn.conn(), project_id));
    auto count = [&](std::string_view sql) {
      return conn->query_row(sql, [](const db::Row& r) { return r.get_i64(0); }, project_id);
    };
    TRY_ASSIGN(out.project_asset_count, count("SELECT COUNT(*) FROM project_assets WHERE project_id=?1"));
    TRY_ASSIGN(out.thread_count, count("SELECT COUNT(*) FROM creative_threads WHERE project_id=?1"));
    TRY_ASSIGN(out.node_count, count("SELECT COUNT(*) FROM canvas_nodes WHERE project_id=?1"));
  }
  // The first lock ended with the block above, so rows may change in between and the counts can
  // differ slightly from the plan.
  auto conn = db.lock();
  TRY_ASSIGN(out.plan, plan_deletion(conn.conn(), library_root, project_id));
  return out;
}

}  // namespace lumenarch::core::project_deletion
