/*
 * Drives one planned turn from the provider call to its final status. run_turn lets race_provider
 * run the provider against the job's stop signal; a result goes on to finish_success, which files
 * the assets, puts them on the canvas and sends Done, and settle then writes done, cancelled or
 * failed. Failures are gathered in one Status, so settle is the one place here that writes the
 * row's end. A turn replaced by a later one leaves before settle. References into the PlannedTurn
 * run through these steps, and run_turn's frame owns it.
 */
#include "workers/generation_run.hpp"

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/generation/task_queue.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "db/connection.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/generation_filing.hpp"
#include "workers/generation_progress.hpp"
#include "workers/running_jobs.hpp"

namespace lumenarch::workers {

namespace asio = boost::asio;
namespace provider = codex::provider;
using records::AssetRecord;

namespace {

constexpr std::string_view kLogTarget = log_targets::kGenerationCommands;

// Kind and text must both match; a Codex error with another message counts as a failure in settle.
bool is_cancelled(const AppError& e) { return e.kind() == AppError::Kind::Codex && e.message() == kCancelledMessage; }

// The provider's operation, after the Dreamina permit where it needs one;
// the permit goes back as soon as the call has ended.
asio::awaitable<Result<provider::ImageRunOutput>> provider_call(provider::Provider* p, provider::GenRequest req,
                                                                std::optional<records::VideoOptions> video,
                                                                provider::ChunkSender progress,
                                                                std::optional<std::string> resume) {
  shell::async::Permit::Guard held;
  // The wait for the permit is part of the raced operation, so a turn can be stopped while it is
  // still queued. For other providers the guard stays empty.
  if (uses_dreamina_permit(p->name())) held = co_await dreamina_permit().acquire();
  if (video) {
    auto op = p->generate_video(std::move(req), *video, std::move(progress), std::move(resume));
    Result<provider::ImageRunOutput> out = co_await std::move(op);
    held.release();
    co_return out;
  }
  auto op = p->generate_image(std::move(req), std::move(progress), std::move(resume));
  Result<provider::ImageRunOutput> out = co_await std::move(op);
  held.release();
  co_return out;
}

// What the provider run came to.
struct RunEnd {
  std::optional<Result<provider::ImageRunOutput>> ran;  // none: stopped
  // Means something only when ran is empty: a provider that finished first leaves it false.
  bool replaced = false;
};

asio::awaitable<RunEnd> race_provider(const PlannedTurn& turn, provider::Provider* p,
                                      const provider::ChunkSender& progress) {
  // Registered before the provider's operation is awaited, so a stop that arrives while it waits
  // or runs finds the job.
  RunnerRegistration reg = RunnerRegistration::start(RunningJobs::global(), turn.job.id);
  auto work = provider_call(p, turn.request, turn.video_options, progress, turn.resume);
  auto outcome = co_await shell::async::race(std::move(work), reg.stop());
  reg.finish();
  RunEnd end;
  // Index 0 is the provider's operation, the other the stop. A provider error also lands in index
  // 0, so ran then holds a failed Result and is not empty.
  if (auto* done = std::get_if<0>(&outcome)) end.ran.emplace(std::move(*done));
  else end.replaced = reg.replaced();
  co_return end;
}

GenerationFiling filing_of(shell::App& app, const std::shared_ptr<db::DbState>& db,
                           const std::shared_ptr<const core::library::LibraryPaths>& paths, const PlannedTurn& turn,
                           const std::string& provider_name, const provider::ImageRunOutput& out) {
  const core::generation::GenJob& job = turn.job;
  GenerationFiling f;
  f.app = &app;
  for (const auto& p : out.images) f.files.push_back(p.string());
  f.prompt = job.prompt;
  f.references = job.references;
  f.provider = provider_name;
  if (out.download_dir) f.download_folder = out.download_dir->string();
  f.applied_prompt = job.applied_prompt;
  f.prompt_raw = turn.prompt_raw;
  f.dimension_sources = turn.dimension_sources;
  // The request's own session wins; the provider's answer is used when the request named none.
  f.session = turn.request_session ? turn.request_session : out.session_id;
  f.conversation_id = job.conversation_id;
  f.submit_id = out.submit_id;
  f.project_id = job.project_id;
  f.visual_profile = job.visual_profile;
  if (provider_name == "codex-cli") f.codex_thread = out.session_id;
  f.thread_id = job.thread_id;
  f.job_id = job.id;
  f.turn_key = job.turn_key;
  f.db = db;
  f.paths = paths;
  return f;
}

// Filing, the output cards and the final Done message of a run that
// produced results.
asio::awaitable<Status> finish_success(shell::App& app, std::shared_ptr<db::DbState> db,
                                       std::shared_ptr<const core::library::LibraryPaths> paths,
                                       const PlannedTurn& turn, std::string provider_name,
                                       provider::ImageRunOutput out, provider::ChunkSender& progress) {
  const core::generation::GenJob& job = turn.job;
  GenerationFiling filing = filing_of(app, db, paths, turn, provider_name, out);
  const std::optional<std::string> session = filing.session;
  auto filed_op = file_generation_outputs(std::move(filing));
  Result<std::vector<AssetRecord>> filed = co_await std::move(filed_op);
  if (!filed) co_return fail(std::move(filed.error()));
  std::vector<AssetRecord> assets = std::move(*filed);

  if (job.project_id && job.thread_id && !job.internal_agent) {
    const std::string project = *job.project_id;
    const std::string thread = *job.thread_id;
    // A job without a turn key is still projected, with an empty key, whereas
    // update_creative_graph skips such a job.
    const std::string turn_key = job.turn_key.value_or(std::string());
    auto projected_op = shell::on_blocking(app.runtime(), [db, project, thread, id = job.id, turn_key, session,
                                                           &assets]() -> Status {
      TRY(core::project_canvas::project_generation_outputs(*db, project, thread, id, turn_key, session, assets));
      return {};
    });
    Status projected = co_await std::move(projected_op);
    // The assets are filed by now and stay so; a failed projection still makes the turn end as
    // failed, without a Done message.
    if (!projected) co_return fail(std::move(projected.error()));
    json::Value changed = creative_change(project, thread, job.id, turn_key, "done");
    json::Array ids;
    for (const auto& a : assets) ids.emplace_back(a.id);
    changed.as_object().insert_or_assign("assetIds", std::move(ids));
    app.emit(events::kCreativeChanged, changed);
  }

  provider::Done done;
  done.text = out.text;
  done.provider = provider_name;
  // Done lists the library's stored paths, not the provider's; an asset without one is left out,
  // so there can be fewer images than assets.
  for (const auto& a : assets)
    if (a.store_path) done.images.emplace_back(*a.store_path);
  done.session_id = session;
  done.elapsed_ms = out.elapsed_ms;
  bool sent = co_await progress.send(std::move(done));
  (void)sent;  // a closed channel is no failure
  co_return Status{};
}

// The final status, and the prompt card of a job that did not succeed.
void settle(shell::App& app, db::DbState& db, const core::generation::GenJob& job, const Status& outcome) {
  Status written = outcome ? core::task_queue::mark_done(db, job.id)
                   : is_cancelled(outcome.error()) ? core::task_queue::mark_cancelled(db, job.id)
                                                  : core::task_queue::mark_failed(db, job.id, outcome.error().display());
  if (!written) log::warn(kLogTarget, "gen: failed to settle task {}: {}", job.id, written.error().display());
  // On success finish_success has already dealt with the canvas; the card is written here for the
  // other two ends, even when the row could not be settled.
  if (outcome) return;
  update_creative_graph(app, db, job, is_cancelled(outcome.error()) ? "cancelled" : "failed", std::nullopt);
}

}  // namespace

shell::async::Permit& dreamina_permit() {
  static shell::async::Permit permit;
  return permit;
}

bool uses_dreamina_permit(std::string_view provider_name) {
  return core::generation::is_dreamina_provider(provider_name);
}

asio::awaitable<Result<std::string>> run_turn(shell::App& app, std::shared_ptr<db::DbState> db,
                                              std::shared_ptr<const core::library::LibraryPaths> paths,
                                              std::unique_ptr<PlannedTurn> turn_ptr,
                                              std::unique_ptr<provider::Provider> provider,
                                              provider::ChunkSender progress) {
  // turn_ptr is a parameter and so lives in this coroutine's frame, which keeps turn and the
  // references taken from it valid across each co_await.
  const PlannedTurn& turn = *turn_ptr;
  // Held in an optional so that reset() can drop this end of the channel at a chosen point, before
  // the status is written.
  std::optional<provider::ChunkSender> sender(std::move(progress));
  const std::string provider_name = provider->name();
  auto race_op = race_provider(turn, provider.get(), *sender);
  RunEnd end = co_await std::move(race_op);

  if (!end.ran && end.replaced) {
    // The later turn of this job owns its row and canvas now.
    sender.reset();
    co_return fail(AppError::codex(std::string(kCancelledMessage)));
  }

  Status outcome;
  if (!end.ran) {
    outcome = fail(AppError::codex(std::string(kCancelledMessage)));
  } else if (!*end.ran) {
    outcome = fail(std::move(end.ran->error()));
  } else {
    auto finish_op = finish_success(app, db, paths, turn, provider_name, std::move(**end.ran), *sender);
    outcome = co_await std::move(finish_op);
  }
  sender.reset();

  const core::generation::GenJob& job = turn.job;
  // The database work goes through on_blocking and is awaited, so the borrowed job and outcome are
  // still there; settle reads the outcome without consuming it, which leaves the error for the
  // answer below.
  auto settle_op = shell::on_blocking(app.runtime(), [&app, db, &job, &outcome]() {
    settle(app, *db, job, outcome);
    return true;
  });
  (void)co_await std::move(settle_op);
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return job.id;
}

}  // namespace lumenarch::workers
