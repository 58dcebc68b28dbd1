/*
 * Moves a draft profile to confirmed. The rules are inspected and the status changed under one
 * write pass and lock, and the result is read back so the caller gets the stored status and time.
 */
#include "core/visual_profile/confirm.hpp"

#include <algorithm>

#include "core/visual_profile/store.hpp"

namespace lumenarch::core::visual_profile {

Result<VisualProfile> confirm_profile(db::DbState& db, std::string_view profile_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  db::Connection& conn = lock.conn();
  TRY_ASSIGN(VisualProfile profile, load_profile(conn, profile_id));
  // Only a marker at the very start of a value blocks confirmation.
  if (std::any_of(profile.rules.begin(), profile.rules.end(),
                  [](const VisualRule& r) { return r.value.starts_with(kAnnotationMarker); }))
    return fail(AppError::other(std::string(kAnnotationConflictMessage)));

  // The status test sits in the UPDATE itself, so a second confirmation changes no row and keeps
  // the first time.
  TRY_ASSIGN(std::int64_t changed,
             conn.execute("UPDATE project_visual_profiles SET status = 'confirmed', "
                          "confirmed_at = CAST(strftime('%s','now') AS INTEGER) WHERE id = ?1 AND status = 'draft'",
                          profile_id));
  if (changed == 1) return load_profile(conn, profile_id);

  // With no row changed, the count picks the message: 0 means the profile is missing, otherwise it
  // is no longer a draft.
  TRY_ASSIGN(std::int64_t count, conn.query_row("SELECT COUNT(*) FROM project_visual_profiles WHERE id = ?1",
                                                [](db::Row r) { return r.get_i64(0); }, profile_id));
  return fail(AppError::other(std::string(count == 0 ? kProfileMissingMessage : kAlreadySettledMessage)));
}

}  // namespace lumenarch::core::visual_profile
