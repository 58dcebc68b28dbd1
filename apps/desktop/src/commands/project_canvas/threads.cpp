/*
 * Creates, archives and restores creative threads, each in one write transaction started by
 * run_canvas. The lambdas forward the arguments and the supplied time to the canvas core.
 */
#include "commands/project_canvas/threads.hpp"

#include <utility>

#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_frame.hpp"
#include "core/project_canvas/canvas_store.hpp"

namespace lumenarch::commands::project_canvas {

namespace canvas = core::project_canvas;
using NewThreadArgs = ValueArgs<records::NewCreativeThread>;

void project_thread_create(shell::CommandCall call) {
  // The values are checked before the lock, so create_thread runs only for a thread that passed
  // check_new_thread.
  run_canvas<NewThreadArgs>(
      std::move(call), kWriteTransaction,
      [](db::Connection& conn, const NewThreadArgs& a, std::int64_t now) {
        return canvas::create_thread(conn, a.value, now);
      },
      [](const NewThreadArgs& a) { return canvas::check_new_thread(a.value); });
}

void project_thread_archive(shell::CommandCall call) {
  // Archiving and restoring take the same arguments and differ only in the core function called.
  // Neither has an early check, so an unknown thread id is a matter for that function.
  run_canvas<ThreadIdArgs>(std::move(call), kWriteTransaction,
                           [](db::Connection& conn, const ThreadIdArgs& a, std::int64_t now) {
                             return canvas::archive_thread(conn, a.thread_id, now);
                           });
}

void project_thread_restore(shell::CommandCall call) {
  run_canvas<ThreadIdArgs>(std::move(call), kWriteTransaction,
                           [](db::Connection& conn, const ThreadIdArgs& a, std::int64_t now) {
                             return canvas::restore_thread(conn, a.thread_id, now);
                           });
}

}  // namespace lumenarch::commands::project_canvas
