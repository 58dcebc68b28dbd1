#pragma once
// The one writing command: backfills the canvases of a rehearsal copy,
// records every source in the ledger and reconciles the counts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/canvas_migrate/inventory.hpp"

namespace lumenarch::core::canvas_migrate {

// (created_at, source key) of every source, oldest first, ties by key.
std::vector<std::pair<std::int64_t, std::string>> source_order(const SourceInventory& inventory);

// The printed report, or the failure.
Result<std::string> run_copy(const std::filesystem::path& database);

}  // namespace lumenarch::core::canvas_migrate
