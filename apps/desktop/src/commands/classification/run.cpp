/*
 * Starts a classification run as a coroutine on the runtime. The handler gathers four shared
 * states and the arguments, and start_run first awaits the key and then awaits run::start with it.
 * The Status that comes back is the command's answer, null on success.
 */
#include "commands/classification/run.hpp"

#include "commands/frame_async.hpp"
#include "core/library/paths.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "workers/classification/run.hpp"

namespace lumenarch::commands::classification {

namespace asio = boost::asio;
namespace run = workers::classification;

namespace {

// Parameters, not captures: the coroutine frame owns them.
asio::awaitable<Status> start_run(shell::App& app, std::shared_ptr<run::LocalClassifier> classifier,
                                  std::shared_ptr<db::DbState> db, std::shared_ptr<core::library::LibraryPaths> paths,
                                  std::shared_ptr<core::settings::SettingsState> settings, StartArgs a) {
  // Settings are needed for this step only, so ownership is handed over here.
  auto keying = run::current_vexo_key(app.runtime(), std::move(settings));
  std::optional<std::string> key = co_await std::move(keying);
  // An absent key is no failure at this point; the empty optional is passed on for run::start to
  // deal with.
  auto starting = run::start(app, std::move(classifier), std::move(db), std::move(paths),
                             run::RunOptions{a.install, std::move(a.tag_id), std::move(key), a.pending_only});
  Status s = co_await std::move(starting);
  co_return s;
}

}  // namespace

const ArgsInfo& StartArgs::args() {
  using A = StartArgs;
  static const ArgsInfo info = args_info<A>({required<&A::install>("install"), optional<&A::tag_id>("tagId"),
                                             required<&A::pending_only>("pendingOnly")});
  return info;
}

void local_classification_start(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto classifier, f.state<run::LocalClassifier>("classifier"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<StartArgs>());
  shell::App& app = f.app();
  // The lambda is not mutable, so its captures are copied into start_run's parameters and the
  // coroutine holds its own shared owners. Only app is held by reference, so it must outlive the
  // task.
  std::move(f).run_async([&app, classifier, db, paths, settings, a = std::move(a)]() {
    return start_run(app, classifier, db, paths, settings, a);
  });
}

}  // namespace lumenarch::commands::classification
