/*
 * Starts classification runs, on request or from a background loop. start refuses early or
 * publishes a busy status, hands permit, signal and options to a spawned worker and returns while
 * that worker still runs. resume_on_startup wakes once per period, looks for a label job or
 * pending images, goes through the same start, polls the shared status until busy clears and
 * switches automatic processing off after a failure. A set key optional, whatever it holds,
 * selects Vexo over the local model.
 */
#include "workers/classification/run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/build_kind.hpp"
#include "core/classification/pack.hpp"
#include "core/classification/store.hpp"
#include "core/library/paths.hpp"
#include "core/settings/settings.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "workers/classification/query.hpp"
#include "workers/classification/worker.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace cls = core::classification;
using namespace std::chrono_literals;

namespace {

AppError text(std::string_view s) { return AppError::other(std::string(s)); }

// Blocking: the pack and the label a start needs.
Status check_run(const LocalClassifier& classifier, db::DbState& db, bool pack_needed,
                 const std::optional<std::string>& tag_id) {
  if (pack_needed && !cls::model_files_ready(classifier.model_dir())) return fail(text(kNotInstalled));
  if (!tag_id) return {};
  TRY_ASSIGN(std::vector<records::LocalLabel> labels, cls::list_labels(db));
  const bool usable = std::any_of(labels.begin(), labels.end(), [&](const records::LocalLabel& l) {
    return l.id == *tag_id && l.enabled;
  });
  // A disabled label is refused just like one that is gone; a run without a label id never gets
  // here.
  if (!usable) return fail(text(kLabelUnavailable));
  return {};
}

// A status of its texts empty, records absent, counters 0 and booleans false.
const LocalClassificationStatus kBlankStatus{};

}  // namespace

std::chrono::milliseconds resume_period() {
  const char* p = std::getenv("LUMENARCH_TEST_CLASSIFIER_PERIOD_MS");
  if (!base::build_kind::test_run() || !p) return kResumePeriod;
  long long ms = 0;
  const auto [end, ec] = std::from_chars(p, p + std::strlen(p), ms);
  // The whole text must be a positive number: "200" counts, while "200ms", "0" or an overflowing
  // value falls back to the default. The override can only shorten the period.
  if (ec != std::errc() || *end != '\0' || ms <= 0) return kResumePeriod;
  return std::min(std::chrono::milliseconds(ms), kResumePeriod);
}

std::optional<std::string> vexo_key_of(const core::settings::AppSettings& settings) {
  if (!settings.vexo_image_classification_enabled) return std::nullopt;
  // Switched on without a stored key gives an empty string rather than nullopt, so callers testing
  // for a value still take the Vexo path.
  return settings.vexo_api_key.value_or(std::string());
}

asio::awaitable<std::optional<std::string>> current_vexo_key(shell::Runtime& rt,
                                                             std::shared_ptr<core::settings::SettingsState> settings) {
  if (!settings) co_return std::nullopt;
  auto reading = shell::on_blocking(rt, [settings] { return vexo_key_of(settings->get_with_secret()); });
  std::optional<std::string> key = co_await std::move(reading);
  co_return key;
}

