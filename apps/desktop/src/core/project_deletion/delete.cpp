/*
 * Deletes a project in one guarded sequence: settle unfinished deletions, refuse while work is
 * running, compute the plan anew, compare it with the user's confirmation, then run the staged
 * deletion. Plan and deletion share one transaction.
 */
#include "core/project_deletion/delete.hpp"

#include "core/project_deletion/plan.hpp"
#include "core/project_deletion/staging.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"

namespace lumenarch::core::project_deletion {

Result<projects::ProjectDeleteResult> delete_exclusive(db::DbState& db, const std::filesystem::path& root,
                                                       std::string_view project_id,
                                                       const std::optional<std::string>& confirmation) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  // Runs before the lock below is taken, since it is handed the database itself and not a locked
  // connection.
  TRY(recover_pending(db, root));

  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
  TRY_ASSIGN(RunningWork running, count_running_work(conn.conn(), project_id));
  if (running.generation_count > 0 || running.agent_count > 0) {
    return fail(AppError::other(projects::running_work_message(running.generation_count, running.agent_count)));
  }
  TRY_ASSIGN(DeletionPlan plan, plan_deletion(conn.conn(), root, project_id));
  // A missing or empty confirmation is refused outright, so it can never match an empty digest.
  if (!confirmation || confirmation->empty() || *confirmation != plan.confirmation) {
    return fail(AppError::other(std::string(kConfirmationChanged)));
  }
  // Counted before the staged deletion, while the membership rows are still there.
  TRY_ASSIGN(std::uint64_t members, count_project_assets(conn.conn(), project_id));
  TRY_ASSIGN(std::optional<std::string> cleanup, execute_staged_deletion(tx, root, project_id, plan));

  projects::ProjectDeleteResult out;
  // Leftover cleanup is reported within a successful result, not as a failure.
  if (cleanup) out.cleanup_pending.push_back(std::move(*cleanup));
  out.removed_members = members;
  out.deleted_assets = plan.exclusive_asset_ids.size();
  out.preserved_shared = plan.preserved_shared_count + plan.preserved_unsafe_count;
  return out;
}

}  // namespace lumenarch::core::project_deletion
