/*
 * Stores each generation job as a JSON payload in a SQLite row and reads rows back whole or
 * decoded into a GenJob. upsert_job rewrites payload and columns together, while the terminal
 * marks and reopen_cloud_video touch columns only, so a payload can hold an older status than its
 * row. Reads go through row_of and the shared column list. Every write takes the write pass before
 * the connection lock, and new writes must keep that order.
 */
#include "core/generation/task_queue.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"

namespace lumenarch::core::task_queue {

namespace {

// The order here is the index contract with row_of. The trailing space lets callers append WHERE
// or ORDER BY directly.
constexpr std::string_view kColumns =
    "SELECT id,kind,payload,status,attempts,max_attempts,error,created_at,started_at,finished_at,provider "
    "FROM task_queue ";

// Reads by position, so a column inserted in the middle of kColumns shifts each index after it.
// Columns read with get_text or get_i64 are required: the first one that does not read ends the
// row with its error, whereas the get_opt ones may be NULL.
Result<TaskRow> row_of(const db::Row& r) {
  TaskRow t;
  TRY_ASSIGN(t.id, r.get_text(0));
  TRY_ASSIGN(t.kind, r.get_text(1));
  TRY_ASSIGN(t.payload, r.get_text(2));
  TRY_ASSIGN(t.status, r.get_text(3));
  TRY_ASSIGN(t.attempts, r.get_i64(4));
  TRY_ASSIGN(t.max_attempts, r.get_i64(5));
  TRY_ASSIGN(t.error, r.get_opt_text(6));
  TRY_ASSIGN(t.created_at, r.get_i64(7));
  TRY_ASSIGN(t.started_at, r.get_opt_i64(8));
  TRY_ASSIGN(t.finished_at, r.get_opt_i64(9));
  TRY_ASSIGN(t.provider, r.get_opt_text(10));
  return t;
}

// None, or Some("…") with the quotation marks and backslashes inside the
// value escaped, so the refusal names the values unambiguously.
std::string owner_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", debug_quote(*v));
}

// Both the pass and the lock are held until the return. The count of changed rows is dropped, so a
// statement whose WHERE matches nothing still reports success.
Status terminal_write(db::DbState& db, std::string_view sql, auto... args) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY(conn->execute(sql, args...));
  return {};
}

}  // namespace

void GenJobListEntry::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("media", media);
  records::write_video_options(w, video_options);
  w.field("provider", provider);
  w.field("status", status);
  w.field("prompt", prompt);
  w.field("applied_prompt", applied_prompt);
  w.field("submit_id", submit_id);
  w.field("session_id", session_id);
  w.field("conversation_id", conversation_id);
  w.field("thread_id", thread_id);
  w.field("creative_session_id", creative_session_id);
  w.field("turn_key", turn_key);
  w.field("parent_node_id", parent_node_id);
  w.field("parent_asset_path", parent_asset_path);
  records::write_creative_relation(w, creative_relation);
  w.field("project_id", project_id);
  w.field("ratio", ratio);
  records::write_visual_profile(w, visual_profile);
  w.field("references", references);
  records::write_reference_node_ids(w, reference_node_ids);
  w.field("created_at", created_at);
  w.field("running", running);
  w.field_if("poll_retry", poll_retry);
  w.end_object();
}

Result<std::vector<TaskRow>> list_recent(db::DbState& db, std::int64_t limit) {
  // Formatted once, on the first call. SQLite treats a negative LIMIT as no limit, so -1 would
  // return the whole table.
  static const std::string sql = fmt::format("{}ORDER BY created_at DESC LIMIT ?1", kColumns);
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  TRY(st.bind_all(limit));
  return st.query_map([](db::Row r) { return row_of(r); });
}

Result<std::vector<TaskRow>> list_active(db::DbState& db) {
  static const std::string sql =
      fmt::format("{}WHERE status IN ('queued','running') ORDER BY created_at ASC", kColumns);
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  return st.query_map([](db::Row r) { return row_of(r); });
}

Result<std::vector<TaskRow>> list_project_generation_rows(db::DbState& db) {
  // The id breaks ties between jobs with equal created_at, which keeps the order the same from
  // call to call.
  static const std::string sql = fmt::format(
      "{}WHERE kind='generation' AND project_id IS NOT NULL AND thread_id IS NOT NULL ORDER BY created_at ASC, id ASC",
      kColumns);
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  return st.query_map([](db::Row r) { return row_of(r); });
}

