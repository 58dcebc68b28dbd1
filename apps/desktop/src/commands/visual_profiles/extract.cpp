/*
 * Reads the database state and a folder id from the command, then runs the local baseline
 * extraction on them as the frame's job. The optional project id is parsed but not handed on.
 */
#include "commands/visual_profiles/extract.hpp"

#include "commands/frame.hpp"
#include "core/visual_profile/local_baseline.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::visual_profiles {

const ArgsInfo& ExtractArgs::args() {
  using A = ExtractArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::project_id>("projectId"), required<&A::folder_id>("folderId")});
  return info;
}

void visual_profile_extract(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("提炼失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ExtractArgs>());
  std::move(f).run([db, a = std::move(a)] { return core::visual_profile::extract_local_baseline(*db, a.folder_id); });
}

}  // namespace lumenarch::commands::visual_profiles
