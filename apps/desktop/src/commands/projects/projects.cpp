// Project commands. Each runs its database and file work as one blocking job
// and announces the change before it answers.
#include "commands/projects/projects.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "commands/preset/onboarding_result.hpp"
#include "core/ingest/folder.hpp"
#include "core/library/paths.hpp"
#include "core/library/project_refresh.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/projects/active_project.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"
#include "workers/naming.hpp"

namespace lumenarch::commands::projects {

namespace fs = std::filesystem;
using records::AssetRecord;
using records::Project;

namespace {

constexpr std::string_view kBlankName = "未命名项目";

// "projects://changed", then "library://assets-changed".
struct EmitProjectsAndAssets {
  template <class T>
  void operator()(shell::App& app, const T&) const {
    app.emit(events::kProjectsChanged, json::Value(nullptr));
    app.emit(events::kAssetsChanged, json::Value(nullptr));
  }
};

// Carries a creation job's result to write_created; both creation commands use it.
struct Created {
  Project project;
  std::uint64_t count = 0;  // imported and members alike
};

// The one count fills both number arguments: a folder with 3 distinct assets passes 3 and 3, a
// blank project 0 and 0.
std::string write_created(const Created& c) { return preset::onboarding_result(c.project, c.count, c.count); }


// Turns an absent row into a not-found error. The creation commands use it to read back the row
// they inserted, the others to make sure the project exists.
Result<Project> read_created(db::DbState& db, const std::string& id) {
  TRY_ASSIGN(std::optional<Project> p, core::projects::get_project(db, id));
  if (!p) return fail(AppError::not_found(fmt::format("project {}", id)));
  return std::move(*p);
}

// One record per asset, the first met.
std::vector<AssetRecord> distinct_assets(std::vector<AssetRecord> assets) {
  std::unordered_set<std::string> seen;
  std::vector<AssetRecord> out;
  for (AssetRecord& a : assets) {
    // insert reports true only for an id not seen before, so ids a, b, a leave a, b in that order.
    // The set holds its own copy of the id, which makes moving the record out harmless.
    if (seen.insert(a.id).second) out.push_back(std::move(a));
  }
  return out;
}

// One naming task per imported asset; nothing waits for them.
void start_naming(shell::App& app, const std::shared_ptr<db::DbState>& db, const std::vector<AssetRecord>& assets) {
  for (const AssetRecord& a : assets) workers::naming::spawn_auto_name(app, db, a);
}

std::vector<std::string> ids_of(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const AssetRecord& a : assets) ids.push_back(a.id);
  return ids;
}

}  // namespace

void ProjectRefresh::to_json(json::Writer& w) const {
  w.begin_object();
  // The writer gets an unsigned number, so the count must be zero or more.
  w.field("added_count", static_cast<std::uint64_t>(added_count));
  w.end_object();
}

const ArgsInfo& CreateProjectArgs::args() {
  using A = CreateProjectArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::workspace_path>("workspacePath")});
  return info;
}

const ArgsInfo& ProjectIdArgs::args() {
  using A = ProjectIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& ProjectAssetsArgs::args() {
  using A = ProjectAssetsArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::project_id>("projectId"), required<&A::asset_ids>("assetIds")});
  return info;
}

void create_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CreateProjectArgs>());

  std::error_code ec;
  // Resolves symbolic links and relative parts, and fails when the path does not exist. Different
  // spellings of one folder thus yield the same workspace text.
  const fs::path folder = fs::canonical(fs::path(a.workspace_path), ec);
  if (ec) return f.fail(AppError::io_errno(ec.value()).display());
  // This overload answers false on an error too, so a folder that cannot be examined gets the same
  // message.
  if (!fs::is_directory(folder, ec)) return f.fail("workspace 必须是文件夹");
  const std::string own_name = folder.filename().native();
  // The folder's last component becomes the project name. The root "/" has none and is refused, as
  // are names that are blank or not valid UTF-8.
  if (own_name.empty() || !base::utf8::is_valid(own_name) || base::utf8::is_blank(own_name)) {
    return f.fail("无法从所选文件夹取得项目名");
  }
  // Only the last component was checked for UTF-8, so the full path is converted lossily for
  // storage. The import below works from folder itself, not from this text.
  const std::string workspace = base::utf8::from_lossy(folder.native());
  std::string id = base::ids::new_ulid_string();

  // Taken before run consumes the frame; the job needs it to start the naming tasks.
  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, folder, workspace, name = own_name, id = std::move(id)]() -> Result<Created> {
        // The order follows what each step needs: the canvas and the memberships refer to the
        // project id, and the memberships also need the ids of the imported assets. The first
        // failing TRY ends the job with its error.
        TRY(core::projects::insert_project(*db, id, name, workspace, workspace, "user"));
        TRY(core::project_canvas::ensure_canvas(*db, id));
        // Duplicates are dropped before the memberships, the naming and the count, so an asset met
        // twice is added, named and counted once.
        std::vector<AssetRecord> assets = distinct_assets(core::ingest::import_folder(*paths, *db, folder));
        TRY(core::projects::add_assets(*db, id, ids_of(assets)));
        start_naming(*app, db, assets);
        TRY_ASSIGN(Project project, read_created(*db, id));
        return Created{std::move(project), assets.size()};
      },
      write_created, EmitProjectsAndAssets{});
}

