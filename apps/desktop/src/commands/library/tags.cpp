// Tags: the manual tag editor (which also records classification examples),
// an asset's tags and the tag list with counts.
#include "commands/library/tags.hpp"

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/classification/tags.hpp"
#include "core/library/tags.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

const ArgsInfo& SetAssetTagsArgs::args() {
  using A = SetAssetTagsArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_id>("assetId"), required<&A::names>("names"), required<&A::source>("source")});
  return info;
}

const ArgsInfo& ListTagsArgs::args() {
  using A = ListTagsArgs;
  static const ArgsInfo info = args_info<A>({optional<&A::source>("source"), optional<&A::project_id>("projectId")});
  return info;
}

void set_asset_tags(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<SetAssetTagsArgs>());
  std::move(f).run(
      [db, a = std::move(a)] { return core::classification::set_asset_tags_manual(*db, a.asset_id, a.names, a.source); },
      write_json, emit_after(events::kAssetsChanged));
}

void list_asset_tags(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_asset_tags(*db, a.asset_id); });
}

void list_tags(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ListTagsArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_tags(*db, a.source, a.project_id); });
}

}  // namespace lumenarch::commands::library
