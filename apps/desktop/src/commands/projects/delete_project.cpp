/*
 * Deletes a project in one of two modes, as a blocking job. The mode is checked before the job
 * starts. The job then calls one of two core functions with the same result type, so one writer
 * and one follow-up step serve both modes. The follow-up clears the active project if needed and
 * announces the change.
 */
#include "commands/projects/delete_project.hpp"

#include <memory>

#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "core/library/paths.hpp"
#include "core/project_deletion/delete.hpp"
#include "core/project_deletion/staging.hpp"
#include "core/projects/active_project.hpp"
#include "core/projects/project_delete.hpp"
#include "db/connection.hpp"
#include "db/write_gate.hpp"

namespace lumenarch::commands::projects {

namespace {

constexpr std::string_view kUnsupportedMode = "不支持的项目删除方式";

// Runs after the blocking work, away from the database lock: the active
// project goes only when it was the deleted one, then both events.
struct AfterDeletion {
  std::shared_ptr<core::projects::ActiveProject> active;
  std::string project_id;
  void operator()(shell::App& app, const core::projects::ProjectDeleteResult&) const {
    std::optional<std::string> current = core::projects::active_project_id(*active);
    // With project A deleted and B active, the slot stays on B; with an empty slot nothing is set.
    // The events below go out in either case.
    if (current && *current == project_id) core::projects::set_active_project_id(*active, std::nullopt);
    app.emit(events::kProjectsChanged, json::Value(nullptr));
    app.emit(events::kAssetsChanged, json::Value(nullptr));
  }
};

}  // namespace

const ArgsInfo& DeleteProjectArgs::args() {
  using A = DeleteProjectArgs;
  static const ArgsInfo info = args_info<A>({required<&A::project_id>("projectId"), required<&A::mode>("mode"),
                                             optional<&A::confirmation>("confirmation")});
  return info;
}

void delete_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto active, f.state<core::projects::ActiveProject>("active"));
  FRAME_TRY(f, auto a, f.args<DeleteProjectArgs>());
  const bool keep = a.mode == "keep";
  // Modes are compared exactly: "Keep" or an empty mode fails here, before any database work.
  if (!keep && a.mode != "delete_exclusive") return f.fail(std::string(kUnsupportedMode));

  // Copies the project id now, because the arguments are moved into the job below.
  AfterDeletion after{active, a.project_id};
  std::move(f).run(
      [paths, db, keep, a = std::move(a)]() -> Result<core::projects::ProjectDeleteResult> {
        if (!keep) return core::project_deletion::delete_exclusive(*db, paths->root, a.project_id, a.confirmation);
        // The pass is held until the job returns, so recovery and deletion both run under it.
        // delete_project takes it as an argument.
        TRY_ASSIGN(db::WritePass pass, db->write_pass());
        // Pending deletions are recovered first; if that fails, this project is not deleted.
        TRY(core::project_deletion::recover_pending(*db, paths->root));
        return core::projects::delete_project(pass, *db, a.project_id);
      },
      write_json, std::move(after));
}

}  // namespace lumenarch::commands::projects
