/*
 * Checks that a profile exists and links validation images to it, in the same link table that
 * holds a profile's source assets, told apart by the role.
 */
#include "core/visual_profile/validation.hpp"

#include <string>

#include "core/visual_profile/store.hpp"

namespace lumenarch::core::visual_profile {

namespace {

Status exists(db::Connection& conn, std::string_view profile_id) {
  TRY_ASSIGN(std::int64_t count, conn.query_row("SELECT COUNT(*) FROM project_visual_profiles WHERE id = ?1",
                                                [](db::Row r) { return r.get_i64(0); }, profile_id));
  if (count == 0) return fail(AppError::other(std::string(kProfileMissingMessage)));
  return {};
}

}  // namespace

Status require_profile(db::DbState& db, std::string_view profile_id) {
  auto lock = db.lock();
  return exists(lock.conn(), profile_id);
}

Status add_validation_asset(db::DbState& db, std::string_view profile_id, std::string_view asset_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  db::Connection& conn = lock.conn();
  // Checked under the same lock as the insert, so an unknown profile gets its own message instead
  // of a database error.
  TRY(exists(conn, profile_id));
  // OR IGNORE passes over a repeated link but not a foreign key failure.
  TRY(conn.execute("INSERT OR IGNORE INTO visual_profile_assets (profile_id, asset_id, role) "
                   "VALUES (?1, ?2, 'validation')",
                   profile_id, asset_id));
  return {};
}

}  // namespace lumenarch::core::visual_profile
