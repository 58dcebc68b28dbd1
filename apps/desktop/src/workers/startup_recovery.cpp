/*
 * Walks the stored generation jobs once at start, doing the database work through
 * shell::on_blocking and awaiting remote questions in the coroutine. One blocking step projects
 * the canvases and then gathers the unfinished rows. Each row is then decoded and sorted by
 * first_decision(): closed, resumed by its stored submit_id, or first looked up in the cloud by
 * job id and turn key. RecoveryContext carries the app, database and paths pointers through these
 * steps.
 */
#include "workers/startup_recovery.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/assets.hpp"
#include "core/library/job_outputs.hpp"
#include "core/library/paths.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "db/connection.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/cloud_recovery.hpp"
#include "workers/dreamina_recovery.hpp"
#include "workers/generation_filing.hpp"
#include "workers/orphan_scan.hpp"
#include "workers/recovery_support.hpp"

namespace lumenarch::workers {

namespace asio = boost::asio;
namespace task_queue = core::task_queue;
namespace canvas = core::project_canvas;

namespace {

constexpr std::string_view kTarget = log_targets::kGenerationWorker;
constexpr std::string_view kNotResumable = "app 重启中断，codex 会话不可恢复";
constexpr std::string_view kNoSubmitRow = "重启前未拿到 submit_id，无法续查";
constexpr std::string_view kNoSubmitChunk = "未拿到 submit_id，无法续查";
constexpr std::string_view kUnconfirmedVideo = "原视频提交状态待核对，不会自动重新生成";

bool is_cloud(std::string_view provider) { return provider.starts_with(core::generation::kProviderCloud); }
// The hyphen keeps the match to whole names: "lumenarch-cloud" and "lumenarch-cloud-x" pass,
// "lumenarch-cloudx" does not.
bool is_resumable(std::string_view provider) {
  return core::generation::is_dreamina_provider(provider) || provider == "lumenarch-cloud" ||
         provider.starts_with("lumenarch-cloud-");
}

// Dereferences project_id, thread_id and turn_key unchecked, so a caller must make sure they are
// set. A job without a conversation_id stands as its own conversation, and one without an
// applied_prompt uses its plain prompt.
canvas::GenerationProjectionInput projection_of(const GenJob& job) {
  canvas::GenerationProjectionInput in;
  in.project_id = *job.project_id;
  in.thread_id = *job.thread_id;
  in.generation_conversation_id = job.conversation_id.value_or(job.id);
  in.generation_job_id = job.id;
  in.turn_key = *job.turn_key;
  in.prompt = job.prompt;
  in.applied_prompt = job.applied_prompt.value_or(job.prompt);
  in.provider = job.provider;
  in.references = job.references;
  in.reference_node_ids = job.reference_node_ids;
  in.provider_session_id = job.session_id;
  in.ratio = job.ratio;
  if (job.visual_profile)
    in.visual_profile = records::VisualProfileRefV1{job.visual_profile->profile_id, job.visual_profile->version,
                                                    job.visual_profile->hash};
  in.parent_node_id = job.parent_node_id;
  in.parent_asset_path = job.parent_asset_path;
  in.creative_relation = job.creative_relation;
  return in;
}

// Projects the job, then its outputs, then the prompt node's status. TRY leaves at the first
// error, so a failure in one step leaves the later ones undone.
Status reproject(db::DbState& db, const GenJob& job, const std::string& row_status) {
  TRY(canvas::project_generation_job(db, projection_of(job)));
  TRY_ASSIGN(std::vector<std::string> ids, core::library::generation_output_asset_ids(db, job.id, *job.turn_key));
  std::vector<records::AssetRecord> assets;
  for (const std::string& id : ids) {
    TRY_ASSIGN(std::optional<records::AssetRecord> asset, core::library::get_asset(db, id));
    // An id without an asset record is left out; the remaining outputs are still projected.
    if (asset) assets.push_back(std::move(*asset));
  }
  if (!assets.empty())
    TRY(canvas::project_generation_outputs(db, *job.project_id, *job.thread_id, job.id, *job.turn_key, job.session_id,
                                           assets));
  TRY(canvas::set_prompt_node_status(db, *job.project_id, *job.thread_id, job.id, *job.turn_key, row_status,
                                     job.session_id));
  return {};
}

// Phase 1: every generation job of a project thread, oldest first.
void reproject_canvases(db::DbState& db) {
  auto rows = task_queue::list_project_generation_rows(db);
  if (!rows) {
    log::warn(kTarget, "failed to scan project generation projections: {}", rows.error().display());
    return;
  }
  for (const task_queue::TaskRow& row : *rows) {
    std::optional<GenJob> job = task_queue::gen_job_from_row(row);
    // This check must stay ahead of reproject(), which dereferences all three optionals.
    if (!job || job->internal_agent || !job->project_id || !job->thread_id || !job->turn_key) continue;
    // A failure is logged for this job alone and the loop goes on, so one bad projection does not
    // hold back the others.
    if (Status done = reproject(db, *job, row.status); !done)
      log::warn(kTarget, "failed to recover project canvas generation projection job_id={} error={}", job->id,
                done.error().display());
  }
}

// Phase 2: the unfinished rows, with the failed cloud videos re-opened.
Result<std::vector<task_queue::TaskRow>> unfinished_rows(db::DbState& db) {
  // Only a failure of this listing is returned, and it ends the whole recovery.
  auto active = task_queue::list_active(db);
  if (!active) {
    log::warn(kTarget, "启动恢复：list_running 失败: {}", active.error().display());
    return active;
  }
  // If this second listing fails, the active rows are still returned and just the re-opening is
  // left out.
  if (auto project_rows = task_queue::list_project_generation_rows(db)) {
    for (task_queue::TaskRow& row : *project_rows) {
      if (row.status != "failed") continue;
      std::optional<GenJob> job = task_queue::gen_job_from_row(row);
      if (!job || job->media != "video" || !is_cloud(job->provider)) continue;
      auto reopened = task_queue::reopen_cloud_video(db, *job);
      // An error and a false answer are treated alike: the row does not join the list.
      if (!reopened || !*reopened) continue;
      // The row in memory was read before the re-opening, so its status, error and finish time are
      // changed here as well before it is handed on as a running job.
      row.status = "running";
      row.error.reset();
      row.finished_at.reset();
      active->push_back(std::move(row));
    }
  }
  log::info(kTarget, "启动恢复：list_running 扫到 {} 条未完成 job", active->size());
  return active;
}

// A job that cannot be taken up: its row, optionally its card, the report.
void close_job(shell::App& app, db::DbState& db, const GenJob& job, std::string_view row_error,
               std::string_view message, bool card) {
  (void)task_queue::mark_failed(db, job.id, row_error);
  // Only the unconfirmed cloud video passes false, so its card is not set to failed here although
  // the row and the chunk carry the error.
  if (card) update_creative_graph(app, db, job, "failed", std::nullopt);
  emit_chunk_error(app, job.id, std::string(message));
}

// What phase 3 does with one job before any remote question.
enum class Next { skip, ask_cloud, resume };

// On skip the job has already been closed here; for the other two results nothing has been changed
// and the caller has to act.
Next first_decision(shell::App& app, db::DbState& db, const GenJob& job) {
  log::info(kTarget, "恢复扫描：job={} provider={} status={} submit_id={}", job.id, job.provider, job.status,
            job.submit_id.value_or("none"));
  if (!is_resumable(job.provider)) {
    close_job(app, db, job, kNotResumable, kNotResumable, true);
    return Next::skip;
  }
  // The turn key is required because check_cloud_video() dereferences it for its question. A cloud
  // video with neither submit_id nor turn key falls through to resume, where resume_or_close()
  // closes it.
  if (job.media == "video" && is_cloud(job.provider) && !job.submit_id && job.turn_key) return Next::ask_cloud;
  return Next::resume;
}

// The remote id is known, or the job is closed for the lack of one.
void resume_or_close(shell::App& app, const RecoveryContext& cx, GenJob job) {
  if (!job.submit_id) {
    close_job(app, *cx.db, job, kNoSubmitRow, kNoSubmitChunk, true);
    return;
  }
  // Copied first because job is moved in the same call below; reading job.submit_id there could
  // meet a moved-from value.
  const std::string remote = *job.submit_id;
  if (is_cloud(job.provider))
    (void)start_cloud_recovery(std::move(job), cx, remote);
  else
    (void)start_dreamina_recovery(std::move(job), cx, remote);
}

// The cloud video check of one job, awaited before the next job.
asio::awaitable<void> check_cloud_video(RecoveryContext cx, std::shared_ptr<GenJob> job) {
  shell::App& app = *cx.app;
  auto cloud = app.state().try_get<cloud::client::CloudClient>();
  auto auth = app.state().try_get<cloud::auth::AuthClient>();
  std::optional<std::string> remote;
  // A missing client, a failed question and an answer without an id all leave remote empty, and so
  // all end as unconfirmed below.
  if (cloud && auth) {
    auto asking = codex::lumenarch_cloud::query_cloud_job_by_key(*cloud, *auth, job->id, *job->turn_key);
    Result<std::optional<std::string>> found = co_await std::move(asking);
    if (found) remote = std::move(*found);
  }
  // The lambda can set submit_id and move the job out although it is not mutable, because it
  // captures a shared_ptr and the job behind it stays writable.
  auto deciding = shell::on_blocking(app.runtime(), [cx, job, remote] {
    if (!remote) {
      close_job(*cx.app, *cx.db, *job, kUnconfirmedVideo, kUnconfirmedVideo, false);
      return true;
    }
    // Set before the upsert and the hand-over: the row is stored with the id, and
    // resume_or_close() then takes its resuming branch instead of closing the job.
    job->submit_id = *remote;
    (void)task_queue::upsert_job(*cx.db, *job);
    resume_or_close(*cx.app, cx, std::move(*job));
    return true;
  });
  (void)co_await std::move(deciding);
}

}  // namespace

asio::awaitable<void> recover_unfinished_jobs(shell::App& app) {
  RecoveryContext cx{&app, app.state().try_get<db::DbState>(), app.state().try_get<core::library::LibraryPaths>()};
  // Without a database or library paths the pass ends before any row is read or changed.
  if (!cx.db || !cx.paths) co_return;
  auto listing = shell::on_blocking(app.runtime(), [db = cx.db] {
    // Runs before unfinished_rows(), so the canvases are given the status each row had before
    // failed cloud videos are re-opened.
    reproject_canvases(*db);
    return unfinished_rows(*db);
  });
  auto rows = std::make_shared<Result<std::vector<task_queue::TaskRow>>>(co_await std::move(listing));
  if (!*rows) co_return;

  for (const task_queue::TaskRow& row : **rows) {
    // A null result means this row needs nothing more in the loop: it could not be decoded, was
    // closed, or went to resume_or_close(). Only a job that needs the cloud question comes back.
    auto deciding = shell::on_blocking(app.runtime(), [cx, row]() -> std::shared_ptr<GenJob> {
      std::optional<GenJob> job = task_queue::gen_job_from_row(row);
      if (!job) return nullptr;
      const Next next = first_decision(*cx.app, *cx.db, *job);
      if (next == Next::skip) return nullptr;
      if (next == Next::resume) {
        resume_or_close(*cx.app, cx, std::move(*job));
        return nullptr;
      }
      return std::make_shared<GenJob>(std::move(*job));
    });
    std::shared_ptr<GenJob> ask = co_await std::move(deciding);
    if (!ask) continue;
    auto checking = check_cloud_video(cx, std::move(ask));
    co_await std::move(checking);
  }
}

void start_generation_workers(shell::App& app) {
  // The coroutine keeps app by reference across its suspensions, so app must outlive the spawned
  // task.
  shell::spawn_task(app.runtime(), recover_unfinished_jobs(app));
  shell::spawn_task(app.runtime(), scan_dreamina_orphans(app));
}

}  // namespace lumenarch::workers
