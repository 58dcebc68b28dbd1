/*
 * Writes a provider's id into a stored job with a single UPDATE and returns the job parsed from
 * the row as that statement left it.
 */
#include "core/generation/job_submit.hpp"

#include "db/connection.hpp"

namespace lumenarch::core::task_queue {

Result<std::optional<SubmitRecord>> record_submit(db::DbState& db, std::string_view job_id,
                                                  std::string_view submit_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // SQLite evaluates both CASE expressions against the row as it was before the update, so payload
  // and status are decided by the same old status. The json_valid test keeps json_set from raising
  // an error on a malformed payload.
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached(
                 "UPDATE task_queue SET "
                 "payload=CASE WHEN status IN ('queued','running') "
                 "THEN json_set(payload,'$.submit_id',?2,'$.status','querying') "
                 "ELSE json_set(payload,'$.submit_id',?2) END,"
                 "status=CASE WHEN status IN ('queued','running') THEN 'running' ELSE status END "
                 "WHERE id=?1 AND kind='generation' AND json_valid(payload) RETURNING payload,status"));
  TRY(st.bind_all(job_id, submit_id));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<SubmitRecord>();
  TRY_ASSIGN(std::string payload, st.row().get_text(0));
  TRY_ASSIGN(std::string status, st.row().get_text(1));
  // Finish the statement before the lock goes.
  while (true) {
    TRY_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  auto job = generation::GenJob::from_json_text(payload);
  if (!job) return std::optional<SubmitRecord>();
  // RETURNING gives the new status, so "running" also covers a row that was "queued" before.
  return std::optional<SubmitRecord>(SubmitRecord{std::move(*job), status == "running"});
}

}  // namespace lumenarch::core::task_queue
