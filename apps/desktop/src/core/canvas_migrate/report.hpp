#pragma once
// The account a run-copy gives of itself: counts before and after, what
// became of each kind of source, and the differences the counts do not
// explain. Stored in the copy whatever it says; printed only when clean.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/canvas_migrate/preview.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::core::canvas_migrate {

// The rows of the seven tables a run reconciles.
struct TableCounts {
  std::int64_t assets = 0;
  std::int64_t projects = 0;
  std::int64_t threads = 0;
  std::int64_t nodes = 0;
  std::int64_t edges = 0;
  std::int64_t generation_links = 0;
  std::int64_t agent_links = 0;
  friend bool operator==(const TableCounts&, const TableCounts&) = default;
};

// Counts in a fixed order under the caller's lock; a missing table counts 0.
Result<TableCounts> count_tables(db::Connection& conn);

struct BackfillReport {
  std::string report_id;
  SourceKindSummary generation = {};
  SourceKindSummary agent = {};
  TableCounts before = {};
  TableCounts after = {};
  std::uint64_t deterministic_correlations = 0;
  std::uint64_t deterministic_merges = 0;
  std::vector<std::string> unexplained_differences = {};
  std::vector<std::string> failures = {};

  void to_json(json::Writer& w) const;
};

// The stored (compact) form.
Result<std::string> report_json(const BackfillReport& report);

// "done" rows of this backfill version whose source is not linked to the
// row's own thread. The caller holds the lock.
Result<std::int64_t> count_unlinked_done_sources(db::Connection& conn);

// Takes the after counts, checks them, stores the report row and answers
// the printed report, or the failure that names the stored report.
Result<std::string> reconcile(db::DbState& db, BackfillReport& report);

}  // namespace lumenarch::core::canvas_migrate
