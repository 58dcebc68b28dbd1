#include "db/migrate.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

#include "db/migration_scripts.hpp"
#include "db/probes.hpp"
#include "db/transaction.hpp"

namespace lumenarch::db {

namespace {

MigrationHook hook_for(int number) {
  switch (number) {
    case 11: return &migrations::merge_dhash_duplicates;
    case 20: return &migrations::backfill_reference_counts;
    default: return nullptr;
  }
}

// Built once, on the first call. A number without an embedded script still gets an entry, with
// empty text, so that index + 1 stays the migration number; run() refuses such an entry when it
// reaches it.
const std::array<Migration, kLatestVersion>& table() {
  static const std::array<Migration, kLatestVersion> list = [] {
    std::array<Migration, kLatestVersion> out{};
    for (int i = 0; i < kLatestVersion; ++i) {
      const EmbeddedScript* s = static_cast<std::size_t>(i) < kEmbeddedScriptCount ? &kEmbeddedScripts[i] : nullptr;
      out[static_cast<std::size_t>(i)] =
          Migration{i + 1, s ? s->name : std::string_view(), s ? s->sql : std::string_view(), hook_for(i + 1)};
    }
    return out;
  }();
  return list;
}

std::string describe_db_error(const AppError& e) {
  if (const DbError* d = e.db_error())
    return fmt::format("SQLite error code {} (extended code {}): {}", d->code, d->extended, d->message);
  return e.display();
}

Status run(DbState& state, int target) {
  // Held for the whole run: nothing else touches the schema meanwhile.
  DbLock lock = state.lock();
  Connection& conn = *lock;

  TRY_ASSIGN(std::int64_t stored, user_version(conn));
  // Versions 21 to 23 pass only with project_canvases present and creative_sessions absent. This
  // comes before the comparison with the target, so a database at 22 with both tables is refused
  // even when 22 is what was asked for.
  if (stored >= 21 && stored <= 23) {
    TRY_ASSIGN(bool sessions, table_exists(conn, "creative_sessions"));
    TRY_ASSIGN(bool canvases, table_exists(conn, "project_canvases"));
    if (sessions || !canvases)
      return fail(AppError::other(fmt::format(
          "检测到未发布的一画板一会话开发库 schema v{}；请丢弃该开发副本，并从 schema v20 的 SQLite Online Backup 重建项目画板库",
          stored)));
  }

  TRY_ASSIGN(std::int64_t again, user_version(conn));
  // A negative stored value reads as a huge count, i.e. from a newer build.
  const auto current = static_cast<std::uint64_t>(again);
  // Already there: no transaction is begun and nothing is written.
  if (current == static_cast<std::uint64_t>(target)) return {};
  // Tested before the target, so a database from a newer build is reported as such by migrate_to()
  // too. A stored -1 becomes 2^64 - 1 and ends here.
  if (current > static_cast<std::uint64_t>(kLatestVersion))
    return fail(AppError::migration(fmt::format(
        "database migration version {} is higher than the {} migrations this build supports", current,
        kLatestVersion)));
  // Reached only through migrate_to(), for instance with 30 stored and 20 requested; there is no
  // way back down.
  if (current > static_cast<std::uint64_t>(target))
    return fail(AppError::migration(
        fmt::format("database migration version {} is already past the requested version {}", current, target)));

  auto tx = Transaction::begin(conn, TxMode::Deferred);
  if (!tx) return fail(AppError::migration("could not begin the migration transaction: " + describe_db_error(tx.error())));

  const auto& list = table();
  // Stored 34 with target 36 runs 35 and 36, at indexes 34 and 35; a new database stores 0 and
  // starts with migration 1.
  for (int n = static_cast<int>(current) + 1; n <= target; ++n) {
    const Migration& m = list[static_cast<std::size_t>(n - 1)];
    if (m.script.empty())
      return fail(AppError::migration(fmt::format("migration {} has no embedded script", n)));
    if (Status st = conn.execute_batch(m.script); !st)
      return fail(AppError::migration(fmt::format("migration {} ({}) failed: {}; script:\n{}", n, m.name,
                                                  describe_db_error(st.error()), m.script)));
    if (m.hook) {
      if (Status st = m.hook(conn); !st)
        return fail(AppError::migration(
            fmt::format("migration {} ({}) hook failed: {}", n, m.name, describe_db_error(st.error()))));
    }
  }

  const std::string set_version = fmt::format("PRAGMA user_version = {}", target);
  if (Status st = conn.execute_batch(set_version); !st)
    return fail(AppError::migration(fmt::format("{} failed: {}", set_version, describe_db_error(st.error()))));
  if (Status st = tx->commit(); !st)
    return fail(AppError::migration("COMMIT of the migration run failed: " + describe_db_error(st.error())));
  return {};
}

}  // namespace

std::span<const Migration> migration_list() { return table(); }

Result<std::int64_t> user_version(Connection& conn) {
  return conn.query_row("PRAGMA user_version", [](Row r) { return r.get_i64(0); });
}

Status migrate(DbState& state) { return run(state, kLatestVersion); }

Status migrate_to(DbState& state, int target) {
  // Keeps the index n - 1 in run() inside the list.
  if (target < 1 || target > kLatestVersion)
    return fail(AppError::migration(fmt::format("no migration {} in a list of {}", target, kLatestVersion)));
  return run(state, target);
}

}  // namespace lumenarch::db
