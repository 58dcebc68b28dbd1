// Tags: the manual tag editor (which also records classification examples),
// an asset's tags and the tag list with counts.
#include "commands/library/tags.hpp"

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame_async.hpp"
#include "core/classification/tags.hpp"
#include "core/library/paths.hpp"
#include "core/library/tags.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "workers/classification/run.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;
namespace asio = boost::asio;
namespace run = workers::classification;

namespace {

// Reads the current key first, then starts the run with it. The shared pointers are taken by
// value, so the coroutine frame keeps the states alive across both suspensions; app is only a
// reference and has to outlive the run's start.
asio::awaitable<Status> reclassify(shell::App& app, std::shared_ptr<run::LocalClassifier> classifier,
                                   std::shared_ptr<db::DbState> db, std::shared_ptr<lib::LibraryPaths> paths,
                                   std::shared_ptr<core::settings::SettingsState> settings) {
  auto keying = run::current_vexo_key(app.runtime(), std::move(settings));
  std::optional<std::string> key = co_await std::move(keying);
  // A missing key does not stop the start: the empty optional is passed on as it is. pending_only
  // is what keeps images already described out of the run, so turning it off would widen the
  // command.
  auto starting = run::start(app, std::move(classifier), std::move(db), std::move(paths),
                             run::RunOptions{.install = false, .tag_id = std::nullopt, .vexo_key = std::move(key),
                                             .pending_only = true});
  Status s = co_await std::move(starting);
  co_return s;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const ArgsInfo& SetAssetTagsArgs::args() {
  using A = SetAssetTagsArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_id>("assetId"), required<&A::names>("names"), required<&A::source>("source")});
  return info;
}

// Both filters may be absent; list_tags hands the empty optionals on unchanged.
const ArgsInfo& ListTagsArgs::args() {
  using A = ListTagsArgs;
  static const ArgsInfo info = args_info<A>({optional<&A::source>("source"), optional<&A::project_id>("projectId")});
  return info;
}

// The job owns its arguments and a share of the database state, since it can run after this
// function has returned. Unlike the two list commands it also passes an event hook, because it
// changes tags.
void set_asset_tags(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<SetAssetTagsArgs>());
  std::move(f).run(
      [db, a = std::move(a)] { return core::classification::set_asset_tags_manual(*db, a.asset_id, a.names, a.source); },
      write_json, emit_after(events::kAssetsChanged));
}

void list_asset_tags(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_asset_tags(*db, a.asset_id); });
}

void list_tags(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ListTagsArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_tags(*db, a.source, a.project_id); });
}

void reclassify_all(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto classifier, f.state<run::LocalClassifier>("classifier"));
  FRAME_TRY(f, auto paths, f.state<lib::LibraryPaths>("paths"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  // Taken before the frame is moved from. The lambda below is no coroutine itself: it passes its
  // captures as parameters, which reclassify copies into its own frame, so the coroutine does not
  // depend on the lambda's lifetime.
  shell::App& app = f.app();
  std::move(f).run_async([&app, classifier, db, paths, settings]() { return reclassify(app, classifier, db, paths, settings); });
}

}  // namespace lumenarch::commands::library
