/*
 * Answers a command with the recent generation sessions, read from the database together with the
 * library's annotations folder. The limit is passed on as given, absent included, so no default is
 * set here.
 */
#include "commands/generation/recent_sessions.hpp"

#include <vector>

#include "commands/frame.hpp"
#include "core/library/generation_history.hpp"
#include "core/library/paths.hpp"
#include "core/library/recent_sessions.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::generation {

namespace lib = core::library;

const ArgsInfo& RecentGenSessionsArgs::args() {
  using A = RecentGenSessionsArgs;
  static const ArgsInfo info = args_info<A>({optional<&A::limit>("limit")});
  return info;
}

void recent_gen_sessions(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<lib::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<RecentGenSessionsArgs>());
  // The folder is worked out before the job starts, so the job carries that value and not the
  // paths object.
  std::move(f).run(
      [db, folder = lib::annotations_folder(paths->root), limit = a.limit] {
        return lib::recent_gen_sessions(*db, limit, folder);
      },
      write_json);
}

}  // namespace lumenarch::commands::generation
