/*
 * Records in a cloud run's snapshot that its accepted images were downloaded and placed in the
 * project. The record, a checkpoint, carries a fingerprint of the visible artifacts and is judged
 * against the run's present state each time. Projection onto the canvas runs first, then
 * write_ingest_checkpoint decides from the stored row inside one transaction, not from the
 * caller's copy. recover_listed_runs repeats both steps for a list of runs and logs failures
 * instead of returning them.
 */
#include "core/agent_runs/checkpoint.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "core/agent_runs/rows.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "records/cloud_run_records.hpp"

namespace lumenarch::core::agent_runs {

namespace log = base::log;

namespace {

constexpr std::string_view kTarget = log_targets::kApp;

// Each join is a condition: the asset, its node and its project membership must all still exist,
// and the node must lie in the run's own project and thread. EXISTS yields one row even when
// nothing matches, so query_row has a value to read.
constexpr std::string_view kMappedQuery =
    "SELECT EXISTS(SELECT 1 FROM cloud_agent_artifact_assets mapping JOIN assets asset ON asset.id=mapping.asset_id "
    "JOIN canvas_nodes node ON node.id=mapping.node_id JOIN project_assets member ON "
    "member.asset_id=mapping.asset_id AND member.project_id=?3 WHERE mapping.run_id=?1 AND mapping.artifact_id=?2 "
    "AND node.project_id=?3 AND node.thread_id=?4)";

const json::Value* artifacts_of(const CloudAgentRun& run) {
  const json::Value* a = run.snapshot.find("artifacts");
  return a && a->is_array() ? a : nullptr;
}

const json::Value* first_with_id(const json::Value& artifacts, const std::string& id) {
  for (const json::Value& a : artifacts.as_array()) {
    const json::Value* aid = a.find("id");
    if (aid && aid->is_string() && aid->as_string() == id) return &a;
  }
  return nullptr;
}

bool fits_i64(const json::Value* v) {
  if (!v) return false;
  // Only unsigned values need the upper bound: 9223372036854775807 fits, one more does not.
  if (v->is_negative()) return true;
  return v->is_unsigned() && v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Whether the stored row may get its checkpoint now (the mapping test aside).
bool checkpoint_due(const CloudAgentRun& run) {
  // The fingerprint is required here so that write_ingest_checkpoint can dereference it without
  // another test.
  return ingest_fingerprint(run) && run_accepted_and_settled(run) && run.final_asset_id &&
         visible_artifacts_downloaded(run);
}

bool holds_valid_checkpoint(const CloudAgentRun& run) {
  const json::Value* c = run.snapshot.find(kIngestCheckpointKey);
  return c && ingest_checkpoint_valid(run, *c);
}

bool is_missing_prompt_card(const AppError& e) {
  // NotFound alone is too broad, so the message prefix picks out the prompt card. Rewording that
  // error would switch the recovery off.
  return e.is(AppError::Kind::NotFound) && e.message().starts_with("agent prompt ");
}

// The run's cards, with the prompt card of its launch put back first when
// it went missing and the snapshot still knows the launch.
Status recover_projection(db::DbState& db, const CloudAgentRun& run) {
  Status projected = project_canvas::project_agent_run(db, run);
  if (projected || !is_missing_prompt_card(projected.error())) return projected;
  auto marker = read_launch_marker(run.snapshot);
  // Without a launch marker the card cannot be rebuilt, so the first error is handed back.
  if (!marker) return projected;
  TRY(project_canvas::project_agent_launch(db, *marker));
  // This second try is the last; its result is returned whatever it is.
  return project_canvas::project_agent_run(db, run);
}

}  // namespace

bool run_accepted_and_settled(const CloudAgentRun& run) {
  if (run.status != "succeeded") return false;
  // A non-empty action on the row overrules the snapshot: any value but "accept" there gives false
  // even if the snapshot says "accept". An absent or empty one falls through to the snapshot.
  if (run.feedback_action && !run.feedback_action->empty()) return *run.feedback_action == "accept";
  const json::Value* r = run.snapshot.find("run");
  const json::Value* f = r ? r->find("result_feedback_action") : nullptr;
  return f && f->is_string() && f->as_string() == "accept";
}

bool visible_artifacts_downloaded(const CloudAgentRun& run) {
  const auto visible = records::visible_artifacts(run);
  const json::Value* artifacts = artifacts_of(run);
  // The empty case needs its own test, because all_of over no artifacts would answer true.
  if (visible.empty() || !artifacts) return false;
  return std::all_of(visible.begin(), visible.end(), [&](const records::VisibleArtifact& v) {
    return std::any_of(artifacts->as_array().begin(), artifacts->as_array().end(), [&](const json::Value& a) {
      const json::Value* id = a.find("id");
      const json::Value* mark = a.find("downloaded_at");
      // The mark counts when it is anything but null; its value is not read. With duplicate ids,
      // one marked entry is enough.
      return id && id->is_string() && id->as_string() == v.artifact_id && mark && !mark->is_null();
    });
  });
}

std::optional<std::string> ingest_fingerprint(const CloudAgentRun& run) {
  const json::Value* artifacts = artifacts_of(run);
  if (!artifacts) return std::nullopt;
  const auto visible = records::visible_artifacts(run);
  if (visible.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const records::VisibleArtifact& v : visible) {
    const json::Value* a = first_with_id(*artifacts, v.artifact_id);
    const json::Value* sha = a ? a->find("sha256") : nullptr;
    // One visible artifact without a digest leaves the whole run without a fingerprint.
    if (!sha || !sha->is_string() || sha->as_string().empty()) return std::nullopt;
    parts.push_back(fmt::format("{}:{}", v.artifact_id, sha->as_string()));
  }
  // Sorting and dropping duplicates makes the text independent of the snapshot's order. Run "r1"
  // with b of digest 22 and a of digest 11 gives "r1:a:11|b:22" either way round.
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string joined;
  for (const std::string& p : parts) {
    if (!joined.empty()) joined += '|';
    joined += p;
  }
  return fmt::format("{}:{}", run.run_id, joined);
}

// The run itself is tested again, so a stored checkpoint lapses when the acceptance or a download
// mark goes away. It also lapses when a visible digest changes, since the recomputed fingerprint
// then differs from the stored text.
bool ingest_checkpoint_valid(const CloudAgentRun& run, const json::Value& candidate) {
  if (!run_accepted_and_settled(run) || !run.final_asset_id || !visible_artifacts_downloaded(run)) return false;
  if (!candidate.is_object()) return false;
  const json::Value* version = candidate.find("schemaVersion");
  if (!version || !version->is_unsigned() || version->as_unsigned() != 1) return false;
  // The completion time must be present and fit a signed 64-bit integer, but its value plays no
  // part in the decision.
  if (!fits_i64(candidate.find("completedAt"))) return false;
  const json::Value* f = candidate.find("fingerprint");
  const std::optional<std::string> given = f && f->is_string() ? std::optional<std::string>(f->as_string()) : std::nullopt;
  return given == ingest_fingerprint(run);
}

Result<bool> visible_artifacts_mapped(db::Connection& conn, const CloudAgentRun& run) {
  // A run without a project or thread is simply not mapped, which is no error. A run with no
  // visible artifacts would pass the loop and give true, so callers must rule that out first, as
  // checkpoint_due does.
  if (!run.project_id || !run.thread_id) return false;
  for (const records::VisibleArtifact& v : records::visible_artifacts(run)) {
    TRY_ASSIGN(const bool mapped,
               conn.query_row(kMappedQuery, [](db::Row row) { return row.get_bool(0); }, run.run_id, v.artifact_id,
                              *run.project_id, *run.thread_id));
    if (!mapped) return false;
  }
  return true;
}

Result<CloudAgentRun> write_ingest_checkpoint(db::DbState& db, const CloudAgentRun& run) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // An immediate transaction takes SQLite's write lock at the start, so the row cannot be changed
  // by another writer between the read and the update.
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
  TRY_ASSIGN(StoredCloudAgentRun stored, read_run(conn.conn(), run.run_id));
  TRY(check_run_identity(stored.run, run));
  CloudAgentRun& s = stored.run;
  // Nothing to write is a success too: the stored run comes back unchanged. A caller who needs to
  // know whether a checkpoint exists must look in the returned snapshot.
  if (holds_valid_checkpoint(s) || !checkpoint_due(s)) {
    TRY(tx.commit());
    return std::move(s);
  }
  TRY_ASSIGN(const bool mapped, visible_artifacts_mapped(conn.conn(), s));
  if (!mapped) {
    TRY(tx.commit());
    return std::move(s);
  }
  if (!s.snapshot.is_object()) return fail(AppError::other("Agent snapshot must be a JSON object"));
  const std::int64_t now = base::time::now_unix_seconds();
  // Replaces a checkpoint that is no longer valid. The fingerprint comes from the stored row, the
  // same one the tests above passed.
  s.snapshot.as_object().insert_or_assign(
      std::string(kIngestCheckpointKey),
      json::Value(json::Object{{"completedAt", json::Value(now)},
                               {"fingerprint", json::Value(*ingest_fingerprint(s))},
                               {"schemaVersion", json::Value(1)}}));
  // Keeps the time from running backwards when the clock is behind: stored 1000 with now 990 stays
  // 1000.
  s.updated_at = std::max(s.updated_at, now);
  TRY(update_run_row(conn.conn(), s));
  // Read back before the commit, so the caller gets the run as the row now holds it.
  TRY_ASSIGN(StoredCloudAgentRun written, read_run(conn.conn(), run.run_id));
  TRY(tx.commit());
  return std::move(written.run);
}

Result<CloudAgentRun> project_and_checkpoint_run(db::DbState& db, const CloudAgentRun& run) {
  // A failed projection returns here, so no checkpoint is written by this call.
  TRY(project_canvas::project_agent_run(db, run));
  return write_ingest_checkpoint(db, run);
}

void recover_listed_runs(db::DbState& db, std::vector<CloudAgentRun>& runs) {
  for (CloudAgentRun& run : runs) {
    // Runs not tied to both a thread and a launch are left as they are.
    if (!run.thread_id || !run.creative_launch_id) continue;
    // A failure is logged and the loop goes on, even to this run's checkpoint; the mapping test in
    // write_ingest_checkpoint still has to pass.
    if (Status projected = recover_projection(db, run); !projected)
      log::warn(kTarget, "failed to recover local creative projection for agent run run_id={} error={}", run.run_id,
                projected.error().display());
    // A cheap test on the listed copy that avoids a transaction for most settled cases; the same
    // conditions are tested again on the stored row.
    if (!checkpoint_due(run) || holds_valid_checkpoint(run)) continue;
    auto written = write_ingest_checkpoint(db, run);
    // Success puts the stored run into the caller's list; failure leaves the listed copy
    // untouched.
    if (written)
      run = std::move(*written);
    else
      log::warn(kTarget, "failed to recover local Agent ingest checkpoint run_id={} error={}", run.run_id,
                written.error().display());
  }
}

}  // namespace lumenarch::core::agent_runs
