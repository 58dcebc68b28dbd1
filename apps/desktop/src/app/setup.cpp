#include "app/setup.hpp"

#include <sys/stat.h>

#include "app/deep_link.hpp"
#include "app/settings_secret.hpp"
#include "base/log.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "commands/capture/screenshot.hpp"
#include "commands/visual_profiles/validation.hpp"
#include "cloud/auth_reset.hpp"
#include "cloud/client.hpp"
#include "collect/ws_server.hpp"
#include "core/ingest/digests.hpp"
#include "core/tools/cli_credentials.hpp"
#include "core/agent_runs/artifacts.hpp"
#include "core/external/files.hpp"
#include "core/ingest/import_journal.hpp"
#include "core/layers/workspace_store.hpp"
#include "core/relocation/relocation.hpp"
#include "core/library/paths.hpp"
#include "core/library/search_prime.hpp"
#include "core/library/view.hpp"
#include "core/project_deletion/staging.hpp"
#include "core/projects/active_project.hpp"
#include "core/settings/settings.hpp"
#include "core/tools/tool_paths.hpp"
#include "db/connection.hpp"
#include "db/aux.hpp"
#include "db/migrate.hpp"
#include "db/probes.hpp"
#include "db/read_pool.hpp"
#include "db/write_gate.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/aux_fill.hpp"
#include "workers/classification/classifier.hpp"
#include "workers/classification/run.hpp"
#include "workers/startup_recovery.hpp"

namespace lumenarch::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log_targets::kApp;

// The folder named by library_root when it exists, else the app data folder.
fs::path library_root(const core::settings::AppSettings& s, const fs::path& app_data) {
  if (s.library_root) {
    std::error_code ec;
    if (fs::is_directory(*s.library_root, ec)) return fs::path(*s.library_root);
  }
  return app_data;
}

}  // namespace

Status setup(shell::App& app) { return setup_with(app, &handle_auth_deep_link); }

