/*
 * Carries out one run and turns its outcome into the final status. run_worker keeps the run's data
 * in its own coroutine frame and sends it down one of two paths, an installation or a
 * classification. Classification lists the candidates, prepares either a Vexo client or a local
 * model server, then judges the pictures in order, replacing a local server that died on the way.
 * The stop is polled between steps and a step that sees it may return plain success, so run_worker
 * asks the classifier itself whether the run was stopped before it looks at the outcome.
 */
#include "workers/classification/worker.hpp"

#include <fmt/format.h>
#include <optional>
#include <set>

#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/understand.hpp"
#include "core/classification/pack.hpp"
#include "core/classification/store.hpp"
#include "core/library/assets.hpp"
#include "core/library/paths.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/http.hpp"
#include "workers/classification/judge.hpp"
#include "workers/classification/pack.hpp"
#include "workers/classification/server.hpp"
#include "workers/classification/vexo.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cls = core::classification;

namespace {

// Put into download_total when prepare_server enters the downloading phase, so the progress has a
// total from its first event.
constexpr std::uint64_t kCudaDownloadSize = 645'382'170;
constexpr std::string_view kAssetRemoved = "素材已移除";
constexpr std::string_view kWaitingForVexo = "正在等待 Vexo 返回结果…";
// How often one run starts its model server again after it stopped.
constexpr std::uint32_t kMaxServerRestarts = 2;
// Shown in the loading phase while restart_server works.
constexpr std::string_view kServerRestarting = "本地模型已停止，正在重新启动";
// {} is why the server could not come back.
constexpr std::string_view kServerLost = "本地模型已停止运行：{}";

AppError text(std::string s) { return AppError::other(std::move(s)); }

// The run as its steps see it.
struct Run {
  shell::App& app;
  // Refers to the WorkerRun in run_worker's frame; a Run must therefore not outlive that
  // coroutine, which awaits each step to its end.
  WorkerRun& in;
  LocalClassifier& classifier;
  RunStop stop;
  // The device the run's server was started on, for starting it again.
  std::optional<cls::GpuDevice> device{};

