/*
 * Answers small yes-or-no and counting questions with single queries. Functions given a DbState
 * lock it themselves, and its mutex is not recursive, so a caller already holding the lock must
 * not use them; table_exists() takes the bare connection for that case, as the migration run
 * needs.
 */
#include "db/probes.hpp"

namespace lumenarch::db {

namespace {
Result<std::int64_t> count(Connection& c, std::string_view sql) {
  return c.query_row(sql, [](Row r) { return r.get_i64(0); });
}
}  // namespace

Result<bool> fts5_enabled(DbState& state) {
  auto lock = state.lock();
  TRY_ASSIGN(std::int64_t n,
             count(*lock, "SELECT COUNT(*) FROM pragma_compile_options WHERE compile_options = 'ENABLE_FTS5'"));
  return n > 0;
}

// EXISTS yields one row either way, so a missing table reads as false, not as a query without
// rows.
Result<bool> table_exists(Connection& conn, std::string_view name) {
  return conn.query_row(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
      [](Row r) { return r.get_bool(0); }, name);
}

Result<std::int64_t> count_tables(DbState& state) {
  auto lock = state.lock();
  // The library's tables only: structures kept for speed are this build's
  // own and come and go with it.
  return count(*lock, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT GLOB 'lumenarch_aux_*'");
}

Result<std::int64_t> count_queued_tasks(DbState& state) {
  auto lock = state.lock();
  return lock->query_row("SELECT COUNT(*) FROM task_queue WHERE status=?1",
                         [](Row r) { return r.get_i64(0); }, "queued");
}

}  // namespace lumenarch::db
