#pragma once
// The backfill's memory across runs: one row per source and backfill
// version saying what became of it, and the cleanup that takes back what a
// failed projection left on the canvas.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::canvas_migrate {

inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDeleted = "deleted";
inline constexpr std::string_view kAlreadyProjected = "already projected before v2 ledger";

// The status of the source's row of this backfill version; none without a
// row or without a ledger table.
Result<std::optional<std::string>> ledger_status(db::DbState& db, std::string_view kind, std::string_view source_id);

// In one transaction: the source's nodes of the planned thread, its link and
// its stamps, and the thread itself once nothing links to it.
Status cleanup_failed_source(db::DbState& db, std::string_view kind, std::string_view source_id,
                             std::string_view thread_id, std::span<const std::string> node_keys);

struct LedgerEntry {
  std::string_view status;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> diagnostic;
};

// Writes the row (a later write keeps the first created_at) with the
// bounding box of the nodes that still exist as its region.
Status record_source(db::DbState& db, std::string_view kind, std::string_view source_id, const LedgerEntry& entry,
                     std::span<const std::string> node_ids);

}  // namespace lumenarch::core::canvas_migrate
