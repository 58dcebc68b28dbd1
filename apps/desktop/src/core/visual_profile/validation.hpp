#pragma once
// The link of a kept validation image to its profile.
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::visual_profile {

// "视觉设定不存在" unless a profile of that id exists, whatever its status.
Status require_profile(db::DbState& db, std::string_view profile_id);

// Links the asset to the profile with the role 'validation' (once), under
// the write pass and the lock it takes.
Status add_validation_asset(db::DbState& db, std::string_view profile_id, std::string_view asset_id);

}  // namespace lumenarch::core::visual_profile
