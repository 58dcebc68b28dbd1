#pragma once
// What deleting a project would do, for the interface to show before it
// asks: the project's counts, its running work and the deletion plan.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "core/project_deletion/plan.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::project_deletion {

struct DeleteImpact {
  DeletionPlan plan;
  std::int64_t project_asset_count = 0;
  std::int64_t thread_count = 0;
  std::int64_t node_count = 0;
  RunningWork running;
};

// Takes the lock for the counts and again for the plan, never across both
// and without a transaction. NotFound "project {id}" without a row.
Result<DeleteImpact> delete_impact(db::DbState& db, const std::filesystem::path& library_root,
                                   std::string_view project_id);

}  // namespace lumenarch::core::project_deletion
