/*
 * Keeps the local record of a cloud agent run in step with the project canvas while the run is
 * created or cancelled. A launch is first placed on the canvas under a new launch id, and
 * mark_launch_prompt_failed later finds its prompt card again from that id. registered_run only
 * builds a row and its JSON snapshot in memory; storing goes through upsert_run, which inserts or
 * merges in one transaction and projects the stored row after the commit. Callbacks are told once
 * that write has returned.
 */
#include "core/agent_runs/registration.hpp"

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/rows.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"

namespace lumenarch::core::agent_runs {

namespace {

// The placeholders bind by position to the execute call in upsert_run, where thread and launch
// come last, after the two times.
constexpr std::string_view kInsert =
    "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
    "project_id, snapshot_json, feedback_action, final_asset_id, created_at, updated_at, thread_id, "
    "creative_launch_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";

// json_set replaces the status alone and leaves the rest of the card's payload. The project,
// thread and kind conditions make an id that belongs elsewhere match no row.
constexpr std::string_view kMarkPromptFailed =
    "UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status',?2),updated_at=?3 WHERE id=?1 AND "
    "project_id=?4 AND thread_id=?5 AND kind='prompt'";

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// The reply's "budgetCredits" whatever its type, else the default.
json::Value budget_of(const RunRegistration& reg) {
  // A present value is passed on unconverted, even a null; the default covers only a missing key
  // or a reply that is no object.
  if (reg.reply.is_object())
    if (const json::Value* b = reg.reply.find("budgetCredits")) return *b;
  return json::Value(reg.default_budget);
}

}  // namespace

// The result runs parallel to asset_ids: assets A, B, A with references A to n1 and A to n2 give
// n1, none, n1.
std::vector<std::optional<std::string>> launch_reference_node_ids(
    std::span<const std::string> asset_ids, std::span<const records::CloudAgentReferenceRequest> references) {
  std::vector<std::optional<std::string>> out;
  out.reserve(asset_ids.size());
  for (const std::string& id : asset_ids) {
    std::optional<std::string> node;
    for (const auto& r : references)
      if (r.asset_id == id) {
        node = r.node_id;
        break;
      }
    out.push_back(std::move(node));
  }
  return out;
}

Result<std::optional<ProjectAgentLaunchInput>> project_run_launch(db::DbState& db, const LaunchRequest& r) {
  if (!r.project_id || !r.thread_id) return std::optional<ProjectAgentLaunchInput>();
  ProjectAgentLaunchInput in;
  in.project_id = *r.project_id;
  in.thread_id = *r.thread_id;
  // New on each call, so a repeated call is a second launch; the caller needs the returned id to
  // fail this launch's card later.
  in.launch_id = base::ids::new_ulid_string();
  in.prompt = r.prompt;
  in.provider = r.provider;
  in.ratio = r.ratio;
  in.visual_profile = r.visual_profile;
  in.reference_asset_ids = r.reference_asset_ids;
  in.reference_node_ids = launch_reference_node_ids(r.reference_asset_ids, r.references);
  in.parent_node_id = r.parent_node_id;
  in.parent_asset_id = r.parent_asset_id;
  TRY(project_canvas::project_agent_launch(db, in));
  return std::optional<ProjectAgentLaunchInput>(std::move(in));
}

Result<bool> mark_launch_prompt_failed(db::DbState& db, std::string_view thread_id, std::string_view launch_id) {
  // The card is not searched for: its id is recomputed from the launch id, so these parts must
  // equal those the card was created with, or the update matches nothing and the result is false.
  const std::string node_id = project_canvas::stable_id("agent-prompt", launch_id, "0", "0");
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // The outer SELECT yields one row even for an unknown thread, with a null in it, so that case
  // reaches the not-found error below instead of a missing-row error. A thread with a null project
  // ends there too.
  TRY_ASSIGN(std::optional<std::string> project,
             conn->query_row(
                 "SELECT (SELECT project_id FROM creative_threads WHERE id=?1)",
                 [](db::Row row) { return row.get_opt_text(0); }, thread_id));
  if (!project) return fail(AppError::not_found(fmt::format("creative thread {}", thread_id)));
  TRY_ASSIGN(const std::int64_t changed, conn->execute(kMarkPromptFailed, node_id, "failed",
                                                       base::time::now_unix_seconds(), *project, thread_id));
  return changed > 0;
}

Result<CloudAgentRun> registered_run(const RunRegistration& reg, std::string_view status,
                                     const std::optional<records::VisualProfileRefV1>* queued_profile) {
  json::Object run{{"id", json::Value(reg.run_id)},
                   {"conversation_id", json::Value(reg.conversation_id)},
                   {"skill_id", json::Value(reg.skill_id)},
                   {"skill_version", json::Value(reg.skill_version)},
                   {"agent_runtime", opt_text(reg.agent_runtime)},
                   {"status", json::Value(std::string(status))},
                   {"progress", json::Value(0)},
                   {"budget_credits", budget_of(reg)}};
  // The pointer has three states: null leaves the profile keys out, an empty optional writes them
  // as nulls, and a filled one writes its id, version and hash.
  if (queued_profile) {
    const auto& p = *queued_profile;
    run.insert_or_assign("visual_profile_id", p ? json::Value(p->profile_id) : json::Value());
    run.insert_or_assign("visual_profile_version", p ? json::Value(p->version) : json::Value());
    run.insert_or_assign("visual_profile_hash", p ? json::Value(p->hash) : json::Value());
  }
  json::Value snapshot(json::Object{{"conversationId", json::Value(reg.conversation_id)},
                                    {"run", json::Value(std::move(run))},
                                    {"events", json::Value::array()},
                                    {"approvals", json::Value::array()},
                                    {"clarifications", json::Value::array()},
                                    {"artifacts", json::Value::array()}});
  // The marker must go in before the snapshot is moved into the row below.
  if (reg.launch) TRY(write_launch_marker(snapshot, *reg.launch));
  // Read once, so a new row starts with equal creation and update times.
  const std::int64_t now = base::time::now_unix_seconds();
  CloudAgentRun r;
  r.run_id = reg.run_id;
  r.conversation_id = reg.conversation_id;
  r.skill_id = reg.skill_id;
  // The same status also stands in the snapshot's run object; whoever changes one must change
  // both, as mark_run_cancelled does.
  r.status = std::string(status);
  r.intent_prompt = reg.intent_prompt;
  r.reference_asset_ids = reg.reference_asset_ids;
  r.project_id = reg.project_id;
  r.thread_id = reg.thread_id;
  r.creative_launch_id = reg.creative_launch_id;
  r.snapshot = std::move(snapshot);
  r.created_at = now;
  r.updated_at = now;
  return r;
}

Result<CloudAgentRun> register_uploading_run(db::DbState& db, const RunChanged& changed, const RunRegistration& reg) {
  TRY_ASSIGN(CloudAgentRun row, registered_run(reg, "uploading"));
  TRY_ASSIGN(CloudAgentRun stored, upsert_run(db, row));
  // Gets the stored row, not the one built above, since a merge with an existing row may have
  // changed it.
  if (changed) changed(stored);
  return stored;
}

Result<CloudAgentRun> upsert_run(db::DbState& db, const CloudAgentRun& run) {
  TRY(check_launch_owner(run));
  CloudAgentRun stored;
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto conn = db.lock();
    // Immediate takes the database's write lock at the start, so no other writer can slip in
    // between the existence check, the merge and the write.
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
    TRY_ASSIGN(const bool exists,
               conn->query_row("SELECT EXISTS(SELECT 1 FROM cloud_agent_runs WHERE run_id=?1)",
                               [](db::Row row) { return row.get_bool(0); }, run.run_id));
    if (!exists) {
      json::Array refs(run.reference_asset_ids.begin(), run.reference_asset_ids.end());
      TRY(conn->execute(kInsert, run.run_id, run.conversation_id, run.skill_id, run.status, run.intent_prompt,
                        json::to_string(json::Value(std::move(refs))), run.project_id,
                        json::to_string(run.snapshot), run.feedback_action, run.final_asset_id, run.created_at,
                        run.updated_at, run.thread_id, run.creative_launch_id));
    } else {
      // An existing row is not overwritten outright: the stored version and the new one are
      // merged, and update_run_row then leaves the identity and creation columns as they were.
      TRY_ASSIGN(StoredCloudAgentRun before, read_run(conn.conn(), run.run_id));
      TRY_ASSIGN(CloudAgentRun merged, merge_run_records(before.run, run));
      TRY(update_run_row(conn.conn(), merged));
    }
    // Read back before the commit, so the caller gets exactly what this transaction stored. The
    // end of this block releases lock and pass before the projection uses the database again.
    TRY_ASSIGN(StoredCloudAgentRun after, read_run(conn.conn(), run.run_id));
    TRY(tx.commit());
    stored = std::move(after.run);
  }
  // The row stays committed when its cards cannot follow.
  TRY(project_canvas::project_agent_run(db, stored));
  return stored;
}

void mark_run_cancelled(db::DbState& db, const RunChanged& changed, CloudAgentRun& run,
                        const json::Value* cancel_reply) {
  // A missing reply, a reply that is no object and a status that is no string all count as not
  // confirmed, giving "cancel_requested"; only the exact text "cancelled" is final.
  const json::Value* said = cancel_reply && cancel_reply->is_object() ? cancel_reply->find("status") : nullptr;
  const bool cancelled = said && said->is_string() && said->as_string() == "cancelled";
  run.status = cancelled ? "cancelled" : "cancel_requested";
  // Keeps the snapshot's status equal to the row's; a snapshot without a run object is left alone.
  if (run.snapshot.is_object())
    if (json::Value* r = run.snapshot.as_object().find("run"); r && r->is_object())
      r->as_object().insert_or_assign("status", json::Value(run.status));
  run.updated_at = base::time::now_unix_seconds();
  // An error is dropped here, as the function returns nothing; `run` then keeps the status and
  // time set above, and the callback is told of those.
  if (auto stored = upsert_run(db, run)) run = std::move(*stored);
  if (changed) changed(run);
}

}  // namespace lumenarch::core::agent_runs