Result<std::vector<std::string>> generation_submit_ids(db::DbState& db) {
  // The payloads are copied out in an inner scope so that the lock is released before the JSON is
  // parsed. Jobs without a submit id add nothing, and repeated ids are kept.
  std::vector<std::string> payloads;
  {
    auto conn = db.lock();
    TRY_ASSIGN(db::Statement st, conn->prepare_cached("SELECT payload FROM task_queue WHERE kind = 'generation'"));
    TRY_ASSIGN(payloads, st.query_map([](db::Row r) { return r.get_text(0); }));
  }
  std::vector<std::string> ids;
  for (const std::string& p : payloads) {
    auto job = GenJob::from_json_text(p);
    if (job && job->submit_id) ids.push_back(std::move(*job->submit_id));
  }
  return ids;
}

Result<std::optional<TaskRow>> get(db::DbState& db, std::string_view job_id) {
  static const std::string sql = fmt::format("{}WHERE id=?1 LIMIT 1", kColumns);
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  TRY(st.bind_all(job_id));
  TRY_ASSIGN(bool found, st.step());
  // An unknown id is a success holding no row; an error means the read itself failed.
  if (!found) return std::optional<TaskRow>();
  TRY_ASSIGN(TaskRow row, row_of(st.row()));
  return std::optional<TaskRow>(std::move(row));
}

// The status in the returned job is the payload's. After mark_failed, for example, row.status is
// "failed" while the job still carries the status of its last upsert.
std::optional<GenJob> gen_job_from_row(const TaskRow& row) {
  if (row.kind != "generation") return std::nullopt;
  auto job = GenJob::from_json_text(row.payload);
  if (!job) return std::nullopt;
  return std::move(*job);
}

// Works on rows already read and needs no database. The entry's status and running flag come from
// the payload, not from row.status.
std::vector<GenJobListEntry> job_list_entries(std::span<const TaskRow> rows) {
  std::vector<GenJobListEntry> out;
  for (const TaskRow& row : rows) {
    std::optional<GenJob> read = gen_job_from_row(row);
    if (!read || read->internal_agent) continue;
    GenJob& j = *read;
    GenJobListEntry e;
    // Must run before j.status is moved into the entry below.
    e.running = generation::is_running_status(j.status);
    e.id = std::move(j.id);
    e.media = std::move(j.media);
    e.video_options = std::move(j.video_options);
    e.provider = std::move(j.provider);
    e.status = std::move(j.status);
    e.prompt = std::move(j.prompt);
    e.applied_prompt = std::move(j.applied_prompt);
    e.submit_id = std::move(j.submit_id);
    e.session_id = std::move(j.session_id);
    e.conversation_id = std::move(j.conversation_id);
    e.thread_id = std::move(j.thread_id);
    e.creative_session_id = std::move(j.creative_session_id);
    e.turn_key = std::move(j.turn_key);
    e.parent_node_id = std::move(j.parent_node_id);
    e.parent_asset_path = std::move(j.parent_asset_path);
    e.creative_relation = j.creative_relation;
    e.project_id = std::move(j.project_id);
    e.ratio = std::move(j.ratio);
    e.visual_profile = std::move(j.visual_profile);
    e.references = std::move(j.references);
    e.reference_node_ids = std::move(j.reference_node_ids);
    e.created_at = j.created_at;
    // Looks up by e.id because j.id has already been moved from.
    e.poll_retry = generation::poll_retry_of(e.id);
    out.push_back(std::move(e));
  }
  return out;
}

// The row status and payload are worked out before the pass and lock are taken, which shortens the
// time they are held. The owner check and the write share one transaction, so the owner cannot
// change between them.
Result<std::string> upsert_job(db::DbState& db, const GenJob& job) {
  const std::string_view row_status = generation::row_status_for(job.status);
  const std::string payload = job.to_json();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  {
    // The block ends the read statement before the insert and the commit.
    TRY_ASSIGN(db::Statement st, conn->prepare_cached("SELECT project_id,thread_id FROM task_queue WHERE id=?1"));
    TRY(st.bind_all(job.id));
    TRY_ASSIGN(bool found, st.step());
    if (found) {
      const db::Row r = st.row();
      TRY_ASSIGN(std::optional<std::string> project, r.get_opt_text(0));
      TRY_ASSIGN(std::optional<std::string> thread, r.get_opt_text(1));
      // An absent value equals only another absent one, so an owner cannot be filled in later
      // either. A row stored with (None, None) refuses a job with thread "t1", naming (None, None)
      // and (None, Some("t1")). The return comes before the insert, so nothing has been written.
      if (project != job.project_id || thread != job.thread_id) {
        return fail(AppError::other(fmt::format("generation job {} owner cannot change from ({}, {}) to ({}, {})",
                                                job.id, owner_text(project), owner_text(thread),
                                                owner_text(job.project_id), owner_text(job.thread_id))));
      }
    }
  }
  // On a conflict, kind, attempts and max_attempts keep their stored values as well as created_at.
  // The turn key goes into creative_launch_id. The project and thread assignments change nothing
  // on an update, since the check above has found them equal.
  TRY(conn->execute(
      "INSERT INTO task_queue (id,kind,payload,status,created_at,started_at,finished_at,provider,project_id,"
      "thread_id,creative_launch_id) VALUES (?1,'generation',?2,?3,?4,?5,?6,?7,?8,?9,?10) "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload,status=excluded.status,"
      "started_at=excluded.started_at,finished_at=excluded.finished_at,provider=excluded.provider,"
      "project_id=excluded.project_id,thread_id=excluded.thread_id,"
      "creative_launch_id=excluded.creative_launch_id,error=NULL",
      job.id, payload, row_status, job.created_at, job.started_at, job.finished_at, job.provider, job.project_id,
      job.thread_id, job.turn_key));
  TRY(tx.commit());
  return job.id;
}