Status setup_with(shell::App& app, const LaunchArgHandler& hand_over) {
  // App data folder, from the shell's path service.
  TRY_ASSIGN(fs::path app_data, app.app_data_dir());
  // The library records paths under these folders as text.
  TRY(core::library::check_path_is_text(app_data, "应用数据目录"));
  // It holds the library and the tools' sign-ins: only this user may enter.
  TRY_ASSIGN(std::optional<mode_t> was, base::fs::make_private_dir(app_data));
  if (was) log::info(kTarget, "app data folder {} was open to others ({:04o}); narrowed to 0700", app_data.string(), *was);

  // A sign-in reset that an earlier --reset-install-auth run could not
  // finish is carried out before anything else is touched. A credential
  // store that cannot be reached now does not keep the program from
  // starting: the marker stays and the next start tries again.
  if (auto reset = cloud::auth::run_pending_auth_reset(app_data, app.platform().credentials()); !reset) {
    if (!reset.error().store_step) return fail(std::move(reset.error().error));
    log::warn(kTarget, "pending sign-in reset left for the next start: {}", reset.error().error.display());
  }

  // The tools' view of the same folder, then their private profiles.
  auto tool_data = core::tools::app_data_dir();
  if (!tool_data) return fail(AppError::other("应用数据目录不可用"));
  TRY(core::tools::prepare_profiles(*tool_data));

  // Settings; the API key lives in the credential store.
  auto secret = std::make_shared<CredentialSlot>(app.platform().credentials(), std::string(core::settings::kApiKeyAccount));
  TRY_ASSIGN(core::settings::AppSettings loaded, core::settings::load_settings(app_data, secret.get()));
  auto settings = std::make_shared<core::settings::SettingsState>(
      app_data / core::settings::kSettingsFile, std::move(loaded), secret);
  core::settings::AppSettings snapshot = settings->get();

  // The cloud client of the build's configuration, and the sign-in state
  // with its own copy of it.
  TRY_ASSIGN(cloud::client::CloudClient cloud_client, cloud::client::CloudClient::create(cloud::client::build_config()));
  auto cloud = std::make_shared<cloud::client::CloudClient>(cloud_client);
  auto auth = std::make_shared<cloud::auth::AuthClient>(std::move(cloud_client), app.platform().credentials());
  // The client lives as long as the app's state, which outlives every request.
  auth->on_session_lost([&app, client = auth.get()] {
    app.emit_json(events::kAuthChanged, json::to_json_string(cloud::auth::auth_snapshot(*client)));
  });

  // Library root and paths, allowed to the asset protocol.
  fs::path root = library_root(snapshot, app_data);
  TRY(core::library::check_path_is_text(root, "素材库目录"));
  TRY_ASSIGN(core::library::LibraryPaths paths_value, core::library::LibraryPaths::create(root));
  auto paths = std::make_shared<core::library::LibraryPaths>(std::move(paths_value));
  // Only the folders of media: the database, the settings and the pages'
  // own storage lie beside them and stay out of the pages' reach.
  for (const fs::path& media : {paths->images, paths->thumbnails, paths->root / core::layers::kLayersFolder,
                                paths->root / "annotations", paths->root / "external-previews",
                                paths->root / core::agent_runs::kArtifactCacheFolder,
                                paths->root / core::agent_runs::kLocalResultsFolder,
                                app_data / commands::visual_profiles::kValidationFolder})
    TRY(app.asset_scope().allow_directory(media));

  // Database at the latest schema, guarded by the library's write gate.
  auto gate = std::make_shared<db::WriteGate>();
  // An empty file opens as a new, empty library; a library lost to a failed
  // copy or a full disk looks just like that, so it is said.
  if (struct stat st {}; ::stat(paths->db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    log::warn(kTarget, "library database {} is an empty file; it starts as a new, empty library",
              paths->db_path.string());
  TRY_ASSIGN(db::DbHandle database, db::open_state(paths->db_path, gate));
  TRY(db::migrate(*database));
  db::enable_read_pool(database, paths->db_path, db::default_read_pool_size());
  // Structures kept for speed alone; without them the plain statements
  // answer. The full-text structure is the last change of the schema in a
  // run: a writer of another program that read the schema with it in never
  // sees the schema change under its virtual table.
  if (auto digests = core::ingest::digests::open_cache(*database); !digests) {
    log::warn(kTarget, "file digest cache not installed: {}", digests.error().display());
  }
  if (auto aux = db::aux::install(*database); !aux) {
    log::warn(kTarget, "auxiliary structures not installed: {}", aux.error().display());
  }
  // A filled index answers the first search as fast as any later one.
  core::library::prime_search(*database);

  // Files indexed outside the library, each allowed on its own.
  TRY_ASSIGN(std::vector<std::string> external_paths, core::external::list_external_store_paths(*database));
  for (const std::string& p : external_paths) TRY(app.asset_scope().allow_file(p));

  // Project deletions a previous run left staged are finished or undone.
  TRY(core::project_deletion::recover_pending(*database, paths->root));
  // Files of imports a previous run never finished go, before anything imports.
  TRY(core::ingest::recover_imports(*database, *paths));

  // A relocated library: paths still pointing into the app data folder are
  // repaired, and the library files a finished relocation left there go.
  if (!core::relocation::is_default_location(root, app_data)) {
    TRY_ASSIGN(std::int64_t repaired, core::relocation::repair_paths_after_relocation(*database, app_data, root));
    if (repaired > 0) log::info(kTarget, "repaired {} migrated library path records", repaired);
    (void)base::fs::create_dir_all(app_data);
    core::relocation::remove_default_location_files(*database, app_data, root);
  }

  if (log::enabled(log::Level::Info, kTarget)) {
    TRY_ASSIGN(bool fts5, db::fts5_enabled(*database));
    log::info(kTarget, "library at {} ; fts5_enabled={}", paths->root.string(), fts5);
  }

  // The extension's status, and no project active at start; then the
  // collector server, which goes on without its port when it cannot listen.
  auto status = std::make_shared<collect::CollectStatus>();
  auto active = std::make_shared<core::projects::ActiveProject>();
  collect::ws_server::serve(app, paths, database, status, active);
  // The local classifier, idle, with its model pack in the app data folder
  // the path service names now.
  TRY_ASSIGN(fs::path classifier_home, app.app_data_dir());
  app.state().manage(std::make_shared<workers::classification::LocalClassifier>(
      workers::classification::model_pack_dir(classifier_home)));
  // Its start-up task, which takes up pending work while automatic
  // processing is on; it first waits, so the states below are registered
  // before it looks.
  shell::spawn_task(app.runtime(), workers::classification::resume_on_startup(app, database, paths));

  // Shared state, in registration order. Registering a type twice keeps the
  // first object.
  app.state().manage(status);
  app.state().manage(active);
  app.state().manage(settings);
  // The screenshot state; the shortcuts register here too.
  commands::screenshot::register_shortcuts_at_startup(app);
  app.state().manage(cloud);
  app.state().manage(auth);
  app.state().manage(paths);
  app.state().manage(database);
  app.state().manage(gate);

  // Generation jobs the previous run left unfinished are taken up or
  // closed, and Dreamina tasks no job knows are looked for; neither is
  // awaited.
  workers::start_generation_workers(app);
  workers::start_aux_fill(app, database);
  // The whole library's orders made while the first page is drawn.
  app.runtime().spawn_blocking([database, hide = snapshot.hide_project_assets] {
    core::library::prime_view_orders(*database, hide);
  });

  // This launch's arguments, the program path first: a launch caused by a
  // sign-in callback URL completes the sign-in.
  for (const std::string& arg : app.launch_args())
    if (base::utf8::is_valid(arg)) hand_over(app, arg);
  return {};
}

}  // namespace lumenarch::app
