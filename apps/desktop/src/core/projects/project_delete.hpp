#pragma once
// Deleting a project row with everything that hangs on it, leaving every
// asset and file in the library.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::json {
class Writer;
}
namespace lumenarch::db {
class DbState;
class WritePass;
}  // namespace lumenarch::db

namespace lumenarch::core::projects {

struct ProjectDeleteResult {
  std::vector<std::string> cleanup_pending;
  std::uint64_t removed_members = 0;
  std::uint64_t deleted_assets = 0;
  std::uint64_t preserved_shared = 0;
  std::uint64_t moved_assets = 0;
  std::vector<std::string> failed_moves;
  void to_json(json::Writer& w) const;
};

// The refusal while generation or agent work still runs for the project.
std::string running_work_message(std::int64_t generation_count, std::int64_t agent_count);

// The "keep" deletion: the row goes in one transaction and the schema takes
// memberships, canvas and threads with it. Unknown id: NotFound "project {id}".
Result<ProjectDeleteResult> delete_project(db::DbState& db, std::string_view project_id);
// The same inside a write that holds the pass already.
Result<ProjectDeleteResult> delete_project(const db::WritePass& held, db::DbState& db, std::string_view project_id);

}  // namespace lumenarch::core::projects
