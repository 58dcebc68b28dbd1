/*
 * Resumes waiting for a remote generation job and brings the local job to its end.
 * recover_cloud_job prepares the job with begin_recovery, registers the run and races the poll
 * against the registration's stop. A stop cancels the row unless a later run has taken over, a
 * failed poll goes to fail_recovery, and a download goes to finish_recovery.
 */
#include "workers/cloud_recovery.hpp"

#include <variant>

#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "workers/generation_progress.hpp"
#include "workers/running_jobs.hpp"

namespace lumenarch::workers {

namespace asio = boost::asio;
namespace cloud_gen = codex::lumenarch_cloud;

namespace {

// Forgets the job's failing polls when the poll ends, however it ends.
struct RetryScope {
  std::string job_id;
  // Being a destructor, this also covers a poll that ends by an exception.
  ~RetryScope() { core::generation::note_poll_retry(job_id, std::nullopt); }
};

asio::awaitable<Result<cloud_gen::Download>> poll(shell::App& app, std::string job_id,
                                                  std::shared_ptr<cloud::client::CloudClient> cloud,
                                                  std::shared_ptr<cloud::auth::AuthClient> auth,
                                                  std::string remote_id) {
  std::optional<std::string> url;
  // Stays empty when a client is missing or no function address results; both end with the same
  // not-configured error before anything is sent.
  if (cloud && auth) url = cloud::client::function_url(*cloud, cloud_gen::kFunction);
  if (!url) co_return fail(AppError::cloud(std::string(kNoCloud)));
  RetryScope scope{job_id};
  // Captured by reference into this frame, app outlives the polling because the poll is awaited
  // here.
  auto told = [&app, job_id](const cloud_gen::PollRetry& r) { report_poll_retry(app, job_id, r); };
  auto polling = cloud_gen::poll_generation_job(*cloud, *auth, std::move(*url), std::move(remote_id), told);
  co_return co_await std::move(polling);
}

}  // namespace

asio::awaitable<void> recover_cloud_job(JobPtr given, RecoveryContext cx, std::string provider_session) {
  shell::App& app = *cx.app;
  auto beginning = begin_recovery(cx, std::move(given), provider_session);
  const JobPtr job = co_await std::move(beginning);

  auto cloud = app.state().try_get<cloud::client::CloudClient>();
  auto auth = app.state().try_get<cloud::auth::AuthClient>();
  // Registered under the id of the job that begin_recovery returned, before the race starts, so a
  // stop can reach the poll from its first request.
  auto reg = std::make_shared<RunnerRegistration>(RunnerRegistration::start(RunningJobs::global(), job->id));
  auto racing = shell::async::race(poll(app, job->id, cloud, auth, provider_session), reg->stop());
  auto outcome = std::make_shared<shell::async::RaceResult<Result<cloud_gen::Download>>>(co_await std::move(racing));

  if (std::holds_alternative<shell::async::Stopped>(*outcome)) {
    // A run replaced by a later one leaves the row to its successor.
    if (!reg->replaced()) {
      auto cancelling = mark_cancelled_quietly(cx, job->id);
      co_await std::move(cancelling);
    }
    // Sent for a replaced run as well; only the cancelled mark is left out for it.
    emit_chunk_error(app, job->id, std::string(kCloudStopMessage));
    co_return;
  }
  // The poll has won, so the registration is closed before the files are handled, and a stop is no
  // longer raced from here on.
  reg->finish();
  Result<cloud_gen::Download>& got = std::get<0>(*outcome);
  if (!got) {
    auto failing = fail_recovery(cx, job, got.error().display(), provider_session);
    co_await std::move(failing);
    co_return;
  }
  auto finishing = finish_recovery(cx, job, job->provider, "lumenarch-cloud", std::move(provider_session),
                                   RecoveredFiles{std::move(got->paths), std::move(got->folder)});
  co_await std::move(finishing);
}

bool start_cloud_recovery(GenJob job, RecoveryContext cx, std::string provider_session) {
  // Taken before cx is moved into the coroutine, after which it must not be read.
  shell::Runtime& rt = cx.app->runtime();
  shell::TaskHandle task = shell::spawn_task(
      rt, recover_cloud_job(std::make_shared<const GenJob>(std::move(job)), std::move(cx), std::move(provider_session)));
  return !task.cancelled();
}

}  // namespace lumenarch::workers
