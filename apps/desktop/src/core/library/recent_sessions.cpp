/*
 * Walks the newest task rows, keeps the ones that count as finished, and pairs each with what its
 * generation session produced. recent_gen_sessions drives the work: listable filters the row,
 * load_history reads the session inside one read transaction, and the finished entry is later
 * written out by to_json. A job without a session id of its own gets one through
 * session_of_job_outputs, which looks in the stored analyses. The row and the job are moved into
 * the entry last, because the steps before still read them.
 */
#include "core/library/recent_sessions.hpp"

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/generation_history.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"

namespace lumenarch::core::library {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log_targets::kGenerationCommands;

// Malformed payloads count as payloads without keys (see the session query).
constexpr std::string_view kJobSessionSql =
    "SELECT CASE WHEN json_valid(an.payload) THEN json_extract(an.payload, '$.session_id') END FROM analyses an "
    "JOIN assets a ON a.id = an.asset_id WHERE an.kind = 'generation_meta' AND CASE WHEN json_valid(an.payload) "
    "THEN json_extract(an.payload, '$.job_id') END = ?1 AND CASE WHEN json_valid(an.payload) THEN "
    "json_extract(an.payload, '$.session_id') END IS NOT NULL ORDER BY an.created_at DESC, an.id DESC LIMIT 1";

// The status is tested first, so a row still in progress is dropped whatever its job holds. A row
// whose job could not be read is dropped too. A cancelled job stays only as a video: a cancelled
// image goes, a failed image stays.
bool listable(const task_queue::TaskRow& row, const std::optional<generation::GenJob>& job) {
  if (row.status != "done" && row.status != "failed" && row.status != "cancelled") return false;
  if (!job || job->internal_agent) return false;
  return row.status != "cancelled" || job->media == "video";
}

// An empty optional means that neither the job nor its outputs name a session, which is a normal
// answer and not an error.
Result<std::optional<GenerationSession>> load_history(db::DbState& db, const generation::GenJob& job,
                                                      const stdfs::path& annotations) {
  // Declared before the transaction, so it is destroyed after it on each return path.
  auto conn = db::read(db);
  // One snapshot from the session look-up to the last reference.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  std::optional<std::string> session = job.session_id;
  if (!session) {
    TRY_ASSIGN(session, session_of_job_outputs(*conn, job.id));
  }
  if (!session) return std::optional<GenerationSession>();
  TRY_ASSIGN(GenerationSession history, generation_history_for_session(*conn, *session, std::nullopt, annotations));
  TRY(tx.commit());
  return std::optional<GenerationSession>(std::move(history));
}

}  // namespace

void RecentGenSession::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", job.id);
  w.field("media", job.media);
  records::write_video_options(w, job.video_options);
  w.field("submit_id", job.submit_id);
  w.field("provider", job.provider);
  w.field("status", status);
  w.field("prompt", job.prompt);
  w.field("error", error);
  // Taken from the entry and not from the job, since it may have been found through the job's
  // outputs.
  w.field("session_id", session_id);
  w.field("conversation_id", job.conversation_id);
  w.field("thread_id", job.thread_id);
  w.field("creative_session_id", job.creative_session_id);
  w.field("turn_key", job.turn_key);
  w.field("project_id", job.project_id);
  w.field("ratio", job.ratio);
  records::write_visual_profile(w, job.visual_profile);
  w.field("references", job.references);
  records::write_reference_node_ids(w, job.reference_node_ids);
  w.field("created_at", job.created_at);
  records::GenerationTurn::write_turns_entry(w, turns);
  records::PromptedAssetRecord::write_entry(w, "ref_assets", ref_assets);
  w.end_object();
}

std::int64_t recent_sessions_limit(std::optional<std::int64_t> limit) {
  if (!limit) return 30;
  if (*limit < 2) return 1;
  if (*limit > 100) return 100;
  return *limit;
}

// Outputs with a null session_id are filtered out in the query, so a newer output without a
// session does not hide an older one that has it. Equal created_at values are settled by the
// higher id.
Result<std::optional<std::string>> session_of_job_outputs(db::Connection& conn, std::string_view job_id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(kJobSessionSql));
  TRY(st.bind_all(job_id));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<std::string>();
  return st.row().get_opt_text(0);
}

Result<std::vector<RecentGenSession>> recent_gen_sessions(db::DbState& db, std::optional<std::int64_t> limit,
                                                         const stdfs::path& annotations) {
  // The clamped value lies between 1 and 100, so the cast cannot wrap a negative limit: -5 becomes
  // 1.
  const auto wanted = static_cast<std::size_t>(recent_sessions_limit(limit));
  TRY_ASSIGN(std::vector<task_queue::TaskRow> rows, task_queue::list_recent(db, kRecentRowsExamined));
  std::vector<RecentGenSession> out;
  for (task_queue::TaskRow& row : rows) {
    // The limit counts accepted entries, not rows read, so skipped rows do not use it up.
    if (out.size() >= wanted) break;
    std::optional<generation::GenJob> job = task_queue::gen_job_from_row(row);
    if (!listable(row, job)) continue;

    RecentGenSession entry;
    auto history = load_history(db, *job, annotations);
    if (!history) {
      log::warn(kTarget, "recent_gen_sessions: history for {} failed: {}", job->id, history.error().display());
    } else if (*history) {
      entry.session_id = std::move((*history)->session_id);
      entry.turns = std::move((*history)->turns);
      entry.ref_assets = std::move((*history)->references);
    }
    // Moving the members out above leaves the optional engaged, so this still tells a loaded
    // history from a missing one.
    if (!history || !*history) entry.session_id = job->session_id;

    if (job->media == "video") {
      // A video answers its own references, not the session's.
      auto conn = db::read(db);
      TRY_ASSIGN(auto found, prompted_assets_by_store_path(*conn, job->references, std::nullopt, annotations));
      // The list is rebuilt in the job's reference order. Paths without an asset are left out and
      // repeated paths repeat: a, b, a with b unknown gives a, a. Records are copied, so the
      // second a is still intact.
      entry.ref_assets.clear();
      for (const std::string& path : job->references)
        if (auto it = found.find(path); it != found.end()) entry.ref_assets.push_back(it->second);
    }
    entry.status = std::move(row.status);
    entry.error = std::move(row.error);
    entry.job = std::move(*job);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace lumenarch::core::library
