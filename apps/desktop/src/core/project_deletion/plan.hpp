#pragma once
// What deleting a project with its exclusive assets would do: the work still
// running for it, and the plan of assets and files, sealed by a digest that
// changes whenever anything the plan covers changes. Read-only; every
// function runs on a connection whose lock the caller holds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class Connection;
}

namespace lumenarch::core::project_deletion {

struct RunningWork {
  std::int64_t generation_count = 0;  // queued or running jobs, active workflow documents
  std::int64_t agent_count = 0;       // unfinished or not yet ingested agent runs
};

struct DeletionPlan {
  std::string confirmation;  // 64 lower-case hex characters
  std::uint64_t exclusive_asset_count = 0;
  std::uint64_t exclusive_file_count = 0;
  std::uint64_t preserved_shared_count = 0;
  std::uint64_t preserved_unsafe_count = 0;
  std::vector<std::string> exclusive_asset_ids;  // ascending
  std::vector<std::filesystem::path> files;      // resolved, component order, no duplicates
};

Result<RunningWork> count_running_work(db::Connection& conn, std::string_view project_id);

Result<DeletionPlan> plan_deletion(db::Connection& conn, const std::filesystem::path& library_root,
                                   std::string_view project_id);

// Members of the project.
Result<std::uint64_t> count_project_assets(db::Connection& conn, std::string_view project_id);

// The digest over a plan's lists and counts and its files' sizes and
// modification times; "path contains invalid UTF-8 characters" for a path
// that is not UTF-8, Io for a file whose status cannot be read.
Result<std::string> confirmation_digest(std::string_view project_id, const std::vector<std::string>& asset_ids,
                                        const std::vector<std::filesystem::path>& files, std::uint64_t shared,
                                        std::uint64_t unsafe);

}  // namespace lumenarch::core::project_deletion
