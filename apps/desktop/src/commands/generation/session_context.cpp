/*
 * Builds a session's context from four separate reads, each filling one field on its own, so an
 * empty answer from one does not stop the next. The database lock taken for the outputs is held
 * only inside that helper and is released before the thread is looked up.
 */
#include "commands/generation/session_context.hpp"

#include "core/library/generation_history.hpp"
#include "core/library/generation_refs.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::generation {

namespace {

std::vector<std::string> previous_outputs(db::DbState& db, std::string_view session_id) {
  auto conn = db.lock();
  auto session = core::library::generation_history_for_session(conn.conn(), session_id, std::nullopt, std::nullopt);
  if (!session) return {};
  // Walks the turns from the back: with 3, 12 and 0 images, the first ten of the twelve are
  // returned.
  for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
    if (turn->images.empty()) continue;
    const std::size_t n = std::min(turn->images.size(), kMaxPreviousOutputs);
    return std::vector<std::string>(turn->images.begin(), turn->images.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return {};
}

}  // namespace

SessionContext session_context(db::DbState& db, std::string_view session_id) {
  SessionContext c;
  c.first_provider = core::library::session_provider(db, session_id, false);
  c.last_provider = core::library::session_provider(db, session_id, true);
  c.previous_outputs = previous_outputs(db, session_id);
  c.codex_thread = core::library::session_codex_thread(db, session_id);
  return c;
}

}  // namespace lumenarch::commands::generation
