#pragma once
// The draft a cloud extraction job answers, read into a profile draft that
// names only the assets of the cards it was made from, and the two saves of
// the cloud extractions.
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/visual_profile/records.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::visual_profile {

inline constexpr std::string_view kCloudModelExtractor = "cloud_model";
inline constexpr std::size_t kMaxCloudRules = 64;
inline constexpr std::size_t kMaxCloudThemes = 64;
inline constexpr std::size_t kMaxCloudConflicts = 32;
inline constexpr std::size_t kMaxCloudDirections = 3;

// Ids outside the cards are filtered out of every list. Rules left without a
// supporting asset are dropped unless `keep_unsupported`; every rule kept is
// checked, and the first that fails ends the reading.
Result<VisualProfileDraft> parse_cloud_draft(std::string_view draft_text, std::span<const VisualEvidenceCard> cards,
                                             std::string_view scope_key, bool keep_unsupported);

// Reads the draft of a folder's job and saves it under the folder's current
// name, all under the write pass and the lock it takes.
Result<VisualProfile> save_cloud_folder_draft(db::DbState& db, std::string_view folder_id,
                                              std::span<const VisualEvidenceCard> cards, std::string_view draft_text);

// Saves an asset-list draft as the next version of `source_key` and loads
// it, under the write pass and the lock it takes.
Result<VisualProfile> save_cloud_inputs_draft(db::DbState& db, std::string_view source_key, std::string_view name,
                                              const VisualProfileDraft& draft, std::string_view source_payload,
                                              std::int64_t source_count);

}  // namespace lumenarch::core::visual_profile
