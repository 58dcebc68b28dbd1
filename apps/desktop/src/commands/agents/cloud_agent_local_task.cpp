/*
 * Carries out the local image task a cloud agent run is waiting for and answers with the run as
 * refreshed afterwards. The run is refreshed and its pending task read; the input images are
 * gathered, an image is taken from the cache or made by the provider, and the result is uploaded
 * and reported. Results are cached under the task's call id, so a later attempt can send an
 * earlier image without running the tool again. The cache is cleared after the cloud has accepted
 * the completion, or when the task has expired. A failure to produce the image is reported to the
 * cloud, while one in gathering or sending is just returned.
 */
#include "commands/agents/cloud_agent_local_task.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cloud/agent_run.hpp"
#include "cloud/agent_run_refresh.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/provider.hpp"
#include "commands/agents/cloud_agent_runs.hpp"
#include "commands/frame_async.hpp"
#include "core/agent_runs/local_task.hpp"
#include "core/library/assets.hpp"
#include "core/library/paths.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "shell/async.hpp"
#include "shell/tool_limit.hpp"
#include "workers/generation_run.hpp"

namespace lumenarch::commands::cloud_agent {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace provider = codex::provider;
using core::agent_runs::LocalResult;
using core::agent_runs::LocalTask;
using records::CloudAgentRun;

namespace {

// Twenty minutes for a Codex task and ten for a Dreamina one; generate passes the value through
// shell::tool_limit before using it.
constexpr std::chrono::milliseconds kCodexLimit = std::chrono::seconds(1200);
constexpr std::chrono::milliseconds kDreaminaLimit = std::chrono::seconds(600);

struct Context {
  // Not owned, so the runtime must outlive the coroutines; the services below are kept alive by
  // their shared pointers.
  shell::Runtime* rt;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<core::settings::SettingsState> settings;
  std::shared_ptr<core::library::LibraryPaths> paths;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
  std::string run_id;
};
using Ctx = std::shared_ptr<const Context>;

// Borrows the pointer, so the caller must hold it until the await ends; the callers here are
// coroutines with a copy in their own frame.
asio::awaitable<Result<CloudAgentRun>> refreshed(const Ctx& c) {
  auto refreshing = cloud::agent_run::refresh_run(*c->rt, c->db, *c->cloud, *c->auth, c->run_id);
  co_return co_await std::move(refreshing);
}

// ---- Inputs ----------------------------------------------------------------

Result<stdfs::path> reference_file(db::DbState& db, const std::string& asset_id) {
  TRY_ASSIGN(std::optional<records::AssetRecord> asset, core::library::get_asset(db, asset_id));
  if (!asset) return fail(AppError::other("参考图不在素材库中"));
  std::error_code ec;
  // This form of exists gives false instead of throwing when the path cannot be examined, so that
  // case ends in the same message as a missing file.
  if (!asset->store_path || !stdfs::exists(*asset->store_path, ec))
    return fail(AppError::other(fmt::format("参考图 {} 的本地文件不存在", asset->name)));
  return stdfs::path(*asset->store_path);
}

asio::awaitable<Result<stdfs::path>> input_file(Ctx c, const CloudAgentRun& run, const json::Value& entry) {
  // An entry names either a reference image by index or an earlier artifact by id. With reference
  // ids a and b, an entry read as reference 1 gives the stored file of b. The count is passed in
  // because the result is used as an index below without another check.
  Result<core::agent_runs::TaskInput> input =
      core::agent_runs::read_task_input(entry, run.reference_asset_ids.size());
  if (!input) co_return fail(std::move(input).error());
  if (input->reference) {
    auto reading = shell::on_blocking(*c->rt, [db = c->db, id = run.reference_asset_ids[*input->reference]] {
      return reference_file(*db, id);
    });
    co_return co_await std::move(reading);
  }
  // Not a reference image, so the artifact is fetched and its local copy used as the input.
  auto downloading =
      cloud::agent_run::download_artifact(*c->rt, run, input->artifact_id, *c->paths, *c->cloud, *c->auth);
  Result<core::agent_runs::DownloadedArtifact> copy = co_await std::move(downloading);
  if (!copy) co_return fail(std::move(copy).error());
  co_return stdfs::path(copy->path);
}

// Gathers one file at a time, which keeps the order of the task's inputs. The first failure ends
// it, and a task without inputs gives an empty list.
asio::awaitable<Result<std::vector<stdfs::path>>> input_files(Ctx c, const CloudAgentRun& run, const LocalTask& task) {
  std::vector<stdfs::path> files;
  for (const json::Value& entry : task.inputs) {
    auto gathering = input_file(c, run, entry);
    Result<stdfs::path> file = co_await std::move(gathering);
    if (!file) co_return fail(std::move(file).error());
    files.push_back(std::move(*file));
  }
  co_return files;
}

// ---- Generation ------------------------------------------------------------

// Progress nobody shows: read and dropped until every sender is gone.
asio::awaitable<void> drain(shell::async::Receiver<provider::GenChunk> chunks) {
  for (;;) {
    auto receiving = chunks.recv();
    std::optional<provider::GenChunk> chunk = co_await std::move(receiving);
    if (!chunk) co_return;
  }
}

// The provider's image run under the task's time-out; when it expires the
// run is abandoned (its children end with it).
asio::awaitable<Result<provider::ImageRunOutput>> generate(provider::Provider& tool, provider::GenRequest req,
                                                           provider::ChunkSender progress, const LocalTask& task) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The clock starts here, before the provider's work is set up, and a wait for the Dreamina lock
  // is not counted because produce takes that lock earlier.
  asio::steady_timer deadline(ex, shell::tool_limit(task.codex() ? kCodexLimit : kDreaminaLimit));
  auto work = tool.generate_image(std::move(req), std::move(progress), std::nullopt);
  // With as_tuple a cancelled wait hands back its error code as a value instead of throwing, which
  // is what happens when the image run finishes first.
  auto timer_wait = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  // The side that finishes first cancels the other. Index 0 holds the provider's result, which may
  // itself be a failure, and index 1 means the time ran out.
  auto which = co_await (std::move(work) || std::move(timer_wait));
  if (which.index() == 1) co_return fail(AppError::other(fmt::format("{} 生成超时", task.provider)));
  co_return std::move(std::get<0>(which));
}

// Steps that run under the Dreamina lock for a Dreamina task: the provider,
// the generation, the output check and the cache.
asio::awaitable<Result<LocalResult>> generate_and_cache(Ctx c, const LocalTask& task,
                                                        std::vector<stdfs::path> images) {
  // Stays empty for a Codex task; the model version in the settings applies to Dreamina alone.
  std::optional<std::string> model;
  if (!task.codex()) model = c->settings->get().dreamina_model_version;
  Result<std::unique_ptr<provider::Provider>> tool = provider::resolve_provider(task.provider, *c->rt, model);
  if (!tool) co_return fail(std::move(tool).error());

  provider::GenRequest req;
  req.prompt = core::agent_runs::tool_prompt(task);
  req.images = std::move(images);
  req.ratio = task.ratio;
  auto channel = shell::async::make_channel<provider::GenChunk>();
  provider::ChunkSender progress = std::move(channel.first);
  // Started before the generation so that progress is read while the tool runs. This coroutine
  // keeps its own sender as well, so the reader cannot finish before this one does.
  shell::co_spawn_detached(*c->rt, drain(std::move(channel.second)));

  // The provider is lent by reference and stays owned by tool in this frame until the generation
  // ends.
  auto generating = generate(**tool, std::move(req), progress, task);
  Result<provider::ImageRunOutput> out = co_await std::move(generating);
  if (!out) co_return fail(std::move(out).error());

  // The task is captured by reference, which relies on this coroutine waiting for the job while
  // carry_out's frame owns the task.
  auto checking = shell::on_blocking(*c->rt, [c, &task, out = std::move(*out)]() -> Result<LocalResult> {
    TRY_ASSIGN(LocalResult result, core::agent_runs::read_tool_output(task.provider, out.images, out.download_dir));
    TRY(core::agent_runs::cache_result(c->paths->root, task.call_id, result));
    // Removed last, once the result is in memory and in the cache; if reading or caching fails,
    // the tool's folder is left in place.
    core::agent_runs::remove_tool_folder(out.download_dir);
    return result;
  });
  co_return co_await std::move(checking);
}

// The cached result of an earlier attempt, or a new one made by the tool.
asio::awaitable<Result<LocalResult>> produce(Ctx c, const LocalTask& task, std::vector<stdfs::path> images) {
  auto looking = shell::on_blocking(*c->rt, [c, id = task.call_id] {
    return core::agent_runs::take_cached_result(c->paths->root, id);
  });
  Result<std::optional<LocalResult>> cached = co_await std::move(looking);
  if (!cached) co_return fail(std::move(cached).error());
  // A cached image skips both the lock and the provider.
  if (*cached) co_return std::move(**cached);

  // One Dreamina generation at a time, shared with the generation jobs.
  shell::async::Permit::Guard held;
  // A Codex task leaves the guard empty and can run beside a Dreamina generation.
  if (!task.codex()) {
    auto acquiring = workers::dreamina_permit().acquire();
    held = co_await std::move(acquiring);
  }
  auto making = generate_and_cache(c, task, std::move(images));
  Result<LocalResult> made = co_await std::move(making);
  // Given up before the result is returned, so the upload that follows does not hold back the next
  // Dreamina generation.
  held.release();
  co_return made;
}

// ---- Reports ---------------------------------------------------------------

asio::awaitable<Status> send_result(Ctx c, const LocalTask& task, LocalResult result) {
  // Sending takes three calls in a fixed order: ask for an upload address, put the bytes there,
  // then report completion. A failure in one stops the rest, so completion is not reported for an
  // image that did not upload.
  auto preparing = cloud::agent_run::call_agent_run(
      *c->cloud, *c->auth, core::agent_runs::prepare_body(c->run_id, task, result.mime), "签发本地任务上传地址失败");
  Result<json::Value> prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared).error());
  const json::Value* url = prepared->is_object() ? prepared->find("uploadUrl") : nullptr;
  if (!url || !url->is_string()) co_return fail(AppError::cloud("本地任务上传地址缺失"));

  // Built before the upload because the next call moves the image bytes out of result.
  json::Value completion = core::agent_runs::complete_body(c->run_id, task, result);
  auto uploading = cloud::agent_run::put_signed_upload(*c->cloud, url->as_string(), result.mime,
                                                       std::move(result.bytes),
                                                       std::string(core::agent_runs::kLocalResultLabel));
  Status uploaded = co_await std::move(uploading);
  if (!uploaded) co_return fail(std::move(uploaded).error());

  auto completing =
      cloud::agent_run::call_agent_run(*c->cloud, *c->auth, std::move(completion), "回报本地任务结果失败");
  Result<json::Value> completed = co_await std::move(completing);
  if (!completed) co_return fail(std::move(completed).error());
  co_return Status{};
}

