/*
 * Moves a recovered generation job through its states and tells the interface about them. A
 * recovery starts with begin_recovery, which marks the job "querying", and ends in finish_recovery
 * when files arrived or in fail_recovery when it failed; finish_recovery itself turns to
 * fail_recovery if filing the files fails. Start and failure each touch the job row, the creative
 * graph and the event stream. Database work runs through on_blocking, and the steps are awaited
 * one after another, so they take effect in the order written.
 */
#include "workers/recovery_support.hpp"

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/paths.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/generation_filing.hpp"

namespace lumenarch::workers {

namespace asio = boost::asio;
namespace task_queue = core::task_queue;

namespace {

constexpr std::string_view kTarget = log_targets::kGenerationWorker;

// An absent value becomes a JSON null, so its key is still present in the payload.
json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value chunk(std::string_view kind, const std::string& job_id, const std::string& message) {
  json::Object o;
  o.insert_or_assign("kind", std::string(kind));
  o.insert_or_assign("job_id", job_id);
  o.insert_or_assign("message", message);
  return json::Value(std::move(o));
}

}  // namespace

void emit_recover_started(shell::App& app, const GenJob& job, const std::string& provider_session) {
  json::Array references;
  for (const std::string& r : job.references) references.emplace_back(r);
  json::Array reference_nodes;
  // Entries without a node id stay in the array as null, which keeps its length and positions
  // equal to those of job.reference_node_ids.
  for (const auto& n : job.reference_node_ids) reference_nodes.push_back(text_or_null(n));
  json::Object o;
  o.insert_or_assign("kind", std::string("recover_started"));
  o.insert_or_assign("job_id", job.id);
  o.insert_or_assign("prompt", job.prompt);
  o.insert_or_assign("provider", job.provider);
  o.insert_or_assign("project_id", text_or_null(job.project_id));
  o.insert_or_assign("thread_id", text_or_null(job.thread_id));
  o.insert_or_assign("turn_key", text_or_null(job.turn_key));
  o.insert_or_assign("media", job.media);
  o.insert_or_assign("video_options", job.video_options ? *job.video_options : json::Value());
  o.insert_or_assign("references", json::Value(std::move(references)));
  o.insert_or_assign("reference_node_ids", json::Value(std::move(reference_nodes)));
  o.insert_or_assign("ratio", text_or_null(job.ratio));
  // The provider's session goes out under the key "submit_id"; finish_recovery likewise files it
  // as the submit id.
  o.insert_or_assign("submit_id", provider_session);
  app.emit(events::kCodexChunk, json::Value(std::move(o)));
}

void emit_chunk_error(shell::App& app, const std::string& job_id, const std::string& message) {
  app.emit(events::kCodexChunk, chunk("error", job_id, message));
}

void emit_recover_polling(shell::App& app, const std::string& job_id, const std::string& message) {
  app.emit(events::kCodexChunk, chunk("recover_polling", job_id, message));
}

// The write's result is reduced to a bool and dropped, so the recovery goes on even when the row
// could not be stored. The context is held by reference and must live until the call has been
// awaited.
asio::awaitable<void> upsert_quietly(const RecoveryContext& cx, JobPtr job) {
  auto db = cx.db;
  auto writing = shell::on_blocking(cx.app->runtime(), [db, job = std::move(job)] {
    return task_queue::upsert_job(*db, *job).has_value();
  });
  (void)co_await std::move(writing);
}

// The strings are taken by value and moved into the lambda, so the blocking call holds no
// reference to the caller's text.
asio::awaitable<void> mark_failed_quietly(const RecoveryContext& cx, std::string job_id, std::string error) {
  auto db = cx.db;
  auto writing = shell::on_blocking(cx.app->runtime(), [db, job_id = std::move(job_id), error = std::move(error)] {
    return task_queue::mark_failed(*db, job_id, error).has_value();
  });
  (void)co_await std::move(writing);
}

// Changes the row only: unlike fail_recovery, it neither updates the graph nor sends an event.
asio::awaitable<void> mark_cancelled_quietly(const RecoveryContext& cx, std::string job_id) {
  auto db = cx.db;
  auto writing = shell::on_blocking(cx.app->runtime(), [db, job_id = std::move(job_id)] {
    return task_queue::mark_cancelled(*db, job_id).has_value();
  });
  (void)co_await std::move(writing);
}

asio::awaitable<void> update_graph(const RecoveryContext& cx, JobPtr job, std::string status,
                                   std::optional<std::string> provider_session) {
  auto db = cx.db;
  shell::App* app = cx.app;
  // The app is captured as a plain pointer and must outlive the blocking call, whereas the
  // database state and the job are kept alive by shared ownership.
  auto writing = shell::on_blocking(app->runtime(), [app, db, job = std::move(job), status = std::move(status),
                                                     session = std::move(provider_session)] {
    update_creative_graph(*app, *db, *job, status, session);
    return true;
  });
  (void)co_await std::move(writing);
}

asio::awaitable<JobPtr> begin_recovery(const RecoveryContext& cx, JobPtr given, std::string provider_session) {
  if (!given->internal_agent) emit_recover_started(*cx.app, *given, provider_session);
  // A JobPtr points to a const job that others may share, so the status is set on a copy and
  // `given` keeps its old one. Later steps should use the returned job.
  auto querying_job = std::make_shared<GenJob>(*given);
  querying_job->status = "querying";
  JobPtr job = std::move(querying_job);
  auto upserting = upsert_quietly(cx, job);
  co_await std::move(upserting);
  auto querying = update_graph(cx, job, "querying", std::move(provider_session));
  co_await std::move(querying);
  co_return job;
}

asio::awaitable<void> fail_recovery(const RecoveryContext& cx, JobPtr job, std::string message,
                                    std::string provider_session) {
  // The row and the graph are written before the error is reported, so an interface that reloads
  // on the event comes after both attempts. The message is copied here because the report needs it
  // again.
  auto marking = mark_failed_quietly(cx, job->id, message);
  co_await std::move(marking);
  auto updating = update_graph(cx, job, "failed", std::move(provider_session));
  co_await std::move(updating);
  emit_chunk_error(*cx.app, job->id, message);
}

namespace {

// The canvas placement and the row, after a filing: whether the job's card
// changed.
bool place_and_close(db::DbState& db, const GenJob& job, const std::optional<std::string>& session,
                     const std::vector<records::AssetRecord>& filed) {
  // The files are filed either way: a failed placement or row write is
  // logged, and the row left open is recovered again at the next start.
  bool on_canvas = job.project_id && job.thread_id && job.turn_key && !job.internal_agent;
  // All three ids must be present, since they are dereferenced here and again in report_done. A
  // job without a turn_key, for example, skips the placement and gives false.
  if (on_canvas) {
    auto placed = core::project_canvas::project_generation_outputs(db, *job.project_id, *job.thread_id, job.id,
                                                                   *job.turn_key, session, filed);
    if (!placed) {
      log::warn(kTarget, "recovered job {}: results not placed on the canvas: {}", job.id, placed.error().display());
      // Cleared so that report_done does not announce a card change that did not happen.
      on_canvas = false;
    }
  }
  // Also reached after a failed placement, so a canvas error alone does not keep the row open.
  Status written = task_queue::mark_done(db, job.id);
  if (!written) log::warn(kTarget, "recovered job {}: not marked done: {}", job.id, written.error().display());
  return on_canvas;
}


// Gathers what filing needs from the job, the context and the delivered files, keeping the files
// in their given order. `session` may be the job's own session id, while `provider_session` always
// goes in as the submit id.
GenerationFiling filing_of(const RecoveryContext& cx, const GenJob& job, std::string provider,
                           const std::string& session, const std::string& provider_session, RecoveredFiles files) {
  GenerationFiling filing;
  filing.app = cx.app;
  for (const auto& p : files.files) filing.files.push_back(p.string());
  filing.download_folder = files.folder.string();
  filing.prompt = job.prompt;
  filing.applied_prompt = job.applied_prompt;
  filing.references = job.references;
  filing.session = session;
  filing.conversation_id = job.conversation_id;
  filing.submit_id = provider_session;
  filing.provider = std::move(provider);
  filing.project_id = job.project_id;
  filing.visual_profile = job.visual_profile;
  filing.thread_id = job.thread_id;
  filing.job_id = job.id;
  filing.turn_key = job.turn_key;
  filing.db = cx.db;
  filing.paths = cx.paths;
  return filing;
}

// The reports of a filed job.
void report_done(shell::App& app, const GenJob& job, bool on_canvas, const std::vector<records::AssetRecord>& filed,
                 std::string done_provider, const std::string& session) {
  // `on_canvas` is true only if place_and_close found all three ids set, which is what makes the
  // dereferences below valid.
  if (on_canvas) {
    json::Object changed;
    changed.insert_or_assign("projectId", *job.project_id);
    changed.insert_or_assign("threadId", *job.thread_id);
    changed.insert_or_assign("jobId", job.id);
    changed.insert_or_assign("turnKey", *job.turn_key);
    changed.insert_or_assign("status", std::string("done"));
    app.emit(events::kCreativeChanged, json::Value(std::move(changed)));
  }

  json::Array images;
  // Records without a stored path are left out, so `images` can be shorter than the list of filed
  // records.
  for (const records::AssetRecord& r : filed)
    if (r.store_path) images.emplace_back(*r.store_path);
  json::Object done;
  done.insert_or_assign("kind", std::string("done"));
  done.insert_or_assign("job_id", job.id);
  done.insert_or_assign("images", json::Value(std::move(images)));
  done.insert_or_assign("provider", std::move(done_provider));
  done.insert_or_assign("session_id", session);
  // The text and the elapsed time are fixed at empty and 0, as nothing in this path collects a
  // reply text or measures a duration.
  done.insert_or_assign("text", std::string());
  done.insert_or_assign("elapsed_ms", json::Value(std::uint64_t{0}));
  app.emit(events::kCodexChunk, json::Value(std::move(done)));
  // Sent for every filed job, whether or not it has a card, and after the "done" report.
  app.emit(events::kAssetsChanged, json::Value());
}

}  // namespace

asio::awaitable<void> finish_recovery(const RecoveryContext& cx, JobPtr job, std::string provider,
                                      std::string done_provider, std::string provider_session,
                                      RecoveredFiles files) {
  // The job's own session id wins; the provider's session only fills in when the job has none.
  const std::string session = job->session_id.value_or(provider_session);
  auto filing_run =
      file_generation_outputs(filing_of(cx, *job, std::move(provider), session, provider_session, std::move(files)));
  // Held behind a shared pointer so that the blocking lambda and this coroutine use the same
  // records without copying them, and the frame stores just the pointer.
  auto filed = std::make_shared<Result<std::vector<records::AssetRecord>>>(co_await std::move(filing_run));
  // A failed filing ends the job here as failed, before the canvas or the "done" state is touched.
  if (!*filed) {
    auto failing = fail_recovery(cx, job, filed->error().display(), provider_session);
    co_await std::move(failing);
    co_return;
  }
  auto db = cx.db;
  // The canvas placement and the closing of the row run in one blocking call, in that order.
  // `**filed` goes through the pointer and then the Result, which holds a value because the error
  // case has returned above.
  auto closing = shell::on_blocking(cx.app->runtime(), [db, job, session, filed] {
    return place_and_close(*db, *job, session, **filed);
  });
  const bool on_canvas = co_await std::move(closing);
  // The reports come last, after both writes have been attempted.
  report_done(*cx.app, *job, on_canvas, **filed, std::move(done_provider), session);
}

}  // namespace lumenarch::workers