// No condition on the current status: a row already "done" becomes "failed" too. The time is in
// whole Unix seconds.
Status mark_failed(db::DbState& db, std::string_view job_id, std::string_view error) {
  return terminal_write(db, "UPDATE task_queue SET status='failed', finished_at=?1, error=?2 WHERE id=?3",
                        base::time::now_unix_seconds(), error, job_id);
}

// Leaves the error column alone, so a message stored earlier stays until an upsert or a re-open
// clears it.
Status mark_cancelled(db::DbState& db, std::string_view job_id) {
  return terminal_write(db, "UPDATE task_queue SET status='cancelled', finished_at=?1 WHERE id=?2",
                        base::time::now_unix_seconds(), job_id);
}

// Like the other marks it overwrites any earlier status and finish time, and it keeps a stored
// error.
Status mark_done(db::DbState& db, std::string_view job_id) {
  return terminal_write(db, "UPDATE task_queue SET status='done', finished_at=?1 WHERE id=?2",
                        base::time::now_unix_seconds(), job_id);
}

// json_valid first: a stopped row whose payload is not JSON is not re-opened
// rather than failing the statement.
Result<bool> reopen_cloud_video(db::DbState& db, const GenJob& job) {
  // Refused before the database is touched. The test also guarantees the turn key that is
  // dereferenced in the statement below.
  if (job.media != "video" || !job.provider.starts_with(generation::kProviderCloud) || !job.turn_key)
    return fail(AppError::other(std::string(kInvalidCloudVideo)));
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // Test and change are one statement, so a job is re-opened once: the first call changes one row
  // and answers true, a second finds it "running", changes none and answers false.
  TRY_ASSIGN(std::int64_t changed,
             conn->execute("UPDATE task_queue SET status='running', error=NULL, finished_at=NULL "
                           "WHERE id=?1 AND kind='generation' AND status IN ('failed','cancelled') "
                           "AND json_valid(payload) AND json_extract(payload,'$.turn_key')=?2",
                           job.id, *job.turn_key));
  // False is no error: the row is absent, not stopped, of another kind, or holds another turn key.
  return changed == 1;
}

// Unlike the cloud re-open this replaces the payload, so the caller's job must be complete:
// whatever it lacks is lost from the row.
Result<bool> reopen_dreamina_video(db::DbState& db, const GenJob& job) {
  if (job.media != "video" || !generation::is_dreamina_provider(job.provider) || !job.submit_id)
    return fail(AppError::other(std::string(kInvalidDreaminaVideo)));
  const std::string payload = job.to_json();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // SQLite evaluates WHERE against the row before the update, so the submit id is compared with
  // the old payload, not with the one being written.
  TRY_ASSIGN(std::int64_t changed,
             conn->execute("UPDATE task_queue SET payload=?2, status='running', error=NULL, finished_at=NULL "
                           "WHERE id=?1 AND kind='generation' AND status IN ('failed','cancelled') "
                           "AND json_valid(payload) AND json_extract(payload,'$.submit_id')=?3",
                           job.id, payload, *job.submit_id));
  return changed == 1;
}

// A queued or running row is left in place and the call still succeeds, so success does not prove
// that the row is gone.
Status delete_finished(db::DbState& db, std::string_view job_id) {
  return terminal_write(db, "DELETE FROM task_queue WHERE id=?1 AND status IN ('done','failed','cancelled')",
                        job_id);
}

}  // namespace lumenarch::core::task_queue
