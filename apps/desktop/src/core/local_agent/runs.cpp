/*
 * Keeps agent runs in the local_agent_runs table and reads them back, by id or as the latest for
 * an asset and skill. Saving turns the checkpoint into JSON text; both reads share one column list
 * and one row decoder, which parses that text again. Each database function holds the lock until
 * it returns.
 */
#include "core/local_agent/runs.hpp"

#include "json/parse.hpp"

namespace lumenarch::core::local_agent {

namespace {

// The order here is the contract with run_from_row, which reads by position; the trailing space
// lets a WHERE clause be appended.
constexpr std::string_view kColumns =
    "SELECT id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, updated_at FROM "
    "local_agent_runs ";

Result<LocalAgentRun> run_from_row(const db::Row& row) {
  LocalAgentRun r;
  TRY_ASSIGN(r.id, row.get_text(0));
  TRY_ASSIGN(r.skill_id, row.get_text(1));
  TRY_ASSIGN(r.target_asset_id, row.get_text(2));
  TRY_ASSIGN(r.status, row.get_text(3));
  TRY_ASSIGN(r.phase, row.get_text(4));
  // Only a failed parse is tolerated: a column that can't be read as text still fails the whole
  // row.
  TRY_ASSIGN(const std::string checkpoint, row.get_text(5));
  // A checkpoint another build wrote badly is shown as null, not refused.
  if (auto v = json::parse(checkpoint)) r.checkpoint = std::move(*v);
  TRY_ASSIGN(r.created_at, row.get_i64(6));
  TRY_ASSIGN(r.updated_at, row.get_i64(7));
  return r;
}

}  // namespace

void LocalAgentRun::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("skill_id", skill_id);
  w.field("target_asset_id", target_asset_id);
  w.field("status", status);
  w.field("phase", phase);
  w.field("checkpoint", checkpoint);
  w.field("created_at", created_at);
  w.field("updated_at", updated_at);
  w.end_object();
}

Status save_run(db::DbState& db, const LocalAgentRun& run) {
  const std::string checkpoint = json::to_string(run.checkpoint);
  // Counts bytes of the serialized text, before any lock is taken; a checkpoint of exactly the
  // limit passes.
  if (checkpoint.size() > kMaxCheckpointBytes) return fail(AppError::other(std::string(kCheckpointTooLarge)));
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // Saving an existing id updates status, phase, checkpoint and updated_at only; skill, target
  // asset and created_at stay as first inserted, even if the run passed in differs.
  TRY(lock->execute(
      "INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, "
      "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET status=excluded.status, "
      "phase=excluded.phase, checkpoint_json=excluded.checkpoint_json, updated_at=excluded.updated_at",
      run.id, run.skill_id, run.target_asset_id, run.status, run.phase, checkpoint, run.created_at, run.updated_at));
  return {};
}

Result<LocalAgentRun> get_run(db::DbState& db, std::string_view id) {
  static const std::string sql = std::string(kColumns) + "WHERE id=?1";
  auto lock = db.lock();
  return lock->query_row(sql, run_from_row, id);
}

Result<std::optional<LocalAgentRun>> latest_run(db::DbState& db, std::string_view asset_id, std::string_view skill_id) {
  // Latest means last updated, not last created: of runs updated at 5 and 9, the 9 wins. Equal
  // times have no fixed winner.
  static const std::string sql =
      std::string(kColumns) + "WHERE target_asset_id=?1 AND skill_id=?2 ORDER BY updated_at DESC LIMIT 1";
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached(sql));
  TRY(st.bind_all(asset_id, skill_id));
  TRY_ASSIGN(bool found, st.step());
  // No match is a success holding an empty optional, so callers can tell it from a database error.
  if (!found) return std::optional<LocalAgentRun>{};
  TRY_ASSIGN(LocalAgentRun run, run_from_row(st.row()));
  return std::optional<LocalAgentRun>(std::move(run));
}

Result<std::optional<std::string>> asset_id_by_store_path(db::DbState& db, std::string_view store_path) {
  auto lock = db.lock();
  // The path is matched as given, without normalizing it first.
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT id FROM assets WHERE store_path=?1 LIMIT 1"));
  TRY(st.bind_all(store_path));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<std::string>{};
  TRY_ASSIGN(std::string id, st.row().get_text(0));
  return std::optional<std::string>(std::move(id));
}

}  // namespace lumenarch::core::local_agent
