#pragma once
// Small questions about the database and the SQLite build.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::db {

// Whether the SQLite library was built with FTS5; takes the lock itself.
Result<bool> fts5_enabled(DbState& state);

// Whether a regular table of the main schema has exactly this name; the
// caller holds the lock.
Result<bool> table_exists(Connection& conn, std::string_view name);

// The statements behind the health summary, each taking the lock alone.
// Number of rows of type 'table' in sqlite_master.
Result<std::int64_t> count_tables(DbState& state);
// Number of task_queue rows with status 'queued'; fails when the table is
// missing (the caller decides what a failure means).
Result<std::int64_t> count_queued_tasks(DbState& state);

}  // namespace lumenarch::db
