#include "commands/core/core.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/probes.hpp"
#include "json/command_args.hpp"
#include "shell/app.hpp"
#include "shell/state.hpp"

namespace lumenarch::commands {

void ping(shell::CommandCall call) {
  auto args = call.bytes ? json::CommandArgs::bytes_payload(call.cmd) : json::CommandArgs(call.cmd, call.args);
  auto name = args.required<std::string>("name");
  if (!name) return call.reply.err(name.error());
  json::Value answer(fmt::format("pong, {}", *name));
  call.reply.ok(answer);
}

void db_health(shell::CommandCall call) {
  auto run = [&]() -> Result<std::string> {
    TRY_ASSIGN(auto db, shell::require_state<db::DbState>(call, "state"));
    TRY_ASSIGN(std::int64_t tables, db::count_tables(*db));
    TRY_ASSIGN(bool fts5, db::fts5_enabled(*db));
    // A missing or unreadable queue counts as empty.
    std::int64_t queued = db::count_queued_tasks(*db).value_or(0);
    return fmt::format("tables={} | fts5={} | queued_tasks={}", tables, fts5, queued);
  };
  auto r = run();
  if (!r) return call.reply.err(r.error().display());
  call.reply.ok(json::Value(std::move(*r)));
}

void restart_app(shell::CommandCall call) {
  // Never answered: the process image is replaced.
  call.app->restart();
}

}  // namespace lumenarch::commands
