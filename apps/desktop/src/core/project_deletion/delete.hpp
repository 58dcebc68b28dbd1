#pragma once
// Deleting a project together with the assets only it uses, under the
// digest the interface received with the deletion impact.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/projects/project_delete.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::project_deletion {

// The refusal of a confirmation that does not match the plan.
inline constexpr std::string_view kConfirmationChanged = "项目素材或文件已变化，请重新打开删除确认";

// Settles earlier deletions first, then holds the database lock from
// "BEGIN IMMEDIATE" through the staged deletion, so the confirmed plan is
// the state that is deleted.
Result<projects::ProjectDeleteResult> delete_exclusive(db::DbState& db, const std::filesystem::path& root,
                                                       std::string_view project_id,
                                                       const std::optional<std::string>& confirmation);

}  // namespace lumenarch::core::project_deletion
