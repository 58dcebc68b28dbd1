#include "commands/visual_profiles/preview.hpp"

#include "commands/frame.hpp"
#include "core/visual_profile/preview.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::visual_profiles {

const ArgsInfo& PreviewArgs::args() {
  using A = PreviewArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::project_id>("projectId"), required<&A::folder_id>("folderId")});
  return info;
}

void visual_profile_preview(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("读取覆盖率失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<PreviewArgs>());
  std::move(f).run([db, a = std::move(a)] { return core::visual_profile::preview_sources(*db, a.folder_id); });
}

}  // namespace lumenarch::commands::visual_profiles
