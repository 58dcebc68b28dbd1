#include "commands/core/core.hpp"

#include <fmt/format.h>

#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "db/connection.hpp"
#include "db/probes.hpp"

namespace lumenarch::commands::app_core {

void ping(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<NameArgs>());
  std::move(f).answer(fmt::format("pong, {}", a.name));
}

void db_health(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("state"));
  std::move(f).run([db]() -> Result<std::string> {
    TRY_ASSIGN(std::int64_t tables, db::count_tables(*db));
    TRY_ASSIGN(bool fts5, db::fts5_enabled(*db));
    // A missing or unreadable queue counts as empty.
    std::int64_t queued = db::count_queued_tasks(*db).value_or(0);
    return fmt::format("tables={} | fts5={} | queued_tasks={}", tables, fts5, queued);
  });
}

void restart_app(shell::CommandCall call) {
  // Never answered: the process image is replaced.
  Frame f(std::move(call));
  f.app().restart();
}

}  // namespace lumenarch::commands::app_core
