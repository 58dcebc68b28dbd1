/*
 * Keeps a run's feedback, its final asset and the assets imported from its files consistent in the
 * local database. Both row updates take the write pass, then the connection lock, then an
 * immediate transaction in which the row is read, checked against the caller's run, updated and
 * read again. The canvas is projected from that second read, after the commit and once the scope
 * has released pass and lock. Imports touch no run row; a mutex of their own serialises them.
 */
#include "core/agent_runs/ingest.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/rows.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/assets.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::agent_runs {

namespace {

// MAX keeps updated_at from moving backwards: a row stamped 200 and written when the clock says
// 150 stays at 200.
constexpr std::string_view kStoreFeedback =
    "UPDATE cloud_agent_runs SET feedback_action=?2,updated_at=MAX(updated_at,?3) WHERE run_id=?1";
// COALESCE leaves an asset that is already linked in place, so linking the same one again can only
// move updated_at.
constexpr std::string_view kLinkFinal =
    "UPDATE cloud_agent_runs SET final_asset_id=COALESCE(final_asset_id,?2),updated_at=MAX(updated_at,?3) "
    "WHERE run_id=?1";
constexpr std::string_view kImportedFrom =
    "SELECT id FROM assets WHERE source='lumenarch-agent' AND origin_path=?1 ORDER BY created_at DESC LIMIT 1";

}  // namespace

bool accepted_by_column(const CloudAgentRun& run) {
  return run.status == "succeeded" && run.feedback_action == "accept";
}

Result<CloudAgentRun> store_feedback_action(db::DbState& db, const CloudAgentRun& refreshed, std::string_view action) {
  CloudAgentRun stored;
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto conn = db.lock();
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
    TRY_ASSIGN(StoredCloudAgentRun before, read_run(conn.conn(), refreshed.run_id));
    TRY(check_run_identity(before.run, refreshed));
    // A writer that settled the run elsewhere since the refresh wins.
    const bool settled_elsewhere =
        is_terminal_status(before.run.status) && before.run.status != refreshed.status;
    // With a stored terminal status that equals the refreshed one the action is still written.
    // When the update is skipped, the other writer's row is read below, projected and returned,
    // without this action.
    if (!settled_elsewhere) {
      TRY(conn->execute(kStoreFeedback, refreshed.run_id, action, base::time::now_unix_seconds()));
    }
    TRY_ASSIGN(StoredCloudAgentRun after, read_run(conn.conn(), refreshed.run_id));
    TRY(tx.commit());
    stored = std::move(after.run);
  }
  // The commit already stands here, so an error from the projection reaches the caller with the
  // row changed.
  TRY(project_canvas::project_agent_run(db, stored));
  return stored;
}

Result<CloudAgentRun> link_final_asset(db::DbState& db, const CloudAgentRun& run, std::string_view asset_id) {
  CloudAgentRun linked;
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto conn = db.lock();
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
    TRY_ASSIGN(StoredCloudAgentRun stored, read_run(conn.conn(), run.run_id));
    TRY(check_run_identity(stored.run, run));
    if (!accepted_by_column(stored.run))
      return fail(AppError::other("只有已接受且完成结算的 Agent 会话可以关联最终资产"));
    // Repeating the link with the same asset passes, which lets a caller retry after a failed
    // projection.
    if (stored.run.final_asset_id && *stored.run.final_asset_id != asset_id)
      return fail(
          AppError::other(fmt::format("Cloud Agent run {} final asset cannot change after ingest", run.run_id)));
    TRY(conn->execute(kLinkFinal, run.run_id, asset_id, base::time::now_unix_seconds()));
    TRY_ASSIGN(StoredCloudAgentRun after, read_run(conn.conn(), run.run_id));
    TRY(tx.commit());
    linked = std::move(after.run);
  }
  TRY(project_canvas::project_agent_run(db, linked));
  return linked;
}

Result<std::optional<records::AssetRecord>> find_imported_artifact(db::DbState& db, std::string_view origin_path) {
  std::vector<std::string> ids;
  {
    auto conn = db.lock();
    TRY_ASSIGN(db::Statement st, conn->prepare_cached(kImportedFrom));
    TRY(st.bind_all(origin_path));
    TRY_ASSIGN(ids, st.query_map([](db::Row row) { return row.get_text(0); }));
  }
  if (ids.empty()) return std::optional<records::AssetRecord>();
  return library::get_asset(db, ids.front());
}

}  // namespace lumenarch::core::agent_runs

namespace lumenarch::core::agent_runs {

Result<records::AssetRecord> import_artifact_file(const library::LibraryPaths& paths, db::DbState& db,
                                                  const std::string& path, const std::string& conversation_id) {
  // One mutex for the whole process, so imports of different files wait for each other too.
  // Without it two callers could both miss in the look-up and both insert.
  static std::mutex turns;
  std::lock_guard turn(turns);
  TRY_ASSIGN(std::optional<records::AssetRecord> found, find_imported_artifact(db, path));
  if (found) return std::move(*found);
  return ingest::ingest_generated_image(paths, db, path, conversation_id, kAgentAssetSource);
}

}  // namespace lumenarch::core::agent_runs
