/*
 * Reads and writes single rows of the local run table and lists them, with two ways to update.
 * update_run_row writes unconditionally and relies on its caller's transaction, while
 * compare_and_set_run opens its own and writes only if the row still equals the one read earlier.
 * That comparison uses the raw snapshot text which read_run returns beside the parsed run.
 */
#include "core/agent_runs/rows.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::core::agent_runs {

namespace {

// Identity, owner, prompt, references and creation time are absent here, so an update cannot
// change them.
constexpr std::string_view kUpdate =
    "UPDATE cloud_agent_runs SET status=?2,snapshot_json=?3,feedback_action=?4,final_asset_id=?5,updated_at=?6 "
    "WHERE run_id=?1";

// The nullable columns are compared with IS because = is never true for a null, and a row without
// a project or final asset could then never be updated.
constexpr std::string_view kCompareAndSet =
    "UPDATE cloud_agent_runs SET status=?2,snapshot_json=?3,feedback_action=?4,final_asset_id=?5,updated_at=?6 "
    "WHERE run_id=?1 AND status=?7 AND snapshot_json=?8 AND feedback_action IS ?9 AND final_asset_id IS ?10 "
    "AND updated_at=?11 AND project_id IS ?12 AND thread_id IS ?13 AND creative_launch_id IS ?14";

std::string select_runs(std::string_view tail) {
  return fmt::format("SELECT {} FROM cloud_agent_runs {}", records::kCloudAgentRunColumns, tail);
}

}  // namespace

// "cancel_requested" is not terminal: such a run can still change.
bool is_terminal_status(std::string_view status) {
  return status == "failed" || status == "succeeded" || status == "cancelled";
}

Result<StoredCloudAgentRun> read_run(db::Connection& conn, std::string_view run_id) {
  static const std::string sql = select_runs("WHERE run_id=?1");
  return conn.query_row(
      sql,
      [](db::Row row) -> Result<StoredCloudAgentRun> {
        TRY_ASSIGN(CloudAgentRun run, records::run_from_row(row));
        // Column 7 of the shared column list must stay the snapshot. Its text is kept as stored
        // because writing the parsed value again might give different bytes and fail the
        // comparison in compare_and_set_run.
        TRY_ASSIGN(std::string text, records::column_text(row, 7));
        return StoredCloudAgentRun{std::move(run), std::move(text)};
      },
      run_id);
}

Status check_run_identity(const CloudAgentRun& a, const CloudAgentRun& b) {
  if (a.run_id == b.run_id && a.conversation_id == b.conversation_id && a.skill_id == b.skill_id &&
      a.project_id == b.project_id && a.thread_id == b.thread_id && a.creative_launch_id == b.creative_launch_id)
    return {};
  return fail(
      AppError::other(fmt::format("Cloud Agent run {} identity or owner cannot change after checkpoint", b.run_id)));
}

Status update_run_row(db::Connection& conn, const CloudAgentRun& run) {
  const std::string snapshot = json::to_string(run.snapshot);
  TRY(conn.execute(kUpdate, run.run_id, run.status, snapshot, run.feedback_action, run.final_asset_id,
                   run.updated_at));
  return {};
}

Result<std::vector<CloudAgentRun>> list_runs(db::DbState& db, std::int64_t limit) {
  static const std::string sql = select_runs("ORDER BY created_at DESC, rowid DESC LIMIT ?1");
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  TRY(st.bind_all(limit));
  return records::collect_rows(st, records::next_run);
}

Result<CasOutcome> compare_and_set_run(db::DbState& db, const StoredCloudAgentRun& base, const CloudAgentRun& merged,
                                       const CloudAgentRun& newer) {
  const std::string snapshot = json::to_string(merged.snapshot);
  const CloudAgentRun& s = base.run;
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
  // If the base was read with updated_at 100 and another writer has since stored 101, no row
  // matches and changed is 0.
  TRY_ASSIGN(const std::int64_t changed,
             conn->execute(kCompareAndSet, merged.run_id, merged.status, snapshot, merged.feedback_action,
                           merged.final_asset_id, merged.updated_at, s.status, base.snapshot_text, s.feedback_action,
                           s.final_asset_id, s.updated_at, s.project_id, s.thread_id, s.creative_launch_id));
  // Read whether or not the update matched, so a caller that lost the race gets the row that won.
  // An identity mismatch returns before the commit.
  TRY_ASSIGN(StoredCloudAgentRun current, read_run(conn.conn(), merged.run_id));
  TRY(check_run_identity(current.run, newer));
  TRY(tx.commit());
  return CasOutcome{changed == 1, std::move(current)};
}

}  // namespace lumenarch::core::agent_runs