// The stage's failure goes to the cloud; neither that report nor the
// refresh after it changes what the command answers.
asio::awaitable<AppError> report_failure(Ctx c, const LocalTask& task, AppError error) {
  auto reporting = cloud::agent_run::call_agent_run(
      *c->cloud, *c->auth, core::agent_runs::fail_body(c->run_id, task, error), "回报本地任务失败");
  Result<json::Value> reported = co_await std::move(reporting);
  (void)reported;
  auto refreshing = refreshed(c);
  Result<CloudAgentRun> run = co_await std::move(refreshing);
  (void)run;
  co_return error;
}

// ---- The command -----------------------------------------------------------

asio::awaitable<Result<CloudAgentRun>> carry_out(Ctx c, CloudAgentRun run, LocalTask task) {
  // An expired task is dropped before any download or generation, together with its cached image,
  // and the cloud gets no failure report. The outcome of the cleanup is ignored, so the caller
  // reads the time-out.
  if (task.expired(base::time::now_instant())) {
    auto removing = shell::on_blocking(*c->rt, [c, id = task.call_id] {
      core::agent_runs::remove_cached_results(c->paths->root, id);
      return true;
    });
    (void)co_await std::move(removing);
    co_return fail(AppError::cloud("本地生图任务已超时"));
  }
  // The run and the task live in this frame for the whole command, which is why the steps below
  // can borrow them.
  auto gathering = input_files(c, run, task);
  Result<std::vector<stdfs::path>> images = co_await std::move(gathering);
  if (!images) co_return fail(std::move(images).error());

  auto producing = produce(c, task, std::move(*images));
  Result<LocalResult> result = co_await std::move(producing);
  // Covers the cache lookup, the provider and the output check; the error comes back unchanged
  // from the report and becomes the answer.
  if (!result) {
    auto reporting = report_failure(c, task, std::move(result).error());
    AppError error = co_await std::move(reporting);
    co_return fail(std::move(error));
  }

  auto sending = send_result(c, task, std::move(*result));
  Status sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent).error());

  // Reached after the completion report succeeds; a failed send returns above without clearing the
  // cache.
  auto removing = shell::on_blocking(*c->rt, [c, id = task.call_id] {
    core::agent_runs::remove_cached_results(c->paths->root, id);
    return true;
  });
  (void)co_await std::move(removing);
  // Refreshes again so that the answer shows the run after the cloud has taken the result.
  auto refreshing = refreshed(c);
  co_return co_await std::move(refreshing);
}

asio::awaitable<Result<CloudAgentRun>> execute(Ctx c) {
  auto refreshing = refreshed(c);
  Result<CloudAgentRun> run = co_await std::move(refreshing);
  if (!run) co_return run;
  const json::Value* pending = core::agent_runs::pending_local_task(*run);
  // No pending task is not an error: the command answers with the refreshed run.
  if (!pending) co_return run;
  // The task is read out before the run is moved below, since pending was obtained from that run.
  Result<LocalTask> task = core::agent_runs::read_local_task(*pending);
  if (!task) co_return fail(std::move(task).error());
  auto carrying = carry_out(c, std::move(*run), std::move(*task));
  co_return co_await std::move(carrying);
}

}  // namespace

void cloud_agent_execute_local_task(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RunIdArgs>());
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  auto c = std::make_shared<const Context>(Context{&f.app().runtime(), std::move(db), std::move(settings),
                                                   std::move(paths), std::move(cloud), std::move(auth),
                                                   std::move(a.run_id)});
  // The arguments and services have been resolved by now, so a missing one is answered before any
  // coroutine starts. The lambda gives execute its own share of the context.
  std::move(f).run_async([c]() { return execute(c); }, write_json);
}

}  // namespace lumenarch::commands::cloud_agent
