#include "commands/library/root.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "core/relocation/relocation.hpp"
#include "core/library/paths.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

const ArgsInfo& MigrateLibraryRootArgs::args() {
  static const ArgsInfo info =
      args_info<MigrateLibraryRootArgs>({required_path<&MigrateLibraryRootArgs::new_root>("newRoot")});
  return info;
}

void library_root(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  std::move(f).answer(base::utf8::from_lossy(paths->root.string()));
}

void migrate_library_root(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<MigrateLibraryRootArgs>());
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto settings, f.state<core::settings::SettingsState>("settings"));
  shell::App* app = &f.app();
  std::move(f).run(
      [=]() -> Status {
        // No write may land between the copy of the files and the copy of
        // the database, nor after the move, where the restart would drop it.
        TRY_ASSIGN(db::Closure gate, db->write_gate().close_for_relocation());
        auto sink = [app](const core::relocation::MigrateProgress& p) {
          app->emit(events::kMigrateProgress,
                    json::Object{{"stage", json::Value(p.stage)}, {"done", json::Value(p.done)},
                                 {"total", json::Value(p.total)}});
        };
        TRY_ASSIGN(std::string moved, core::relocation::relocate_library(*paths, a.new_root, *db, sink));
        TRY(settings->update([&](const core::settings::AppSettings& current) {
          core::settings::AppSettings next = current;
          next.library_root = moved;
          return next;
        }));
        gate.finish();
        // Only a move away from the default location leaves files there for
        // the next start to clean up; the record says this move finished.
        auto app_data = app->app_data_dir();
        if (app_data && base::fs::same_path(*app_data, paths->root)) {
          Status marked = core::relocation::write_relocation_marker(*app_data, paths->root, moved);
          if (!marked) {
            log::warn(log_targets::kLibraryRootCommands,
                      "the finished relocation could not be recorded, so the old library files stay: {}",
                      marked.error().display());
          }
        }
        return {};
      });
}

}  // namespace lumenarch::commands::library
