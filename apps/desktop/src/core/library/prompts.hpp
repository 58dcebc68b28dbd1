#pragma once
// Writes of prompts, prompt-to-asset links and generation conversations.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::library {

// An absent kind is stored as NULL (the column default does not apply).
Status create_prompt(db::DbState& db, std::string_view id, const std::optional<std::string>& title,
                     std::string_view body, const std::optional<std::string>& kind,
                     const std::optional<std::string>& source_model);
// Links (or re-links with the new role) a prompt to an asset.
Status link_prompt(db::DbState& db, std::string_view asset_id, std::string_view prompt_id,
                   std::string_view role);
// Records that a provider session belongs to a conversation; a known session
// moves to the new conversation and keeps its first created_at.
Status upsert_generation_conversation(db::DbState& db, std::string_view session_id,
                                      std::string_view conversation_id);

}  // namespace lumenarch::core::library
