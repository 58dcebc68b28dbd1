#include "commands/core/core.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/large_buffer.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "db/connection.hpp"
#include "db/probes.hpp"

namespace lumenarch::commands::app_core {

void ping(shell::CommandCall call) {
  // The name (of any length) is taken out of the call rather than copied;
  // the arguments are read as the frame reads them, with an empty text in
  // its place, so every answer stays what it is. The answer is written in
  // place: a name is held at most twice.
  std::optional<std::string> name;
  if (!call.bytes && call.args.is_object()) {
    json::Value* given = call.args.as_object().find("name");
    if (given != nullptr && given->is_string()) name = std::exchange(given->as_string(), std::string());
  }
  const json::CommandArgs args =
      call.bytes ? json::CommandArgs::bytes_payload(call.cmd) : json::CommandArgs(call.cmd, call.args);
  auto a = decode_args<NameArgs>(args);
  if (!a) return call.reply.err(a.error());
  if (name) a->name = std::move(*name);
  call.args = json::Value();
  std::string text;
  base::reserve_large(text, a->name.size() + 16);
  text.reserve(a->name.size() + 16);
  json::append_string(text, a->name);
  std::string().swap(a->name);
  text.insert(1, "pong, ");
  call.reply.ok_json(text);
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
