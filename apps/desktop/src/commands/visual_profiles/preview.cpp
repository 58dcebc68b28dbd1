/*
 * Shows what an extraction would have to work with before one is started. The folder preview is a
 * plain frame job on the database, while the asset-list preview is a coroutine, because it may
 * first have to await a cloud check. Both read their states and arguments up front and let the
 * work capture them.
 */
#include "commands/visual_profiles/preview.hpp"

#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/visual_profile.hpp"
#include "commands/frame_async.hpp"
#include "core/visual_profile/evidence.hpp"
#include "core/visual_profile/preview.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::visual_profiles {

const ArgsInfo& PreviewArgs::args() {
  using A = PreviewArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::project_id>("projectId"), required<&A::folder_id>("folderId")});
  return info;
}

// Requirements may be left out here, though the extraction itself demands the member.
const ArgsInfo& InputPreviewArgs::args() {
  using A = InputPreviewArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_ids>("assetIds"), optional<&A::requirements>("requirements")});
  return info;
}

namespace {

// Copied into the coroutine, so the states stay alive during the network wait.
struct InputPreview {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
};

boost::asio::awaitable<Result<std::vector<std::string>>> input_preview(InputPreview s, InputPreviewArgs a) {
  // Absent or blank requirements skip the cloud check. When it does run and fails, its error ends
  // the preview before the database is read.
  if (a.requirements && !base::utf8::is_blank(*a.requirements)) {
    auto checking = cloud::visual_profile::check_capabilities(*s.cloud, *s.auth);
    Status ok = co_await std::move(checking);
    if (!ok) co_return fail(std::move(ok).error());
  }
  // On this task, after the network call: the gathering takes the lock.
  Result<core::visual_profile::GatheredInputs> gathered = core::visual_profile::gather_inputs(*s.db, a.asset_ids, false);
  if (!gathered) co_return fail(std::move(gathered).error());
  // Of what was gathered, the caller gets just the missing list; an empty one means nothing was
  // reported missing.
  co_return std::move(gathered->missing);
}

}  // namespace

void visual_profile_preview(shell::CommandCall call) {
  Frame f(std::move(call));
  f.prefix_join_errors("读取覆盖率失败");
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<PreviewArgs>());
  std::move(f).run([db, a = std::move(a)] { return core::visual_profile::preview_sources(*db, a.folder_id); });
}

void visual_profile_input_preview(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<InputPreviewArgs>());
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  InputPreview s{std::move(db), std::move(cloud), std::move(auth)};
  std::move(f).run_async([s = std::move(s), a = std::move(a)]() { return input_preview(s, a); });
}

}  // namespace lumenarch::commands::visual_profiles
