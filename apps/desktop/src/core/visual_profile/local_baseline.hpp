#pragma once
// The local baseline extractor: a draft profile counted from the structured
// captions of one ordinary folder, without a model and without the network.

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "core/visual_profile/records.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::visual_profile {

inline constexpr std::string_view kLocalBaselineExtractor = "local_baseline";
inline constexpr std::size_t kMinUsableBaselineCards = 5;

// The counted draft of a folder's cards (usable or not; only usable ones
// are counted, all of them are hashed). Rule ids are fresh.
VisualProfileDraft local_baseline_draft(std::string_view folder_id, std::span<const VisualEvidenceCard> cards);

// Extracts, saves and reloads a new draft of the folder, holding the write
// pass and the lock from the folder check to the reload.
Result<VisualProfile> extract_local_baseline(db::DbState& db, std::string_view folder_id);

}  // namespace lumenarch::core::visual_profile
