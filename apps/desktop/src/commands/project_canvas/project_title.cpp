/*
 * Handles the title, the draft and the opening of a project. The title and draft commands go
 * through run_canvas with kWriteStatement, where the item commands use kWriteTransaction, and each
 * checks its text first. Opening uses the frame directly.
 */
#include "commands/project_canvas/project_title.hpp"

#include <utility>

#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "core/project_canvas/canvas_store.hpp"
#include "core/project_canvas/project_canvas.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;

namespace {

// Shared by both title commands, so an empty title is refused in the same way whether it was typed
// or taken from a prompt.
Status check_title(const ProjectTitleArgs& a) { return canvas::require_non_empty(a.title, "project title"); }

}  // namespace

void project_canvas_rename(shell::CommandCall call) {
  run_canvas<ProjectTitleArgs>(
      std::move(call), kWriteStatement,
      [](db::Connection& conn, const ProjectTitleArgs& a, std::int64_t now) {
        return canvas::rename_project(conn, a.project_id, a.title, now);
      },
      check_title);
}

void project_canvas_title_from_first_prompt(shell::CommandCall call) {
  run_canvas<ProjectTitleArgs>(
      std::move(call), kWriteStatement,
      [](db::Connection& conn, const ProjectTitleArgs& a, std::int64_t now) {
        return canvas::title_from_first_prompt(conn, a.project_id, a.title, now);
      },
      check_title);
}

void project_canvas_update_draft(shell::CommandCall call) {
  // The draft stays JSON text throughout: validated first, then handed on as it came.
  run_canvas<DraftArgs>(
      std::move(call), kWriteStatement,
      [](db::Connection& conn, const DraftArgs& a, std::int64_t now) {
        return canvas::update_draft(conn, a.project_id, a.draft_json, now);
      },
      [](const DraftArgs& a) { return canvas::validate_draft_json(a.draft_json); });
}

void project_canvas_touch(shell::CommandCall call) {
  // mark_project_opened takes its time, pass, lock and transaction itself.
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CanvasProjectArgs>());
  // The job owns its captures, the database handle and the moved arguments, so it refers to none
  // of this function's locals.
  std::move(f).run([db, a = std::move(a)]() { return canvas::mark_project_opened(*db, a.project_id); });
}

}  // namespace lumenarch::commands::project_canvas