  shell::Runtime& rt() { return app.runtime(); }
  // Changes the status under its lock, then emits a copy.
  template <class F>
  void update(F&& f) {
    emit_progress(app, classifier.update_status(std::forward<F>(f)));
  }
};

// The runtime spec is only tested here, so a machine without one fails before the installation
// begins.
asio::awaitable<Status> install_run(Run& r) {
  if (auto spec = cls::runtime_spec(); !spec) co_return fail(std::move(spec).error());
  auto installing = install_pack(r.rt(), r.classifier.model_dir(), r.stop, component_progress(r.app, r.classifier));
  Status s = co_await std::move(installing);
  co_return s;
}

// The text that explains a CPU fallback. It is empty for a found device, because a failed launch
// then supplies its own error as the reason, and for a stopped listing.
std::string device_reason(const DeviceListing& found) {
  switch (found.outcome) {
    case DeviceListing::Outcome::start_failed:
      return fmt::format("GPU 检测失败：{}", found.error);
    case DeviceListing::Outcome::timed_out:
      return "GPU 检测超时";
    case DeviceListing::Outcome::failed:
      return "GPU 驱动不可用";
    case DeviceListing::Outcome::no_cuda:
      return "未检测到可用的 CUDA GPU";
    case DeviceListing::Outcome::device:
    case DeviceListing::Outcome::stopped:
      break;
  }
  return {};
}

// The server of a local run, on a GPU when one answers; none when a stop
// ended the preparation.
asio::awaitable<Result<std::optional<LocalModelServer>>> prepare_server(Run& r) {
  const fs::path pack = r.classifier.model_dir();
  std::optional<std::string> supplement_error;
  // Without a CUDA runtime in the pack, a GPU is looked for first and the large component is
  // fetched only when one answers.
  if (!cls::cuda_runtime_spec(pack)) {
    auto probing = detect_nvidia_gpu(r.rt(), r.stop);
    if (co_await std::move(probing)) {
      r.update([](LocalClassificationStatus& s) {
        s.phase = "downloading";
        s.message = std::string(kCudaMessage);
        s.download_done = 0;
        s.download_total = kCudaDownloadSize;
      });
      auto supplementing = supplement_cuda_runtime(r.app, r.classifier, r.in.signal);
      Status supplemented = co_await std::move(supplementing);
      // A failed supplement does not end the run: the error is kept for the acceleration text and
      // the preparation goes on with what the pack holds.
      if (!supplemented) supplement_error = supplemented.error().display();
    }
  }
  // An empty optional inside a successful result means stopped, which keeps a stop apart from an
  // error for the caller.
  if (r.stop.requested()) co_return std::optional<LocalModelServer>();
  r.update([](LocalClassificationStatus& s) {
    s.phase = "loading";
    s.message = "正在加载本地模型";
  });
  // The check runs on the blocking pool with its own copy of the path, and an exception is turned
  // into an ordinary failure so that it ends the run with its text.
  auto verifying = shell::on_blocking(r.rt(), [pack]() -> Status {
    try {
      return cls::verify_model_files(pack);
    } catch (const std::exception& e) {
      return fail(text(e.what()));
    }
  });
  Status verified = co_await std::move(verifying);
  if (!verified) co_return fail(std::move(verified).error());
  if (r.stop.requested()) co_return std::optional<LocalModelServer>();

  std::optional<cls::GpuDevice> device;
  std::string reason = "未安装 NVIDIA CUDA 组件";
  // Asked again rather than remembered from above, since the supplement may just have added the
  // runtime.
  if (cls::cuda_runtime_spec(pack)) {
    auto listing = list_cuda_devices(r.rt(), pack, r.stop);
    DeviceListing found = co_await std::move(listing);
    device = found.device;
    reason = device_reason(found);
  }
  std::optional<LocalModelServer> server;
  // A GPU launch that fails is not fatal. Its error replaces the reason and the CPU launch below
  // gets its turn.
  if (device) {
    auto launching = launch_server(r.rt(), pack, device, r.stop);
    Result<LocalModelServer> launched = co_await std::move(launching);
    if (launched) {
      server.emplace(std::move(*launched));
      // Set only after a successful GPU launch, so restart_server does not try a device that never
      // worked in this run.
      r.device = device;
    } else {
      reason = launched.error().display();
    }
  }
  if (!server) {
    // A stop can also be what made the GPU launch fail; without this check a CPU server would be
    // launched for a run that is ending.
    if (r.stop.requested()) co_return std::optional<LocalModelServer>();
    auto launching = launch_server(r.rt(), pack, std::nullopt, r.stop);
    Result<LocalModelServer> launched = co_await std::move(launching);
    // With the CPU there is nothing left to fall back to, so this error ends the preparation. If a
    // stop caused it, run_worker still reports the run as stopped.
    if (!launched) co_return fail(std::move(launched).error());
    server.emplace(std::move(*launched));
    server->acceleration = fmt::format("CPU · {}，已回退 CPU", reason);
  }
  // A failed supplement takes precedence over the server's text, which without a CUDA runtime
  // would say only that the component is not installed.
  const std::string acceleration =
      supplement_error ? fmt::format("CPU · GPU 组件下载未完成，已回退 CPU：{}", *supplement_error)
                       : server->acceleration;
  r.update([&](LocalClassificationStatus& s) { s.acceleration = acceleration; });
  co_return server;
}

// Whether the run's server still serves: its process alive and its health
// check answered.
asio::awaitable<bool> server_answers(LocalModelServer& server) {
  // An exited process is reported at once, without spending the request's timeout on it.
  if (server.child.exit_status()) co_return false;
  net::HttpRequest health;
  health.url = server.base_url + "/health";
  // Bounds the wait for a hung server. One that does not answer within two seconds counts as gone,
  // and the caller then kills it.
  health.timeout = std::chrono::seconds(2);
  health.redirects = net::Redirects::none;
  health.max_body = 64 * 1024;
  auto asking = shell::http::send(server.client, std::move(health));
  net::HttpResult answer = co_await std::move(asking);
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

// The server started again the way the run first started it, through the
// same readiness checks.
asio::awaitable<Result<LocalModelServer>> restart_server(Run& r) {
  const fs::path pack = r.classifier.model_dir();
  // The GPU is tried again only if the run's server first started on it, and a failure falls
  // through to the CPU. After a stop the failed launch is returned as it is, because the caller
  // checks the stop before the result.
  if (r.device) {
    auto launching = launch_server(r.rt(), pack, r.device, r.stop);
    Result<LocalModelServer> launched = co_await std::move(launching);
    if (launched || r.stop.requested()) co_return launched;
  }
  auto launching = launch_server(r.rt(), pack, std::nullopt, r.stop);
  Result<LocalModelServer> launched = co_await std::move(launching);
  co_return launched;
}

// The cloud understanding of the shared clients, when both are registered.
std::unique_ptr<codex::understand::Understander> discovery_client(shell::App& app) {
  // Null when either client is missing; the judging tools then carry a null discovery pointer. The
  // understander gets its own copy of the cloud client but shares the auth client.
  auto cloud = app.state().try_get<cloud::client::CloudClient>();
  auto auth = app.state().try_get<cloud::auth::AuthClient>();
  if (!cloud || !auth) return nullptr;
  return std::make_unique<codex::understand::CloudUnderstander>(
      app.runtime(), std::make_shared<cloud::client::CloudClient>(*cloud), auth);
}

struct Listing {
  // Read before the candidates and handed to finish_job at the end, so a label job is finished
  // with the revision the run started from, not one that became current meanwhile.
  std::int64_t revision = 0;
  std::vector<std::string> candidates;
};

// Needs options.tag_id to be set, since it is dereferenced without a check; both callers test it
// first. The task holds its own reference to the database while it runs on the pool.
asio::awaitable<Status> finish_job(Run& r, std::int64_t revision) {
  auto finishing = shell::on_blocking(r.rt(), [db = r.in.db, tag = *r.in.options.tag_id, revision] {
    return cls::finish_label_job(*db, tag, revision);
  });
  Status s = co_await std::move(finishing);
  co_return s;
}

// Returns success for a stopped run and for one in which single pictures failed; those are counted
// in the status. An error means that the run as a whole could not go on.
asio::awaitable<Status> classification_run(Run& r) {
  const RunOptions& o = r.in.options;
  const bool vexo = o.vexo_key.has_value();
  std::optional<VexoClient> client;
  // The client is made first, so a blank key fails before the library is read.
  if (vexo) {
    auto made = make_vexo_client(*o.vexo_key);
    if (!made) co_return fail(std::move(made).error());
    client.emplace(std::move(*made));
  }
  const std::string model(vexo ? kVexoModelId : kLocalModelId);
  // A label job looks at its candidates whether or not pending_only is set.
  const bool pending = o.pending_only && !o.tag_id;
  auto reading = shell::on_blocking(r.rt(), [db = r.in.db, pending, model,
                                             unfinished = r.classifier.unfinished()]() -> Result<Listing> {
    Listing l;
    TRY_ASSIGN(l.revision, cls::current_revision(*db));
    TRY_ASSIGN(l.candidates, cls::candidate_assets(*db, pending, model));
    if (pending && !unfinished.empty()) {
      // What an earlier run failed or left counts as unjudged, whatever
      // older results it holds.
      std::set<std::string> take(l.candidates.begin(), l.candidates.end());
      take.insert(unfinished.begin(), unfinished.end());
      // Filtering the full candidate list keeps its order and drops unfinished ids that are no
      // longer candidates. With a and c pending, b unfinished and a full list of a, b, c, d, the
      // result is a, b, c.
      TRY_ASSIGN(std::vector<std::string> all, cls::candidate_assets(*db, false, model));
      l.candidates.clear();
      for (std::string& id : all)
        if (take.contains(id)) l.candidates.push_back(std::move(id));
    }
    return l;
  });
  Result<Listing> listing = co_await std::move(reading);
  if (!listing) co_return fail(std::move(listing).error());
  // A reference into listing, which stays in this frame until the run ends and must not be moved
  // from.
  const std::vector<std::string>& candidates = listing->candidates;
  r.update([&](LocalClassificationStatus& s) {
    s.total = candidates.size();
    s.message = vexo ? "正在准备 Vexo 图片判断" : "正在加载标签发现模型";
  });
  // Nothing to judge means no server start, but a label job must still be marked finished.
  if (candidates.empty()) {
    if (!o.tag_id) co_return Status{};
    auto finishing = finish_job(r, listing->revision);
    Status s = co_await std::move(finishing);
    co_return s;
  }

  std::optional<LocalModelServer> server;
  if (!vexo) {
    auto preparing = prepare_server(r);
    Result<std::optional<LocalModelServer>> prepared = co_await std::move(preparing);
    if (!prepared) co_return fail(std::move(prepared).error());
    if (!*prepared) co_return Status{};  // stopped
    server = std::move(*prepared);
  }

  const auto discovery = discovery_client(r.app);
  // The tools hold plain pointers to objects in this frame, so tools.server has to follow each
  // change of server below.
  JudgeTools tools{discovery.get(), server ? &*server : nullptr, client ? &*client : nullptr, nullptr};
  const bool full_pass = !o.tag_id && !o.pending_only;
  // Counts over the whole run, not per picture.
  std::uint32_t restarts = 0;
  std::optional<std::string> server_lost;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (r.stop.requested()) break;
    const std::string& id = candidates[i];
    auto looking = shell::on_blocking(r.rt(), [db = r.in.db, id] { return core::library::get_asset(*db, id); });
    Result<std::optional<records::AssetRecord>> asset = co_await std::move(looking);
    // A failed lookup and a missing asset are treated alike: the item shows the removed text, and
    // the picture still goes through judging so that it is counted.
    const bool present = asset && *asset;
    const ClassificationLabelItem item{id, present ? (*asset)->name : std::string(kAssetRemoved),
                                       present ? (*asset)->thumb_path : std::nullopt, i + 1};
    r.update([&](LocalClassificationStatus& s) {
      s.phase = "classifying";
      s.message = "正在识别素材";
      s.current_asset = item;
      // Starts each picture with no batches, so the closing message can tell whether a request was
      // recorded for it. A local run clears what an earlier Vexo run left.
      if (vexo)
        s.vexo_progress = VexoProgress{item, {}, std::string(kWaitingForVexo)};
      else
        s.vexo_progress.reset();
    });

    auto judging = judge_asset(r.rt(), *r.in.db, r.in.paths->root, r.stop, o.tag_id, id, tools, full_pass);
    Status judged = co_await std::move(judging);
    // A stop mid-image drops its result: neither done nor failed.
    if (r.stop.requested()) break;

    // Only a failed judgement makes the server suspect. If it still answers, the failure belongs
    // to the picture and the run moves on.
    if (!judged && server) {
      auto checking = server_answers(*server);
      if (!co_await std::move(checking)) {
        // The server went away under this picture: start it again and
        // judge the picture once more, or end the run with the reason.
        auto killing = server->kill_and_wait();
        (void)co_await std::move(killing);
        // The old server and the pointer to it go together, so nothing refers to it while the
        // restart is awaited.
        server.reset();
        tools.server = nullptr;
        // With a limit of 2, the first and second loss each lead to a restart and the third ends
        // the run.
        if (restarts >= kMaxServerRestarts) {
          server_lost = fmt::format("已重新启动 {} 次仍未恢复", restarts);
        } else {
          ++restarts;
          r.update([](LocalClassificationStatus& s) {
            s.phase = "loading";
            s.message = std::string(kServerRestarting);
          });
          auto restarting = restart_server(r);
          Result<LocalModelServer> again = co_await std::move(restarting);
          if (r.stop.requested()) break;
          if (again) {
            server.emplace(std::move(*again));
            tools.server = &*server;
            // Cancels the loop's increment so that the same picture is judged again. At i = 0 the
            // unsigned index wraps and the increment brings it back to 0.
            --i;
            continue;
          }
          server_lost = again.error().display();
        }
        // This picture and those after it are noted for a later pending run. With five candidates
        // and i = 2, the third to fifth are noted and done stays at 2.
        r.classifier.note_unfinished(std::vector<std::string>(candidates.begin() + static_cast<std::ptrdiff_t>(i),
                                                              candidates.end()));
        r.update([](LocalClassificationStatus& s) { s.current_asset.reset(); });
        break;
      }
    }
    // The noted ids feed the unfinished list that a pending run reads when it builds its
    // candidates.
    if (judged)
      r.classifier.note_judged(id);
    else
      r.classifier.note_unfinished({id});

    r.update([&](LocalClassificationStatus& s) {
      s.current_asset.reset();
      // Present only in a Vexo run. An empty batch list after a success means that no label needed
      // a request.
      if (s.vexo_progress) {
        if (!judged)
          s.vexo_progress->message = fmt::format("此图未写入结果：{}", judged.error().display());
        else if (!s.vexo_progress->batches.empty())
          s.vexo_progress->message = "此图处理完成";
        else
          s.vexo_progress->message = "此图处理完成；无启用的已有标签，本图未调用 Vexo";
      }
      // Counts failed pictures too: if the third picture fails, done becomes 3 and failed goes up
      // by one.
      s.done = i + 1;
      if (!judged) {
        ++s.failed;
        s.message = judged.error().display();
        s.last_error = s.message;
      }
    });
    if (judged) r.app.emit(events::kAssetsChanged, nullptr);
  }

  // Reached by each way out of the loop, so a stop also ends the server process. After a lost
  // server there is nothing left to kill.
  if (server) {
    auto killing = server->kill_and_wait();
    (void)co_await std::move(killing);
    server.reset();
  }
  // A stop takes precedence over a lost server, so the run then ends as stopped rather than
  // failed.
  if (server_lost && !r.stop.requested())
    co_return fail(text(fmt::format(fmt::runtime(kServerLost), *server_lost)));
  // A label job is finished only when the run was not stopped and no picture failed; otherwise it
  // is left unfinished.
  if (!r.stop.requested() && r.classifier.status().failed == 0 && o.tag_id) {
    auto finishing = finish_job(r, listing->revision);
    Status s = co_await std::move(finishing);
    co_return s;
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<void> run_worker(shell::App& app, WorkerRun run) {
  LocalClassifier& classifier = *run.classifier;
  // r refers to run and classifier in this frame, and run in turn holds the shared pointers that
  // keep the classifier, database and paths alive.
  Run r{app, run, classifier, RunStop{classifier, run.signal}};
  Status outcome;
  if (run.options.install) {
    auto installing = install_run(r);
    outcome = co_await std::move(installing);
  } else {
    auto classifying = classification_run(r);
    outcome = co_await std::move(classifying);
  }

  const bool install = run.options.install;
  // The busy flag and the final phase change in one update, so no status shows an idle worker
  // still in a working phase.
  r.update([&](LocalClassificationStatus& s) {
    s.busy = false;
    const bool stopped = classifier.stop_requested();
    // current_asset is cleared after each judged picture, so it is still set here only if the stop
    // came in the middle of one. This must come before the reset below.
    if (stopped && s.current_asset && s.vexo_progress) s.vexo_progress->message = "已停止；此图未完成的结果未写入";
    s.current_asset.reset();
    // Tested before the outcome, because a stop can surface as an error from the step it
    // interrupted.
    if (stopped) {
      s.phase = "stopped";
      s.message = "已停止，已完成的结果已保留";
    } else if (!outcome) {
      s.phase = "error";
      s.message = outcome.error().display();
    } else {
      s.phase = "complete";
      if (install)
        s.message = "本地模型已安装";
      else if (s.failed > 0)
        s.message = fmt::format("处理完成，{} 张未完成；可重试未识别素材", s.failed);
      else
        s.message = "处理完成";
    }
  });
  app.emit(events::kAssetsChanged, nullptr);
  // Given back last, after the final status is written, so this run cannot overwrite the status of
  // the next one that takes the permit.
  run.permit.release();
}

}  // namespace lumenarch::workers::classification
