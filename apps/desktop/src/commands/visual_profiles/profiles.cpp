/*
 * Gives four store operations on visual profiles the same command shape: set the text that
 * prefixes a join error, read the database state and the arguments, then run one store call as the
 * frame's job. The store's result is handed back untouched, so rules about what may be read or
 * changed belong in the store.
 */
#include "commands/visual_profiles/profiles.hpp"

#include "commands/frame.hpp"
#include "core/visual_profile/store.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::visual_profiles {

namespace vp = core::visual_profile;

// Both ids may be absent; a missing folder id reaches the store as an empty optional, not as an
// empty string.
const ArgsInfo& ListProfilesArgs::args() {
  using A = ListProfilesArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::project_id>("projectId"), optional<&A::folder_id>("folderId")});
  return info;
}

const ArgsInfo& GetProfileArgs::args() {
  using A = GetProfileArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::project_id>("projectId"), required<&A::profile_id>("profileId")});
  return info;
}

const ArgsInfo& UpdateDraftArgs::args() {
  using A = UpdateDraftArgs;
  static const ArgsInfo info = args_info<A>({required<&A::profile_id>("profileId"), required<&A::rules>("rules")});
  return info;
}

// The confirm command reads its arguments through this record too, so a change here affects it as
// well as the delete.
const ArgsInfo& ProfileIdArgs::args() {
  using A = ProfileIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::profile_id>("profileId")});
  return info;
}

void visual_profile_list(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("读取视觉设定列表失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ListProfilesArgs>());
  std::move(f).run([db, a = std::move(a)] { return vp::list_profiles(*db, a.folder_id); });
}

void visual_profile_get(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("读取视觉设定失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<GetProfileArgs>());
  std::move(f).run([db, a = std::move(a)] { return vp::load_profile_locked(*db, a.profile_id); });
}

void visual_profile_update_draft(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("保存草稿编辑失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<UpdateDraftArgs>());
  // The edits go to the store as one list in a single call, not one by one.
  std::move(f).run([db, a = std::move(a)] { return vp::replace_draft_rules(*db, a.profile_id, a.rules); });
}

// The profile is archived, not erased. Keeping a validation image relies on this when it checks
// the profile id once, ahead of its import.
void visual_profile_delete(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("删除规范失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProfileIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return vp::archive_profile(*db, a.profile_id); });
}

}  // namespace lumenarch::commands::visual_profiles
