#pragma once
// The visual-profile store: whole profiles loaded from and saved to their
// three tables, the rule replacement of a draft, the list and archiving.
// Its transactions begin deferred.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/visual_profile/records.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::core::visual_profile {

inline constexpr std::string_view kProfileMissingMessage = "视觉设定不存在";
inline constexpr std::string_view kNotDraftMessage = "只有草稿可以编辑规则";
inline constexpr std::string_view kTooManyRulesMessage = "规则数量超出上限（64）";
inline constexpr std::string_view kArchiveMissingMessage = "视觉规范不存在";
inline constexpr std::size_t kMaxDraftRules = 64;

// The whole profile, whatever its status; the caller holds the lock. A row
// that cannot be read is "视觉设定不存在"; malformed JSON columns read empty.
Result<VisualProfile> load_profile(db::Connection& conn, std::string_view profile_id);
// The same under the lock it takes.
Result<VisualProfile> load_profile_locked(db::DbState& db, std::string_view profile_id);

// Saves a draft as the next version of its source key and answers its id.
// The caller holds the write pass and the lock. Source links are written for
// the payload's assets that still exist.
Result<std::string> save_profile(db::Connection& conn, std::string_view source_key, std::string_view name,
                                 const VisualProfileDraft& draft, std::string_view source_payload,
                                 std::int64_t source_count, std::string_view extractor);

// Replaces every rule of a draft with `rules` (new ids, sent values) and
// answers the reloaded profile; all or nothing.
Result<VisualProfile> replace_draft_rules(db::DbState& db, std::string_view profile_id,
                                          std::span<const RuleEdit> rules);

// Profiles that are not archived, all or of one source key, grouped by
// source key, highest version first.
Result<std::vector<VisualProfileSummary>> list_profiles(db::DbState& db, const std::optional<std::string>& folder_id);

// Sets the status "archived", whatever it was.
Status archive_profile(db::DbState& db, std::string_view profile_id);

// The `assetId` of every card of a source payload (a bare card array or an
// object holding it under `cards`), in order with duplicates; empty when the
// payload or any card is malformed.
std::vector<std::string> payload_asset_ids(std::string_view source_payload);
// The `requirements` string of a parsed payload object; none otherwise.
std::optional<std::string> payload_requirements(const json::Value* payload);

}  // namespace lumenarch::core::visual_profile
