// The deletion impact: counts, running work and the plan's digest, read
// without a transaction; it changes nothing and announces nothing.
#include "commands/projects/delete_impact.hpp"

#include "commands/frame.hpp"
#include "commands/projects/projects.hpp"
#include "core/library/paths.hpp"
#include "core/project_deletion/impact.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::projects {

// The four plan counts and the confirmation go into the nested object; the project's own counts
// and the running work follow beside it. The keys are snake_case, unlike the camelCase argument
// keys.
void write_impact(json::Writer& w, const core::project_deletion::DeleteImpact& i) {
  w.begin_object();
  w.key("physical");
  w.begin_object();
  w.field("exclusive_asset_count", i.plan.exclusive_asset_count);
  w.field("exclusive_file_count", i.plan.exclusive_file_count);
  w.field("preserved_shared_count", i.plan.preserved_shared_count);
  w.field("preserved_unsafe_count", i.plan.preserved_unsafe_count);
  // delete_project accepts an optional argument of this name and passes it on to delete_exclusive.
  w.field("confirmation", i.plan.confirmation);
  w.end_object();
  w.field("project_asset_count", i.project_asset_count);
  w.field("thread_count", i.thread_count);
  w.field("node_count", i.node_count);
  // The running work is a struct of its own in the impact but is flattened here.
  w.field("running_generation_count", i.running.generation_count);
  w.field("running_agent_count", i.running.agent_count);
  w.end_object();
}

namespace {

std::string impact_text(const core::project_deletion::DeleteImpact& i) {
  std::string out;
  json::Writer w(out);
  write_impact(w, i);
  return out;
}

}  // namespace

void project_delete_impact(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectIdArgs>());
  // The job keeps the paths and database handles by value and reads the library root only when it
  // runs. impact_text then turns the result into the answer.
  std::move(f).run(
      [paths, db, a = std::move(a)]() { return core::project_deletion::delete_impact(*db, paths->root, a.project_id); },
      impact_text);
}

}  // namespace lumenarch::commands::projects
