#include "core/projects/projects.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::projects {

Result<std::int64_t> add_assets(db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return add_assets(pass, db, project_id, asset_ids);
}

Result<std::int64_t> add_assets(const db::WritePass&, db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids) {
  auto conn = db.lock();
  TRY_ASSIGN(bool exists, conn->query_row("SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1)",
                                          [](db::Row r) { return r.get_bool(0); }, project_id));
  if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));

  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
  std::int64_t added = 0;
  for (const std::string& asset_id : asset_ids) {
    TRY_ASSIGN(std::int64_t n,
               conn->execute("INSERT OR IGNORE INTO project_assets (project_id, asset_id, created_at) "
                             "VALUES (?1, ?2, strftime('%s','now'))",
                             project_id, asset_id));
    added += n;
  }
  TRY(tx.commit());
  return added;
}

}  // namespace lumenarch::core::projects
