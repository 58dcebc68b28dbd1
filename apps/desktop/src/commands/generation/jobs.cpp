// Job list, dismissal and cancellation. Each runs its database work as one
// blocking job; the cancel's row and canvas writes are best effort.
#include "commands/generation/jobs.hpp"

#include <optional>
#include <vector>

#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "core/generation/task_queue.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"
#include "workers/running_jobs.hpp"

namespace lumenarch::commands::generation {

namespace task_queue = core::task_queue;

namespace {

// Goes into both the canvas node and the event, so the two show the same state.
constexpr std::string_view kCancelled = "cancelled";

// What a cancel tells the interface: the canvas change, when the job has a
// prompt card to show it on.
struct Cancel {
  // Empty when nothing was stopped or when the job lacks the ids of a prompt card; no event goes
  // out then.
  std::optional<json::Value> changed;
};

struct EmitCanvasChange {
  void operator()(shell::App& app, const Cancel& c) const {
    if (c.changed) app.emit(events::kCreativeChanged, *c.changed);
  }
};

// A job that was stopped and one that was not running here both answer null, so the caller cannot
// tell them apart by the answer.
std::string write_null(const Cancel&) { return "null"; }

std::string write_entries(const std::vector<task_queue::GenJobListEntry>& entries) {
  std::string out;
  json::Writer w(out);
  w.write(entries);
  return out;
}

// The stop comes first, and the database is touched only if it took hold, so a job that this
// process does not run keeps its row as it is. The row is then read for the ids of the canvas
// node.
Cancel cancel_job(db::DbState& db, const std::string& job_id) {
  if (!workers::stop_job(workers::RunningJobs::global(), job_id)) return {};
  // The runner writes "cancelled" again when it notices the stop.
  (void)task_queue::mark_cancelled(db, job_id);
  auto row = task_queue::get(db, job_id);
  // Two layers: the read failed, or it found no row. Either way the job stays stopped and only the
  // canvas change is dropped.
  if (!row || !*row) return {};
  std::optional<task_queue::GenJob> job = task_queue::gen_job_from_row(**row);
  // The three optionals are dereferenced below, so this test must stay ahead of them. A job with a
  // project and a thread but no turn key is stopped and marked in its row, yet changes no canvas
  // node.
  if (!job || job->internal_agent || !job->project_id || !job->thread_id || !job->turn_key) return {};
  (void)core::project_canvas::set_prompt_node_status(db, *job->project_id, *job->thread_id, job->id, *job->turn_key,
                                                     kCancelled, job->submit_id);
  // Built even if the canvas write above failed, since that result is dropped.
  json::Object changed;
  changed.insert_or_assign("projectId", *job->project_id);
  changed.insert_or_assign("threadId", *job->thread_id);
  changed.insert_or_assign("jobId", job->id);
  changed.insert_or_assign("turnKey", *job->turn_key);
  changed.insert_or_assign("status", std::string(kCancelled));
  return Cancel{json::Value(std::move(changed))};
}

}  // namespace

const ArgsInfo& JobIdArgs::args() {
  using A = JobIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::job_id>("jobId")});
  return info;
}

void list_gen_jobs(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run(
      [db]() -> Result<std::vector<task_queue::GenJobListEntry>> {
        // A failed read returns here, so the interface gets an error and not an empty list.
        TRY_ASSIGN(std::vector<task_queue::TaskRow> rows, task_queue::list_active(*db));
        return task_queue::job_list_entries(rows);
      },
      write_entries);
}

void dismiss_gen_job(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<JobIdArgs>());
  std::move(f).run([db, a = std::move(a)]() { return task_queue::delete_finished(*db, a.job_id); });
}

void cancel_codex_create(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<JobIdArgs>());
  std::move(f).run([db, a = std::move(a)]() -> Result<Cancel> { return cancel_job(*db, a.job_id); }, write_null,
                   EmitCanvasChange{});
}

}  // namespace lumenarch::commands::generation
