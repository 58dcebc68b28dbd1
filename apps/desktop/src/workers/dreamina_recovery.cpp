/*
 * Takes up a submitted image or video job again, queries its result and settles the row. A video
 * is registered under its job id and its query is raced against a stop, while an image is queried
 * with no registration. Both paths meet in settle, which files the result, fails the job, or
 * leaves an image job running when the error says it is still pending. The queries share one
 * permit.
 */
#include "workers/dreamina_recovery.hpp"

#include <variant>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "codex/jimeng.hpp"
#include "codex/jimeng_video.hpp"
#include "core/tools/tool_paths.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "workers/running_jobs.hpp"

namespace lumenarch::workers {

namespace asio = boost::asio;
namespace jimeng = codex::jimeng;
namespace jimeng_video = codex::jimeng_video;

namespace {

constexpr std::string_view kTarget = log_targets::kGenerationWorker;

asio::awaitable<Result<RecoveredFiles>> query(shell::Runtime& rt, bool video, std::string program,
                                              std::string submit_id) {
  // The same permit goes to image and video queries, so the two kinds share one gate.
  shell::async::Permit* gate = &dreamina_query_permit();
  if (video) {
    auto querying = jimeng_video::query_video_result(rt, std::move(program), std::move(submit_id), gate);
    Result<jimeng_video::VideoDownload> got = co_await std::move(querying);
    if (!got) co_return fail(std::move(got).error());
    co_return RecoveredFiles{std::move(got->videos), std::move(got->folder)};
  }
  // Unlike the video query, this one is given its pause and its number of attempts.
  auto querying = jimeng::query_result_images(rt, std::move(program), std::move(submit_id), jimeng::kQueryPause,
                                              jimeng::kQueryAttempts, gate);
  Result<jimeng::ImageDownload> got = co_await std::move(querying);
  if (!got) co_return fail(std::move(got).error());
  co_return RecoveredFiles{std::move(got->images), std::move(got->folder)};
}

// The end of a run whose query answered.
asio::awaitable<void> settle(RecoveryContext cx, JobPtr job, std::string provider_session,
                             std::shared_ptr<Result<RecoveredFiles>> got) {
  if (*got) {
    log::info(kTarget, "恢复续查成功：job={} 图={} 张", job->id, (*got)->files.size());
    auto finishing = finish_recovery(cx, job, "jimeng", "jimeng", std::move(provider_session), std::move(**got));
    co_await std::move(finishing);
    co_return;
  }
  const std::string text = got->error().display();
  log::info(kTarget, "恢复续查未完成：job={} err={}", job->id, text);
  // Only images can stay pending. A video whose error contains \"querying\" is still failed below,
  // while an image with the same text keeps its row.
  if (job->media != "video" && still_pending(text)) {
    // The row stays "running": the next start takes the job up again.
    emit_recover_polling(*cx.app, job->id, text);
    co_return;
  }
  auto failing = fail_recovery(cx, job, text, std::move(provider_session));
  co_await std::move(failing);
}

}  // namespace

shell::async::Permit& dreamina_query_permit() {
  // Created on first use and deliberately not destroyed, so a query that is still running at exit
  // does not touch a dead permit.
  static shell::async::Permit* permit = new shell::async::Permit();
  return *permit;
}

// Looks for fixed words anywhere in the displayed error, with case respected: \"still querying\"
// matches, \"Querying\" does not. A change in the wording of these errors would turn pending jobs
// into failed ones.
bool still_pending(std::string_view error_text) {
  for (std::string_view word : {"排队", "querying", "未下载到图片"})
    if (error_text.find(word) != std::string_view::npos) return true;
  return false;
}

asio::awaitable<void> recover_dreamina_job(JobPtr given, RunnerRegistration* stop, RecoveryContext cx,
                                           std::string provider_session) {
  shell::App& app = *cx.app;
  auto beginning = begin_recovery(cx, std::move(given), provider_session);
  const JobPtr job = co_await std::move(beginning);

  const auto found = core::tools::find_dreamina_binary();
  // The job's own submit id is preferred and the session is used only when there is none. The
  // session is copied here because settle still needs it later. Without a found binary the bare
  // program name is passed on.
  auto asking = query(app.runtime(), job->media == "video", found ? found->string() : std::string("dreamina"),
                      job->submit_id.value_or(provider_session));
  // A null registration means that nothing can stop this run, so the query is awaited directly.
  if (!stop) {
    auto got = std::make_shared<Result<RecoveredFiles>>(co_await std::move(asking));
    auto settling = settle(std::move(cx), job, std::move(provider_session), std::move(got));
    co_await std::move(settling);
    co_return;
  }

  auto racing = shell::async::race(std::move(asking), stop->stop());
  auto outcome = std::make_shared<shell::async::RaceResult<Result<RecoveredFiles>>>(co_await std::move(racing));
  if (std::holds_alternative<shell::async::Stopped>(*outcome)) {
    // A run replaced by a later one leaves the row and the card to it.
    if (!stop->replaced()) {
      auto cancelling = mark_cancelled_quietly(cx, job->id);
      co_await std::move(cancelling);
      // Skipped together with the row for a replaced run, since the later run owns both.
      auto updating = update_graph(cx, job, "cancelled", job->session_id);
      co_await std::move(updating);
    }
    emit_chunk_error(app, job->id, std::string(kDreaminaStopMessage));
    co_return;
  }
  // Closed before settling, so a stop that comes while the files are being stored no longer turns
  // the job into a cancelled one.
  stop->finish();
  auto got = std::make_shared<Result<RecoveredFiles>>(std::move(std::get<0>(*outcome)));
  auto settling = settle(std::move(cx), job, std::move(provider_session), std::move(got));
  co_await std::move(settling);
}

asio::awaitable<void> run_dreamina_recovery(JobPtr job, RecoveryContext cx, std::string provider_session) {
  if (job->media != "video") {
    auto running = recover_dreamina_job(job, nullptr, std::move(cx), std::move(provider_session));
    co_await std::move(running);
    co_return;
  }
  auto reg = std::make_shared<RunnerRegistration>(RunnerRegistration::start(RunningJobs::global(), job->id));
  // The callee gets a plain pointer; reg stays in this frame until the callee has been awaited.
  auto running = recover_dreamina_job(job, reg.get(), std::move(cx), std::move(provider_session));
  co_await std::move(running);
  // Closes the registration on the stopped path too, which returns before the finish inside
  // recover_dreamina_job. After a query that ended normally this is a second call.
  reg->finish();
}

bool start_dreamina_recovery(GenJob job, RecoveryContext cx, std::string provider_session) {
  // Read from cx before the next statement moves it away.
  shell::Runtime& rt = cx.app->runtime();
  shell::TaskHandle task = shell::spawn_task(rt, run_dreamina_recovery(std::make_shared<const GenJob>(std::move(job)),
                                                                       std::move(cx), std::move(provider_session)));
  // A handle that is already cancelled means that the runtime did not take the task.
  return !task.cancelled();
}

}  // namespace lumenarch::workers
