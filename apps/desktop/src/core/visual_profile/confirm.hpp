#pragma once
// Confirmation of a draft profile, refused while a rule still carries a
// source annotation the user has to review.

#include <string_view>

#include "base/error.hpp"
#include "core/visual_profile/records.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::visual_profile {

inline constexpr std::string_view kAnnotationMarker = "待核对的原图标注：";
inline constexpr std::string_view kAnnotationConflictMessage = "品牌标注存在冲突，请核对并微调后保存";
inline constexpr std::string_view kAlreadySettledMessage = "该视觉设定已确认或已归档";

// Moves a draft to "confirmed" and answers it reloaded; the rule test comes
// before the status test. Holds the write pass and the lock throughout.
Result<VisualProfile> confirm_profile(db::DbState& db, std::string_view profile_id);

}  // namespace lumenarch::core::visual_profile
