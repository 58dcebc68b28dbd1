#pragma once
// Projects and their asset membership.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
class WritePass;
}  // namespace lumenarch::db

namespace lumenarch::core::projects {

// Makes the assets members of the project in one transaction; answers how
// many memberships are new (ids already members count 0). An unknown project
// is NotFound "project {id}"; any SQLite failure rolls the whole call back.
Result<std::int64_t> add_assets(db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids);
// The same inside a write that holds the pass already.
Result<std::int64_t> add_assets(const db::WritePass& held, db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids);

}  // namespace lumenarch::core::projects
