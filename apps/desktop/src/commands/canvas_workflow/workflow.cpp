#include "commands/canvas_workflow/workflow.hpp"

#include "commands/canvas_workflow/document.hpp"
#include "commands/frame.hpp"
#include "core/canvas_workflow/store.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::canvas_workflow {

namespace store = core::canvas_workflow;

const ArgsInfo& WorkflowGetArgs::args() {
  using A = WorkflowGetArgs;
  static const ArgsInfo info = args_info<A>({required<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& WorkflowSaveArgs::args() {
  using A = WorkflowSaveArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::project_id>("projectId"), required<&A::revision>("revision"), required<&A::document>("document")});
  return info;
}

namespace {

// The two commands do their few statements in the command task itself,
// under the database lock, with no blocking task in between.
template <class T>
void settle(Frame& f, const Result<T>& r) {
  if (!r) return f.fail(r.error().display());
  std::move(f).answer(*r);
}

}  // namespace

void canvas_workflow_get(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<WorkflowGetArgs>());
  settle(f, store::get(*db, a.project_id));
}

void canvas_workflow_save(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<WorkflowSaveArgs>());
  // Checked before the lock is taken; a refused document never reaches the
  // revision comparison.
  auto assets = parse_document(a.document);
  if (!assets) return f.fail(assets.error().display());
  settle(f, store::save(*db, a.project_id, a.revision, *assets, json::to_string(a.document)));
}

}  // namespace lumenarch::commands::canvas_workflow