asio::awaitable<Status> start(shell::App& app, std::shared_ptr<LocalClassifier> classifier,
                              std::shared_ptr<db::DbState> db, std::shared_ptr<core::library::LibraryPaths> paths,
                              RunOptions options) {
  // A wait before anything else: the worker is spawned from here, and a
  // task must not spawn one before its first wait.
  co_await shell::async::sleep(0ms);
  // An installation wins over a key: with both set, the run counts as local and needs a runtime
  // spec for this platform.
  const bool vexo_run = options.vexo_key && !options.install;
  if (!vexo_run) {
    if (auto spec = cls::runtime_spec(); !spec) co_return fail(std::move(spec).error());
  }
  // Held from here through the checks and then by the worker, so a competing start is turned away
  // in between.
  auto permit = classifier->try_acquire();
  if (!permit) co_return fail(text(kBusy));
  const bool pack_needed = !vexo_run && !options.install;
  auto checking = shell::on_blocking(app.runtime(), [classifier, db, pack_needed, tag = options.tag_id] {
    return check_run(*classifier, *db, pack_needed, tag);
  });
  Status checked = co_await std::move(checking);
  // A refusal drops the permit on the way out.
  if (!checked) co_return checked;

  // Reached only after the checks pass, so a refused start leaves the displayed status untouched.
  shell::async::StopReceiver signal = classifier->begin_run();
  LocalClassificationStatus fresh;
  fresh.busy = true;
  fresh.phase = options.install ? "downloading" : "loading";
  fresh.model = std::string(vexo_run ? kVexoModelId : kLocalModelId);
  // Busy has to be stored before this coroutine returns: resume_on_startup polls it right after
  // start and would otherwise take the run for finished.
  emit_progress(app, classifier->replace_status(std::move(fresh)));

  WorkerRun run{classifier, std::move(db), std::move(paths), std::move(*permit), std::move(signal), std::move(options)};
  shell::spawn_task(app.runtime(), run_worker(app, std::move(run)));
  co_return Status{};
}

asio::awaitable<void> resume_on_startup(shell::App& app, std::shared_ptr<db::DbState> db,
                                        std::shared_ptr<core::library::LibraryPaths> paths) {
  shell::Runtime& rt = app.runtime();
  for (;;) {
    co_await shell::async::sleep(resume_period());
    auto classifier = app.state().try_get<LocalClassifier>();
    if (!classifier) continue;
    auto reading = shell::on_blocking(rt, [db] { return cls::is_enabled(*db); });
    Result<bool> enabled = co_await std::move(reading);
    if (!enabled || !*enabled) continue;

    auto keying = current_vexo_key(rt, app.state().try_get<core::settings::SettingsState>());
    std::optional<std::string> key = co_await std::move(keying);
    const std::string model(key ? kVexoModelId : kLocalModelId);
    // Work, if any: the oldest label job of an enabled label, else the
    // pending images (none: outer none); the inner none means all labels.
    auto finding = shell::on_blocking(
        rt, [db, classifier, vexo = key.has_value(), model]() -> std::optional<std::optional<std::string>> {
          if (!vexo && !cls::model_files_ready(classifier->model_dir())) return std::nullopt;
          auto job = cls::next_label_job(*db);
          // A job lookup that fails or finds nothing falls through to the pending images.
          if (job && *job) return *job;
          auto pending = cls::candidate_assets(*db, true, model);
          if (!pending || pending->empty()) return std::nullopt;
          // Must stay a typed empty optional: returning std::nullopt here would empty the outer
          // one and mean no work.
          return std::optional<std::string>();
        });
    std::optional<std::optional<std::string>> work = co_await std::move(finding);
    if (!work) continue;

    RunOptions options{.install = false, .tag_id = *work, .vexo_key = key, .pending_only = true};
    auto starting = start(app, classifier, db, paths, std::move(options));
    Status started = co_await std::move(starting);
    // A refusal, such as a run already in progress, is no failure: the switch stays on and the
    // next period tries again.
    if (!started) continue;

    while (classifier->status().busy) co_await shell::async::sleep(1s);
    const LocalClassificationStatus ended = classifier->status();
    // One failed image is enough to pause, even if all others succeeded.
    if (ended.failed == 0 && ended.phase != "error") continue;
    auto pausing = shell::on_blocking(rt, [db] { return cls::set_enabled(*db, false); });
    (void)co_await std::move(pausing);
    emit_progress(app, classifier->update_status([](LocalClassificationStatus& s) { s.message += kAutoPaused; }));
    // Queried again because the status sent just before does not take its enabled field from the
    // switch changed above.
    auto querying = shell::on_blocking(rt, [db, classifier] { return status_query(*classifier, *db); });
    Result<LocalClassificationStatus> now = co_await std::move(querying);
    emit_progress(app, now ? *now : kBlankStatus);
  }
}

}  // namespace lumenarch::workers::classification
