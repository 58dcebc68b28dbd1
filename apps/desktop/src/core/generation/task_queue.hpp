#pragma once
// The task_queue table: one row per generation job, the job's JSON text as
// payload and beside it the row status, error and times the operations
// here keep. Persistence and recovery only; nothing polls it to start work.
// Every operation takes the database lock for its whole duration; the
// writes take the library's write pass.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/generation/gen_job.hpp"
#include "core/generation/poll_retries.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::json {
class Writer;
}  // namespace lumenarch::json

namespace lumenarch::core::task_queue {

using generation::GenJob;

// One row as read; every read selects these eleven columns in this order.
struct TaskRow {
  std::string id;
  std::string kind;
  std::string payload;
  std::string status;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> provider;
};

// One entry of the job list: the job without internal_agent, turns, error,
// queue_idx, started_at and finished_at, plus the running flag. Written in
// the key order of the list_gen_jobs reply.
struct GenJobListEntry {
  std::string id;
  std::string media;
  std::optional<json::Value> video_options;
  std::string provider;
  std::string status;
  std::string prompt;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> submit_id;
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_session_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_path;
  std::optional<records::CreativeRelation> creative_relation;
  std::optional<std::string> project_id;
  std::optional<std::string> ratio;
  std::optional<records::VisualProfileCapsule> visual_profile;
  std::vector<std::string> references;
  std::vector<std::optional<std::string>> reference_node_ids;
  std::int64_t created_at = 0;
  bool running = false;
  // Set while the job's polls keep failing.
  std::optional<generation::PollRetry> poll_retry;

  void to_json(json::Writer& w) const;
};

// Refusals of the re-opens.
inline constexpr std::string_view kInvalidCloudVideo = "待取回的云视频任务无效";
inline constexpr std::string_view kInvalidDreaminaVideo = "待取回的视频任务无效";

// Rows "queued" or "running", of any kind, oldest created_at first. A row
// that does not read fails the whole list.
Result<std::vector<TaskRow>> list_active(db::DbState& db);
// Generation rows whose project and thread columns are both set, oldest
// created_at first, then by id.
Result<std::vector<TaskRow>> list_project_generation_rows(db::DbState& db);
// The submit ids of every stored generation job whose payload reads; the
// payloads that do not read are skipped.
Result<std::vector<std::string>> generation_submit_ids(db::DbState& db);
Result<std::optional<TaskRow>> get(db::DbState& db, std::string_view job_id);
// The `limit` most recently created rows of any kind and status, newest
// first. A row that does not read fails the whole list.
Result<std::vector<TaskRow>> list_recent(db::DbState& db, std::int64_t limit);

// The job of a generation row exactly as stored; none for another kind or a
// payload that does not read. No column is copied into the job.
std::optional<GenJob> gen_job_from_row(const TaskRow& row);
// The list entries of the rows, in order; other kinds, unreadable payloads
// and agent jobs are skipped.
std::vector<GenJobListEntry> job_list_entries(std::span<const TaskRow> rows);

// Inserts or replaces the job's row in one transaction and answers its id.
// The row status follows the job status, error is cleared, created_at and
// the owner (project, thread) stay as the first upsert stored them: a job
// that carries another owner is refused.
Result<std::string> upsert_job(db::DbState& db, const GenJob& job);

// Terminal writes: row status, finished_at now (and error); the payload
// stays. An id without a row is no error.
Status mark_failed(db::DbState& db, std::string_view job_id, std::string_view error);
Status mark_cancelled(db::DbState& db, std::string_view job_id);
Status mark_done(db::DbState& db, std::string_view job_id);

// A stopped ("failed"/"cancelled") cloud video job back to "running" when
// its stored turn key is the job's; the payload is not rewritten. Any
// provider id beginning with "lumenarch-cloud" is a cloud job: the stored
// forms carry the model after it.
Result<bool> reopen_cloud_video(db::DbState& db, const GenJob& job);
// A stopped Dreamina video job back to "running" with the job as its new
// payload when its stored submit id is the job's. Both "jimeng" and
// "dreamina" name the tool.
Result<bool> reopen_dreamina_video(db::DbState& db, const GenJob& job);

// Deletes the row only when it is "done", "failed" or "cancelled".
Status delete_finished(db::DbState& db, std::string_view job_id);

}  // namespace lumenarch::core::task_queue
