#pragma once
// The ordered migration list and its runner.

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::db {

inline constexpr int kLatestVersion = 36;

using MigrationHook = Status (*)(Connection&);

struct Migration {
  int number;               // 1-based position in the list
  std::string_view name;    // file stem, e.g. "011_merge_dhash_duplicates"
  std::string_view script;  // the embedded SQL
  MigrationHook hook;       // nullptr for most
};

// All migrations, in order.
std::span<const Migration> migration_list();

// Brings the database to kLatestVersion in one deferred transaction; holds the
// lock for the whole run.
Status migrate(DbState& state);

// Applies migrations up to `target` (1 ≤ target ≤ kLatestVersion) with the
// same guards and the same single transaction. For tests and tools that need
// a database at an intermediate version; the program itself calls migrate().
Status migrate_to(DbState& state, int target);

// Reads PRAGMA user_version as a signed integer.
Result<std::int64_t> user_version(Connection& conn);

namespace migrations {
// Hooks, run inside the migration transaction right after their script.
Status merge_dhash_duplicates(Connection& conn);     // migration 11
Status backfill_reference_counts(Connection& conn);  // migration 20
}  // namespace migrations

}  // namespace lumenarch::db