void create_blank_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<NameArgs>());
  // "  Demo " becomes "Demo", and a name of spaces alone falls back to the default name.
  std::string name(base::utf8::trim(a.name));
  if (name.empty()) name = kBlankName;
  std::string id = base::ids::new_ulid_string();
  std::move(f).run(
      [db, name = std::move(name), id = std::move(id)]() -> Result<Created> {
        // A blank project has no folder, so its path is empty. The next argument, which repeats
        // the workspace for a folder project, is built from the id and so differs for each blank
        // project.
        TRY(core::projects::insert_project(*db, id, name, "", fmt::format("blank:{}", id), "blank"));
        TRY(core::project_canvas::ensure_canvas(*db, id));
        TRY_ASSIGN(Project project, read_created(*db, id));
        // No assets are involved, so only the projects event follows.
        return Created{std::move(project), 0};
      },
      write_created, emit_after(events::kProjectsChanged));
}

void refresh_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectIdArgs>());
  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, a = std::move(a)]() -> Result<ProjectRefresh> {
        TRY_ASSIGN(Project project, read_created(*db, a.project_id));
        // Comes before any use of the path, since blank projects are stored with an empty one.
        if (project.kind != "user") return fail(AppError::other("该项目没有关联的本地文件夹，无法更新"));
        std::error_code ec;
        // Resolved again on each refresh, because the folder may have been moved or deleted since
        // the project was created.
        const fs::path folder = fs::canonical(fs::path(project.workspace_path), ec);
        if (ec) return fail(AppError::other(fmt::format("项目文件夹不存在或已被移动：{}", project.workspace_path)));
        const std::vector<fs::path> files = core::ingest::folder_image_files(folder);
        TRY_ASSIGN(core::library::ProjectRefreshResult r,
                   core::library::refresh_project_files(*db, *paths, project.id, files));
        // Naming covers the newly imported assets only. The answer counts new memberships, which
        // is a separate figure from the refresh result.
        start_naming(*app, db, r.imported);
        return ProjectRefresh{r.new_memberships};
      },
      write_json, EmitProjectsAndAssets{});
}

void list_projects(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // A plain read: it takes no arguments and emits no event, and the writer lambda puts the
  // projects into one JSON array.
  std::move(f).run([db]() { return core::projects::list_projects(*db); },
                   [](const std::vector<Project>& projects) {
                     std::string out;
                     json::Writer w(out);
                     Project::write_json_array(w, projects);
                     return out;
                   });
}

void add_assets_to_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectAssetsArgs>());
  // The ids are handed on as received, and both events follow because membership concerns projects
  // and assets alike.
  std::move(f).run([db, a = std::move(a)]() { return core::projects::add_assets(*db, a.project_id, a.asset_ids); },
                   write_json, EmitProjectsAndAssets{});
}

void remove_assets_from_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectAssetsArgs>());
  std::move(f).run([db, a = std::move(a)]() { return core::projects::remove_assets(*db, a.project_id, a.asset_ids); },
                   write_json, EmitProjectsAndAssets{});
}

void set_active_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto active, f.state<core::projects::ActiveProject>("active"));
  FRAME_TRY(f, auto a, f.args<ProjectScopeArgs>());
  std::move(f).run([db, active, a = std::move(a)]() -> Status {
    // A call without a project id clears the slot and touches no database row.
    if (!a.project_id) {
      core::projects::set_active_project_id(*active, std::nullopt);
      return {};
    }
    const std::string& id = *a.project_id;
    // The record itself is dropped; the call is there to fail for an unknown id before a canvas is
    // created for it.
    TRY(read_created(*db, id));
    TRY(core::project_canvas::ensure_canvas(*db, id));
    TRY(core::project_canvas::mark_project_opened(*db, id));
    // The slot changes only once every database step went through.
    core::projects::set_active_project_id(*active, id);
    return {};
  });
}

}  // namespace lumenarch::commands::projects
