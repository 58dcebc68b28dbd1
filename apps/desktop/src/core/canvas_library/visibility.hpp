#pragma once
// Whether an image placed on a project canvas also shows in the library grid.
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::canvas_library {

// Only a stored image with a visible node on the project's canvas, as a
// member of the project, can change; an external asset cannot be shown.
Status set_library_visibility(db::DbState& db, std::string_view project_id, std::string_view asset_id,
                              bool visible);

}  // namespace lumenarch::core::canvas_library
