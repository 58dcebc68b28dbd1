/*
 * Runs the confirmation of one profile as a frame job: the database state and the profile id are
 * read first, then captured by the work, whose result is the answer.
 */
#include "commands/visual_profiles/confirm.hpp"

#include "commands/frame.hpp"
#include "commands/visual_profiles/profiles.hpp"
#include "core/visual_profile/confirm.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::visual_profiles {

void visual_profile_confirm(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("确认失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProfileIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return core::visual_profile::confirm_profile(*db, a.profile_id); });
}

}  // namespace lumenarch::commands::visual_profiles
