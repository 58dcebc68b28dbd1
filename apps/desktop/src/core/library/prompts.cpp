/*
 * Three single-statement writes to the library database, each taking the write pass before the
 * connection lock and returning early with the error of a step that fails.
 */
#include "core/library/prompts.hpp"

namespace lumenarch::core::library {

Status create_prompt(db::DbState& db, std::string_view id, const std::optional<std::string>& title,
                     std::string_view body, const std::optional<std::string>& kind,
                     const std::optional<std::string>& source_model) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // SQLite keeps 'now' fixed within one statement, so a new prompt starts with created_at equal to
  // updated_at, in whole Unix seconds.
  TRY(lock->execute(
      "INSERT INTO prompts (id, title, body, kind, source_model, created_at, updated_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, strftime('%s','now'), strftime('%s','now'))",
      id, title, body, kind, source_model));
  return {};
}

Status link_prompt(db::DbState& db, std::string_view asset_id, std::string_view prompt_id,
                   std::string_view role) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // On a key conflict REPLACE deletes the old row and inserts a new one, so columns not listed
  // here fall back to their defaults.
  TRY(lock->execute("INSERT OR REPLACE INTO asset_prompts (asset_id, prompt_id, role) VALUES (?1, ?2, ?3)",
                    asset_id, prompt_id, role));
  return {};
}

Status upsert_generation_conversation(db::DbState& db, std::string_view session_id,
                                      std::string_view conversation_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // The upsert edits the row in place: (s1, c1) then (s1, c2) leaves the one row (s1, c2), which
  // list_generation_group then groups under c2.
  TRY(lock->execute(
      "INSERT INTO generation_conversations (session_id, conversation_id) VALUES (?1, ?2) ON "
      "CONFLICT(session_id) DO UPDATE SET conversation_id=excluded.conversation_id",
      session_id, conversation_id));
  return {};
}

}  // namespace lumenarch::core::library
